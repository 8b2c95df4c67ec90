// Launching: native programs from registry values, the real spawn with an argument
// vector, the scheme-handler question, the launch recorder and its file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "games/launch.h"
#include "platform/launcher.h"
#include "store/registry.h"

namespace {

namespace fs = std::filesystem;

// Makes a uniquely named folder under /tmp from the pattern and removes it, with everything in it,
// when the object goes out of scope.
class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/corvane-launch-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchFolder() { fs::remove_all(path_); }
  const fs::path &path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the whole file as a string. A missing file gives an empty string.
std::string read_file(const fs::path &p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Prepends a shell line and sets mode 0755, so the script can be run directly or found through
// PATH.
void write_script(const fs::path &p, const std::string &body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  chmod(p.c_str(), 0755);
}

// Polls up to 200 times at 10 ms, about two seconds, for a file written by a child process. It
// returns whether the file exists at the end.
bool wait_for_file(const fs::path &p) {
  for (int i = 0; i < 200 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

// Sets PATH for one test and puts it back.
class PathOverride {
 public:
  // Saves the old PATH, or an empty string if PATH was unset. On destruction PATH is set back to
  // that string, so an unset PATH comes back as empty.
  explicit PathOverride(const std::string &value) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A root of "" reads the LocalMachine values, and "HKCR" reads CurrentUser's Folder, as the
// expected results show. For example, Folder "/opt/space" plus file "space.bin" gives program
// "/opt/space/space.bin" run in "/opt/space". An empty file means the value itself is the program,
// run in its parent folder.
TEST(NativeProgram, FromTheRegistryValue) {
  ScratchFolder dir;
  Registry registry(dir.path());
  ASSERT_EQ(registry.create_key(RegistryHive::LocalMachine, "Software\\Game"), REGISTRY_OK);
  ASSERT_EQ(registry.create_key(RegistryHive::CurrentUser, "Software\\Game"), REGISTRY_OK);
  ASSERT_EQ(registry.write_value(RegistryHive::LocalMachine, "Software\\Game", "Folder", "/opt/space"), 0);
  ASSERT_EQ(registry.write_value(RegistryHive::LocalMachine, "Software\\Game", "Program", "/opt/space/bin/run"), 0);
  ASSERT_EQ(registry.write_value(RegistryHive::LocalMachine, "Software\\Game", "Relative", "space/run"), 0);
  ASSERT_EQ(registry.write_value(RegistryHive::CurrentUser, "Software\\Game", "Folder", "/home/u/space"), 0);

  struct Case {
    const char *root, *name, *path, *file;
    std::optional<std::pair<std::string, std::string>> expected;  // program, working folder
  };
  using P = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"", "Folder", "Software\\Game", "space.bin", P{"/opt/space/space.bin", "/opt/space"}},
      {"HKCR", "Folder", "Software\\Game", "space.bin", P{"/home/u/space/space.bin", "/home/u/space"}},
      {"", "Program", "Software\\Game", "", P{"/opt/space/bin/run", "/opt/space/bin"}},
      {"", "Folder", "Software\\Game", "bin/space.bin", P{"/opt/space/bin/space.bin", "/opt/space"}},
      // The file may not climb out of the folder the registry names.
      {"", "Folder", "Software\\Game", "../../bin/sh", std::nullopt},
      {"", "Folder", "Software\\Game", "/bin/sh", std::nullopt},
      // A relative program would depend on where the desktop was started.
      {"", "Relative", "Software\\Game", "", std::nullopt},
      {"", "Missing", "Software\\Game", "x", std::nullopt},
      {"", "Folder", "Software\\Nope", "x", std::nullopt},
      {"", "", "Software\\Game", "x", std::nullopt},
      {"", "Folder", "", "x", std::nullopt},
  };
  for (const Case &c : cases) {
    std::optional<NativeProgram> p = native_program(registry, c.root, c.name, c.path, c.file);
    std::string label = std::string(c.root) + "|" + c.name + "|" + c.path + "|" + c.file;
    // The presence check is an assertion, so the value checks below never touch an empty optional.
    // The label names the failing case.
    ASSERT_EQ(p.has_value(), c.expected.has_value()) << label;
    if (!p) continue;
    EXPECT_EQ(p->program, c.expected->first) << label;
    EXPECT_EQ(p->working_dir, c.expected->second) << label;
  }
}

TEST(LauncherSpawn, ArgumentsReachTheProgramExactlyWithoutAShell) {
  ScratchFolder dir;
  fs::path out = dir.path() / "args.txt";
  fs::path program = dir.path() / "show-args";
  // Writes each argument on its own line, and the folder it runs in.
  write_script(program, "pwd > \"$0.tmp\"; for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.tmp\"; done; mv \"$0.tmp\" " +
                            out.string() + "\n");
  fs::path work = dir.path() / "work";
  fs::create_directories(work);
  // The argument holds spaces, quotes, a semicolon and "$(id)". It comes back unchanged, and no
  // "pwned" file appears, only if no shell parses it.
  const std::string tricky = "http://x.invalid/a b?c=\"d\";touch " + (dir.path() / "pwned").string() + " $(id)";
  int pid = launcher_spawn_process({program.string(), "--new-tab-page", tricky}, work.string(), false);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_file(out));
  EXPECT_EQ(read_file(out), work.string() + "\n--new-tab-page\n" + tricky + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(LauncherSpawn, AMissingProgramIsNotStarted) {
  EXPECT_EQ(launcher_spawn_process({"/nonexistent/program"}, "", false), -1);
  // An empty argument vector fails the same way as a missing program.
  EXPECT_EQ(launcher_spawn_process({}, "", false), -1);
}

TEST(LauncherSpawn, OpenAddressRunsXdgOpenWithTheAddress) {
  ScratchFolder dir;
  fs::path out = dir.path() / "opened.txt";
  // The script calls /bin/mv by full path because PATH is replaced with the scratch folder alone.
  write_script(dir.path() / "xdg-open", "printf '%s' \"$*\" > " + out.string() + ".tmp; /bin/mv " +
                                            out.string() + ".tmp " + out.string() + "\n");
  PathOverride path(dir.path().string());
  std::string error;
  auto launcher = launcher_create("", BrowserTable{}, &error);
  ASSERT_TRUE(launcher) << error;
  // An empty backend name gives the default launcher, which opens addresses through the xdg-open
  // found on PATH.
  EXPECT_TRUE(launcher->open_address("steam://run/42 x"));
  ASSERT_TRUE(wait_for_file(out));
  EXPECT_EQ(read_file(out), "steam://run/42 x");
}

TEST(SchemeHandler, AskedThroughXdgMime) {
  ScratchFolder dir;
  fs::path asked = dir.path() / "asked.txt";
  // The fake xdg-mime logs its arguments and answers by its third argument. "steam" prints a
  // desktop file name, "blank" prints an empty line, "fails" exits with 3, and any other scheme
  // prints nothing.
  write_script(dir.path() / "xdg-mime",
               "echo \"$*\" >> " + asked.string() +
                   "\n"
                   "case \"$3\" in\n"
                   "  x-scheme-handler/steam) echo steam.desktop ;;\n"
                   "  x-scheme-handler/blank) echo ;;\n"
                   "  x-scheme-handler/fails) exit 3 ;;\n"
                   "esac\n");
  PathOverride path(dir.path().string());
  struct Case {
    const char *scheme;
    bool handled;
  };
  const Case cases[] = {{"steam", true}, {"blank", false}, {"fails", false}, {"unknown", false},
                        // Malformed schemes are never asked about.
                        {"", false}, {"a b", false}, {"-x", false}, {"1abc", false}, {"s;id", false}};
  for (const Case &c : cases) EXPECT_EQ(launcher_query_scheme_handler(c.scheme), c.handled) << c.scheme;
  // Only the four well-formed schemes reach xdg-mime, each asked once as "query default
  // x-scheme-handler/<scheme>".
  EXPECT_EQ(read_file(asked),
            "query default x-scheme-handler/steam\nquery default x-scheme-handler/blank\n"
            "query default x-scheme-handler/fails\nquery default x-scheme-handler/unknown\n");
}

TEST(SchemeHandler, NoXdgMimeMeansNoHandler) {
  ScratchFolder dir;
  PathOverride path(dir.path().string());
  // With no xdg-mime on PATH the answer is false, not the "no answer" of a timeout.
  EXPECT_EQ(launcher_query_scheme_handler("https"), false);
}

TEST(SchemeHandler, AnXdgMimeThatTakesTooLongGivesNoAnswer) {
  ScratchFolder dir;
  // The `exec` makes the sleep take over the shell's process. The second argument, 200, is the
  // wait limit, and running past it yields `std::nullopt`.
  write_script(dir.path() / "xdg-mime", "exec /bin/sleep 30\n");
  PathOverride path(dir.path().string());
  EXPECT_EQ(launcher_query_scheme_handler("steam", 200), std::nullopt);
}

TEST(LaunchRecorder, WritesOneJsonLinePerLaunch) {
  ScratchFolder dir;
  fs::path file = dir.path() / "launches.jsonl";
  fs::path program = dir.path() / "game";
  write_script(program, "exit 0\n");
  std::string error;
  BrowserTable browsers;
  browsers.firefox = "/usr/bin/firefox";
  // The "record:" backend writes to the named file, and the browser table passed in is kept on the
  // launcher.
  auto launcher = launcher_create("record:" + file.string(), browsers, &error);
  ASSERT_TRUE(launcher) << error;
  EXPECT_EQ(launcher->browsers.firefox, "/usr/bin/firefox");
  EXPECT_TRUE(launcher->spawn({program.string(), "say \"hi\"\\now"}, dir.path().string()));
  EXPECT_TRUE(launcher->open_address("http://x.invalid/?a=1&b=\xc3\xa9"));
  // Not executable, or not there: not started and not recorded.
  EXPECT_FALSE(launcher->spawn({(dir.path() / "launches.jsonl").string()}, ""));
  EXPECT_FALSE(launcher->spawn({"/nonexistent"}, ""));
  EXPECT_FALSE(launcher->spawn({program.string()}, "/nonexistent-folder"));
  // Exactly two lines are expected. In the JSON a quote becomes \" and a backslash becomes \\,
  // while the UTF-8 bytes of the address appear as they are.
  EXPECT_EQ(read_file(file), "{\"action\":\"spawn\",\"argv\":[\"" + program.string() +
                                 "\",\"say \\\"hi\\\"\\\\now\"],\"cwd\":\"" + dir.path().string() +
                                 "\"}\n{\"action\":\"open\",\"address\":\"http://x.invalid/?a=1&b=\xc3\xa9\"}\n");
}

TEST(LaunchRecorder, BackendNames) {
  std::string error;
  // An unknown backend name fails, and the error text names it.
  EXPECT_FALSE(launcher_create("bogus", BrowserTable{}, &error));
  EXPECT_NE(error.find("bogus"), std::string::npos);
  error.clear();
  // A record file in a folder that does not exist fails at creation with an error message.
  EXPECT_FALSE(launcher_create("record:/nonexistent-folder/x", BrowserTable{}, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(launcher_create("", BrowserTable{}, &error));
}

TEST(BrowserDiscovery, ChromeOrChromiumAndFirefoxOnThePath) {
  ScratchFolder dir;
  fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  write_script(b / "chromium", "");
  write_script(a / "firefox-esr", "");
  write_script(b / "firefox", "");
  std::ofstream(a / "google-chrome") << "not executable";
  // PATH has folder a, a relative entry, then folder b. The google-chrome in a is a plain file
  // without execute permission, so it is passed over.
  std::string path = a.string() + ":relative/dir:" + b.string();
  BrowserTable t = launcher_browsers_on_path(path.c_str());
  EXPECT_EQ(t.chrome, (b / "chromium").string());
  // Names are tried in order, each along the whole path.
  EXPECT_EQ(t.firefox, (b / "firefox").string());
  EXPECT_TRUE(t.iexplore.empty());

  write_script(b / "google-chrome-stable", "");
  // Once it exists, google-chrome-stable is preferred over chromium, since it comes earlier in the
  // name order.
  EXPECT_EQ(launcher_browsers_on_path(path.c_str()).chrome, (b / "google-chrome-stable").string());
  // An empty or null path finds no browsers.
  EXPECT_TRUE(launcher_browsers_on_path("").chrome.empty());
  EXPECT_TRUE(launcher_browsers_on_path(nullptr).firefox.empty());
}

}  // namespace
