#include "shell/qt/tray_shell.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QWidgetAction>
#include <QApplication>
#include <QMenu>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <climits>

#include "browser/join.h"
#include "browser/qr.h"
#include "browser/server.h"
#include "core/service.h"
#include "discovery/discovery.h"
#include "shell/install_layout.h"
#include "shell/probes.h"
#include "shell/tray_model.h"
#include "store/database.h"

QString balloon_text(const std::string &text, bool markup) {
  std::string cut = utf8_cut_chars(text, kBalloonTextCapacity);
  return QString::fromStdString(markup ? markup_escape(cut) : cut);
}

bool tray_uses_notification_server() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  return bus.isConnected() && bus.interface() &&
         bus.interface()->isServiceRegistered("org.kde.StatusNotifierWatcher").value();
}

TrayShell::TrayShell(Service *service, FILE *log, ShellImages images)
    : service_(service), log_(log), images_(std::move(images)) {
  tray_ = std::make_unique<QSystemTrayIcon>(QIcon(images_.tray_disconnected));
  tray_->setToolTip(kTooltipNotConnected);
  menu_ = std::make_unique<QMenu>();
  tray_->setContextMenu(menu_.get());
  QObject::connect(menu_.get(), &QMenu::aboutToShow, &context_, [this] {
    menu_rebuild();
    std::string line = "menu:";
    for (QAction *a : menu_->actions())
      if (!a->isSeparator()) line += " [" + a->text().toStdString() + "]";
    log_line(line);
  });
  // Qt also reports a click on the icon itself as a balloon click while a balloon
  // shows. Opening the menu must not act on "Click here to disconnect...", so a
  // balloon click counts only when no icon click comes with it in the same event.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, &context_,
                   [this](QSystemTrayIcon::ActivationReason r) {
                     balloon_click_pending_ = false;
                     if (r == QSystemTrayIcon::Trigger) icon_clicked();
                   });
  QObject::connect(tray_.get(), &QSystemTrayIcon::messageClicked, &context_, [this] {
    balloon_click_pending_ = true;
    QTimer::singleShot(0, &context_, [this] {
      if (!std::exchange(balloon_click_pending_, false)) return;
      balloon_clicked();
    });
  });
  for (QTimer *t : {&tutorial_timer_, &help_timer_, &quit_timer_}) t->setSingleShot(true);
  tutorial_timer_.setInterval(kTutorialDelayMs);
  help_timer_.setInterval(kHelpReminderDelayMs);
  quit_timer_.setInterval(kQuitDeadlineMs);
  QObject::connect(&tutorial_timer_, &QTimer::timeout, &context_, [this] { tutorial_timer_fired(); });
  QObject::connect(&help_timer_, &QTimer::timeout, &context_, [this] { help_timer_fired(); });
  QObject::connect(&quit_timer_, &QTimer::timeout, &context_, [this] {
    if (service_ && service_->state) service_->state->window_post({WINDOW_QUIT, 0, {}, {}, {}, {}});
  });
  menu_rebuild();
}

TrayShell::~TrayShell() {
  for (QWidget *w : {static_cast<QWidget *>(pairing_dialog_), about_, preferences_, tutorial_})
    delete w;
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

void TrayShell::log_line(const std::string &line) {
  if (!log_) return;
  fprintf(log_, "%s\n", line.c_str());
  fflush(log_);
}

void TrayShell::start() {
  DesktopState *state = service_ ? service_->state.get() : nullptr;
  markup_ = tray_uses_notification_server();
  tray_->show();
  log_line("tray: shown");
  if (state) {
    uint8_t flags = state->shell_flags();
    if (flags & SHELL_NOTIFICATION_PENDING) show_notification();
    if (flags & SHELL_TUTORIAL_PENDING) {
      state->set_shell_flags(0, SHELL_TUTORIAL_PENDING);
      tutorial_timer_.start();
    }
    if (flags & SHELL_HELP_REMINDER_PENDING) {
      state->set_shell_flags(SHELL_HELP_REMINDER_ARMED, SHELL_HELP_REMINDER_PENDING);
      help_timer_.start();
    }
    wake_ = std::make_unique<QSocketNotifier>(state->window_wake_fd(), QSocketNotifier::Read);
    QObject::connect(wake_.get(), &QSocketNotifier::activated, &context_, [this] { drain(); });
  }
  // SIGINT and SIGTERM (blocked in every thread) and the session's end start the quit.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  signal_fd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ >= 0) {
    signals_ = std::make_unique<QSocketNotifier>(signal_fd_, QSocketNotifier::Read);
    QObject::connect(signals_.get(), &QSocketNotifier::activated, &context_, [this] {
      signalfd_siginfo info;
      while (::read(signal_fd_, &info, sizeof info) > 0) {
      }
      window_command(MENU_QUIT);
    });
  }
  if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    QObject::connect(app, &QGuiApplication::commitDataRequest, &context_,
                     [this](QSessionManager &) { window_command(MENU_QUIT); });
  }
  if (service_) log_line("ready: " + service_->desktop_name);
}

