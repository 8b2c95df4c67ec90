/*
 * Runs the desktop's Qt front end. QtFrontEnd::run creates the application, loads pictures and
 * translations, then creates a TrayShell and starts it. TrayShell shows either the tray icon with
 * its menu or, when the session has no tray, a StatusWindow, and routes menu items, status
 * buttons, signals and session end into window_command ids. The network side reaches it only
 * through DesktopState: the wake descriptor triggers drain, which applies queued commands such as
 * phone snapshots and notices. Phone snapshots go into the PhoneBook, whose watch updates the tray
 * look and the pairing windows. Quitting runs through quit_start and end, and end calls on_end
 * once.
 */
#include "shell/qt/tray_shell.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTranslator>
#include <QWidgetAction>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusConnectionInterface>
#include <algorithm>
#include <climits>

#include "browser/qr.h"
#include "browser/server.h"
#include "core/service.h"
#include "discovery/discovery.h"
#include "browser/join.h"
#include "discovery/net_interfaces.h"
#include "shell/install_layout.h"
#include "shell/probes.h"
#include "shell/tray_model.h"
#include "store/database.h"

QString balloon_text(const std::string &text, bool markup) {
  // The text is cut to kBalloonTextCapacity characters before it is escaped, so the cut can never
  // split an escape sequence.
  std::string cut = utf8_cut_chars(text, kBalloonTextCapacity);
  return QString::fromStdString(markup ? markup_escape(cut) : cut);
}

// This decides, in start, whether tray balloons are sent with markup escaping: that happens only
// when a StatusNotifierWatcher is registered on the session bus.
bool tray_uses_notification_server() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  return bus.isConnected() && bus.interface() &&
         bus.interface()->isServiceRegistered("org.kde.StatusNotifierWatcher").value();
}

TrayShell::TrayShell(Service *service, FILE *log, ShellImages images, QDBusConnection bus)
    : service_(service), log_(log), images_(std::move(images)), command_actions_(service),
      actions_(&command_actions_) {
  // tray_probe can be replaced before start, and start shows the tray only when it returns true.
  tray_probe = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  tray_ = std::make_unique<QSystemTrayIcon>(images_.tray_disconnected);
  tray_->setToolTip(tr("Corvane: Not Connected"));
  menu_ = std::make_unique<QMenu>();
  tray_->setContextMenu(menu_.get());
  // The menu is rebuilt every time it opens, so its phone items and join addresses are current,
  // and the entries it shows are logged.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, &context_, [this] {
    menu_rebuild();
    std::string line = "menu:";
    for (QAction *a : menu_->actions())
      if (!a->isSeparator()) line += " [" + a->text().toStdString() + "]";
    log_line(line);
  });
  // Qt also reports a click on the icon itself as a balloon click while a balloon
  // shows: a balloon click counts only when no icon click comes with it.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, &context_,
                   [this](QSystemTrayIcon::ActivationReason r) {
                     balloon_click_pending_ = false;
                     if (r == QSystemTrayIcon::Trigger) icon_clicked();
                   });
  QObject::connect(tray_.get(), &QSystemTrayIcon::messageClicked, &context_, [this] {
    // The balloon click is decided on a zero-time timer. An activated signal arriving in the same
    // turn clears the flag, so the timer's handler then does nothing.
    balloon_click_pending_ = true;
    QTimer::singleShot(0, &context_, [this] {
      // std::exchange reads the flag and clears it in one step.
      if (!std::exchange(balloon_click_pending_, false)) return;
      balloon_clicked();
    });
  });
  notifier_ = std::make_unique<DesktopNotifier>(bus);
  notifier_->on_action = [this](uint id, const QString &key) { notice_action(id, key); };
  book_.book_watch([this] { phones_changed(); });
  // All four timers fire once per start. Each handler stops its own timer, and the tutorial and
  // balloon handlers also check ended_.
  for (QTimer *t : {&tutorial_timer_, &help_timer_, &quit_timer_, &balloon_timer_}) t->setSingleShot(true);
  balloon_timer_.setInterval(kBalloonTurnMs);
  QObject::connect(&balloon_timer_, &QTimer::timeout, &context_, [this] { balloon_timer_fired(); });
  tutorial_timer_.setInterval(kTutorialDelayMs);
  help_timer_.setInterval(kHelpReminderDelayMs);
  quit_timer_.setInterval(kQuitDeadlineMs);
  QObject::connect(&tutorial_timer_, &QTimer::timeout, &context_, [this] { tutorial_timer_fired(); });
  QObject::connect(&help_timer_, &QTimer::timeout, &context_, [this] { help_timer_fired(); });
  QObject::connect(&quit_timer_, &QTimer::timeout, &context_, [this] {
    // At the deadline, the shell posts WINDOW_QUIT to its own queue instead of calling end
    // directly; drain then turns it into end.
    if (service_ && service_->state) service_->state->window_post({WINDOW_QUIT, 0, {}, {}, {}});
  });
  menu_rebuild();
}

