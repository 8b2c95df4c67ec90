// The desktop front end: the tray icon with its menu and balloons, the dialogs,
// the shell timers and the two-step quit. It drains the main-window commands the
// network thread posts, woken by the state's pipe. Main thread only.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/desktop_state.h"
#include "shell/front_end.h"
#include "shell/phone_book.h"
#include "shell/qt/dialogs.h"
#include "shell/qt/notifier.h"
#include "shell/qt/phone_windows.h"

class QLocale;
class QMenu;
class QTranslator;
class QSocketNotifier;
class QSystemTrayIcon;

inline constexpr int kTutorialDelayMs = 3000;
inline constexpr int kHelpReminderDelayMs = 15 * 60 * 1000;
inline constexpr int kQuitDeadlineMs = 4000;
// A balloon stays this long before the next waiting notice takes its place: the
// tray shows one balloon at a time, and every notice is shown in order.
inline constexpr int kBalloonTurnMs = 3000;
// Pairing windows open at once; more waiting phones are in the phones window.
inline constexpr size_t kPairingWindowLimit = 3;
inline constexpr const char *kHelpReminderText =
    "Hey! Having difficulty connecting? Click here for live help...";
inline constexpr const char *kHelpReminderTag = "LOCAL:initialconnect";

// Balloon text as the tray shows it: cut to the balloon's length at a character
// boundary and, where the notification server reads markup, escaped so a name
// from a phone stays text.
QString balloon_text(const std::string &text, bool markup);
// True when the icon goes to a StatusNotifier host over D-Bus, whose notification
// server reads body markup; false for the XEmbed tray, whose balloon is plain text.
bool tray_uses_notification_server();

class TrayShell {
  Q_DECLARE_TR_FUNCTIONS(TrayShell)

 public:
  // Notices go to the notification service on bus when one runs there.
  TrayShell(Service *service, FILE *log, ShellImages images,
            QDBusConnection bus = QDBusConnection::sessionBus());
  ~TrayShell();
  TrayShell(const TrayShell &) = delete;
  TrayShell &operator=(const TrayShell &) = delete;

  // Adds the icon (with a pending notification), arms the shell timers and starts
  // watching the window-command pipe.
  void start();
  // Handles every posted window command.
  void drain();
  // A snapshot of the link's phones (WINDOW_PHONES_CHANGED): the windows, the
  // tooltip and the menu follow it.
  void phones_apply(std::vector<PhoneEntry> phones);
  // A main-window command: a menu item (104 … 122+), quit (105) or the end (121).
  void window_command(int id);
  // Timer handlers, plain so tests call them.
  void tutorial_timer_fired();
  void help_timer_fired();
  // A balloon's turn is over: the next waiting notice shows.
  void balloon_timer_fired();
  // The user clicked the last balloon: it only goes away, except for the help
  // reminder, which opens the live-help page.
  void balloon_clicked();
  // The left button on the icon: the phones window.
  void icon_clicked();
  // The phones window, opened or brought to the front.
  void phones_open();

  // Called once, when the program should end (command 121).
  std::function<void()> on_end;
  // Whether the session shows tray icons; asked once, by start().
  std::function<bool()> tray_probe;
  // Where the windows' Allow, Deny, Disconnect and Forget go; by default commands
  // for the network thread (CommandPhoneActions). Not owned; must outlive the shell.
  void phone_actions_set(PhoneActions *actions) { actions_ = actions; }
  // The list the windows show; the link's snapshots go in with phones_replace().
  PhoneBook &phone_book() { return book_; }

  // For tests and the log.
  bool quitting() const { return quitting_; }
  bool ended() const { return ended_; }
  bool help_timer_active() const { return help_timer_.isActive(); }
  bool tutorial_timer_active() const { return tutorial_timer_.isActive(); }
  bool quit_timer_active() const { return quit_timer_.isActive(); }
  // The notice the balloon (or the status window) shows now, and those waiting for
  // their turn.
  const Notification &balloon() const { return balloon_; }
  size_t balloons_waiting() const { return balloons_.size(); }
  // The open pairing window of a waiting phone, or nullptr.
  void status_update();  // the status window's name and join addresses
  std::vector<JoinAddress> join_list(int port) const;  // labelled, from discovery's list
  PairingWindow *pairing_window(const std::string &device_id) const;
  size_t pairing_window_count() const { return pairing_windows_.size(); }
  PhonesWindow *phones_window() const { return phones_; }
  StatusWindow *status_window() const { return status_; }
  DesktopNotifier *notifier() const { return notifier_.get(); }
  bool vendor_pages() const;
  QSystemTrayIcon *tray() const { return tray_.get(); }
  QMenu *menu() const { return menu_.get(); }
  const std::vector<ControllerEntry> &controllers() const { return controllers_; }
  // Rebuilds the menu from the controller list (as before it is shown).
  void menu_rebuild();
  // The join addresses of the browser controller with their QR codes, at the end.
  void browser_join_menu();
  QWidget *open_dialog(int id) const;

 private:
  void show_notification();
  void notice_show(const Notification &n);
  void balloon_show(const Notification &n);
  void notice_action(uint id, const QString &key);
  void pairing_sync();
  void phones_changed();
  void tray_look(const std::string &connected_name);
  void log_window(QWidget *window);
  void quit_start();
  void end();
  template <class D, class... Args>
  void open_single(QWidget *&slot, Args &&...args);
  void log_line(const std::string &line);

  Service *service_;
  FILE *log_;
  ShellImages images_;
  QObject context_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSocketNotifier> wake_;
  std::unique_ptr<QSocketNotifier> signals_;
  int signal_fd_ = -1;
  QTimer tutorial_timer_, help_timer_, quit_timer_, balloon_timer_;
  PhoneBook book_;
  CommandPhoneActions command_actions_;
  PhoneActions *actions_;
  std::unique_ptr<DesktopNotifier> notifier_;
  std::map<uint, Notification> notices_;  // sent to the service, by its id
  Notification balloon_;                  // the last balloon, for its click
  std::deque<Notification> balloons_;     // waiting for the balloon's turn
  std::set<std::pair<std::string, std::string>> codes_logged_;  // device id, code
  std::map<std::string, PairingWindow *> pairing_windows_;
  // Requests (device id, code) whose window the user closed while the phone waits.
  std::set<std::pair<std::string, std::string>> pairing_dismissed_;
  PhonesWindow *phones_ = nullptr;
  StatusWindow *status_ = nullptr;
  QWidget *about_ = nullptr, *preferences_ = nullptr, *tutorial_ = nullptr;
  std::vector<ControllerEntry> controllers_;
  bool tray_shown_ = false;
  std::vector<std::string> join_addresses_;  // as discovery last reported them
  bool markup_ = false;
  bool balloon_click_pending_ = false;
  bool window_log_pending_ = false;
  bool quitting_ = false;
  bool ended_ = false;
};

// True when an X display can be opened.
bool qt_display_available();
// The folder of the shell's pictures: "corvane-data" beside a build-tree program,
// PREFIX/share/corvane for an installed one.
std::string shell_data_dir();
// Loads the shell's texts for the locale's languages from DATA_DIR/translations
// (corvane_de.qm and the like); false when none fits (English stays).
bool translations_load(QTranslator &translator, const QString &data_dir, const QLocale &locale);

class QtFrontEnd : public FrontEnd {
 public:
  QtFrontEnd(FILE *log, std::string data_dir) : log_(log), data_dir_(std::move(data_dir)) {}
  int run(Service *service) override;

 private:
  FILE *log_;
  std::string data_dir_;
};
