#include "shell/qt/tray_shell.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <filesystem>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "service/control.h"
#include "service/service.h"
#include "discovery/discovery.h"
#include "discovery/registration.h"
#include "web/http.h"
#include "link/device.h"
#include "link/phones.h"
#include "link/stream.h"
#include "protocol/frame.h"
#include "store/database.h"
#include "value/json.h"
#include "platform/launcher.h"
#include "qt_app.h"
#include "shell/tray_model.h"

namespace {

class TrayShellTest : public ::testing::Test {
 protected:
  // Pixmaps need the application before any fixture member is built.
  static void SetUpTestSuite() { qt_app(); }
  void SetUp() override {
    qt_app();
    char pattern[] = "/tmp/corvane-tray-XXXXXX";
    dir_ = mkdtemp(pattern);
    Settings s;
    s.data_dir = dir_ + "/data";
    s.config_dir = dir_ + "/config";
    s.launch = "record:" + dir_ + "/launch.rec";  // pages are recorded, never opened
    service = service_create_for_test(s);
    ASSERT_TRUE(service);
    // The first-run notice waits too and would take the first balloon.
    while (service->state->notification_take()) {
    }
    service->state->set_shell_flags(0, SHELL_NOTIFICATION_PENDING);
    service->state->set_window_exists(true);
    // No notification service: notices are the tray's balloons.
    shell = std::make_unique<TrayShell>(service.get(), nullptr, ShellImages::load(test_data_dir()),
                                        QDBusConnection("none"));
    shell->on_end = [this] { ++ends; };
    shell->tray_probe = [] { return true; };
  }
  void TearDown() override {
    shell.reset();
    if (log_) fclose(log_);
    free(log_text_);
    qt_app()->processEvents();
    service.reset();
    std::filesystem::remove_all(dir_);
  }
  void post(WindowCommand c) {
    service->state->window_post(std::move(c));
    shell->drain();
    qt_app()->processEvents();
  }
  // The link's list after a change, as the network thread posts it.
  void snapshot(std::vector<PhoneEntry> phones) {
    WindowCommand c;
    c.id = WINDOW_PHONES_CHANGED;
    c.phones = std::move(phones);
    post(std::move(c));
  }
  static PhoneEntry phone(std::string id, std::string name, PhoneState state, int number,
                          std::string code = {}, std::string address = {}) {
    PhoneEntry p;
    p.device_id = std::move(id);
    p.name = std::move(name);
    p.state = state;
    p.number = number;
    p.transport = state == PhoneState::Known ? "" : "stream";
    p.code = std::move(code);
    p.address = std::move(address);
    return p;
  }
  static PhoneEntry waiting(std::string id, std::string name, int number, std::string code,
                            std::string address = {}) {
    return phone(std::move(id), std::move(name), PhoneState::Waiting, number, std::move(code),
                 std::move(address));
  }
  static PhoneEntry connected(std::string id, std::string name, int number) {
    return phone(std::move(id), std::move(name), PhoneState::Connected, number);
  }
  static PhoneEntry known(std::string id, std::string name) {
    return phone(std::move(id), std::move(name), PhoneState::Known, 0);
  }
  // The shell's log lines go to memory, where logged() reads them.
  void log_to_memory() {
    log_ = open_memstream(&log_text_, &log_size_);
    shell = std::make_unique<TrayShell>(service.get(), log_, ShellImages::load(test_data_dir()),
                                        QDBusConnection("none"));
    shell->on_end = [this] { ++ends; };
    shell->tray_probe = [] { return true; };
  }
  std::string logged() {
    fflush(log_);
    return std::string(log_text_, log_size_);
  }
  std::vector<QueuedCommand> commands() {
    std::vector<QueuedCommand> out;
    while (auto c = service->state->command_front()) {
      out.push_back(*c);
      service->state->command_pop();
    }
    return out;
  }
  QAction *menu_action(const QString &text) {
    shell->menu_rebuild();
    for (QAction *a : shell->menu()->actions())
      if (a->text() == text) return a;
    return nullptr;
  }

