/*
 * Fills PhoneOptions from argv in one left-to-right pass. Options that take no value are matched
 * first; every other option consumes the next argument, and numbers must cover the whole string.
 * Command lines from --send, --raw, --script and --load are parsed here and stored as text only if
 * they parse, so later code can parse them again without checking errors. After the pass,
 * combinations that compete for stdin or lack a rate are refused, and the default load cycle is
 * filled in.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "command.h"
#include "corvane_version.h"

namespace {

// The text ends at the Commands heading; --help appends phone_command_help() after it.
const char kUsage[] =
    "usage: corvane-phone [OPTIONS]\n"
    "\n"
    "A controller simulator: connects to Corvane Desktop over TCP as a phone would,\n"
    "pairs, sends controller messages and prints every message the desktop sends\n"
    "back, one line each: \"recv JSON\" for plain messages, \"recv signed JSON\" for\n"
    "signed ones whose signature matched the session key, \"recv BAD-SIGNATURE JSON\"\n"
    "otherwise; what it sends is printed as \"send [signed] JSON\", and its own notes\n"
    "start with \"phone:\".\n"
    "\n"
    "Connection:\n"
    "  --host ADDRESS        desktop address (127.0.0.1)\n"
    "  --port PORT           desktop port (30001)\n"
    "  --detail              ask the desktop what it is, print the answer and stop\n"
    "  --udp                 speak the datagram protocol \"V3\" (text lines over UDP)\n"
    "                        instead; lines are printed as \"send LINE\", \"recv LINE\",\n"
    "                        \"recv signed LINE\". PAD, MOU, KEY, PUSH and BYE have\n"
    "                        datagram forms; UNSIGNED sends the words without digest\n"
    "\n"
    "Greeting (HELLO):\n"
    "  --proto 4|5|6         protocol version (6)\n"
    "  --did ID              device identifier (corvane-phone); the desktop pairs a\n"
    "                        device it knows without asking for the code\n"
    "  --device NAME         device name shown on the desktop (corvane-phone)\n"
    "  --name NAME           player name (Player)\n"
    "  --appname NAME        app name (left out by default)\n"
    "  --platform NAME       (android)   --sw VERSION (1.0)   --srv HOST (corvane.invalid)\n"
    "  --seq N               sequence number of the HELLO (1)\n"
    "  --info A,B,...        strings of the INFO answer (vibrate,accelerometer)\n"
    "\n"
    "Pairing:\n"
    "  --code CODE           the pairing code the desktop shows; sent as CONNECT\n"
    "                        proof. \"-\" reads it from standard input when asked.\n"
    "                        Without it a new device waits until the user allows\n"
    "                        it on the desktop (corvane-desktop --allow DEVICE).\n"
    "  --pair-timeout SECS   give up pairing after this long (120, the desktop's\n"
    "                        own limit for a pairing request)\n"
    "\n"
    "Sending, once paired (in the order given; signed unless UNSIGNED):\n"
    "  --send 'COMMAND'      one command line (see Commands)\n"
    "  --raw 'JSON'          the same as --send 'RAW JSON'\n"
    "  --script FILE         command lines from FILE (\"-\": standard input);\n"
    "                        blank lines and lines starting with # are skipped\n"
    "  --wait SECS           keep printing this long after the last command (0.5)\n"
    "  --no-bye              close without saying BYE\n"
    "\n"
    "Several controllers and load:\n"
    "  --controllers K       K connections, device identifiers ID-1 .. ID-K (1)\n"
    "  --pair-wave W         connect and pair W controllers at a time (all at once)\n"
    "  --rate N --count M    after the commands, each controller sends M messages\n"
    "                        at N per second and the round trip of each to its\n"
    "                        \"OK\" is measured; a summary line \"load: ...\" follows\n"
    "  --load 'COMMAND'      the messages of the load, cycled (PAD +a, PAD -a)\n"
    "  --echo                the peer is a plain echo server: no greeting, replies\n"
    "                        are matched by \"seq\"\n"
    "  --rtt-file FILE       every round trip in microseconds, one a line\n"
    "\n"
    "Output:\n"
    "  -q, --quiet           only the phone's notes and the load summary\n"
    "  -v, --verbose         also every message during a load\n"
    "  --version             print the version and exit\n"
    "  -h, --help            this text\n"
    "\n"
    "Exit status: 0 done; 1 bad usage; 2 no connection; 3 not paired (refused,\n"
    "closed or timed out); 4 the desktop closed the link early; 5 load messages\n"
    "without an answer.\n"
    "\n"
    "Commands:\n";

// Fails on empty text, trailing characters ("12x"), ERANGE overflow, or values outside the 32-bit
// range. strtol skips leading whitespace, so " 12" is accepted.
bool to_int(const char *text, int &out) {
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno || !*text || *end || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Accepts only a non-negative number covering the whole text, so "0.5" passes while "-1" and "1s"
// fail. Callers that need a strictly positive value check again.
bool to_real(const char *text, double &out) {
  errno = 0;
  char *end = nullptr;
  out = std::strtod(text, &end);
  return !errno && *text && !*end && out >= 0;
}

// "-" reads stdin; any other path reads that file. Each line that is not blank and not a comment
// must parse. An error names the path and the 1-based line, as in "corvane-phone: cmds.txt:3: …".
// Lines are stored untrimmed, and lines read before a failing one stay in commands.
bool read_script(const std::string &path, std::vector<std::string> &commands,
                 std::string &message) {
  std::ifstream file;
  std::istream *in = &std::cin;
  if (path != "-") {
    file.open(path);
    if (!file) {
      message = "corvane-phone: cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    in = &file;
  }
  std::string line;
  int number = 0;
  while (std::getline(*in, line)) {
    ++number;
    size_t start = line.find_first_not_of(" \t\r");
    // Leading spaces, tabs or CR before # still make a comment line. A line holding only the CR of
    // a CRLF file counts as blank.
    if (start == std::string::npos || line[start] == '#') continue;
    PhoneCommand parsed;
    std::string error;
    if (!phone_command_parse(line, parsed, error)) {
      message = "corvane-phone: " + path + ":" + std::to_string(number) + ": " + error;
      return false;
    }
    commands.push_back(line);
  }
  return true;
}

// Empty items are dropped: "a,,b," gives {"a","b"}, and an empty text gives an empty list that
// replaces the default info.
std::vector<std::string> split_commas(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

bool phone_options_parse(int argc, char **argv, PhoneOptions &out, std::string &message,
                         int &status) {
  // Set up front so every early false is a usage error, unless help or version sets 0.
  status = 1;
  bool script_stdin = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help and version act as soon as they are reached, even after other options, and later
    // arguments are not examined.
    if (arg == "-h" || arg == "--help") {
      message = std::string(kUsage) + phone_command_help();
      status = 0;
      return false;
    }
    if (arg == "--version") {
      message = std::string("corvane-phone ") + kCorvaneVersion + "\n";
      status = 0;
      return false;
    }
    auto flag = [&](const char *name) { return arg == name; };
    if (flag("--detail")) { out.detail = true; continue; }
    if (flag("--udp")) { out.udp = true; continue; }
    if (flag("--no-bye")) { out.bye = false; continue; }
    if (flag("--echo")) { out.echo = true; continue; }
    if (flag("-q") || flag("--quiet")) { out.quiet = true; continue; }
    if (flag("-v") || flag("--verbose")) { out.verbose = true; continue; }

    // Every option below needs a value. A trailing unknown word without a value gets this combined
    // message.
    if (i + 1 >= argc) {
      message = "corvane-phone: unknown option or missing value: " + arg + " (see --help)";
      return false;
    }
    const char *value = argv[++i];
    // Builds the message and returns false, so "return bad()" both reports the error and stops
    // parsing.
    auto bad = [&] {
      message = "corvane-phone: bad value for " + arg + ": " + value;
      return false;
    };
    int n = 0;
    double x = 0;
    if (flag("--host")) {
      out.host = value;
    } else if (flag("--port")) {
      if (!to_int(value, n) || n <= 0 || n > 65535) return bad();
      out.port = n;
    } else if (flag("--proto")) {
      if (!to_int(value, n) || n < 4 || n > 6) return bad();
      out.proto = n;
    } else if (flag("--did")) {
      out.did = value;
    } else if (flag("--device")) {
      out.device = value;
    } else if (flag("--name")) {
      out.name = value;
    } else if (flag("--appname")) {
      out.appname = value;
    } else if (flag("--platform")) {
      out.platform = value;
    } else if (flag("--sw")) {
      out.sw = value;
    } else if (flag("--srv")) {
      out.srv = value;
    } else if (flag("--seq")) {
      if (!to_int(value, n)) return bad();
      out.first_seq = n;
    } else if (flag("--info")) {
      out.info = split_commas(value);
    } else if (flag("--code")) {
      out.code = value;
    } else if (flag("--pair-timeout")) {
      if (!to_real(value, x)) return bad();
      out.pair_timeout = x;
    } else if (flag("--send") || flag("--raw")) {
      // --raw X is stored as the command line "RAW X" and then runs like any --send line.
      std::string line = flag("--raw") ? std::string("RAW ") + value : std::string(value);
      PhoneCommand parsed;
      std::string error;
      if (!phone_command_parse(line, parsed, error)) {
        message = "corvane-phone: " + arg + ": " + error;
        return false;
      }
      out.commands.push_back(line);
    } else if (flag("--script")) {
      // Remembered so --code - can be refused after the pass, whatever order the two options
      // appear in.
      if (std::string(value) == "-") script_stdin = true;
      if (!read_script(value, out.commands, message)) return false;
    } else if (flag("--wait")) {
      if (!to_real(value, x)) return bad();
      out.linger = x;
    } else if (flag("--controllers")) {
      if (!to_int(value, n) || n < 1 || n > 1000) return bad();
      out.controllers = n;
    } else if (flag("--pair-wave")) {
      // 0 is allowed and means all controllers at once.
      if (!to_int(value, n) || n < 0) return bad();
      out.pair_wave = n;
    } else if (flag("--rate")) {
      if (!to_real(value, x) || x <= 0) return bad();
      out.rate = x;
    } else if (flag("--count")) {
      if (!to_int(value, n) || n < 0) return bad();
      out.count = n;
    } else if (flag("--load")) {
      PhoneCommand parsed;
      std::string error;
      // Only message commands fit, because load() sends each one through send_message. A command
      // that parses but is not a message leaves error empty, so the line itself is shown.
      if (!phone_command_parse(value, parsed, error) ||
          parsed.kind != PhoneCommandKind::Message) {
        message = "corvane-phone: --load needs a message command: " +
                  (error.empty() ? std::string(value) : error);
        return false;
      }
      out.load_commands.push_back(value);
    } else if (flag("--rtt-file")) {
      out.rtt_file = value;
    } else {
      message = "corvane-phone: unknown option: " + arg + " (see --help)";
      return false;
    }
  }
  // The script is read to the end of stdin during parsing, which would leave nothing for the code.
  if (out.code == "-" && script_stdin) {
    message = "corvane-phone: --code - and --script - both want standard input";
    return false;
  }
  // A code read from stdin goes only to the first link.
  if (out.code == "-" && out.controllers > 1) {
    message = "corvane-phone: --code - needs a single controller";
    return false;
  }
  // --rate already refuses values of zero or below, so this catches --count given without --rate;
  // load would otherwise divide by a zero rate.
  if (out.count > 0 && out.rate <= 0) {
    message = "corvane-phone: --count needs --rate";
    return false;
  }
  // Applied only after the pass, so any --load replaces both defaults rather than adding to them.
  if (out.load_commands.empty()) out.load_commands = {"PAD +a", "PAD -a"};
  status = 0;
  return true;
}