TrayShell::~TrayShell() {
  // The windows have no parent, so the shell deletes any still open. A dialog or phones window
  // that closed earlier has already reset its slot to nullptr through its destroyed connection.
  for (auto &[id, w] : pairing_windows_) delete w;
  for (QWidget *w : {static_cast<QWidget *>(phones_), static_cast<QWidget *>(status_), about_,
                     preferences_, tutorial_})
    delete w;
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

void TrayShell::log_line(const std::string &line) {
  if (!log_) return;
  fprintf(log_, "%s\n", line.c_str());
  // The log is flushed after every line, so it can be read while the program is running.
  fflush(log_);
}

void TrayShell::start() {
  DesktopState *state = service_ ? service_->state.get() : nullptr;
  // markup_ applies only to tray balloons; notices sent through the notifier use the notifier's
  // own markup answer.
  markup_ = tray_uses_notification_server();
  log_line(notifier_->available() ? "notices: desktop notification service"
                                  : "notices: tray balloons");
  if (tray_probe && tray_probe()) {
    tray_->show();
    tray_shown_ = true;
    log_line("tray: shown");
  } else {
    // Stock GNOME and bare window managers have no notification area: the icon
    // would never appear, so the same things go into a small window.
    log_line("tray: no system tray in this session (no StatusNotifier host, no XEmbed tray "
             "manager); showing the status window");
    status_ = new StatusWindow(&book_);
    status_->setWindowIcon(images_.app_icon);
    status_->on_command = [this](int id) { window_command(id); };
    status_update();
    status_->show();
    log_window(status_);
  }
  if (state) {
    // These flags were set before the shell started. Each pending flag is cleared, or turned into
    // ARMED, as it is handled.
    uint8_t flags = state->shell_flags();
    if (flags & SHELL_NOTIFICATION_PENDING) show_notification();
    if (flags & SHELL_TUTORIAL_PENDING) {
      state->set_shell_flags(0, SHELL_TUTORIAL_PENDING);
      tutorial_timer_.start();
    }
    if (flags & SHELL_HELP_REMINDER_PENDING) {
      // The help reminder becomes armed: help_timer_ will send it unless a phone connects first,
      // which phones_changed checks.
      state->set_shell_flags(SHELL_HELP_REMINDER_ARMED, SHELL_HELP_REMINDER_PENDING);
      help_timer_.start();
    }
    // The state's wake descriptor becomes readable when the network side posts commands, and drain
    // then takes them all.
    wake_ = std::make_unique<QSocketNotifier>(state->window_wake_fd(), QSocketNotifier::Read);
    QObject::connect(wake_.get(), &QSocketNotifier::activated, &context_, [this] { drain(); });
  }
  // SIGINT and SIGTERM (blocked in every thread) and the session's end start the quit.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // signalfd receives these signals only because they are blocked. SFD_NONBLOCK lets the read loop
  // below stop once the descriptor is empty.
  signal_fd_ = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ >= 0) {
    signals_ = std::make_unique<QSocketNotifier>(signal_fd_, QSocketNotifier::Read);
    QObject::connect(signals_.get(), &QSocketNotifier::activated, &context_, [this] {
      signalfd_siginfo info;
      // Reading every queued siginfo stops the descriptor from staying readable. Several signals
      // lead to one quit, since quit_start ignores repeats.
      while (::read(signal_fd_, &info, sizeof info) > 0) {
      }
      window_command(MENU_QUIT);
    });
  }
  if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
    // The session manager's commit request, sent when the session ends, starts the same quit as
    // the menu's Quit.
    QObject::connect(app, &QGuiApplication::commitDataRequest, &context_,
                     [this](QSessionManager &) { window_command(MENU_QUIT); });
  }
  if (service_) log_line("ready: " + service_->desktop_name);
}

