// The real launcher: posix_spawn with an argument vector, xdg-open for addresses and
// xdg-mime for the question whether a scheme has a handler.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/launcher.h"

// posix_spawn takes the environment as an argument, and environ hands each child the desktop's
// environment as it is at the call.
extern char **environ;

namespace {

// Limits a query made through the one-argument launcher_query_scheme_handler; once it passes, the
// answer is "not known yet", not "no handler".
constexpr int kSchemeQueryMilliseconds = 2000;
// Only this much xdg-mime output is kept; anything beyond it is still read and dropped, so the
// child never stalls on a full pipe.
constexpr size_t kSchemeAnswerMax = 4096;

// spawn does no PATH search, so argv[0] must be a path, while open_address finds xdg-open on PATH;
// both succeed when a pid above zero comes back.
class SystemLauncher : public Launcher {
 public:
  bool spawn(const std::vector<std::string> &argv, const std::string &working_dir) override {
    return launcher_spawn_process(argv, working_dir, false) > 0;
  }
  bool open_address(const std::string &address) override {
    return launcher_spawn_process({"xdg-open", address}, "", true) > 0;
  }
};

// Children are not watched, only reaped, so none is left as a zombie. One thread
// waits for all of them on their process descriptors; a game that runs for hours
// costs a descriptor, not a thread.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper &) = delete;
  Reaper &operator=(const Reaper &) = delete;
  // stop_ is set and the thread moved out under the lock, but the join happens after unlocking:
  // run takes that lock to see stop_, so joining inside it would never return.
  ~Reaper() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      thread = std::move(thread_);
    }
    wake();
    if (thread.joinable()) thread.join();
    for (const Child &child : children_) {
      if (child.fd >= 0) close(child.fd);
    }
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // The pidfd lets the thread sleep in poll until this child ends; when pidfd_open fails the child
  // keeps fd -1 and is found by timed waitpid rounds. A thread that is already running is woken so
  // that it rebuilds its poll set.
  void add(pid_t pid) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::lock_guard lock(mutex_);
    if (stop_) return;
    children_.push_back(Child{pid, fd});
    if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    else wake();
  }

  size_t pending() {
    std::lock_guard lock(mutex_);
    return children_.size();
  }

 private:
  struct Child {
    pid_t pid;
    int fd;  // pidfd; -1 when the kernel has none, then the child is polled
  };

  void wake() {
    if (wake_fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_fd_, &one, sizeof one);
    }
  }

  // Reaps what has ended; true when a child without a descriptor is still waited for.
  bool reap_ended() {
    bool polled = false;
    std::lock_guard lock(mutex_);
    // A removed entry is replaced by the last one and i is not advanced, so the moved child is
    // still checked in this pass; order is not kept. ECHILD drops the entry, because that pid can
    // no longer be waited for.
    for (size_t i = 0; i < children_.size();) {
      int status = 0;
      pid_t got = waitpid(children_[i].pid, &status, WNOHANG);
      if (got == children_[i].pid || (got < 0 && errno == ECHILD)) {
        if (children_[i].fd >= 0) close(children_[i].fd);
        children_[i] = children_.back();
        children_.pop_back();
        continue;
      }
      if (children_[i].fd < 0) polled = true;
      ++i;
    }
    return polled;
  }

  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      // Without an eventfd a new child could not break an endless poll, so that case also waits
      // with the timeout.
      bool polled = reap_ended() || wake_fd_ < 0;
      fds.clear();
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        fds.push_back(pollfd{wake_fd_, POLLIN, 0});
        for (const Child &child : children_) {
          if (child.fd >= 0) fds.push_back(pollfd{child.fd, POLLIN, 0});
        }
      }
      // fds[0] is the wake descriptor even when it is -1, which poll ignores; a pidfd turns
      // readable when its process ends. The wait is 500 ms while any child lacks a pidfd,
      // otherwise unbounded.
      int rc = poll(fds.data(), fds.size(), polled ? kReapPollMilliseconds : -1);
      // Reading an eventfd resets its counter to zero, so several wakes cost a single round.
      if (rc > 0 && fds[0].revents) {
        uint64_t count = 0;
        (void)!read(wake_fd_, &count, sizeof count);
      }
    }
  }

  static constexpr int kReapPollMilliseconds = 500;
  std::mutex mutex_;
  std::vector<Child> children_;
  int wake_fd_ = -1;
  bool stop_ = false;
  std::thread thread_;
};

Reaper &reaper() {
  static Reaper instance;
  return instance;
}

// When stdout_fd is not negative it becomes the child's standard output and standard error goes to
// /dev/null; -1 leaves both inherited.
pid_t spawn_with_actions(const std::vector<std::string> &argv, const std::string &working_dir,
                         bool path_search, int stdout_fd) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    // A descriptor made by dup2 never carries close-on-exec, so a pipe end opened with O_CLOEXEC
    // still reaches the child as descriptor 1.
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // The desktop's sockets (the listeners above all) must not live on in a game.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  posix_spawnattr_t attributes;
  // With POSIX_SPAWN_SETSID the child starts in its own session, outside the desktop's process
  // group and controlling terminal; the mask set below leaves no signal blocked.
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The desktop ignores SIGPIPE; an ignored signal stays ignored across exec, and a
  // game or browser must start with the defaults.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = path_search ? posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
                       : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure in its return value, not in errno; any failure gives -1 and leaves
  // no child to reap.
  return rc == 0 ? pid : -1;
}

