// What a started program inherits from the desktop, and how its end is collected.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/launcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "corvane-launch-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// Polls briefly until check() holds or about 3 s have passed.
template <typename Check>
bool eventually(Check check) {
  for (auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

std::string read_file(const fs::path &file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The hexadecimal signal mask of one "Sig...:" line of /proc/PID/status text.
unsigned long long status_mask(const std::string &status, const std::string &field) {
  size_t at = status.find(field + ":");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 16);
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A child that is gone from the process table has been reaped; a zombie still shows.
bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// Puts a signal's disposition back after the test.
class IgnoredSignal {
 public:
  explicit IgnoredSignal(int sig) : sig_(sig) { old_ = signal(sig, SIG_IGN); }
  ~IgnoredSignal() { signal(sig_, old_); }

 private:
  int sig_;
  sighandler_t old_;
};

TEST(LaunchedProcess, StartsWithDefaultSignalsAndNoneBlocked) {
  IgnoredSignal pipe(SIGPIPE);  // as the desktop runs
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);

  ScratchFolder dir;
  fs::path out = dir.path() / "status";
  pid_t pid = launcher_spawn_process(
      {"/bin/sh", "-c", "cat /proc/self/status > " + out.string() + ".tmp && mv " + out.string() + ".tmp " +
                            out.string()},
      "", false);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
  std::string status = read_file(out);
  unsigned long long bit = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(status_mask(status, "SigIgn") & bit, 0u) << status;
  EXPECT_EQ(status_mask(status, "SigBlk"), 0u) << status;
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
}

TEST(LaunchedProcess, OneReaperWaitsForEveryChild) {
  constexpr int kChildren = 4;
  size_t threads_before = thread_count();
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = launcher_spawn_process({"/bin/sleep", "30"}, "", false);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  // Long-running programs hold no thread each; at most the one reaper is new.
  EXPECT_LE(thread_count(), threads_before + 1);
  EXPECT_GE(launcher_children_running(), static_cast<size_t>(kChildren));

  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return reaped(pid); })) << pid;
  EXPECT_TRUE(eventually([] { return launcher_children_running() == 0; }));

  // A child that ends at once is collected too, by the same thread.
  size_t threads_now = thread_count();
  pid_t quick = launcher_spawn_process({"/bin/true"}, "", false);
  ASSERT_GT(quick, 0);
  EXPECT_TRUE(eventually([&] { return reaped(quick); }));
  EXPECT_EQ(thread_count(), threads_now);
}

}  // namespace
