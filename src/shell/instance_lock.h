// One desktop per user session: an flock on a lock file in $XDG_RUNTIME_DIR (or
// /tmp with the user id in the name when that is unset). The lock lives as long as
// the object; the kernel drops it when the process ends, however it ends.
#pragma once

#include <memory>
#include <string>

#include "core/fd.h"

class InstanceLock {
 public:
  // The lock, or nullptr when another process holds it (or the file cannot be
  // opened: then *error says why).
  static std::unique_ptr<InstanceLock> acquire(const std::string &path, std::string *error);
  // "$XDG_RUNTIME_DIR/corvane-desktop.lock", else "/tmp/corvane-desktop-UID.lock".
  static std::string default_path();

 private:
  explicit InstanceLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};