  std::string dir_;
  FILE *log_ = nullptr;
  char *log_text_ = nullptr;
  size_t log_size_ = 0;
  std::unique_ptr<Service> service;
  std::unique_ptr<TrayShell> shell;
  int ends = 0;
};

TEST_F(TrayShellTest, APairingWindowLivesAsLongAsItsRequest) {
  log_to_memory();
  snapshot({waiting("id-a", "Ann", 1, "0007", "10.0.0.5")});
  PairingWindow *w = shell->pairing_window("id-a");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->code_label()->text(), "0007");
  EXPECT_EQ(w->windowTitle(), "Pairing Ann");
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(service->state->pairing_dialog_open());
  EXPECT_TRUE(accessible_texts(w).contains("From 10.0.0.5")) << accessible_texts(w).join("|").toStdString();

  // Every waiting phone has its own request and its own window.
  snapshot({waiting("id-a", "Ann", 1, "0007"), waiting("id-b", "Bob", 2, "1999")});
  ASSERT_EQ(shell->pairing_window("id-a"), w);
  ASSERT_NE(shell->pairing_window("id-b"), nullptr);
  EXPECT_EQ(shell->pairing_window("id-b")->code_label()->text(), "1999");
  // A phone that waits without a code pairs by itself in a moment: nothing to ask.
  snapshot({waiting("id-a", "Ann", 1, "0007"), waiting("id-b", "Bob", 2, "1999"),
            waiting("id-k", "Kim", 3, "")});
  EXPECT_EQ(shell->pairing_window("id-k"), nullptr);
  EXPECT_EQ(shell->pairing_window_count(), 2u);

  // Ann greets again: a new request with a new code, in a new window.
  snapshot({waiting("id-a", "Ann", 1, "4321"), waiting("id-b", "Bob", 2, "1999")});
  ASSERT_NE(shell->pairing_window("id-a"), nullptr);
  EXPECT_EQ(shell->pairing_window("id-a")->code_label()->text(), "4321");

  // Bob pairs and Ann leaves: both requests have ended, and so have their windows.
  snapshot({connected("id-b", "Bob", 2)});
  EXPECT_EQ(shell->pairing_window_count(), 0u);
  EXPECT_FALSE(service->state->pairing_dialog_open());
  // Each request's code was logged once, as the headless log has it.
  std::string log = logged();
  size_t ann = log.find("pairing code: Ann: 0007\n"), bob = log.find("pairing code: Bob: 1999\n");
  ASSERT_NE(ann, std::string::npos) << log;
  ASSERT_NE(bob, std::string::npos) << log;
  EXPECT_LT(ann, bob);
  EXPECT_EQ(log.find("pairing code: Ann: 0007\n", ann + 1), std::string::npos) << log;
  EXPECT_NE(log.find("pairing code: Ann: 4321\n", bob), std::string::npos) << log;
  EXPECT_EQ(log.find("pairing code: Kim"), std::string::npos) << log;
}

TEST_F(TrayShellTest, AGreetingFloodOpensAFewWindowsAndListsTheRest) {
  std::vector<PhoneEntry> flood;
  for (int i = 1; i <= 20; ++i)
    flood.push_back(waiting("id-" + std::to_string(i), "P" + std::to_string(i), i, "1000"));
  snapshot(flood);
  EXPECT_EQ(shell->pairing_window_count(), kPairingWindowLimit);
  EXPECT_NE(shell->pairing_window("id-1"), nullptr);
  EXPECT_EQ(shell->pairing_window("id-4"), nullptr);
  shell->phones_open();
  ASSERT_NE(shell->phones_window()->phone_button("id-20", PhoneButton::deny), nullptr);
  // One request ends: the next waiting phone gets its window.
  flood.erase(flood.begin());
  snapshot(flood);
  EXPECT_EQ(shell->pairing_window_count(), kPairingWindowLimit);
  EXPECT_EQ(shell->pairing_window("id-1"), nullptr);
  EXPECT_NE(shell->pairing_window("id-4"), nullptr);
}

