// Where the running desktop listens for control commands from a terminal
// (`corvane-desktop --phones`, `--allow DEVICE`, ...): a Unix socket in its data
// folder, so each data folder's desktop is reached by the commands that name it.
//
// Requests are one line: "phones", "allow DEVICE", "deny DEVICE", "disconnect DEVICE",
// "forget DEVICE", or "show" (a second start asks the desktop to bring its phones
// window to the front). The answer is "ok" or "error TEXT" on its first line; after
// "ok" to "phones", one line per phone, fields separated by tabs: name, device id,
// player number ("-" when none), state ("known", "waiting", "connected"), last seen
// ("YYYY-MM-DD HH:MM:SS" local time, or "-"), and the code of a waiting phone.
#pragma once

#include <string>

inline constexpr const char *kControlSocketName = "control.sock";
// Longest request line; a longer one is refused.
inline constexpr size_t kControlLineLimit = 512;

inline std::string control_socket_path(const std::string &data_dir) {
  return data_dir + "/" + kControlSocketName;
}
