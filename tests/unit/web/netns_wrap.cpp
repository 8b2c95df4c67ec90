// The web tests start HTTP and HTTPS servers on 127.0.0.1. Before any test runs,
// the program moves itself into a private network namespace with loopback only
// (netns-run, kept beside the repository), so nothing a test does can leave this
// machine. Test discovery (--gtest_list_tests) goes the same way, which is harmless.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Loopback and the veth pairs netns-run can add: nothing that reaches another host.
// /proc/self/net/dev lists this namespace's interfaces (/sys/class/net shows the
// namespace sysfs was mounted in).
bool only_loopback() {
  std::ifstream dev("/proc/self/net/dev");
  if (!dev) return false;
  std::string line;
  int lines = 0;
  while (std::getline(dev, line)) {
    if (++lines <= 2) continue;  // the two heading lines
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo" && name.rfind("veth", 0) != 0) return false;
  }
  return true;
}

fs::path netns_run_path() { return fs::path(CORVANE_TEST_SHARED_DIR) / "netns-run"; }

// glibc hands constructors the program's arguments.
__attribute__((constructor)) void enter_private_network(int argc, char **argv, char **) {
  if (getenv("CORVANE_WEB_TESTS_WRAPPED") || only_loopback()) return;
  fs::path netns_run = netns_run_path();
  // Without root there is no namespace to make; the servers still bind 127.0.0.1 only.
  if (geteuid() != 0 || access(netns_run.c_str(), X_OK) != 0) return;
  setenv("CORVANE_WEB_TESTS_WRAPPED", "1", 1);
  std::error_code ec;
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) return;
  std::vector<std::string> args = {netns_run.string(), "--", self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char *> raw;
  for (auto &a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  fflush(nullptr);
  execv(raw[0], raw.data());
  // Could not wrap: run here, as above.
}

TEST(WebTestNetwork, ServersRunWhereNothingLeavesTheMachine) {
  if (geteuid() != 0 || access(netns_run_path().c_str(), X_OK) != 0)
    GTEST_SKIP() << "no private network namespace without root and netns-run";
  EXPECT_TRUE(only_loopback());
}

}  // namespace