// Names take precedence over folders: "google-chrome" in a later folder beats
// "google-chrome-stable" in an earlier one. From "/usr/bin::bin" only /usr/bin is kept.
std::string find_on_path(const char *path_env, const std::vector<std::string> &names) {
  if (!path_env || !*path_env) return "";
  std::vector<std::string> dirs;
  std::string_view rest(path_env);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Only absolute folders: a relative entry would depend on where the desktop was started.
    if (!dir.empty() && dir[0] == '/') dirs.emplace_back(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (const std::string &name : names) {
    for (const std::string &dir : dirs) {
      std::string candidate = dir + "/" + name;
      struct stat info {};
      if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
  }
  return "";
}

}  // namespace

// An invalid scheme gets a definite false at once and is never asked about; for an unknown valid
// one the worker is asked and the caller gets nullopt, so it can ask again later.
std::optional<bool> Launcher::scheme_handled(const std::string &scheme) {
  if (!launcher_scheme_valid(scheme)) return false;
  std::optional<bool> known = schemes.lookup(scheme);
  if (!known) schemes.ask(scheme);
  return known;
}

bool Launcher::open_when_handled(const std::string &scheme, const std::string &address) {
  if (!launcher_scheme_valid(scheme)) return false;
  return schemes.defer(scheme, address);
}

// open_address is virtual, so the recording backend records these too; an address that fails to
// start is not kept for another try.
void Launcher::open_deferred() {
  for (const std::string &address : schemes.take_ready()) open_address(address);
}

BrowserTable launcher_browsers_on_path(const char *path_env) {
  BrowserTable table;
  table.chrome = find_on_path(path_env, {"google-chrome", "google-chrome-stable"});
  if (table.chrome.empty()) table.chrome = find_on_path(path_env, {"chromium", "chromium-browser"});
  table.firefox = find_on_path(path_env, {"firefox", "firefox-esr"});
  return table;
}

int launcher_spawn_process(const std::vector<std::string> &argv, const std::string &working_dir,
                           bool path_search) {
  pid_t pid = spawn_with_actions(argv, working_dir, path_search, -1);
  if (pid > 0) reaper().add(pid);
  return pid;
}

size_t launcher_children_running() { return reaper().pending(); }

// ASCII letters only: "web+app" and "ms-settings" pass, while "1abc", "a b" and "" fail.
bool launcher_scheme_valid(const std::string &scheme) {
  if (scheme.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::optional<bool> launcher_query_scheme_handler(const std::string &scheme) {
  return launcher_query_scheme_handler(scheme, kSchemeQueryMilliseconds);
}

std::optional<bool> launcher_query_scheme_handler(const std::string &scheme, int timeout_ms) {
  if (!launcher_scheme_valid(scheme)) return false;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = spawn_with_actions({"xdg-mime", "query", "default", "x-scheme-handler/" + scheme}, "",
                                 true, fds[1]);
  // The parent's write end is closed at once, so the read below sees end of file when the child
  // exits.
  close(fds[1]);
  if (pid <= 0) {
    close(fds[0]);
    return false;
  }
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char block[512];
    ssize_t got = read(fds[0], block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (answer.size() < kSchemeAnswerMax) answer.append(block, static_cast<size_t>(got));
  }
  close(fds[0]);
  // This child is not given to the reaper, so it is waited for here; on time-out it is killed
  // first so that the blocking waitpid returns.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  // The answer is the handler's desktop file name; anything printable counts.
  for (char c : answer) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return true;
  }
  return false;
}

std::unique_ptr<Launcher> launcher_create(const std::string &backend, const BrowserTable &browsers,
                                          std::string *error) {
  std::unique_ptr<Launcher> launcher;
  if (backend.empty()) {
    launcher = std::make_unique<SystemLauncher>();
  } else if (backend.rfind("record:", 0) == 0 && backend.size() > 7) {
    std::string file = backend.substr(7);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (error) *error = "cannot write the launch record file " + file;
      return nullptr;
    }
    close(fd);
    launcher = std::make_unique<RecordingLauncher>(file);
  } else {
    if (error) *error = "unknown launch backend \"" + backend + "\" (use record:FILE)";
    return nullptr;
  }
  launcher->browsers = browsers;
  return launcher;
}

std::unique_ptr<Launcher> launcher_create(const std::string &backend) {
  std::string error;
  auto launcher = launcher_create(backend, launcher_browsers_on_path(std::getenv("PATH")), &error);
  if (!launcher) std::fprintf(stderr, "launch: %s\n", error.c_str());
  return launcher;
}