void TrayShell::drain() {
  if (!service_ || !service_->state) return;
  // window_take hands over every queued command at once, and they are handled in the order they
  // were posted.
  for (WindowCommand &c : service_->state->window_take()) {
    switch (c.id) {
      case WINDOW_NOTIFY: show_notification(); break;
      case WINDOW_QUIT: window_command(WINDOW_QUIT); break;
      case WINDOW_JOIN_ADDRESSES:
        // New join addresses change both the menu's join entries and the status window's URLs.
        join_addresses_ = join_addresses_parse(c.text);
        menu_rebuild();
        status_update();
        break;
      // Who waits, who is connected and who is known comes whole with each change;
      // the older per-event commands (codes, closes, controller lists) say nothing
      // the snapshot does not.
      case WINDOW_PHONES_CHANGED: phones_apply(std::move(c.phones)); break;
      case WINDOW_SHOW_PHONES: phones_open(); break;
      default: break;
    }
  }
}

void TrayShell::phones_apply(std::vector<PhoneEntry> phones) {
  // One log line per pairing request, as the headless front end prints it.
  std::set<std::pair<std::string, std::string>> codes;
  for (const PhoneEntry &p : phones) {
    if (p.state != PhoneState::Waiting || p.code.empty()) continue;
    std::pair<std::string, std::string> request{p.device_id, p.code};
    if (!codes_logged_.count(request)) log_line("pairing code: " + p.name + ": " + p.code);
    codes.insert(std::move(request));
  }
  codes_logged_ = std::move(codes);
  // Replacing the book runs its watchers, among them phones_changed.
  book_.phones_replace(std::move(phones));
}

bool TrayShell::vendor_pages() const {
  return service_ && vendor_host_real(service_->settings.web_host);
}

void TrayShell::show_notification() {
  if (!service_ || !service_->state) return;
  DesktopState &state = *service_->state;
  state.set_shell_flags(0, SHELL_NOTIFICATION_PENDING);
  // Every waiting notice, oldest first: several may come with one wake-up.
  while (std::optional<Notification> next = state.notification_take()) notice_show(*next);
}

void TrayShell::notice_show(const Notification &n) {
  // A notice with empty text is dropped before any path is tried.
  if (n.text.empty()) return;
  // The help reminder leads to the vendor's page: not while there is no such page.
  if (n.tag == kHelpReminderTag && !vendor_pages()) {
    log_line("notify: left out (no vendor page): " + n.text);
    return;
  }
  std::string title = utf8_cut_chars(n.title.empty() ? kTrayTitle : n.title, kBalloonTitleCapacity);
  if (notifier_->available()) {
    // The notice itself only dismisses; acting on it takes its button.
    std::vector<NotificationAction> actions;
    // Only these two tags get a button; any other notice sent through the notifier has none.
    if (n.tag == "disconnect") actions.push_back({"disconnect", tr("Disconnect")});
    else if (n.tag == kHelpReminderTag) actions.push_back({"live-help", tr("Live Help")});
    uint id = notifier_->notifier_show(QString::fromStdString(title),
                                       balloon_text(n.text, notifier_->markup()), actions,
                                       kBalloonMilliseconds);
    // An id of 0 means Notify failed, and the notice falls through to the balloon path below.
    if (id != 0) {
      // The map is kept to the notifier's own limit of kNotificationsKept entries.
      if (notices_.size() >= kNotificationsKept) notices_.erase(notices_.begin());
      notices_[id] = n;
      log_line("notify: " + n.text);
      return;
    }
  }
  // One balloon at a time: the others wait their turn, in order.
  if (balloon_timer_.isActive()) {
    if (balloons_.size() >= kNoticeQueueLimit) balloons_.pop_front();
    balloons_.push_back(n);
    return;
  }
  balloon_show(n);
}

