/*
 * Turns one typed command line into a PhoneCommand. The line is trimmed and split into
 * blank-separated words, and the first word picks a branch. Each branch checks the argument count
 * and builds a controller message with phone_message_new and value_object_set. UNSIGNED parses the
 * rest of the line again and marks the result, while RAW and PLAIN pass the rest of the line to
 * json_parse. Sequencing through phone_message_sequence happens later, when
 * PhoneLink::send_message sends the message. phone_printable and CodeLineReader serve the caller's
 * output and its pairing-code prompt.
 */
#include "command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "value/json.h"

namespace {

// Cuts spaces, tabs, CR and LF from both ends, so an all-blank input gives an empty view. The
// result points into s, so s must outlive it.
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::strchr(" \t\r\n", s[b])) ++b;
  while (e > b && std::strchr(" \t\r\n", s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Splits at runs of blanks.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // Each pass skips blanks, then takes one word. The check before emplace_back keeps trailing
  // blanks from adding an empty word. Only space and tab split words, so "MOU  move 10" gives MOU,
  // move and 10.
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Succeeds only when from_chars used every character. So "12x", "" and "+5" all fail, and a value
// outside the int32 range fails with an error code.
bool parse_int(const std::string &text, int32_t &out) {
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// The empty check is needed: strtod on "" consumes nothing, so end would equal the end of text and
// 0 would pass. errno is cleared first so that only an ERANGE from this call counts. "1.5" passes,
// and "1.5s" stops early and fails.
bool parse_real(const std::string &text, double &out) {
  if (text.empty()) return false;
  errno = 0;
  char *end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return errno == 0 && end == text.c_str() + text.size();
}

void set_text(Value *o, const char *key, const std::string &text) {
  value_object_set(o, key, value_new_string(text.data(), text.size()));
}

// On failure the member is not set and error quotes the text; the caller then abandons the whole
// command.
bool set_int_arg(Value *o, const char *key, const std::string &text, std::string &error) {
  int32_t n = 0;
  if (!parse_int(text, n)) {
    error = "not an integer: " + text;
    return false;
  }
  value_object_set(o, key, value_new_integer(n));
  return true;
}

// Reads w[1], w[2] and w[3] as x, y and z, so the caller must already have checked that exactly
// three arguments follow. It stops at the first bad number, after the earlier axes have been set.
bool set_xyz(Value *o, const std::vector<std::string> &w, std::string &error) {
  static const char *const kAxes[] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    double x = 0;
    if (!parse_real(w[1 + i], x)) {
      error = "not a number: " + w[1 + i];
      return false;
    }
    value_object_set(o, kAxes[i], value_new_real(x));
  }
  return true;
}

// The rest of line after its first n words, as written.
std::string rest_after(std::string_view line, size_t n) {
  // Walks the same blank and word runs as words(), so the counts match. For example,
  // rest_after("KEY  hi  there", 1) skips "KEY" and then one blank, which gives " hi  there": the
  // second blank and the inner spacing are kept.
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  if (i < line.size()) ++i;  // the one separator after the word
  return std::string(line.substr(std::min(i, line.size())));
}

// Inclusive bounds on the number of arguments after the command word.
struct Arity {
  size_t min, max;
};

bool check_arity(const std::vector<std::string> &w, Arity a, const char *usage,
                 std::string &error) {
  // The caller has already rejected an empty w, so this cannot underflow. For "MOU move 10 5", n
  // is 3, which is inside MOU's {1, 4}.
  size_t n = w.size() - 1;
  if (n < a.min || n > a.max) {
    error = std::string("usage: ") + usage;
    return false;
  }
  return true;
}

}  // namespace

Value *phone_message_new(const char *op, int32_t type) {
  Value *m = value_new_object();
  value_object_set(m, "op", value_new_string(op));
  value_object_set(m, "type", value_new_integer(type));
  return m;
}

// With keep false, an existing seq or tstamp is removed and set again with the new value. With
// keep true, only a missing member is added, so values given in RAW text go out unchanged. The
// tstamp is narrowed to int32.
void phone_message_sequence(Value *message, int32_t seq, int64_t now_seconds, bool keep) {
  if (!keep || !value_object_get(message, "seq")) {
    value_object_remove(message, "seq");
    value_object_set(message, "seq", value_new_integer(seq));
  }
  if (!keep || !value_object_get(message, "tstamp")) {
    value_object_remove(message, "tstamp");
    value_object_set(message, "tstamp", value_new_integer(static_cast<int32_t>(now_seconds)));
  }
}

const char *phone_command_help() {
  return "  PAD TOKEN...                 pad controls: +a pressed, -a released, a stateless\n"
         "                               (one token gives a string \"value\", more an array)\n"
         "  MOU EVENT [X Y] [ACTION]     pointer event, e.g. MOU move 10 5\n"
         "  TOU EVENT TID [X Y] [ACTION] touch event (protocol 6)\n"
         "  MOT X Y Z                    accelerometer reading\n"
         "  ORI X Y Z                    orientation reading\n"
         "  KEY TEXT...                  text for games (the rest of the line)\n"
         "  PUSH ID MODE URL [BROWSER]   ask the desktop to start a game\n"
         "  NOTIFY EVENT                 paddismiss, background or resume\n"
         "  DLG KEY [ACTION]             dialog answer; without ACTION it is cancelled\n"
         "  OPTION CHOICE                option answer (protocol 6)\n"
         "  INFO ITEM...                 the INFO answer with these strings\n"
         "  BYE                          say goodbye (the desktop closes the link)\n"
         "  RAW {JSON}                   this message: seq and tstamp added unless given\n"
         "  PLAIN {JSON}                 this payload as one frame: no seq, never signed\n"
         "  UNSIGNED COMMAND...          a message above, without the signed envelope\n"
         "  WAIT SECONDS                 pause, printing what arrives\n";
}

bool phone_command_parse(std::string_view text, PhoneCommand &out, std::string &error) {
  std::string_view line = trim(text);
  // Resetting first keeps fields from an earlier command out of this one. On failure, out may
  // still hold partial values.
  out = PhoneCommand{};
  out.line = std::string(line);
  std::vector<std::string> w = words(line);
  if (w.empty()) {
    error = "empty command";
    return false;
  }
  // The inner call parses the rest of the line as a whole command; afterwards the outer text
  // replaces out.line. "UNSIGNED UNSIGNED PAD a" also passes, because the inner result is already
  // a Message. UNSIGNED WAIT and UNSIGNED PLAIN are refused.
  if (w[0] == "UNSIGNED") {
    if (!phone_command_parse(rest_after(line, 1), out, error)) return false;
    if (out.kind != PhoneCommandKind::Message) {
      error = "UNSIGNED applies to messages only";
      return false;
    }
    out.force_unsigned = true;
    out.line = std::string(line);
    return true;
  }
  const std::string &op = w[0];
  if (op == "WAIT") {
    if (!check_arity(w, {1, 1}, "WAIT SECONDS", error)) return false;
    // A negative duration is refused; "WAIT 0" is accepted.
    if (!parse_real(w[1], out.seconds) || out.seconds < 0) {
      error = "not a duration: " + w[1];
      return false;
    }
    out.kind = PhoneCommandKind::Wait;
    return true;
  }
  if (op == "PLAIN" || op == "RAW") {
    std::string json = rest_after(line, 1);
    if (trim(json).empty()) {
      error = "usage: " + op + " {JSON}";
      return false;
    }
    Value *v = nullptr;
    int32_t rc = json_parse(json.data(), json.size(), &v);
    if (rc != VALUE_OK) {
      error = "not valid JSON (code " + std::to_string(rc) + "): " + json;
      return false;
    }
    // PLAIN parses the JSON only to validate it. It then keeps the trimmed text, so the frame
    // carries exactly what was typed.
    if (op == "PLAIN") {
      value_release(v);
      out.kind = PhoneCommandKind::Plain;
      out.payload = std::string(trim(json));
      return true;
    }
    if (!value_is_object(v)) {
      value_release(v);
      error = "RAW needs a JSON object";
      return false;
    }
    // out.message takes ownership of v. kind stays Message from the reset, and keep_sequence lets
    // a seq or tstamp given in the JSON survive sequencing.
    out.message.reset(v);
    out.keep_sequence = true;
    return true;
  }

  // Filled by the branches below. An early return leaves out.message empty.
  ValueRef m;
  if (op == "PAD") {
    // Allows 1 to 64 tokens. "PAD +a" sets "value":"+a", and "PAD +a -b" sets "value":["+a","-b"].
    if (!check_arity(w, {1, 64}, "PAD TOKEN...", error)) return false;
    m.reset(phone_message_new("PAD", 0));
    if (w.size() == 2) {
      set_text(m.get(), "value", w[1]);
    } else {
      Value *list = value_new_array();
      for (size_t i = 1; i < w.size(); ++i)
        value_array_append(list, value_new_string(w[i].data(), w[i].size()));
      value_object_set(m.get(), "value", list);
    }
  } else if (op == "MOU" || op == "TOU") {
    bool touch = op == "TOU";
    size_t fixed = touch ? 2 : 1;  // EVENT, and TID for touch
    const char *usage = touch ? "TOU EVENT TID [X Y] [ACTION]" : "MOU EVENT [X Y] [ACTION]";
    if (!check_arity(w, {fixed, fixed + 3}, usage, error)) return false;
    // extra counts the optional words. "MOU move 10 5" has fixed 1 and extra 2, which gives x 10
    // and y 5. "MOU click left" has extra 1, so "left" is the action and never a lone coordinate.
    // "TOU down 3 10 5 tap" has fixed 2 and extra 3, giving tid "3", x, y and the action. tid
    // stays text.
    size_t extra = w.size() - 1 - fixed;
    m.reset(phone_message_new(op.c_str(), 0));
    set_text(m.get(), "event", w[1]);
    if (touch) set_text(m.get(), "tid", w[2]);
    size_t at = 1 + fixed;
    if (extra == 1) {
      set_text(m.get(), "action", w[at]);
    } else if (extra >= 2) {
      if (!set_int_arg(m.get(), "x", w[at], error) || !set_int_arg(m.get(), "y", w[at + 1], error))
        return false;
      if (extra == 3) set_text(m.get(), "action", w[at + 2]);
    }
  } else if (op == "MOT" || op == "ORI") {
    // An exact count of 3 is what makes set_xyz's indexing valid.
    if (!check_arity(w, {3, 3}, op == "MOT" ? "MOT X Y Z" : "ORI X Y Z", error)) return false;
    m.reset(phone_message_new(op.c_str(), 0));
    if (!set_xyz(m.get(), w, error)) return false;
  } else if (op == "KEY") {
    // At least one word must follow KEY. The value is the raw rest of the line, so inner spacing
    // survives.
    if (!check_arity(w, {1, SIZE_MAX}, "KEY TEXT...", error)) return false;
    m.reset(phone_message_new("KEY", 0));
    set_text(m.get(), "value", rest_after(line, 1));
  } else if (op == "PUSH") {
    if (!check_arity(w, {3, 4}, "PUSH ID MODE URL [BROWSER]", error)) return false;
    m.reset(phone_message_new("PUSH", 0));
    set_text(m.get(), "id", w[1]);
    set_text(m.get(), "mode", w[2]);
    set_text(m.get(), "url", w[3]);
    if (w.size() == 5) set_text(m.get(), "browser", w[4]);
  } else if (op == "NOTIFY") {
    if (!check_arity(w, {1, 1}, "NOTIFY EVENT", error)) return false;
    m.reset(phone_message_new("NOTIFY", 0));
    set_text(m.get(), "event", w[1]);
  } else if (op == "DLG") {
    if (!check_arity(w, {1, 2}, "DLG KEY [ACTION]", error)) return false;
    m.reset(phone_message_new("DLG", 0));
    set_text(m.get(), "key", w[1]);
    // With no ACTION, the message carries "cancel": true in place of an action.
    if (w.size() == 3)
      set_text(m.get(), "action", w[2]);
    else
      value_object_set(m.get(), "cancel", value_new_boolean(true));
  } else if (op == "OPTION") {
    if (!check_arity(w, {1, 1}, "OPTION CHOICE", error)) return false;
    m.reset(phone_message_new("OPTION", 0));
    set_text(m.get(), "choice", w[1]);
  } else if (op == "INFO") {
    // Has no arity check, so a bare "INFO" sends an empty array. Type 1 matches the answer that
    // PhoneLink builds for a desktop INFO request of type 0.
    m.reset(phone_message_new("INFO", 1));
    Value *list = value_new_array();
    for (size_t i = 1; i < w.size(); ++i)
      value_array_append(list, value_new_string(w[i].data(), w[i].size()));
    value_object_set(m.get(), "value", list);
  } else if (op == "BYE") {
    if (!check_arity(w, {0, 0}, "BYE", error)) return false;
    m.reset(phone_message_new("BYE", 0));
  } else {
    error = "unknown command: " + op;
    return false;
  }
  out.message = std::move(m);
  return true;
}

std::string phone_printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Backslash is escaped as well, so any \x in the output always stands for one encoded byte.
    // For example, a tab, a 'b' and a backslash print as \x09b\x5c.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::optional<std::string> CodeLineReader::read(int fd, bool *ended) {
  *ended = false;
  char buf[256];
  // Each call makes exactly one read of at most 256 bytes. A result of 0 (end of input) or an
  // error both set *ended. A line is returned only once the buffer holds a newline, so typed "1234
  // \r\n" yields "1234".
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) {
    *ended = true;
    return std::nullopt;
  }
  buffer.append(buf, static_cast<size_t>(n));
  size_t nl = buffer.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = buffer.substr(0, nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}
