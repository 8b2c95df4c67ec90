#include "shell/qt/tray_shell.h"

#include <gtest/gtest.h>

#include <QAction>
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
    shell = std::make_unique<TrayShell>(service.get(), nullptr, ShellImages::load(test_data_dir()));
    shell->on_end = [this] { ++ends; };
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

TEST_F(TrayShellTest, ThePromptClosesOnlyForItsOwnDevice) {
  post({WINDOW_PAIRING_CODE, 7, "Ann", "10.0.0.5:1", {}});
  ASSERT_NE(shell->pairing_dialog(), nullptr);
  EXPECT_EQ(shell->pairing_dialog()->windowTitle(), "0007");
  EXPECT_TRUE(shell->pairing_dialog()->isVisible());
  EXPECT_TRUE(service->state->pairing_dialog_open());

  post({WINDOW_CLOSE_PAIRING, 0, {}, "10.0.0.9:3", {}});  // another phone
  ASSERT_NE(shell->pairing_dialog(), nullptr);

  // A second new phone replaces it with its own code; the first one's close is stale.
  post({WINDOW_PAIRING_CODE, 1999, "Bob", "10.0.0.6:2", {}});
  ASSERT_NE(shell->pairing_dialog(), nullptr);
  EXPECT_EQ(shell->pairing_dialog()->windowTitle(), "1999");
  post({WINDOW_CLOSE_PAIRING, 0, {}, "10.0.0.5:1", {}});
  ASSERT_NE(shell->pairing_dialog(), nullptr);
  EXPECT_TRUE(service->state->pairing_dialog_open());

  post({WINDOW_CLOSE_PAIRING, 0, {}, "10.0.0.6:2", {}});
  EXPECT_EQ(shell->pairing_dialog(), nullptr);
  EXPECT_FALSE(service->state->pairing_dialog_open());
}

TEST_F(TrayShellTest, TheUserClosingThePromptClearsTheFlag) {
  post({WINDOW_PAIRING_CODE, 1234, "Ann", "10.0.0.5:1", {}});
  ASSERT_NE(shell->pairing_dialog(), nullptr);
  shell->pairing_dialog()->reject();
  qt_app()->processEvents();
  EXPECT_EQ(shell->pairing_dialog(), nullptr);
  EXPECT_FALSE(service->state->pairing_dialog_open());
  EXPECT_FALSE(shell->prompt().open());
}

TEST_F(TrayShellTest, ControllersDriveTheTooltipAndTheDisconnectItems) {
  std::vector<ControllerEntry> two = {{1, "Ann", "id-a"}, {3, "R&D", "id-c"}};
  post({WINDOW_CONTROLLER_CONNECTED, 0, "R&D", "k", two});
  EXPECT_EQ(shell->tray()->toolTip(), "Corvane: R&D (2)");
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
  post({WINDOW_CONTROLLER_DISCONNECTED, 0, "R&D", "k", {{1, "Ann", "id-a"}}});
  EXPECT_EQ(shell->tray()->toolTip(), "Corvane: Ann");
  shell->window_command(MENU_DISCONNECT_BASE + 3);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(menu_action("R&&D - Disconnect"), nullptr);

  post({WINDOW_CONTROLLER_DISCONNECTED, 0, "Ann", "k", {}});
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

  // A connection balloon's click asks the network thread to disconnect.
  notify(service.get(), "Ann is now connected. Click here to disconnect...", "disconnect", "id-a");
  shell->balloon_clicked();
  auto posted = commands();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].command, "notificationclick");
  EXPECT_EQ(posted[0].argument, "disconnect");
  EXPECT_EQ(posted[0].payload, "id-a");

  // No tag: nothing.
  notify(service.get(), "Ann has disconnected.", "");
  shell->balloon_clicked();
  EXPECT_TRUE(commands().empty());

  // The menu's pages and the left click.
  shell->window_command(MENU_LIVE_HELP);
  shell->window_command(MENU_ONLINE);
  ASSERT_EQ(launcher->records.size(), 3u);
  EXPECT_NE(launcher->records[1].address.find("menu=true"), std::string::npos);
  EXPECT_NE(launcher->records[2].address.find("/?desktop=true&platform=windows"), std::string::npos);
  shell->icon_clicked();
  posted = commands();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].command, "iconclick");
}

TEST_F(TrayShellTest, OpeningTheMenuWhileABalloonShowsIsNotABalloonClick) {
  notify(service.get(), "Ann is now connected. Click here to disconnect...", "disconnect", "id-a");
  shell->drain();
  // What Qt reports for a right click on the icon while the balloon is up.
  emit shell->tray()->messageClicked();
  emit shell->tray()->activated(QSystemTrayIcon::Context);
  qt_app()->processEvents();
  EXPECT_TRUE(commands().empty());
  // A click on the balloon itself.
  emit shell->tray()->messageClicked();
  qt_app()->processEvents();
  auto posted = commands();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].command, "notificationclick");
  EXPECT_EQ(posted[0].payload, "id-a");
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