void TrayShell::balloon_show(const Notification &n) {
  // The notice is remembered so balloon_clicked knows which notice was clicked.
  balloon_ = n;
  balloon_timer_.start();
  std::string title = utf8_cut_chars(n.title.empty() ? kTrayTitle : n.title, kBalloonTitleCapacity);
  tray_->setIcon(controllers_.empty() ? images_.tray_disconnected : images_.tray_connected);
  // With no tray, the status window shows the text as its notice; with neither tray nor status
  // window, the notice is only logged.
  if (tray_shown_)
    tray_->showMessage(QString::fromStdString(title), balloon_text(n.text, markup_),
                       QSystemTrayIcon::Information, kBalloonMilliseconds);
  else if (status_)
    status_->status_notice(utf8_cut_chars(n.text, kBalloonTextCapacity));
  log_line("notify: " + n.text);
}

void TrayShell::balloon_timer_fired() {
  balloon_timer_.stop();
  // Each turn shows the next queued notice, and balloon_show restarts the timer. After end,
  // nothing more is shown.
  if (balloons_.empty() || ended_) return;
  Notification n = std::move(balloons_.front());
  balloons_.pop_front();
  balloon_show(n);
}

void TrayShell::notice_action(uint id, const QString &key) {
  auto it = notices_.find(id);
  // Unknown ids, whether already acted on or dropped by the limit, are ignored. Erasing the entry
  // makes each notice act once.
  if (it == notices_.end()) return;
  Notification n = it->second;
  notices_.erase(it);
  log_line("notice action: " + key.toStdString());
  // As the menu's disconnect items send it.
  if (key == "disconnect" && n.tag == "disconnect") command_post(service_, "disconnect", n.argument, "1");
  else if (key == "live-help" && n.tag == kHelpReminderTag) open_live_help(service_, false);
}

std::vector<JoinAddress> TrayShell::join_list(int port) const {
  // If the interface list cannot be read, an empty list is passed.
  return join_addresses_tracked(join_addresses_, net_interfaces().value_or(std::vector<NetInterface>{}), port);
}

void TrayShell::status_update() {
  if (!status_) return;
  std::vector<std::string> urls;
  // Port 0 means there is no browser server, so no join URLs are listed.
  if (int port = browser_server_port(service_); port != 0)
    for (const JoinAddress &j : join_list(port)) urls.push_back(join_address_text(j));
  status_->status_set(service_ ? service_->desktop_name : std::string(), urls, vendor_pages());
}

PairingWindow *TrayShell::pairing_window(const std::string &device_id) const {
  auto it = pairing_windows_.find(device_id);
  return it == pairing_windows_.end() ? nullptr : it->second;
}