TEST_F(TrayShellTest, TheWindowsButtonsGoThroughThePhoneActions) {
  struct Recorder : PhoneActions {
    std::vector<std::string> calls;
    void phone_allow(const std::string &id) override { calls.push_back("allow " + id); }
    void phone_deny(const std::string &id) override { calls.push_back("deny " + id); }
    void phone_disconnect(const std::string &id) override { calls.push_back("disconnect " + id); }
    void phone_forget(const std::string &id) override { calls.push_back("forget " + id); }
  } recorder;
  shell->phone_actions_set(&recorder);
  snapshot({waiting("id-a", "Ann", 2, "1234")});
  ASSERT_NE(shell->pairing_window("id-a"), nullptr);
  shell->pairing_window("id-a")->deny_button()->click();
  snapshot({connected("id-c", "Cat", 1), waiting("id-a", "Ann", 2, "1234")});
  shell->window_command(MENU_PHONES);
  ASSERT_NE(shell->phones_window(), nullptr);
  shell->phones_window()->phone_button("id-c", PhoneButton::disconnect)->click();
  shell->phones_window()->phone_button("id-c", PhoneButton::forget)->click();
  shell->phones_window()->phone_button("id-a", PhoneButton::allow)->click();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"deny id-a", "disconnect id-c", "forget id-c",
                                                      "allow id-a"}));
  EXPECT_TRUE(commands().empty());  // nothing else went to the network thread
}

TEST_F(TrayShellTest, ThePersonClosingThePairingWindowOnlyDismissesIt) {
  snapshot({waiting("id-a", "Ann", 1, "1234")});
  ASSERT_NE(shell->pairing_window("id-a"), nullptr);
  shell->pairing_window("id-a")->reject();
  qt_app()->processEvents();
  EXPECT_EQ(shell->pairing_window("id-a"), nullptr);
  EXPECT_FALSE(service->state->pairing_dialog_open());
  EXPECT_TRUE(commands().empty());  // no answer was given for the phone
  // The phone still waits; the window does not come back by itself, the list has it.
  snapshot({connected("id-c", "Cat", 2), waiting("id-a", "Ann", 1, "1234")});
  EXPECT_EQ(shell->pairing_window("id-a"), nullptr);
  EXPECT_EQ(shell->phone_book().pairing_requests().size(), 1u);
  // Its next request (a new greeting, a new code) asks again.
  snapshot({connected("id-c", "Cat", 2), waiting("id-a", "Ann", 1, "5678")});
  EXPECT_NE(shell->pairing_window("id-a"), nullptr);
}

TEST_F(TrayShellTest, TheIconAndPhonesItemOpenOnePhonesWindow) {
  shell->icon_clicked();
  PhonesWindow *w = shell->phones_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  auto posted = commands();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].command, "iconclick");
  QAction *item = menu_action("P&hones…");
  ASSERT_NE(item, nullptr);
  item->trigger();
  EXPECT_EQ(shell->phones_window(), w);
  w->close();
  qt_app()->processEvents();
  EXPECT_EQ(shell->phones_window(), nullptr);
}

