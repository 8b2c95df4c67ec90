#include "core/desktop_state.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "core/service.h"

namespace {

struct StateTest : ::testing::Test {
  Service service;
  void SetUp() override { service.state = std::make_unique<DesktopState>(); }
};

TEST_F(StateTest, ANotificationBeforeTheWindowExistsIsKeptPending) {
  first_run_notice(&service);
  EXPECT_TRUE(service.state->window_take().empty());
  uint8_t flags = service.state->shell_flags();
  EXPECT_TRUE(flags & SHELL_NOTIFICATION_PENDING);
  EXPECT_TRUE(flags & SHELL_TUTORIAL_PENDING);
  EXPECT_TRUE(flags & SHELL_HELP_REMINDER_PENDING);
  EXPECT_EQ(service.state->notification().title, "Corvane");
  EXPECT_EQ(service.state->notification().text.rfind("Install complete: waiting for mobile controllers.", 0), 0u);
}

TEST_F(StateTest, ANotificationWithAWindowIsPostedAsCommand119AndReplacesTheLast) {
  service.state->set_window_exists(true);
  notify(&service, "first", "disconnect", "dev");
  notify(&service, std::string(300, 'x'), "");
  auto posted = service.state->window_take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].id, WINDOW_NOTIFY);
  Notification n = service.state->notification();
  EXPECT_EQ(n.text.size(), 255u);
  EXPECT_EQ(n.tag, "");
  EXPECT_FALSE(service.state->shell_flags() & SHELL_NOTIFICATION_PENDING);
}

TEST_F(StateTest, APairingCloseNamesTheDeviceItIsFor) {
  // Posted whether or not a prompt is open: the code for that device may still be
  // queued, and only the front end knows what it shows.
  close_pairing_dialog(&service, "10.0.0.5:1234");
  auto posted = service.state->window_take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, WINDOW_CLOSE_PAIRING);
  EXPECT_EQ(posted[0].device, "10.0.0.5:1234");
  // Closing never touches the flag: the front end that shows the prompt owns it.
  service.state->set_pairing_dialog_open(true);
  close_pairing_dialog(&service, "10.0.0.6:1");
  EXPECT_TRUE(service.state->pairing_dialog_open());
}

TEST_F(StateTest, ALongNotificationIsCutAtACharacterBoundary) {
  service.state->set_window_exists(true);
  // 254 ASCII bytes then a two-byte character: the cut must not split it.
  notify(&service, std::string(254, 'a') + "\xc3\xa9 more", "");
  std::string text = service.state->notification().text;
  EXPECT_EQ(text, std::string(254, 'a'));
}

TEST_F(StateTest, PostingWakesTheFrontEndFromAnotherThread) {
  std::thread t([&] { service.state->window_post({WINDOW_QUIT, 0, {}, {}, {}}); });
  pollfd p{service.state->window_wake_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1);
  t.join();
  auto posted = service.state->window_take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].id, WINDOW_QUIT);
  // Taking drained the wake-up too.
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(StateTest, CommandsKeepTheirOrderAcrossThreads) {
  std::thread a([&] {
    for (int i = 0; i < 100; ++i) command_post(&service, "a", std::to_string(i), "");
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) command_post(&service, "b", std::to_string(i), "");
  });
  a.join();
  b.join();
  int next_a = 0, next_b = 0;
  while (auto c = service.state->command_front()) {
    int &next = c->command == "a" ? next_a : next_b;
    EXPECT_EQ(c->argument, std::to_string(next));
    ++next;
    service.state->command_pop();
  }
  EXPECT_EQ(next_a, 100);
  EXPECT_EQ(next_b, 100);
}

}  // namespace

// Notices raised within a moment of each other are each shown, in order: the old
// single slot showed only the last. A repeat of the notice still waiting merges.
TEST_F(StateTest, NoticesWaitInOrderAndEachIsTakenOnce) {
  service.state->set_window_exists(true);
  notify(&service, "Pixel entered a wrong pairing code.", "");
  notify(&service, "Nokia is now connected. Click here to disconnect...", "disconnect", "n1");
  notify(&service, "Nokia is now connected. Click here to disconnect...", "disconnect", "n1");
  auto posted = service.state->window_take();
  EXPECT_EQ(posted.size(), 2u);  // the repeat posted nothing
  auto first = service.state->notification_take();
  auto second = service.state->notification_take();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "Pixel entered a wrong pairing code.");
  EXPECT_EQ(second->text, "Nokia is now connected. Click here to disconnect...");
  EXPECT_EQ(service.state->notification_current().argument, "n1");
  EXPECT_FALSE(service.state->notification_take());
}

TEST_F(StateTest, WaitingNoticesAreBounded) {
  service.state->set_window_exists(true);
  for (size_t i = 0; i < kNoticeQueueLimit + 10; ++i) notify(&service, "notice " + std::to_string(i), "");
  EXPECT_EQ(service.state->notifications_waiting(), kNoticeQueueLimit);
  // The oldest went first.
  EXPECT_EQ(service.state->notification_take()->text, "notice 10");
}
