// Starting programs and opening addresses: how the desktop starts a browser for a
// web game, a native game, or the handler of an address. Programs always get an
// argument vector; nothing goes through a shell or a command line built by joining.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/scheme_table.h"

// Full paths of the browsers a web game can be opened in; empty when not found.
struct BrowserTable {
  std::string chrome;    // Chrome or Chromium
  std::string firefox;
  std::string iexplore;  // never present on this platform
  std::string opera;     // never filled
  std::string safari;    // never filled
};

std::optional<bool> launcher_query_scheme_handler(const std::string &scheme);

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Starts argv[0] (a full path, no search) with argv, in working_dir when it is not
  // empty. True when the process was started; it is not watched afterwards.
  virtual bool spawn(const std::vector<std::string> &argv, const std::string &working_dir) = 0;
  // Hands an address to the desktop's opener (xdg-open). True when it was started.
  virtual bool open_address(const std::string &address) = 0;
  // Whether the desktop has a handler registered for the URL scheme, without
  // waiting: nothing when that is not known yet (it is then being found out).
  virtual std::optional<bool> scheme_handled(const std::string &scheme);
  // Keeps address until its scheme's handler is known, then opens it from
  // open_deferred when there is one. False when too many addresses wait already.
  bool open_when_handled(const std::string &scheme, const std::string &address);
  // Opens the kept addresses whose scheme was found handled (network thread).
  void open_deferred();

  // Answers filled by a worker thread, so no caller waits for xdg-mime.
  SchemeTable schemes{launcher_query_scheme_handler};

  // The browsers found at start-up; read-only once the service runs.
  BrowserTable browsers;
};

// One launch as the recorder keeps it.
struct LaunchRecord {
  std::string action;             // "spawn" or "open"
  std::vector<std::string> argv;  // spawn: the argument vector
  std::string working_dir;        // spawn: the working folder ("" = inherited)
  std::string address;            // open: the address
};

// Keeps every launch in memory and, when given a file, appends it there as one JSON
// line: {"action":"spawn","argv":[...],"cwd":"..."} or {"action":"open","address":"..."}.
// A spawn counts as started when argv[0] is an executable regular file, as it would
// for the real backend. Schemes are looked up as the real backend does unless a fixed
// set is given (tests).
class RecordingLauncher : public Launcher {
 public:
  RecordingLauncher() = default;
  explicit RecordingLauncher(std::string file) : file_(std::move(file)) {}

  bool spawn(const std::vector<std::string> &argv, const std::string &working_dir) override;
  bool open_address(const std::string &address) override;
  std::optional<bool> scheme_handled(const std::string &scheme) override;

  // Every launch so far; read it while no launch is under way (tests).
  std::vector<LaunchRecord> records;
  bool use_fixed_schemes = false;
  std::set<std::string> handled_schemes;  // used when use_fixed_schemes is true

 private:
  void append(const LaunchRecord &record);
  std::string file_;
  std::mutex mutex_;  // the tray opens pages from the main thread
};

// The backend by name: "" starts programs for real (posix_spawn, xdg-open);
// "record:FILE" appends each launch to FILE instead. nullptr and *error on failure
// (an unknown name, or a record file that cannot be written).
std::unique_ptr<Launcher> launcher_create(const std::string &backend, const BrowserTable &browsers,
                                          std::string *error);

// The same with the browsers found on $PATH; a failure is written to standard error.
std::unique_ptr<Launcher> launcher_create(const std::string &backend);

// Browsers on a search path (a PATH value; nullptr or "" for none): Chrome
// ("google-chrome", "google-chrome-stable"), else Chromium ("chromium",
// "chromium-browser"); Firefox ("firefox", "firefox-esr"). Each entry is the full path
// of the first executable regular file found in an absolute folder, or empty.
BrowserTable launcher_browsers_on_path(const char *path_env);

// True when scheme is a well-formed URL scheme (a letter, then letters, digits, "+",
// "-", "."); only such a scheme is ever asked about.
bool launcher_scheme_valid(const std::string &scheme);
// Asks xdg-mime for the default handler of x-scheme-handler/SCHEME (found on PATH);
// true when it names one, nothing when it did not answer in time (a busy desktop:
// worth asking again later). Waits at most a couple of seconds: never on the network
// thread (Launcher::schemes asks it on its own thread).
std::optional<bool> launcher_query_scheme_handler(const std::string &scheme, int timeout_ms);
// Starts argv with posix_spawn (path_search: look argv[0] up on PATH), no descriptors
// beyond 0-2 inherited, every signal at its default and none blocked, in working_dir
// when not empty; the child is reaped in the background by the one reaper thread of
// the process. Returns the pid, or -1.
int launcher_spawn_process(const std::vector<std::string> &argv, const std::string &working_dir,
                           bool path_search);
// How many children started above the reaper still waits for.
size_t launcher_children_running();