TEST_F(TrayShellTest, WithoutATrayAStatusWindowStandsIn) {
  shell->tray_probe = [] { return false; };
  shell->start();
  EXPECT_FALSE(shell->tray()->isVisible());
  StatusWindow *w = shell->status_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  snapshot({connected("id-a", "Ann", 1)});
  EXPECT_TRUE(accessible_texts(w).contains("Player 1: Ann"));
  // With no balloons to show them in, notices go into the window.
  notify(service.get(), "Ann <b>is</b> now connected. Click here to disconnect...", "disconnect", "id-a");
  shell->drain();
  EXPECT_TRUE(accessible_texts(w).contains("Ann <b>is</b> now connected. Click here to disconnect..."))
      << accessible_texts(w).join("|").toStdString();
  ASSERT_NE(w->command_button(MENU_PHONES), nullptr);
  w->command_button(MENU_PHONES)->click();
  EXPECT_NE(shell->phones_window(), nullptr);
  w->command_button(MENU_QUIT)->click();
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(TrayShellTest, ControllersDriveTheTooltipAndTheDisconnectItems) {
  // Bob (number 2) is still waiting for his code: neither the tooltip nor the menu
  // counts him.
  snapshot({waiting("id-b", "Bob", 2, "0005")});
  EXPECT_EQ(shell->tray()->toolTip(), "Corvane: Not Connected");
  snapshot({connected("id-a", "Ann", 1), waiting("id-b", "Bob", 2, "0005")});
  snapshot({connected("id-a", "Ann", 1), waiting("id-b", "Bob", 2, "0005"), connected("id-c", "R&D", 3)});
  EXPECT_EQ(shell->tray()->toolTip(), "Corvane: R&D (2)");
  EXPECT_EQ(menu_action("Bob - Disconnect"), nullptr);
  ASSERT_NE(menu_action("Ann - Disconnect"), nullptr);
  QAction *item = menu_action("R&&D - Disconnect");
  ASSERT_NE(item, nullptr);
  commands();
  item->trigger();
  auto posted = commands();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].command, "disconnect");
  EXPECT_EQ(posted[0].argument, "id-c");
  EXPECT_EQ(posted[0].payload, "1");

  // Controller 3 has gone: its stale item id does nothing.
  snapshot({connected("id-a", "Ann", 1), waiting("id-b", "Bob", 2, "0005"), known("id-c", "R&D")});
  EXPECT_EQ(shell->tray()->toolTip(), "Corvane: Ann");
  shell->window_command(MENU_DISCONNECT_BASE + 3);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(menu_action("R&&D - Disconnect"), nullptr);

  snapshot({waiting("id-b", "Bob", 2, "0005"), known("id-a", "Ann"), known("id-c", "R&D")});
  EXPECT_EQ(shell->tray()->toolTip(), "Corvane: Not Connected");
  EXPECT_EQ(menu_action("Ann - Disconnect"), nullptr);
}

TEST_F(TrayShellTest, TheFirstControllerCancelsTheHelpReminder) {
  service->state->set_shell_flags(SHELL_HELP_REMINDER_PENDING | SHELL_TUTORIAL_PENDING);
  shell->start();
  EXPECT_TRUE(shell->help_timer_active());
  EXPECT_TRUE(shell->tutorial_timer_active());
  EXPECT_EQ(service->state->shell_flags() & (SHELL_HELP_REMINDER_PENDING | SHELL_TUTORIAL_PENDING), 0);
  EXPECT_TRUE(service->state->shell_flags() & SHELL_HELP_REMINDER_ARMED);
  // A phone waiting for its code is no controller yet.
  snapshot({waiting("id-a", "Ann", 1, "0001")});
  EXPECT_TRUE(shell->help_timer_active());
  snapshot({connected("id-a", "Ann", 1)});
  EXPECT_FALSE(shell->help_timer_active());
  EXPECT_FALSE(service->state->shell_flags() & SHELL_HELP_REMINDER_ARMED);

  shell->tutorial_timer_fired();
  ASSERT_NE(shell->open_dialog(MENU_TUTORIAL), nullptr);
  EXPECT_EQ(shell->open_dialog(MENU_TUTORIAL)->windowTitle(), "Corvane Tutorial");
}

