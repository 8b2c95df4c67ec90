/*
 * Keeps one desktop per session with an exclusive, non-blocking flock on a per-user file. The
 * object owns the descriptor, so destroying it releases the lock.
 */
#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string &path, std::string *error) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    if (error) *error = path + ": " + strerror(errno);
    return nullptr;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // An empty error tells the caller the file opened but another process holds the lock.
    if (error) error->clear();
    return nullptr;
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(fd)));
}

std::string InstanceLock::default_path() {
  const char *run = getenv("XDG_RUNTIME_DIR");
  if (run && *run) return std::string(run) + "/corvane-desktop.lock";
  return "/tmp/corvane-desktop-" + std::to_string(getuid()) + ".lock";
}
