// The desktop's four dialogs, and the adapter that applies the grid layout's
// rectangles to widgets. Main thread only.
#pragma once

#include <QDialog>
#include <QIcon>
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
  // Loads icons/corvane.svg and icons/corvane-symbolic.svg (the tray's two looks:
  // connected in colour, not connected in the panel's plain shape), app.png and
  // tutorial.png from dir. Without an SVG reader the tray-*.png pictures stand in.
  // A missing file leaves an empty picture (the dialog still opens).
  static ShellImages load(const QString &dir);

  QPixmap app, tutorial;
  QIcon app_icon, tray_disconnected, tray_connected;
  bool vector_icons = false;     // the tray's looks came from the SVG files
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
  Q_OBJECT

 public:
  AboutDialog(const ShellImages &images, QWidget *parent = nullptr);
  QLabel *version_label() const { return version_; }

 private:
  QLabel *version_;
};

// The QR code of text as a picture, each module module_pixels wide, with its quiet
// zone; a null pixmap when the text cannot be encoded.
QPixmap qr_pixmap(const std::string &text, int module_pixels);

class PreferencesDialog : public QDialog {
  Q_OBJECT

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
  Q_OBJECT

 public:
  TutorialDialog(const ShellImages &images, QWidget *parent = nullptr);
};

inline constexpr size_t kDesktopNameInputCapacity = 259;  // characters and bytes
// Text shown in the About dialog's version line.
QString about_version_text();
// Places a top-level window so its centre is the centre of the screen.
void dialog_centre(QWidget *dialog);
