// Helpers of the web tests: a local HTTP(S) server (http_test_server.py beside this
// file) on 127.0.0.1, a test CA made with the openssl command, scratch folders and a
// test service.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/service.h"
#include "web/http.h"

extern char **environ;

namespace web_test {

inline const std::filesystem::path kHere = std::filesystem::path(CORVANE_TEST_UNIT_DIR) / "web";
inline const char *kPython = "/usr/bin/python3";

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-web-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::filesystem::path &path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

inline int run_command(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test CA and a server certificate for 127.0.0.1, made once per test program.
inline const std::filesystem::path &test_ca_dir() {
  static ScratchDir dir;
  static bool made = [] {
    return run_command({kPython, (kHere / "http_test_server.py").string(), "--make-ca", dir.str()}) == 0;
  }();
  EXPECT_TRUE(made) << "could not make the test CA with openssl";
  return dir.path();
}

// http_test_server.py, started by its process id and stopped by it.
class TestServer {
 public:
  explicit TestServer(bool tls = false, const std::string &files = "") {
    std::vector<std::string> argv = {kPython, (kHere / "http_test_server.py").string()};
    if (tls) {
      argv.push_back("--tls");
      argv.push_back(test_ca_dir().string());
    }
    if (!files.empty()) {
      argv.push_back("--files");
      argv.push_back(files);
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, kPython, &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c[64];
      ssize_t n = read(fds[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  }
  ~TestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  TestServer(const TestServer &) = delete;
  TestServer &operator=(const TestServer &) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string &path, bool tls = false) const {
    return std::string(tls ? "https://" : "http://") + host() + path;
  }
  // The targets the server has been asked for, in order.
  std::vector<std::string> log(bool tls = false) const {
    HttpOptions options;
    if (tls) options.ca_file = (test_ca_dir() / "ca.pem").string();
    std::optional<std::string> text = http_fetch(url("/log", tls), options);
    std::vector<std::string> lines;
    if (!text) return lines;
    std::istringstream in(*text);
    std::string l;
    while (std::getline(in, l)) lines.push_back(l);
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A bare service (no sockets, no threads, no controllers) with its folders in a
// scratch directory: what the web's queue and worker need, and no more. Freeing it
// stops a worker a test started.
inline std::unique_ptr<Service> make_service(const ScratchDir &dir, Settings settings = {}) {
  settings.data_dir = dir.str() + "/data";
  settings.config_dir = dir.str() + "/config";
  auto service = std::make_unique<Service>();
  service->settings = settings;
  service->state = std::make_unique<DesktopState>();
  service->product_name = "Corvane Desktop";
  service->platform_name = "windows";
  service->user_agent = settings.user_agent;
  service->teardown = [](Service *s) { http_worker_stop(s); };
  return service;
}

// The queued requests of a service, in order.
inline std::vector<HttpRequest> queued(Service *service) {
  std::lock_guard<std::mutex> lock(service->state->http_mutex);
  return {service->state->http_queue.begin(), service->state->http_queue.end()};
}

// The commands waiting for the network thread, in order (and removes them).
inline std::vector<QueuedCommand> take_commands(Service *service) {
  std::vector<QueuedCommand> out;
  while (auto c = service->state->command_front()) {
    out.push_back(*c);
    service->state->command_pop();
  }
  return out;
}

}  // namespace web_test