void TrayShell::pairing_sync() {
  std::vector<PhoneEntry> waiting = book_.pairing_requests();
  auto request_of = [&](const std::string &id) -> const PhoneEntry * {
    for (const PhoneEntry &p : waiting)
      if (p.device_id == id) return &p;
    return nullptr;
  };
  // A request that ended, by any path, takes its window with it; a phone that
  // greeted again has a new request, with a new code.
  for (auto it = pairing_windows_.begin(); it != pairing_windows_.end();) {
    const PhoneEntry *p = request_of(it->first);
    if (p && p->code == it->second->code()) {
      ++it;
      continue;
    }
    PairingWindow *w = it->second;
    it = pairing_windows_.erase(it);
    // Cutting the window's connections to context_ keeps the dismissal handler from running for a
    // window closed here.
    w->disconnect(&context_);
    w->hide();
    w->deleteLater();
    log_line("pairing: closed");
  }
  // A dismissal is forgotten once its request ends or its code changes, so a new request from the
  // same phone opens a window again.
  std::erase_if(pairing_dismissed_, [&](const auto &request) {
    const PhoneEntry *p = request_of(request.first);
    return !p || p->code != request.second;
  });
  for (const PhoneEntry &p : waiting) {
    if (pairing_windows_.count(p.device_id) || pairing_dismissed_.count({p.device_id, p.code})) continue;
    // Anyone on the network can greet: a few windows ask at a time, the phones
    // window lists the rest, and each gets its window as one before it ends.
    if (pairing_windows_.size() >= kPairingWindowLimit) break;
    std::string join;
    // The join line picks the address on the same network as the phone's own address; with no
    // browser server, it stays empty.
    if (int port = browser_server_port(service_); port != 0)
      join = join_address_text(join_address_for_peer(
          join_list(port), net_interfaces().value_or(std::vector<NetInterface>{}), p.address));
    auto *w = new PairingWindow(p, actions_, join);
    w->setWindowIcon(images_.app_icon);
    // A window the person closes frees itself, and the finished handler records the request as
    // dismissed so this sync does not reopen it.
    w->setAttribute(Qt::WA_DeleteOnClose);
    pairing_windows_[p.device_id] = w;
    std::pair<std::string, std::string> request{p.device_id, p.code};
    // Closed by the person: the phone still waits, and the phones window still lists it.
    QObject::connect(w, &QDialog::finished, &context_, [this, request, w] {
      auto it = pairing_windows_.find(request.first);
      // The pointer comparison matters: if this phone's window was already replaced, the old
      // window's signal must not remove the new one.
      if (it == pairing_windows_.end() || it->second != w) return;
      pairing_windows_.erase(it);
      pairing_dismissed_.insert(request);
      if (service_ && service_->state) service_->state->set_pairing_dialog_open(!pairing_windows_.empty());
      log_line("pairing: dismissed");
    });
    dialog_centre(w);
    w->show();
    log_window(w);
  }
  // The state learns after every sync whether any pairing window is open.
  if (service_ && service_->state) service_->state->set_pairing_dialog_open(!pairing_windows_.empty());
}

void TrayShell::phones_changed() {
  // A controller counts as arrived when its device id and number pair was not listed before. For
  // example, before {A#1} and now {A#1, B#2} gives changed with B arrived, while now {A#1} after
  // {A#1, B#2} gives changed with nothing arrived.
  std::vector<ControllerEntry> before = std::move(controllers_);
  controllers_ = book_.connected_controllers();
  auto listed = [](const std::vector<ControllerEntry> &list, const ControllerEntry &e) {
    return std::any_of(list.begin(), list.end(), [&](const ControllerEntry &o) {
      return o.device_id == e.device_id && o.number == e.number;
    });
  };
  // The phone that paired last names the tooltip, as its connection notice does.
  std::string arrived;
  bool changed = before.size() != controllers_.size();
  for (const ControllerEntry &e : controllers_) {
    if (listed(before, e)) continue;
    changed = true;
    arrived = e.name;
  }
  // A connection while the help reminder is armed cancels the reminder.
  if (!arrived.empty() && service_ && service_->state &&
      (service_->state->shell_flags() & SHELL_HELP_REMINDER_ARMED)) {
    help_timer_.stop();
    service_->state->set_shell_flags(0, SHELL_HELP_REMINDER_ARMED);
  }
  if (changed) tray_look(arrived);
  pairing_sync();
  // The windows follow the book themselves; say what they show once they have.
  if (!window_log_pending_) {
    window_log_pending_ = true;
    QTimer::singleShot(0, &context_, [this] {
      window_log_pending_ = false;
      if (phones_ && phones_->isVisible()) log_window(phones_);
      if (status_ && status_->isVisible()) log_window(status_);
    });
  }
}