TEST_F(TrayShellTest, TheHelpReminderAndBalloonClicks) {
  service->settings.web_host = "127.0.0.1:9";  // a page that can be opened
  shell->help_timer_fired();
  Notification n = service->state->notification();
  EXPECT_EQ(n.text, "Hey! Having difficulty connecting? Click here for live help...");
  EXPECT_EQ(n.tag, "LOCAL:initialconnect");
  shell->drain();

  // Its click opens the live-help page (balloon variant) and posts nothing.
  auto *launcher = dynamic_cast<RecordingLauncher *>(service->launcher.get());
  ASSERT_NE(launcher, nullptr);
  shell->balloon_clicked();
  ASSERT_EQ(launcher->records.size(), 1u);
  EXPECT_NE(launcher->records[0].address.find("menu=false"), std::string::npos);
  EXPECT_TRUE(commands().empty());
  shell->balloon_clicked();  // a balloon is clicked once
  EXPECT_EQ(launcher->records.size(), 1u);

  // A click on the connection balloon dismisses it: nobody is disconnected.
  notify(service.get(), "Ann is now connected. Click here to disconnect...", "disconnect", "id-a");
  shell->drain();
  shell->balloon_clicked();
  EXPECT_TRUE(commands().empty());

  // No tag: nothing.
  notify(service.get(), "Ann has disconnected.", "");
  shell->drain();
  shell->balloon_clicked();
  EXPECT_TRUE(commands().empty());

  // The menu's pages and the left click.
  shell->window_command(MENU_LIVE_HELP);
  shell->window_command(MENU_ONLINE);
  ASSERT_EQ(launcher->records.size(), 3u);
  EXPECT_NE(launcher->records[1].address.find("menu=true"), std::string::npos);
  EXPECT_NE(launcher->records[2].address.find("/?desktop=true&platform=windows"), std::string::npos);
  shell->icon_clicked();
  auto posted = commands();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].command, "iconclick");
}

TEST_F(TrayShellTest, VendorPagesStayHiddenWhileTheirHostIsInvalid) {
  ASSERT_TRUE(service->settings.web_host.ends_with(".invalid"));
  EXPECT_EQ(menu_action("Corvane Online"), nullptr);
  EXPECT_EQ(menu_action("Live Help!"), nullptr);
  ASSERT_NE(menu_action("&About"), nullptr);
  auto *launcher = dynamic_cast<RecordingLauncher *>(service->launcher.get());
  ASSERT_NE(launcher, nullptr);
  // Not even by their ids, and the help reminder is not shown.
  shell->window_command(MENU_ONLINE);
  shell->window_command(MENU_LIVE_HELP);
  shell->help_timer_fired();
  shell->drain();
  shell->balloon_clicked();
  EXPECT_TRUE(launcher->records.empty());
  service->settings.web_host = "www.corvane.example";
  EXPECT_NE(menu_action("Corvane Online"), nullptr);
  EXPECT_NE(menu_action("Live Help!"), nullptr);
}

TEST_F(TrayShellTest, OpeningTheMenuWhileABalloonShowsIsNotABalloonClick) {
  service->settings.web_host = "127.0.0.1:9";
  auto *launcher = dynamic_cast<RecordingLauncher *>(service->launcher.get());
  ASSERT_NE(launcher, nullptr);
  notify(service.get(), "Hey! Having difficulty connecting? Click here for live help...", "LOCAL:initialconnect");
  shell->drain();
  // What Qt reports for a right click on the icon while the balloon is up.
  emit shell->tray()->messageClicked();
  emit shell->tray()->activated(QSystemTrayIcon::Context);
  qt_app()->processEvents();
  EXPECT_TRUE(launcher->records.empty());
  // A click on the balloon itself.
  emit shell->tray()->messageClicked();
  qt_app()->processEvents();
  EXPECT_EQ(launcher->records.size(), 1u);
  EXPECT_TRUE(commands().empty());
}

TEST_F(TrayShellTest, ARenameTravelsThroughTheCommandQueue) {
  shell->window_command(MENU_PREFERENCES);
  auto *prefs = dynamic_cast<PreferencesDialog *>(shell->open_dialog(MENU_PREFERENCES));
  ASSERT_NE(prefs, nullptr);
  shell->window_command(MENU_PREFERENCES);  // a second open raises the same dialog
  EXPECT_EQ(shell->open_dialog(MENU_PREFERENCES), prefs);
  prefs->name_edit()->setText("Den");
  prefs->ok_button()->click();
  qt_app()->processEvents();
  ASSERT_EQ(service->state->command_count(), 1u);
  EXPECT_EQ(service->state->command_front()->command, "rename");
  EXPECT_EQ(service->state->command_front()->payload, "Den");
  EXPECT_NE(service->desktop_name, "Den");  // not before the network thread takes it
  command_timer_tick(service.get());
  EXPECT_EQ(service->desktop_name, "Den");
  EXPECT_EQ(shell->open_dialog(MENU_PREFERENCES), nullptr);
}

