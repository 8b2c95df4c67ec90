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

#include "service/service.h"
#include "discovery/discovery.h"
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
    service->state->set_window_exists(true);
    // No notification service: notices are the tray's balloons.
    shell = std::make_unique<TrayShell>(service.get(), nullptr, ShellImages::load(test_data_dir()),
                                        QDBusConnection("none"));
    shell->on_end = [this] { ++ends; };
    shell->tray_probe = [] { return true; };
  }
  void TearDown() override {
    shell.reset();
    qt_app()->processEvents();
    service.reset();
    std::filesystem::remove_all(dir_);
  }
  void post(WindowCommand c) {
    service->state->window_post(std::move(c));
    shell->drain();
    qt_app()->processEvents();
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
  std::unique_ptr<Service> service;
  std::unique_ptr<TrayShell> shell;
  int ends = 0;
};

TEST_F(TrayShellTest, APairingWindowLivesAsLongAsItsRequest) {
  post({WINDOW_PAIRING_CODE, 7, "Ann", "10.0.0.5:1", {}});
  PairingWindow *w = shell->pairing_window("10.0.0.5:1");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->code_label()->text(), "0007");
  EXPECT_EQ(w->windowTitle(), "Pairing Ann");
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(service->state->pairing_dialog_open());

  post({WINDOW_CLOSE_PAIRING, 0, {}, "10.0.0.9:3", {}});  // another phone
  ASSERT_EQ(shell->pairing_window("10.0.0.5:1"), w);

  // A second new phone's code replaces the first request (the link keeps one code).
  post({WINDOW_PAIRING_CODE, 1999, "Bob", "10.0.0.6:2", {}});
  EXPECT_EQ(shell->pairing_window("10.0.0.5:1"), nullptr);
  ASSERT_NE(shell->pairing_window("10.0.0.6:2"), nullptr);
  EXPECT_EQ(shell->pairing_window("10.0.0.6:2")->code_label()->text(), "1999");
  post({WINDOW_CLOSE_PAIRING, 0, {}, "10.0.0.5:1", {}});  // stale
  EXPECT_EQ(shell->pairing_window_count(), 1u);
  EXPECT_TRUE(service->state->pairing_dialog_open());

  // Bob pairs: his request has ended, and so has his window.
  post({WINDOW_CONTROLLER_CONNECTED, 0, "Bob", "10.0.0.6:2", {{1, "Bob", "id-b"}}});
  EXPECT_EQ(shell->pairing_window_count(), 0u);
  EXPECT_FALSE(service->state->pairing_dialog_open());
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
  post({WINDOW_PAIRING_CODE, 1234, "Ann", "10.0.0.5:1", {}});
  ASSERT_NE(shell->pairing_window("10.0.0.5:1"), nullptr);
  shell->pairing_window("10.0.0.5:1")->deny_button()->click();
  post({WINDOW_CONTROLLER_CONNECTED, 0, "Cat", "10.0.0.7:1", {{1, "Cat", "id-c"}}});
  shell->window_command(MENU_PHONES);
  ASSERT_NE(shell->phones_window(), nullptr);
  shell->phones_window()->phone_button("id-c", PhoneButton::disconnect)->click();
  shell->phones_window()->phone_button("id-c", PhoneButton::forget)->click();
  shell->phones_window()->phone_button("10.0.0.5:1", PhoneButton::allow)->click();
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"deny 10.0.0.5:1", "disconnect id-c", "forget id-c",
                                                      "allow 10.0.0.5:1"}));
  EXPECT_TRUE(commands().empty());  // nothing else went to the network thread
}

TEST_F(TrayShellTest, ThePersonClosingThePairingWindowOnlyDismissesIt) {
  post({WINDOW_PAIRING_CODE, 1234, "Ann", "10.0.0.5:1", {}});
  ASSERT_NE(shell->pairing_window("10.0.0.5:1"), nullptr);
  shell->pairing_window("10.0.0.5:1")->reject();
  qt_app()->processEvents();
  EXPECT_EQ(shell->pairing_window("10.0.0.5:1"), nullptr);
  EXPECT_FALSE(service->state->pairing_dialog_open());
  EXPECT_TRUE(commands().empty());  // no answer was given for the phone
  // The phone still waits; the window does not come back by itself, the list has it.
  post({WINDOW_CONTROLLER_CONNECTED, 0, "Cat", "10.0.0.7:1", {{1, "Cat", "id-c"}}});
  EXPECT_EQ(shell->pairing_window("10.0.0.5:1"), nullptr);
  EXPECT_EQ(shell->phone_book().phones_in(PhoneState::waiting).size(), 1u);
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
  post({WINDOW_CONTROLLER_CONNECTED, 0, "Ann", "10.0.0.5:1", {{1, "Ann", "id-a"}}});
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
  // Bob (number 2) is still waiting for his code: he is in the device table, but
  // neither the tooltip nor the menu counts him.
  post({WINDOW_PAIRING_CODE, 5, "Bob", "10.0.0.6:2", {}});
  std::vector<ControllerEntry> two = {{1, "Ann", "id-a"}, {2, "Bob", "id-b"}, {3, "R&D", "id-c"}};
  post({WINDOW_CONTROLLER_CONNECTED, 0, "R&D", "k", two});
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
  post({WINDOW_CONTROLLER_DISCONNECTED, 0, "R&D", "k", {{1, "Ann", "id-a"}, {2, "Bob", "id-b"}}});
  EXPECT_EQ(shell->tray()->toolTip(), "Corvane: Ann");
  shell->window_command(MENU_DISCONNECT_BASE + 3);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(menu_action("R&&D - Disconnect"), nullptr);

  post({WINDOW_CONTROLLER_DISCONNECTED, 0, "Ann", "k", {{2, "Bob", "id-b"}}});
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
  post({WINDOW_CONTROLLER_CONNECTED, 0, "Ann", "k", {{1, "Ann", "a"}}});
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

}  // namespace
