// The windows a person meets phones in: one pairing window per waiting phone, the
// phones window listing every phone, and the status window that stands in for the
// tray when the session has none. They read the PhoneBook and act only through
// PhoneActions. Main thread.
#pragma once

#include <QDialog>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "shell/phone_book.h"
#include "shell/tray_model.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

// The names a screen reader reads for a window and everything in it, depth first,
// empty names left out.
QStringList accessible_texts(QWidget *root);
// A menu item's text in the session's language ("NAME - Disconnect" keeps the name).
QString menu_item_text(const MenuItem &item);

class PairingWindow : public QDialog {
  Q_OBJECT

 public:
  // join: this computer's address on the network the phone came from ("" for none).
  PairingWindow(const PhoneEntry &phone, PhoneActions *actions, const std::string &join = {},
                QWidget *parent = nullptr);
  const std::string &device_id() const { return device_id_; }
  // The code the window shows.
  const std::string &code() const { return code_text_; }
  QLabel *code_label() const { return code_; }
  QLabel *line_label() const { return line_; }
  QLabel *join_label() const { return join_; }
  QPushButton *allow_button() const { return allow_; }
  QPushButton *deny_button() const { return deny_; }

 private:
  std::string device_id_;
  std::string code_text_;
  QLabel *code_, *line_;
  QLabel *join_ = nullptr;
  QPushButton *allow_, *deny_;
};

// The buttons a phone's row can have; also their object names.
enum class PhoneButton { allow, deny, disconnect, forget };

class PhonesWindow : public QWidget {
  Q_OBJECT

 public:
  PhonesWindow(PhoneBook *book, PhoneActions *actions, QWidget *parent = nullptr);
  ~PhonesWindow() override;
  // Rebuilds the rows from the book (the book calls it on every change).
  void phones_refresh();
  // A row's button, or nullptr when that phone has no such button now.
  QPushButton *phone_button(const std::string &device_id, PhoneButton which) const;

 private:
  PhoneBook *book_;
  PhoneActions *actions_;
  int watch_ = 0;
  QVBoxLayout *outer_;
  QWidget *rows_ = nullptr;
};

// What the tray would show, in a window: the desktop's name, where browsers join,
// the waiting and connected phones, and the menu's entries as buttons.
class StatusWindow : public QWidget {
  Q_OBJECT

 public:
  StatusWindow(PhoneBook *book, QWidget *parent = nullptr);
  ~StatusWindow() override;
  void status_set(const std::string &desktop_name, const std::vector<std::string> &join_urls,
                  bool vendor_pages);
  void status_refresh();
  // The last notice, shown when there is neither a tray nor a notification service.
  void status_notice(const std::string &text);
  // A button of the menu's entry with this id, or nullptr.
  QPushButton *command_button(int id) const;
  // Called with the menu id of a pressed entry.
  std::function<void(int)> on_command;

 protected:
  void closeEvent(QCloseEvent *event) override;

 private:
  PhoneBook *book_;
  int watch_ = 0;
  std::string name_;
  std::vector<std::string> join_urls_;
  std::string notice_;
  bool vendor_pages_ = false;
  QVBoxLayout *outer_;
  QWidget *body_ = nullptr;
};
