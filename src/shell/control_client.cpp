/*
 * Answers the terminal's control options by talking to the desktop over its Unix socket.
 * control_request checks that the socket belongs to this user alone, sends one line and reads the
 * reply until the desktop closes. control_command turns the outcome into printed output and an
 * exit status, and for forget edits the database directly when nothing answers.
 */
#include "shell/control_client.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/control_path.h"
#include "core/fd.h"
#include "store/database.h"

namespace {

// How long the desktop may take to answer.
constexpr int kAnswerTimeoutSeconds = 10;

}  // namespace

ControlReach control_request(const std::string &data_dir, const std::string &request,
                             std::string *answer, bool *ok, std::string *why) {
  std::string path = control_socket_path(data_dir);
  struct stat st{};
  // lstat rather than stat judges a symbolic link at the path by itself, so the link fails the
  // socket test below.
  if (::lstat(path.c_str(), &st) != 0) {
    *why = "no desktop is running for " + data_dir;
    return ControlReach::NotRunning;
  }
  // Another user's socket, or one others may use, could be anybody's desktop: the
  // phones it lists and the answers it gives cannot be trusted.
  if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    *why = "refusing " + path + ": it is not a socket that only you can open";
    return ControlReach::Refused;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero copied below, hence >= rather than >.
  if (path.size() >= sizeof address.sun_path) {
    *why = path + " is too long a socket path";
    return ControlReach::NotRunning;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    *why = "no desktop is running for " + data_dir;
    return ControlReach::NotRunning;
  }
  // Both timeouts bound each send and recv call, so a desktop that stops answering ends the read
  // loop after ten seconds instead of hanging the terminal.
  timeval timeout{kAnswerTimeoutSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string line = request + "\n";
  // MSG_NOSIGNAL turns a peer that has already closed into an error return instead of a SIGPIPE
  // that would end the program.
  if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    *why = "the desktop did not take the request";
    return ControlReach::NotRunning;
  }
  std::string text;
  char buffer[4096];
  // Reads until the desktop closes the connection (recv returns 0), a timeout or an error; only
  // interrupted calls are retried.
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  size_t end = text.find('\n');
  if (end == std::string::npos) {
    *why = "the desktop did not answer";
    return ControlReach::NotRunning;
  }
  // For "ok" the answer is everything after the first newline; for a status such as "error no such
  // phone" the answer is "no such phone", the text after its first space, and it is empty when
  // there is no space.
  std::string status = text.substr(0, end);
  *ok = status == "ok";
  *answer = *ok ? text.substr(end + 1) : status.substr(status.find(' ') == std::string::npos ? status.size() : status.find(' ') + 1);
  return ControlReach::Answered;
}

int control_command(const std::string &data_dir, const std::string &verb, const std::string &device,
                    FILE *out, FILE *err) {
  std::string request = device.empty() ? verb : verb + " " + device;
  std::string answer, why;
  bool ok = false;
  // A refused socket is only reported; it never falls back to the database.
  switch (control_request(data_dir, request, &answer, &ok, &why)) {
    case ControlReach::Answered:
      if (!ok) {
        fprintf(err, "corvane-desktop: %s: %s\n", device.c_str(), answer.c_str());
        return 1;
      }
      fputs(answer.c_str(), out);
      return 0;
    case ControlReach::Refused:
      fprintf(err, "corvane-desktop: %s\n", why.c_str());
      return 1;
    case ControlReach::NotRunning:
      break;
  }
  if (verb == "forget") {
    // Without a desktop the database is all there is to change.
    int r = Database::client_forget_at(data_dir, device);
    if (r == 1) return 0;
    fprintf(err, "corvane-desktop: %s: %s\n", device.c_str(),
            r == 0 ? "no such phone" : "no database in this data folder");
    return 1;
  }
  fprintf(err, "corvane-desktop: %s\n", why.c_str());
  return 1;
}
