// Command-line options of corvane-phone.
#pragma once

#include <string>
#include <vector>

struct PhoneOptions {
  std::string host = "127.0.0.1";
  int port = 30001;
  bool detail = false;  // ask "detail", print the answer, stop
  bool udp = false;     // the datagram protocol "V3" instead of the stream (udp.cpp)

  // What HELLO says.
  int proto = 6;
  std::string platform = "android";
  std::string did = "corvane-phone";
  std::string sw = "1.0";
  std::string srv = "corvane.invalid";
  std::string name = "Player";
  std::string device = "corvane-phone";
  std::string appname;  // left out of HELLO when empty
  int first_seq = 1;
  std::vector<std::string> info = {"vibrate", "accelerometer"};

  std::string code;  // pairing code; "-" reads it from standard input when asked
  double pair_timeout = 120.0;  // as long as the desktop keeps a pairing request

  // What to send once paired: command lines (--send, --raw, and the lines of each
  // --script, in the order given).
  std::vector<std::string> commands;
  double linger = 0.5;  // --wait: seconds to keep printing after the last command
  bool bye = true;

  // Several controllers from one process; each its own connection, "did-N", "device N".
  int controllers = 1;
  // Controllers that connect and pair at a time (0: all at once); the desktop keeps
  // only so many unpaired connections waiting.
  int pair_wave = 0;

  // Load: count messages per controller at rate per second, after the commands.
  double rate = 0;
  int count = 0;
  std::vector<std::string> load_commands;  // cycled; default PAD +a, PAD -a
  bool echo = false;         // the peer is a plain echo server: no handshake
  std::string rtt_file;      // every round trip in microseconds, one a line

  bool quiet = false;
  bool verbose = false;
};

// Parses argv. On failure, or for --help, returns false with the text to print in
// message and the exit status in status (0 for --help).
bool phone_options_parse(int argc, char **argv, PhoneOptions &out, std::string &message,
                         int &status);