TEST_F(TrayShellTest, QuitWithNothingRegisteredEndsAtOnceAndOnce) {
  shell->start();
  shell->window_command(MENU_QUIT);
  EXPECT_FALSE(shell->tray()->isVisible());
  EXPECT_FALSE(shell->quit_timer_active());
  EXPECT_EQ(ends, 1);
  shell->window_command(MENU_QUIT);
  post({WINDOW_QUIT, 0, {}, {}, {}});
  EXPECT_EQ(ends, 1);
}

TEST_F(TrayShellTest, QuitHidesTheIconAtOnceAndEndsOnce) {
  // Listed by a directory that can answer: the quit waits for it.
  if (!service->discovery) service->discovery = make_part<DiscoveryState>();
  service->discovery->registered = true;
  service->settings.api_host = "127.0.0.1:9";
  shell->start();
  // ...and has answered in this run.
  if (!service->http) service->http = part_own(std::make_unique<HttpWorker>());
  http_host_note_reached(service.get(), http_address_host(registration_remove_url(
                                            service->settings.api_host, service->desktop_id)));
  EXPECT_TRUE(shell->tray()->isVisible());
  shell->window_command(MENU_QUIT);
  EXPECT_FALSE(shell->tray()->isVisible());
  EXPECT_TRUE(shell->quitting());
  EXPECT_TRUE(shell->quit_timer_active());
  EXPECT_EQ(ends, 0);
  shell->window_command(MENU_QUIT);  // a second quit does nothing
  EXPECT_EQ(ends, 0);
  // The directory's answer (or the deadline) posts 121.
  post({WINDOW_QUIT, 0, {}, {}, {}});
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(shell->quit_timer_active());
  post({WINDOW_QUIT, 0, {}, {}, {}});
  EXPECT_EQ(ends, 1);
}

TEST_F(TrayShellTest, NotificationsAreMarkedUpSafely) {
  // A notification server reads markup: the name is escaped.
  EXPECT_EQ(balloon_text("<b>Ann</b> & co is now connected.", true).toStdString(),
            "&lt;b&gt;Ann&lt;/b&gt; &amp; co is now connected.");
  // Qt's own balloon shows plain text: the name as it is.
  EXPECT_EQ(balloon_text("<b>Ann</b> & co", false).toStdString(), "<b>Ann</b> & co");
  // Cut to 255 characters, never inside one.
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\xc3\xa9";
  EXPECT_EQ(balloon_text(long_text, false).size(), 255);
  EXPECT_EQ(balloon_text(long_text, false).toStdString().size(), 510u);
  // A pending notification is shown when the icon appears, then no longer pending.
  notify(service.get(), "hello", "");
  service->state->window_take();
  service->state->set_shell_flags(SHELL_NOTIFICATION_PENDING);
  shell->start();
  EXPECT_FALSE(service->state->shell_flags() & SHELL_NOTIFICATION_PENDING);
}

