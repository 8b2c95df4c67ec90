// The phone's command lines ("PAD +a", "MOU move 10 5", "RAW {...}", "WAIT 0.5") turned
// into controller messages. Pure text work: no sockets, no clock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "value/value.h"

enum class PhoneCommandKind {
  Message,  // a controller message: sequenced when sent, signed once paired
  Plain,    // a payload sent as one frame exactly as written: no seq, never signed
  Wait,     // pause, still printing what arrives
};

struct PhoneCommand {
  PhoneCommandKind kind = PhoneCommandKind::Message;
  ValueRef message;          // Message: "op", "type" and members
  bool force_unsigned = false;  // Message: no envelope even when paired
  bool keep_sequence = false;   // Message (RAW): a "seq" or "tstamp" given is kept
  std::string payload;       // Plain
  double seconds = 0;        // Wait
  std::string line;          // as written, for messages to the user
};

// Parses one command line (see phone_command_help). Returns false with a reason in
// error for an unknown command or wrong arguments.
bool phone_command_parse(std::string_view line, PhoneCommand &out, std::string &error);

// The command list for --help.
const char *phone_command_help();

// A controller message {"op": op, "type": type}; members are added by the caller.
Value *phone_message_new(const char *op, int32_t type);

// Sets "seq" and "tstamp" at the end of message (moved there when present), unless
// keep is true and the member is already there.
void phone_message_sequence(Value *message, int32_t seq, int64_t now_seconds, bool keep);

// Bytes as one printable line: ASCII as it is, every other byte and "\" as \xHH.
std::string phone_printable(std::string_view bytes);

// Collects standard input until the first whole line: the pairing code a user types.
struct CodeLineReader {
  std::string buffer;
  // Reads what fd has. The line (trailing CR and spaces cut) once complete; nothing
  // while incomplete; *ended is set when the input ended without one.
  std::optional<std::string> read(int fd, bool *ended);
};