void TrayShell::drain() {
  if (!service_ || !service_->state) return;
  for (const WindowCommand &c : service_->state->window_take()) {
    switch (c.id) {
      case WINDOW_NOTIFY: show_notification(); break;
      case WINDOW_PAIRING_CODE: show_pairing(c); break;
      case WINDOW_CLOSE_PAIRING:
        if (prompt_.prompt_close(c.device) == PromptAction::Close) close_pairing();
        break;
      case WINDOW_QUIT: window_command(WINDOW_QUIT); break;
      case WINDOW_CONTROLLER_CONNECTED:
      case WINDOW_CONTROLLER_DISCONNECTED: controllers_changed(c); break;
      default: break;
    }
  }
}

void TrayShell::show_notification() {
  if (!service_ || !service_->state) return;
  DesktopState &state = *service_->state;
  std::optional<Notification> next = state.notification_take();
  state.set_shell_flags(0, SHELL_NOTIFICATION_PENDING);
  if (!next || next->text.empty()) return;
  const Notification &n = *next;
  tray_->setIcon(QIcon(controllers_.empty() ? images_.tray_disconnected : images_.tray_connected));
  std::string title = utf8_cut_chars(n.title.empty() ? kTrayTitle : n.title, kBalloonTitleCapacity);
  tray_->showMessage(QString::fromStdString(title), balloon_text(n.text, markup_),
                     QSystemTrayIcon::Information, kBalloonMilliseconds);
  log_line("notify: " + n.text);
}

void TrayShell::show_pairing(const WindowCommand &c) {
  prompt_.prompt_code(c.device, c.param, c.text);
  // A second new phone's code replaces the prompt of the first.
  if (pairing_dialog_) {
    pairing_dialog_->disconnect(&context_);
    pairing_dialog_->hide();
    pairing_dialog_->deleteLater();
    pairing_dialog_ = nullptr;
  }
  std::string join_url;
  if (int port = browser_server_port(service_); port != 0) {
    std::vector<std::string> urls = join_urls(join_addresses_scan(false), port);
    if (!urls.empty()) join_url = urls.front();
  }
  pairing_dialog_ = new PairingDialog(images_, c.param, join_url);
  pairing_dialog_->setAttribute(Qt::WA_DeleteOnClose);
  PairingDialog *dialog = pairing_dialog_;
  QObject::connect(dialog, &QDialog::finished, &context_, [this, dialog] {
    if (pairing_dialog_ != dialog) return;
    pairing_dialog_ = nullptr;
    prompt_.prompt_dismissed();
    if (service_ && service_->state) service_->state->set_pairing_dialog_open(false);
    log_line("pairing: closed");
  });
  dialog->show();
  if (service_ && service_->state) service_->state->set_pairing_dialog_open(true);
  log_line("pairing code: " + c.text + ": " + pairing_code_text(c.param));
}

void TrayShell::close_pairing() {
  if (pairing_dialog_) {
    pairing_dialog_->accept();  // finished() logs and clears
  } else {
    if (service_ && service_->state) service_->state->set_pairing_dialog_open(false);
  }
}

void TrayShell::controllers_changed(const WindowCommand &c) {
  controllers_ = controllers_in_order(c.controllers);
  if (c.id == WINDOW_CONTROLLER_CONNECTED) {
    if (service_ && service_->state &&
        (service_->state->shell_flags() & SHELL_HELP_REMINDER_ARMED)) {
      help_timer_.stop();
      service_->state->set_shell_flags(0, SHELL_HELP_REMINDER_ARMED);
    }
    tray_->setToolTip(QString::fromStdString(tray_tooltip_connected(c.text, controllers_.size())));
  } else {
    tray_->setToolTip(QString::fromStdString(tray_tooltip_remaining(controllers_)));
  }
  tray_->setIcon(QIcon(controllers_.empty() ? images_.tray_disconnected : images_.tray_connected));
  log_line("tooltip: " + tray_->toolTip().toStdString());
}

void TrayShell::menu_rebuild() {
  menu_->clear();
  for (const MenuItem &item : tray_menu_items(controllers_)) {
    if (item.separator) {
      menu_->addSeparator();
      continue;
    }
    QAction *a = menu_->addAction(QString::fromStdString(item.text));
    int id = item.id;
    QObject::connect(a, &QAction::triggered, &context_, [this, id] { window_command(id); });
    // Where browsers join goes with the desktop's own items, so Quit stays last.
    if (id == MENU_PREFERENCES) browser_join_menu();
  }
}