TEST_F(TrayShellTest, EveryNoticeShowsInOrder) {
  log_to_memory();
  // Raised before the icon exists: all of them wait.
  service->state->set_window_exists(false);
  notify(service.get(), "one", "");
  notify(service.get(), "two", "");
  service->state->set_window_exists(true);
  shell->start();
  notify(service.get(), "three", "disconnect", "id-a");
  notify(service.get(), "four", "");
  shell->drain();
  // One balloon at a time, each for its turn, none lost.
  std::vector<std::string> shown = {shell->balloon().text};
  EXPECT_EQ(shell->balloons_waiting(), 3u);
  while (shell->balloons_waiting() > 0) {
    shell->balloon_timer_fired();
    shown.push_back(shell->balloon().text);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_EQ(service->state->notifications_waiting(), 0u);
  std::string log = logged();
  size_t at = 0;
  for (const char *line : {"notify: one\n", "notify: two\n", "notify: three\n", "notify: four\n"}) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << " in order in " << log;
  }
  // A turn with nothing waiting leaves the last balloon, and the next notice shows at once.
  shell->balloon_timer_fired();
  EXPECT_EQ(shell->balloon().text, "four");
  notify(service.get(), "five", "");
  shell->drain();
  EXPECT_EQ(shell->balloon().text, "five");
  EXPECT_EQ(shell->balloons_waiting(), 0u);
}

TEST_F(TrayShellTest, ASecondStartBringsThePhonesWindowToTheFront) {
  // What the control socket answers to a second start's "show".
  EXPECT_EQ(control_answer(service.get(), "show"), "ok\n");
  shell->drain();
  PhonesWindow *w = shell->phones_window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  w->showMinimized();
  control_answer(service.get(), "show");
  shell->drain();
  EXPECT_EQ(shell->phones_window(), w);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(w->isMinimized());
}

// The link itself behind the windows: a phone on a socket pair greets, its window
// asks, and the buttons' answers reach it through the command queue.
class TrayShellLinkTest : public TrayShellTest {
 protected:
  int greet(const std::string &did, const std::string &name, uint16_t port) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.5", &peer.sin_addr);
    peer.sin_port = htons(port);
    DeviceConnection *d = stream_adopt(service.get(), fds[0], peer);
    std::string hello = "{\"op\":\"HELLO\",\"proto\":\"6\",\"type\":0,\"seq\":1,\"tstamp\":1,"
                        "\"platform\":\"android\",\"did\":\"" + did +
                        "\",\"sw\":\"1.0\",\"srv\":\"games.example.invalid\",\"name\":\"Ann\","
                        "\"device\":\"" + name + "\"}";
    std::string f;
    EXPECT_TRUE(frame_encode(hello, f));
    stream_of(d)->receive(f);
    device_reap(service.get());
    phones_flush(service.get());
    phones_.push_back(fds[1]);
    return fds[1];
  }
  // The ops the phone has received so far, and whether the desktop closed it.
  std::vector<std::string> received(int fd, bool *closed, std::string *bye_reason = nullptr) {
    ev_run(service->loop, EVRUN_NOWAIT);  // what the desktop still had to write
    std::string bytes;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        bytes.append(buf, n);
        continue;
      }
      *closed = n == 0;
      break;
    }
    std::vector<std::string> ops;
    frame_scan(bytes, [&](std::string_view payload) {
      Value *v = nullptr;
      if (json_parse(payload.data(), payload.size(), &v) != 0) return true;
      ValueRef m(v);
      Value *inner = m.get();
      ValueRef unwrapped;
      // A signed envelope carries the message as its packet's text.
      if (const char *packet = value_object_text(m.get(), "packet"); *packet) {
        Value *p = nullptr;
        if (json_parse(packet, strlen(packet), &p) == 0) unwrapped = ValueRef(p);
        inner = unwrapped.get();
      }
      if (!inner) return true;
      std::string op = value_object_text(inner, "op");
      if (bye_reason && op == "BYE") *bye_reason = value_object_text(inner, "reason");
      ops.push_back(op);
      return true;
    });
    return ops;
  }
  // The command timer's pass, then the phones list it changed, posted at once.
  void tick() {
    command_timer_tick(service.get());
    device_reap(service.get());
    phones_flush(service.get());
  }
  bool has(const std::vector<std::string> &ops, const std::string &op) {
    return std::find(ops.begin(), ops.end(), op) != ops.end();
  }
  void TearDown() override {
    for (int fd : phones_) close(fd);
    TrayShellTest::TearDown();
  }
  std::vector<int> phones_;
};

