// The terminal's side of the control socket: `corvane-desktop --phones`, `--allow`,
// `--deny`, `--disconnect` and `--forget` reach the desktop that runs on the same
// data folder (see core/control_path.h).
#pragma once

#include <cstdio>
#include <string>

enum class ControlReach {
  Answered,     // the desktop answered (ok or error)
  NotRunning,   // no desktop serves this data folder
  Refused,      // the socket is not this user's alone: not used
};

// Sends one request line to the desktop of data_dir and returns its answer in
// *answer (without the status line) and whether it said ok in *ok.
ControlReach control_request(const std::string &data_dir, const std::string &request,
                             std::string *answer, bool *ok, std::string *why);

// Runs a control command as the program's whole work: prints the answer on out, or
// why not on err, and returns the exit status (0 done, 1 not). `forget` falls back
// to the database itself when no desktop runs.
int control_command(const std::string &data_dir, const std::string &verb, const std::string &device,
                    FILE *out, FILE *err);
