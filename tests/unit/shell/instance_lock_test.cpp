#include "shell/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "scoped_env.h"

namespace {

TEST(InstanceLock, OnlyOneHolderAtATimeAcrossProcesses) {
  char pattern[] = "/tmp/corvane-lock-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string path = dir + "/corvane-desktop.lock";
  std::string error = "unset";
  auto first = InstanceLock::acquire(path, &error);
  ASSERT_TRUE(first);

  // Another process cannot take it, and is told nothing went wrong.
  pid_t pid = fork();
  if (pid == 0) {
    std::string e = "unset";
    auto second = InstanceLock::acquire(path, &e);
    _exit(!second && e.empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Released with its owner.
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(path, &error));

  // A folder that does not exist is an error with a reason.
  EXPECT_FALSE(InstanceLock::acquire(dir + "/missing/x.lock", &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(InstanceLock, LivesInTheRuntimeFolder) {
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/77");
    EXPECT_EQ(InstanceLock::default_path(), "/run/user/77/corvane-desktop.lock");
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(InstanceLock::default_path(), "/tmp/corvane-desktop-" + std::to_string(getuid()) + ".lock");
}

}  // namespace