TEST_F(TrayShellLinkTest, AllowAndDenyInThePairingWindowReachThePhone) {
  ASSERT_FALSE(service->settings.pairing_auto);
  int ann = greet("did-ann", "Ann", 40001);
  shell->drain();
  PairingWindow *w = shell->pairing_window("did-ann");
  ASSERT_NE(w, nullptr) << "no window for the waiting phone";
  const PhoneEntry *listed = shell->phone_book().phone_find("did-ann");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(w->code_label()->text().toStdString(), listed->code);
  EXPECT_EQ(listed->code.size(), 4u);
  bool closed = false;
  ASSERT_TRUE(has(received(ann, &closed), "AUTH"));

  // Allow: the phone pairs without its code.
  w->allow_button()->click();
  tick();
  std::vector<std::string> ops = received(ann, &closed);
  EXPECT_TRUE(has(ops, "CONFIRM")) << testing::PrintToString(ops);
  EXPECT_FALSE(closed);
  shell->drain();
  qt_app()->processEvents();
  EXPECT_EQ(shell->pairing_window("did-ann"), nullptr);
  ASSERT_NE(shell->phone_book().phone_find("did-ann"), nullptr);
  EXPECT_EQ(shell->phone_book().phone_find("did-ann")->state, PhoneState::Connected);
  EXPECT_EQ(shell->controllers().size(), 1u);

  // Deny: a second phone is told why and closed; the first stays.
  int bob = greet("did-bob", "Bob", 40002);
  shell->drain();
  ASSERT_NE(shell->pairing_window("did-bob"), nullptr);
  received(bob, &closed);
  shell->pairing_window("did-bob")->deny_button()->click();
  tick();
  std::string reason;
  ops = received(bob, &closed, &reason);
  EXPECT_TRUE(has(ops, "BYE")) << testing::PrintToString(ops);
  EXPECT_EQ(reason, "denied");
  EXPECT_TRUE(closed);
  EXPECT_FALSE(has(ops, "CONFIRM"));
  shell->drain();
  qt_app()->processEvents();
  EXPECT_EQ(shell->pairing_window("did-bob"), nullptr);
  EXPECT_EQ(shell->phone_book().phone_find("did-bob"), nullptr);
  EXPECT_EQ(shell->phone_book().phone_find("did-ann")->state, PhoneState::Connected);
}

TEST_F(TrayShellLinkTest, DisconnectAndForgetInThePhonesWindowReachTheLink) {
  int ann = greet("did-ann", "Ann", 40001);
  shell->drain();
  ASSERT_NE(shell->pairing_window("did-ann"), nullptr);
  shell->pairing_window("did-ann")->allow_button()->click();
  tick();
  shell->drain();
  shell->phones_open();
  PhonesWindow *w = shell->phones_window();
  ASSERT_NE(w, nullptr);

  // Disconnect: the phone goes, and stays known.
  ASSERT_NE(w->phone_button("did-ann", PhoneButton::disconnect), nullptr);
  w->phone_button("did-ann", PhoneButton::disconnect)->click();
  tick();
  bool closed = false;
  received(ann, &closed);
  EXPECT_TRUE(closed);
  shell->drain();
  ASSERT_NE(shell->phone_book().phone_find("did-ann"), nullptr);
  EXPECT_EQ(shell->phone_book().phone_find("did-ann")->state, PhoneState::Known);
  ASSERT_TRUE(service->database);
  EXPECT_NE(service->database->client_id_for_device("did-ann"), 0);

  // Forget: out of the clients table; its next greeting must prove a code again.
  ASSERT_NE(w->phone_button("did-ann", PhoneButton::forget), nullptr);
  w->phone_button("did-ann", PhoneButton::forget)->click();
  tick();
  shell->drain();
  EXPECT_EQ(service->database->client_id_for_device("did-ann"), 0);
  EXPECT_EQ(shell->phone_book().phone_find("did-ann"), nullptr);
  greet("did-ann", "Ann", 40003);
  shell->drain();
  EXPECT_NE(shell->pairing_window("did-ann"), nullptr);
}

}  // namespace
