// The control socket of the running desktop: a Unix socket in the data folder, mode
// 0600, that serves one request per connection from processes of the same user
// (checked again with the peer's credentials). See core/control_path.h for the
// requests. Runs on the network thread and acts through the link's phones API.
#pragma once

#include <string>

struct Service;
struct ControlServer;

// Connections served at once; more wait in the accept queue.
inline constexpr int kControlClientLimit = 4;
// A client that has not sent its request in this time is closed.
inline constexpr double kControlClientTimeout = 5.0;
// Bytes of an answer (a long list of known phones is cut there).
inline constexpr size_t kControlAnswerLimit = 1024 * 1024;

// Opens the socket in the service's data folder and starts serving; false (with a
// line on stderr) when it cannot, which leaves the desktop running without it.
bool control_start(Service *service);
void control_stop(Service *service);
// The answer to one request line, as the socket sends it (network thread).
std::string control_answer(Service *service, const std::string &request);
