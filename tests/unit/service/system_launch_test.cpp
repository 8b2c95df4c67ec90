// A "system" launch asks the desktop whether the address's scheme has a handler;
// that question is slow and is never waited for on the network thread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "game_command_test_support.h"
#include "games/games.h"

namespace {

using namespace std::chrono_literals;

class SystemLaunchTest : public GameCommandTest {
 protected:
  void SetUp() override {
    GameCommandTest::SetUp();
    if (HasFatalFailure()) return;
    launcher->use_fixed_schemes = false;  // ask xdg-mime, as the real launcher does
    tools_ = bin_ / "tools";
    std::filesystem::create_directories(tools_);
    fifo_ = tools_ / "answer";
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    // An xdg-mime that answers only when the test writes the handler's name.
    std::ofstream(tools_ / "xdg-mime") << "#!/bin/sh\ncat " << fifo_.string() << "\n";
    chmod((tools_ / "xdg-mime").c_str(), 0755);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (tools_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    GameCommandTest::TearDown();
  }
  // Lets the waiting xdg-mime print its answer and end.
  void answer(const std::string &text) {
    std::ofstream(fifo_) << text << "\n";
  }

  std::filesystem::path tools_, fifo_;
  std::string old_path_;
};

TEST_F(SystemLaunchTest, TheAddressOpensOnceTheHandlerIsKnownWithoutWaiting) {
  DeviceConnection *d = phone("phone-1");
  auto start = std::chrono::steady_clock::now();
  push(d, "space", "URL", "steam://run/42", "system");
  // The network thread went on; xdg-mime is still waiting for its answer (it waits
  // for ever, so any bound tells going on from waiting; this one leaves room for a
  // loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(launcher->records.empty());
  EXPECT_EQ(service->state->notification().text, "Launching steam://run/42...");

  answer("steam.desktop");
  ASSERT_TRUE(launcher->schemes.wait_idle(3000));
  command_timer_tick(service.get());
  ASSERT_EQ(launcher->records.size(), 1u);
  EXPECT_EQ(launcher->records[0].action, "open");
  EXPECT_EQ(launcher->records[0].address, "steam://run/42");

  // Now the table knows: the next launch opens at once, without asking again.
  games_set_active(service.get(), "", games_active_controller(service.get()));
  service->games->launch_pacer.last.clear();  // as if a second later
  push(d, "space", "URL", "steam://run/7", "system");
  ASSERT_EQ(launcher->records.size(), 2u);
  EXPECT_EQ(launcher->records[1].address, "steam://run/7");
}

TEST_F(SystemLaunchTest, WithoutAHandlerNothingOpensLater) {
  DeviceConnection *d = phone("phone-1");
  push(d, "other", "URL", "unknown-scheme://x", "system");
  answer("");
  ASSERT_TRUE(launcher->schemes.wait_idle(3000));
  command_timer_tick(service.get());
  EXPECT_TRUE(launcher->records.empty());
}

TEST_F(SystemLaunchTest, TheDirectoryLoadAsksAheadForItsGamesSchemes) {
  load_directory(R"({"data":[{"id":"b","name":"Space Race","usekey":1,"systemurl":"steam://run/42"}]})");
  answer("steam.desktop");
  ASSERT_TRUE(launcher->schemes.wait_idle(3000));
  EXPECT_EQ(launcher->schemes.lookup("steam"), true);

  DeviceConnection *d = phone("phone-1");
  push(d, "space", "URL", "steam://run/42", "system");
  ASSERT_EQ(launcher->records.size(), 1u);
  EXPECT_EQ(launcher->records[0].address, "steam://run/42");
  EXPECT_EQ(service->state->notification().text, "Launching Space Race...");
}

}  // namespace