// Where a phone's browser joins, with the QR code its camera reads.
void TrayShell::browser_join_menu() {
  int port = browser_server_port(service_);
  if (port == 0) return;
  constexpr int kModulePixels = 4;
  for (const std::string &url : join_urls(join_addresses_scan(false), port)) {
    QPixmap qr = qr_pixmap(url, kModulePixels);
    if (qr.isNull()) continue;
    menu_->addSeparator();
    auto *label = new QLabel;
    label->setPixmap(qr);
    label->setToolTip(QString::fromStdString(url));
    auto *picture = new QWidgetAction(menu_.get());
    picture->setDefaultWidget(label);
    menu_->addAction(picture);
    QAction *text = menu_->addAction(QString::fromStdString("Play from a browser: " + url));
    text->setEnabled(false);
  }
}

template <class D, class... Args>
void TrayShell::open_single(QWidget *&slot, Args &&...args) {
  if (slot) {
    slot->raise();
    slot->activateWindow();
    return;
  }
  auto *d = new D(images_, std::forward<Args>(args)...);
  d->setAttribute(Qt::WA_DeleteOnClose);
  slot = d;
  QWidget **where = &slot;
  QObject::connect(d, &QObject::destroyed, &context_, [where] { *where = nullptr; });
  d->show();
}

QWidget *TrayShell::open_dialog(int id) const {
  switch (id) {
    case MENU_ABOUT: return about_;
    case MENU_PREFERENCES: return preferences_;
    case MENU_TUTORIAL: return tutorial_;
    case WINDOW_PAIRING_CODE: return pairing_dialog_;
    default: return nullptr;
  }
}

void TrayShell::window_command(int id) {
  if (ended_) return;
  log_line("command: " + std::to_string(id));
  switch (id) {
    case MENU_ABOUT: open_single<AboutDialog>(about_); return;
    case MENU_QUIT: quit_start(); return;
    case MENU_PREFERENCES: {
      std::string current;
      if (service_) {
        current = service_->database ? service_->database->desktop_name() : std::string();
      }
      Service *service = service_;
      // The network thread owns the name: the new one travels through the queue.
      open_single<PreferencesDialog>(preferences_, current, [service](const std::string &name) {
        command_post(service, "rename", "", name);
      });
      return;
    }
    case MENU_ONLINE: open_home_page(service_); return;
    case MENU_TUTORIAL: open_single<TutorialDialog>(tutorial_); return;
    case MENU_LIVE_HELP: open_live_help(service_, true); return;
    case WINDOW_QUIT: end(); return;
    default: break;
  }
  if (id >= MENU_DISCONNECT_BASE && id < MENU_DISCONNECT_SEPARATOR) {
    if (const ControllerEntry *e = tray_menu_controller(controllers_, id))
      command_post(service_, "disconnect", e->device_id, "1");
  }
}

void TrayShell::tutorial_timer_fired() {
  tutorial_timer_.stop();
  if (!ended_) open_single<TutorialDialog>(tutorial_);
}

void TrayShell::help_timer_fired() {
  help_timer_.stop();
  if (!service_ || !service_->state) return;
  service_->state->set_shell_flags(0, SHELL_HELP_REMINDER_ARMED);
  notify(service_, kHelpReminderText, kHelpReminderTag);
}

void TrayShell::balloon_clicked() {
  log_line("balloon: clicked");
  if (!service_ || !service_->state) return;
  Notification n = service_->state->notification();
  if (n.tag.empty()) return;
  if (n.tag == kHelpReminderTag) {
    open_live_help(service_, false);
    return;
  }
  command_post(service_, "notificationclick", n.tag, n.argument);
}

void TrayShell::icon_clicked() { command_post(service_, "iconclick", "1", "1"); }

void TrayShell::quit_start() {
  if (quitting_) return;
  quitting_ = true;
  tray_->hide();
  log_line("tray: hidden");
  // Wait for the directory only when it lists this desktop; otherwise end now.
  if (!registration_quit_begin(service_)) {
    end();
    return;
  }
  quit_timer_.start();
}

void TrayShell::end() {
  if (ended_) return;
  ended_ = true;
  quit_timer_.stop();
  tray_->hide();
  log_line("quit");
  if (on_end) on_end();
}

std::string shell_data_dir() { return install_layout().pictures_dir; }

int QtFrontEnd::run(Service *service) {
  static char arg0[] = "corvane-desktop";
  static char *argv[] = {arg0, nullptr};
  int argc = 1;
  // Only the X11 backend has a tray protocol we can rely on everywhere.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("Corvane");
  ShellImages images = ShellImages::load(QString::fromStdString(data_dir_));
  // A broken install shows as a blank icon; say where the pictures were looked for.
  if (log_) {
    fprintf(log_, "tray: pictures from %s\n", data_dir_.c_str());
    for (const QString &name : images.missing) fprintf(log_, "tray: missing picture %s\n", name.toUtf8().constData());
    fflush(log_);
  }
  QApplication::setWindowIcon(QIcon(images.app));
  TrayShell shell(service, log_, std::move(images));
  shell.on_end = [] { QCoreApplication::quit(); };
  shell.start();
  return app.exec();
}
