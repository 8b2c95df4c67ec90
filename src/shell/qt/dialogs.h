// The desktop's four dialogs, and the adapter that applies the grid layout's
// rectangles to widgets. Main thread only.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "shell/grid_layout.h"

class QLabel;
class QLineEdit;
class QPushButton;

// The pictures the shell shows, loaded from the program's own data folder.
struct ShellImages {
  // Loads app.png, tray-*.png, digit-0..9.png and tutorial.png from dir; a missing
  // file leaves an empty pixmap (the dialog still opens).
  static ShellImages load(const QString &dir);
  // The picture for one character of a code: its digit for '0'..'8', else the nine.
  const QPixmap &digit_for(char c) const;

  QPixmap app, tray_disconnected, tray_connected, tutorial;
  QPixmap digits[10];
  std::vector<QString> missing;  // files that did not load, for the log
};

// Measures each widget once when added and moves them by the grid's rectangles.
class GridAdapter {
 public:
  template <size_t N>
  explicit GridAdapter(const char *const (&lines)[N]) {
    for (const char *l : lines) grid_.layout_add_line(l);
  }
  void add(QWidget *widget, std::string name);
  void arrange(int width, int height);

 private:
  GridLayout grid_;
  std::vector<QWidget *> widgets_;
};

class AboutDialog : public QDialog {
 public:
  AboutDialog(const ShellImages &images, QWidget *parent = nullptr);
  QLabel *version_label() const { return version_; }

 private:
  QLabel *version_;
};

// No caption; the window title and accessible name are the code's four digits.
// The QR code of text as a picture, each module module_pixels wide, with its quiet
// zone; a null pixmap when the text cannot be encoded.
QPixmap qr_pixmap(const std::string &text, int module_pixels);

class PairingDialog : public QDialog {
 public:
  // join_url, when not empty, is shown beside the code as a QR code for a phone's
  // browser.
  PairingDialog(const ShellImages &images, int64_t code, const std::string &join_url = {},
                QWidget *parent = nullptr);
  // The QR picture of the join address, or null.
  QLabel *join_label() const { return join_; }
  // The four digit labels, in order.
  const std::vector<QLabel *> &digit_labels() const { return digits_; }
  const QString &code_text() const { return code_text_; }

 private:
  std::vector<QLabel *> digits_;
  QLabel *join_ = nullptr;
  QString code_text_;
  GridAdapter grid_{kPairingLayout};
};

class PreferencesDialog : public QDialog {
 public:
  // on_rename gets a new non-empty name that differs from current_name.
  PreferencesDialog(const ShellImages &images, const std::string &current_name,
                    std::function<void(const std::string &)> on_rename, QWidget *parent = nullptr);
  QLineEdit *name_edit() const { return edit_; }
  QPushButton *ok_button() const { return ok_; }
  QPushButton *cancel_button() const { return cancel_; }

 protected:
  void resizeEvent(QResizeEvent *event) override;

 private:
  void save();
  std::string current_;
  std::function<void(const std::string &)> on_rename_;
  QLineEdit *edit_;
  QPushButton *ok_, *cancel_;
  GridAdapter grid_{kPreferencesLayout};
};

class TutorialDialog : public QDialog {
 public:
  TutorialDialog(const ShellImages &images, QWidget *parent = nullptr);
};

inline constexpr size_t kDesktopNameInputCapacity = 259;  // characters and bytes
// Text shown in the About dialog's version line.
QString about_version_text();
// Places a top-level window so its centre is the centre of the screen.
void dialog_centre(QWidget *dialog);