void TrayShell::tray_look(const std::string &connected_name) {
  // Only paired phones count: one still waiting for its code is not a controller.
  if (!connected_name.empty() && !controllers_.empty())
    tray_->setToolTip(QString::fromStdString(tray_tooltip_connected(connected_name, controllers_.size())));
  else if (controllers_.empty())
    tray_->setToolTip(tr("Corvane: Not Connected"));
  else
    tray_->setToolTip(QString::fromStdString(tray_tooltip_remaining(controllers_)));
  tray_->setIcon(controllers_.empty() ? images_.tray_disconnected : images_.tray_connected);
  log_line("tooltip: " + tray_->toolTip().toStdString());
}

void TrayShell::log_window(QWidget *window) {
  std::string line = "window: " + window->objectName().toStdString() + ":";
  for (const QString &t : accessible_texts(window)) line += " [" + t.toStdString() + "]";
  log_line(line);
}

void TrayShell::phones_open() {
  if (phones_) {
    // The window is unminimized and marked active, then raised, so reopening brings it to the
    // front.
    phones_->setWindowState((phones_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    phones_->show();
    phones_->raise();
    phones_->activateWindow();
    return;
  }
  phones_ = new PhonesWindow(&book_, actions_);
  phones_->setWindowIcon(images_.app_icon);
  phones_->setAttribute(Qt::WA_DeleteOnClose);
  // The window frees itself on close, and destroyed resets phones_ so the next open builds a new
  // one.
  QObject::connect(phones_, &QObject::destroyed, &context_, [this] { phones_ = nullptr; });
  dialog_centre(phones_);
  phones_->show();
  log_window(phones_);
}

void TrayShell::menu_rebuild() {
  // The menu is cleared and rebuilt from scratch, so each rebuild reflects the current controllers
  // and join addresses.
  menu_->clear();
  for (const MenuItem &item : tray_menu_items(controllers_, vendor_pages())) {
    if (item.separator) {
      menu_->addSeparator();
      continue;
    }
    QAction *a = menu_->addAction(menu_item_text(item));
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
  for (const JoinAddress &join : join_list(port)) {
    QPixmap qr = qr_pixmap(join.url, kModulePixels);
    // An address whose URL cannot be encoded as a QR code is left out, along with its line.
    if (qr.isNull()) continue;
    menu_->addSeparator();
    auto *label = new QLabel;
    label->setPixmap(qr);
    label->setToolTip(QString::fromStdString(join.url));
    auto *picture = new QWidgetAction(menu_.get());
    picture->setDefaultWidget(label);
    menu_->addAction(picture);
    QAction *text = menu_->addAction(tr("Play from a browser: %1").arg(QString::fromStdString(join_address_text(join))));
    // The address line is disabled so it reads as a label rather than a command.
    text->setEnabled(false);
  }
}

template <class D, class... Args>
void TrayShell::open_single(QWidget *&slot, Args &&...args) {
  // Each dialog slot holds at most one dialog, and a second request only brings that dialog to the
  // front.
  if (slot) {
    slot->raise();
    slot->activateWindow();
    return;
  }
  auto *d = new D(images_, std::forward<Args>(args)...);
  d->setAttribute(Qt::WA_DeleteOnClose);
  slot = d;
  // The slot is one of this shell's members, so the pointer to it stays usable. On destroy the
  // slot is reset, so the next command opens a fresh dialog.
  QWidget **where = &slot;
  QObject::connect(d, &QObject::destroyed, &context_, [where] { *where = nullptr; });
  d->show();
}

QWidget *TrayShell::open_dialog(int id) const {
  switch (id) {
    case MENU_ABOUT: return about_;
    case MENU_PREFERENCES: return preferences_;
    case MENU_TUTORIAL: return tutorial_;
    default: return nullptr;
  }
}

void TrayShell::window_command(int id) {
  // After end, every command is ignored.
  if (ended_) return;
  log_line("command: " + std::to_string(id));
  switch (id) {
    case MENU_ABOUT: open_single<AboutDialog>(about_); return;
    case MENU_QUIT: quit_start(); return;
    case MENU_PREFERENCES: {
      std::string current;
      if (service_) {
        // The name shown in the dialog comes from the database; with no database, it is empty.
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
    case MENU_PHONES: phones_open(); return;
    // WINDOW_QUIT shares this switch with the menu ids. It ends at once, while MENU_QUIT goes
    // through quit_start.
    case WINDOW_QUIT: end(); return;
    default: break;
  }
  if (id >= MENU_DISCONNECT_BASE && id < MENU_DISCONNECT_SEPARATOR) {
    // tray_menu_controller maps the id to a current controller and returns null when that phone is
    // gone.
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
  // The reminder is disarmed first, then posted as an ordinary notice; notice_show drops it when
  // there is no vendor page.
  service_->state->set_shell_flags(0, SHELL_HELP_REMINDER_ARMED);
  notify(service_, kHelpReminderText, kHelpReminderTag);
}

void TrayShell::balloon_clicked() {
  // balloon_ is taken and cleared, so the same balloon cannot be handled twice.
  Notification n = std::exchange(balloon_, {});
  // The balloon is gone: the next waiting notice need not wait out its turn.
  if (!balloons_.empty()) QTimer::singleShot(0, &context_, [this] { balloon_timer_fired(); });
  // "Click here to disconnect..." is clicked to make it go away: that dismisses it,
  // and disconnecting is left to the menu and the phones window.
  if (n.tag.empty() || n.tag == "disconnect") {
    log_line("balloon: dismissed");
    return;
  }
  log_line("balloon: clicked");
  if (n.tag == kHelpReminderTag) {
    open_live_help(service_, false);
    return;
  }
  // Any other tagged balloon is passed back to the service with its tag and argument.
  command_post(service_, "notificationclick", n.tag, n.argument);
}

void TrayShell::icon_clicked() {
  command_post(service_, "iconclick", "1", "1");
  phones_open();
}

void TrayShell::quit_start() {
  // quitting_ makes the quit start once. The tray and status window hide at once, so the quit is
  // visible even while the directory is awaited.
  if (quitting_) return;
  quitting_ = true;
  tray_->hide();
  if (status_) status_->hide();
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
  if (status_) status_->hide();
  log_line("quit");
  // Because of ended_, on_end runs at most once.
  if (on_end) on_end();
}

std::string shell_data_dir() { return install_layout().pictures_dir; }

bool translations_load(QTranslator &translator, const QString &data_dir, const QLocale &locale) {
  // Looks for files such as corvane_de.qm under data_dir/translations, trying the locale's UI
  // languages in order.
  return translator.load(locale, "corvane", "_", data_dir + "/translations");
}

int QtFrontEnd::run(Service *service) {
  // The arguments are static because QApplication keeps references to argc and argv for as long as
  // it exists.
  static char arg0[] = "corvane-desktop";
  static char *argv[] = {arg0, nullptr};
  int argc = 1;
  // Only the X11 backend has a tray protocol we can rely on everywhere.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  QApplication app(argc, argv);
  // Closing the last window must not end the program: only end, through on_end, quits the event
  // loop.
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName("Corvane");
  ShellImages images = ShellImages::load(QString::fromStdString(data_dir_));
  // A broken install shows as a blank icon; say where the pictures were looked for.
  if (log_) {
    fprintf(log_, "tray: pictures from %s\n", data_dir_.c_str());
    for (const QString &name : images.missing) fprintf(log_, "tray: missing picture %s\n", name.toUtf8().constData());
    fflush(log_);
  }
  QApplication::setWindowIcon(images.app_icon);
  // The session's language: LANGUAGE, LC_ALL, LC_MESSAGES or LANG.
  QTranslator translator;
  if (translations_load(translator, QString::fromStdString(data_dir_), QLocale())) {
    QCoreApplication::installTranslator(&translator);
    if (log_) fprintf(log_, "tray: language %s\n", translator.language().toUtf8().constData());
  }
  // shell is declared after app and translator, so it is destroyed before them.
  TrayShell shell(service, log_, std::move(images));
  shell.on_end = [] { QCoreApplication::quit(); };
  // start runs before exec, so the tray or status window and every notifier are in place when
  // events begin.
  shell.start();
  return app.exec();
}
