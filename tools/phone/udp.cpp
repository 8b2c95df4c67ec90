/*
 * Runs the phone over UDP instead of TCP. Each controller gets a connected datagram socket wrapped
 * in a UdpLink, and UdpPhone polls all of them, pairs, sends the command lines and lingers.
 * Pairing goes HELLO, then AUTH from the desktop with a nonce and a time, then an optional CONNECT
 * carrying a digest proof of the code, then CONFIRM with the session key. After that each message
 * is signed with a digest of "time seq text" under that key. Every received message of three or
 * more words, except OK lines and BYE, is acknowledged with its sequence number.
 */
#include "udp.h"
#include "command.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "protocol/datagram_wire.h"
#include "protocol/helpers.h"
#include "link.h"

namespace {

// Usage errors are reported by main. There is no unanswered-load code because a load is refused
// with --udp.
enum ExitStatus {
  EXIT_DONE = 0,
  EXIT_NO_CONNECTION = 2,
  EXIT_NOT_PAIRED = 3,
  EXIT_CLOSED_EARLY = 4,
};

constexpr int64_t kNsPerSecond = 1'000'000'000;
// A known device is confirmed by the desktop's 1.5 s timer; without a confirmation
// by then the desktop is waiting for the code it shows.
constexpr int64_t kCodeWaitNs = 2 * kNsPerSecond;
// The largest line built with snprintf; the buffers add one byte for the terminating NUL, so
// longer text is cut off.
constexpr size_t kDatagramMax = 1023;
// A signed datagram starts with a word of exactly this many lowercase hex digits.
constexpr size_t kDigestLength = 40;

// A separate flag, because main installs no handler in UDP mode.
volatile sig_atomic_t g_udp_interrupted = 0;
void on_udp_signal(int) { g_udp_interrupted = 1; }

// Datagrams are printed without their line feed.
std::string printable(std::string_view bytes) {
  while (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  // Trailing line feeds are stripped first, so "OK\n\n" prints as "OK".
  return phone_printable(bytes);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  // Runs of separators yield no empty words: " a  b\n" gives {"a","b"}.
  while ((i = text.find_first_not_of(" \t\r\n", i)) != std::string_view::npos) {
    size_t end = text.find_first_of(" \t\r\n", i);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

bool is_digest(const std::string &word) {
  return word.size() == kDigestLength &&
         word.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// HELLO separates its fields with spaces, so an empty value or one containing whitespace would
// shift the fields that follow it.
bool one_word(const std::string &text) {
  return !text.empty() && text.find_first_of(" \t\r\n") == std::string::npos;
}

// The device name as a single word: "%XX" for every byte but letters, digits and -._
std::string escape_name(const std::string &name) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      // For example, "my phone" becomes "my%20phone". Each byte at or above 0x80 is escaped on its
      // own, so a multi-byte character yields several %XX groups.
      std::snprintf(hex, sizeof hex, "%%%02x", c);
      out += hex;
    }
  }
  return out;
}

// Whole seconds of the system clock, used as the time field of CONNECT, acknowledgements and
// signed messages.
uint64_t now_seconds() { return static_cast<uint64_t>(time(nullptr)); }

// One controller's socket and pairing state. paired() turns true once CONFIRM has delivered a key,
// and refused() once the desktop has said BYE. The references to options and output must outlive
// the link.
class UdpLink {
 public:
  static std::unique_ptr<UdpLink> create(const PhoneOptions &options, int index,
                                         const PhoneOutput &output, std::string &error) {
    // Connected, so only the desktop's datagrams arrive here.
    int local_port = 0;
    // local_port is filled in for the note below.
    int fd = phone_socket_connect(options, SOCK_DGRAM, &local_port, error);
    if (fd < 0) return nullptr;
    auto link = std::unique_ptr<UdpLink>(new UdpLink(options, index, output, fd));
    output.note(index, "phone: sending to " + options.host + ":" + std::to_string(options.port) +
                           " over UDP from port " + std::to_string(local_port));
    return link;
  }

  ~UdpLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpLink(const UdpLink &) = delete;
  UdpLink &operator=(const UdpLink &) = delete;

  int fd() const { return fd_; }
  bool paired() const { return !key_.empty(); }
  bool refused() const { return got_bye_; }
  bool got_auth() const { return got_auth_; }
  bool code_sent() const { return code_sent_; }
  int64_t auth_at() const { return auth_at_; }

  void send_hello() {
    char line[kDatagramMax + 1];
    // Fields in order: first_seq, did, the literal word "unused", sw, srv and the escaped device
    // name.
    std::snprintf(line, sizeof line, "HELLO V3 %d %s unused %s %s %s", options_.first_seq,
                  did_.c_str(), options_.sw.c_str(), options_.srv.c_str(),
                  escape_name(device_).c_str());
    send_line(line, "send ");
  }

  void send_code(const std::string &code) {
    // The proof is a digest with an empty key over nonce, code and hello time joined and trimmed.
    // Nonce and time come from AUTH, so this can only follow AUTH. Each CONNECT uses up a sequence
    // number.
    std::string proof = digest_hex("", trimmed(nonce_ + code + hello_time_));
    char line[kDatagramMax + 1];
    std::snprintf(line, sizeof line, "CONNECT %llu %u %s x",
                  static_cast<unsigned long long>(now_seconds()), next_sequence(), proof.c_str());
    send_line(line, "send ");
    code_sent_ = true;
  }

  // A message of the desktop's datagram vocabulary, signed with the session key
  // unless plain is asked for.
  void send_message(const std::string &text, bool plain) {
    if (plain) {
      send_line(text, "send ");
      return;
    }
    char header[64];
    // Signed form: "DIGEST TIME SEQ TEXT", where DIGEST covers "TIME SEQ TEXT". handle checks
    // incoming signed datagrams the same way.
    std::snprintf(header, sizeof header, "%llu %u ",
                  static_cast<unsigned long long>(now_seconds()), next_sequence());
    std::string body = header + text;
    send_line(digest_hex(key_, body) + " " + body, "send signed ");
  }

  void on_readable() {
    char buffer[4096];
    // Handles one datagram per recv until recv reports an error. A datagram longer than the buffer
    // is cut off by recv. ECONNREFUSED gets a note only once per link.
    for (;;) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) {
        // A refused port shows up here after a send: the desktop is not listening.
        if (errno == ECONNREFUSED && !warned_refused_) {
          warned_refused_ = true;
          output_.note(index_, "phone: nothing listens on that UDP port");
        }
        return;
      }
      handle(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }

 private:
  // With several controllers, index 2 becomes did "corvane-phone-2" and device "corvane-phone 2".
  // HELLO uses first_seq, so the link's own numbers start one above it: with --seq 1, the first
  // CONNECT or message carries 2.
  UdpLink(const PhoneOptions &options, int index, const PhoneOutput &output, int fd)
      : options_(options), index_(index), output_(output), fd_(fd),
        next_seq_(static_cast<uint32_t>(options.first_seq) + 1) {
    did_ = options.did;
    device_ = options.device;
    if (options.controllers > 1) {
      did_ += "-" + std::to_string(index);
      device_ += " " + std::to_string(index);
    }
  }

  // Trims ASCII whitespace from both ends; text that is all whitespace gives "".
  static std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  }

  uint32_t next_sequence() { return next_seq_++; }

  void send_line(const std::string &line, const char *label) {
    // The line is printed even when the send fails. ECONNREFUSED is left to on_readable, which
    // notes it once.
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno != ECONNREFUSED)
      output_.note(index_, std::string("phone: send failed: ") + std::strerror(errno));
    output_.traffic(index_, label + printable(line));
  }

  void acknowledge(uint32_t sequence) {
    // The acknowledgement carries the desktop's sequence and takes a new sequence number of its
    // own.
    send_line(datagram_ack_form(now_seconds(), next_sequence(), sequence), "send ");
  }

  void handle(std::string_view datagram) {
    std::vector<std::string> w = split_words(datagram);
    if (w.empty()) {
      output_.traffic(index_, "recv " + printable(datagram));
      return;
    }
    // A four-word line with OK as its third word only acknowledges something; it is printed and
    // nothing more.
    if (w.size() == 4 && w[2] == "OK") {
      output_.traffic(index_, "recv " + printable(datagram));
      return;
    }
    // Plain: COMMAND time seq args...; signed: digest time seq COMMAND args...
    bool is_signed = w.size() >= 4 && is_digest(w[0]);
    std::string command = is_signed ? w[3] : w[0];
    size_t first_arg = is_signed ? 4 : 3;
    if (is_signed) {
      std::string joined;
      for (size_t i = 1; i < w.size(); ++i) joined += (i > 1 ? " " : "") + w[i];
      // The check only chooses the printed label; the message is acted on either way.
      bool good = digest_hex(key_, joined) == w[0];
      output_.traffic(index_, (good ? "recv signed " : "recv BAD-SIGNATURE ") + printable(datagram));
    } else {
      output_.traffic(index_, "recv " + printable(datagram));
    }
    if (w.size() < 3) return;
    // The sequence always comes from the third word, whichever form was used. Text that is not a
    // number gives 0.
    uint32_t sequence = static_cast<uint32_t>(std::strtoul(w[2].c_str(), nullptr, 10));
    std::vector<std::string> args(w.begin() + static_cast<long>(std::min(first_arg, w.size())),
                                  w.end());

    if (command == "BYE") {
      got_bye_ = true;
      output_.note(index_, "phone: the desktop said BYE");
      return;
    }
    // Reliable messages wait for this; a PING is answered the same way, which the
    // desktop ignores but which keeps a quiet phone connected.
    acknowledge(sequence);
    // Only the first AUTH is used; a repeated one is just acknowledged. A code given on the
    // command line is sent at once. For "-", pair decides when to prompt.
    if (command == "AUTH" && args.size() == 2 && !got_auth_) {
      got_auth_ = true;
      auth_at_ = phone_now_ns();
      nonce_ = args[0];
      hello_time_ = args[1];
      if (!options_.code.empty() && options_.code != "-") send_code(options_.code);
    } else if (command == "CONFIRM") {
      // One argument means the code was accepted. Two arguments carry the key and the controller
      // number, and further CONFIRMs are ignored once paired.
      if (args.size() == 1) {
        output_.note(index_, "phone: code accepted; waiting for the session key");
      } else if (args.size() == 2 && !paired()) {
        key_ = args[0];
        output_.note(index_, "phone: paired as controller " + args[1]);
      }
    }
  }

  const PhoneOptions &options_;
  int index_;
  const PhoneOutput &output_;
  int fd_;
  uint32_t next_seq_;
  std::string did_, device_;
  std::string nonce_, hello_time_, key_;
  bool got_auth_ = false, code_sent_ = false, got_bye_ = false, warned_refused_ = false;
  int64_t auth_at_ = 0;
};

// Holds a reference to the options, so they must outlive it. There are no pairing waves: all
// controllers are created at once.
struct UdpPhone {
  const PhoneOptions &options;
  PhoneOutput output;
  std::vector<std::unique_ptr<UdpLink>> links;
  bool read_code = false;
  CodeLineReader code_reader;

  explicit UdpPhone(const PhoneOptions &o) : options(o) {}

  void pump(int64_t timeout_ns) {
    std::vector<pollfd> fds;
    // Every link is polled for reading only, since sends go out at once. The stdin slot is
    // appended last.
    for (auto &link : links) fds.push_back({link->fd(), POLLIN, 0});
    if (read_code) fds.push_back({STDIN_FILENO, POLLIN, 0});
    if (timeout_ns < 0) timeout_ns = 0;
    timespec ts{static_cast<time_t>(timeout_ns / kNsPerSecond),
                static_cast<long>(timeout_ns % kNsPerSecond)};
    if (ppoll(fds.data(), fds.size(), &ts, nullptr) <= 0) return;
    for (size_t i = 0; i < links.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLERR)) links[i]->on_readable();
    if (read_code && (fds.back().revents & (POLLIN | POLLHUP))) take_code_input();
  }

  void take_code_input() {
    bool ended = false;
    std::optional<std::string> code = code_reader.read(STDIN_FILENO, &ended);
    if (ended) {
      read_code = false;
      output.note(1, "phone: no pairing code on standard input");
      return;
    }
    if (!code) return;
    read_code = false;
    links.front()->send_code(*code);
  }

  template <class Done>
  bool run_until(int64_t deadline, Done done) {
    while (!done()) {
      int64_t now = phone_now_ns();
      if (now >= deadline || g_udp_interrupted) return false;
      // Each wait is capped at 100 ms, so predicates that depend on time, such as the code wait in
      // pair, are rechecked even when nothing arrives.
      pump(std::min<int64_t>(deadline - now, kNsPerSecond / 10));
    }
    return true;
  }

  bool any_refused() const {
    return std::any_of(links.begin(), links.end(), [](auto &l) { return l->refused(); });
  }

  // Waits until every link is paired or any got BYE, up to --pair-timeout. Only the first link is
  // watched for a code: after AUTH, two seconds without a confirmation and with no code sent mean
  // the desktop wants one. Then it prompts for stdin with --code -, or notes a hint once when no
  // code was given.
  int pair() {
    for (auto &link : links) link->send_hello();
    bool asked = false, told = false;
    int64_t deadline = phone_now_ns() + static_cast<int64_t>(options.pair_timeout * kNsPerSecond);
    run_until(deadline, [&] {
      UdpLink &first = *links.front();
      // The datagram AUTH does not say whether the desktop wants the code: a
      // confirmation that does not come within the timer's wait means it does.
      bool waiting = first.got_auth() && !first.paired() && !first.code_sent() &&
                     phone_now_ns() - first.auth_at() >= kCodeWaitNs;
      if (waiting && options.code == "-" && !asked) {
        asked = read_code = true;
        if (isatty(STDIN_FILENO)) {
          std::fprintf(stderr, "pairing code shown on the desktop: ");
          std::fflush(stderr);
        }
      } else if (waiting && options.code.empty() && !told) {
        told = true;
        output.note(1, "phone: no confirmation yet; if the desktop shows a pairing code, give "
                       "it with --code CODE (or --code - to type it)");
      }
      return any_refused() ||
             std::all_of(links.begin(), links.end(), [](auto &l) { return l->paired(); });
    });
    read_code = false;
    for (auto &link : links) {
      if (!link->paired()) {
        output.note(1, link->refused() ? "phone: not paired: the desktop said BYE"
                                       : "phone: not paired: gave up waiting");
        return EXIT_NOT_PAIRED;
      }
    }
    return EXIT_DONE;
  }

  // A command without a datagram form is noted and skipped. A PAD command with several tokens
  // sends one datagram per token to each link, and each takes its own sequence number.
  void commands() {
    for (const std::string &line : options.commands) {
      PhoneCommand command;
      std::string error;
      phone_command_parse(line, command, error);  // checked when the options were read
      if (command.kind == PhoneCommandKind::Wait) {
        int64_t until = phone_now_ns() + static_cast<int64_t>(command.seconds * kNsPerSecond);
        run_until(until, [] { return false; });
      } else {
        std::vector<std::string> texts;
        if (!udp_command_texts(command, texts, error)) {
          output.note(0, "phone: not sent: " + error);
          continue;
        }
        for (auto &link : links)
          for (const std::string &text : texts) link->send_message(text, command.force_unsigned);
        pump(0);
      }
      if (g_udp_interrupted) break;
    }
  }

  int run() {
    output.quiet = options.quiet;
    output.verbose = options.verbose;
    output.numbered = options.controllers > 1;
    for (int i = 1; i <= options.controllers; ++i) {
      std::string error;
      auto link = UdpLink::create(options, i, output, error);
      if (!link) {
        std::fprintf(stderr, "corvane-phone: cannot open a UDP socket: %s\n", error.c_str());
        return EXIT_NO_CONNECTION;
      }
      links.push_back(std::move(link));
    }
    int status = pair();
    if (status != EXIT_DONE) return status;
    commands();
    run_until(phone_now_ns() + static_cast<int64_t>(options.linger * kNsPerSecond),
              [&] { return any_refused(); });
    // BYE is not sent back to a desktop that has already said it. The BYE goes out signed, and the
    // run does not wait for any reply.
    bool refused = any_refused();
    if (options.bye && !refused)
      for (auto &link : links) link->send_message("BYE", false);
    return refused ? EXIT_CLOSED_EARLY : EXIT_DONE;
  }
};

}  // namespace

bool udp_command_texts(const PhoneCommand &command, std::vector<std::string> &texts,
                       std::string &why) {
  texts.clear();
  // Commands that keep their own sequence cannot be sent as datagrams, since each UdpLink numbers
  // its own messages.
  if (command.kind != PhoneCommandKind::Message || command.keep_sequence) {
    why = "no datagram form: " + command.line;
    return false;
  }
  const Value *m = command.message.get();
  std::string op = value_object_text(m, "op");
  auto text = [&](const char *key) { return std::string(value_object_text(m, key)); };
  if (op == "PAD") {
    // One datagram per token: a control list and its state.
    Value *value = value_object_get(m, "value");
    // "+a" gives "PAD a pressed", "-a" gives "PAD a released" and "a" gives "PAD a". A token that
    // is not a string gives "PAD " followed by nothing.
    auto add = [&](const Value *token) {
      std::string t = value_string_chars(token) ? value_string_chars(token) : "";
      const char *state = nullptr;
      if (!t.empty() && t[0] == '+') state = "pressed";
      else if (!t.empty() && t[0] == '-') state = "released";
      if (state) t.erase(0, 1);
      texts.push_back("PAD " + t + (state ? std::string(" ") + state : ""));
    };
    // An array such as ["+a","-b"] yields two datagrams, in array order.
    if (value_is_array(value)) {
      for (uint32_t i = 0; i < value_array_count(value); ++i) add(value_array_at(value, i));
    } else {
      add(value);
    }
  } else if (op == "MOU") {
    bool position = value_object_get(m, "x") != nullptr;
    bool action = value_object_get(m, "action") != nullptr;
    if (position && action) {
      why = "a datagram MOU has a position or an action, not both: " + command.line;
      return false;
    }
    // Results take the form "MOU EVENT X Y", "MOU EVENT ACTION", or just "MOU EVENT" when neither
    // is given.
    std::string t = "MOU " + text("event");
    if (position)
      t += " " + std::to_string(value_object_int(m, "x")) + " " +
           std::to_string(value_object_int(m, "y"));
    if (action) t += " " + text("action");
    texts.push_back(t);
  } else if (op == "KEY") {
    texts.push_back("KEY " + text("value"));
  } else if (op == "PUSH") {
    // "PUSH ID MODE URL", with the browser appended only when the message has one.
    std::string t = "PUSH " + text("id") + " " + text("mode") + " " + text("url");
    if (value_object_get(m, "browser")) t += " " + text("browser");
    texts.push_back(t);
  } else if (op == "BYE") {
    texts.push_back("BYE");
  } else {
    why = "no datagram form: " + command.line;
    return false;
  }
  return true;
}

// Runs before any socket is opened. Parse errors are not checked again because the options were
// already validated; WAIT lines need no datagram form.
bool udp_options_check(const PhoneOptions &options, std::string &why) {
  if (options.detail || options.echo || options.count > 0) {
    why = "--udp does not go with --detail, --echo or a load (--rate, --count)";
    return false;
  }
  if (!one_word(options.did) || !one_word(options.sw) || !one_word(options.srv)) {
    why = "--udp needs --did, --sw and --srv to be single words";
    return false;
  }
  for (const std::string &line : options.commands) {
    PhoneCommand command;
    std::string error;
    phone_command_parse(line, command, error);
    std::vector<std::string> texts;
    if (command.kind != PhoneCommandKind::Wait && !udp_command_texts(command, texts, error)) {
      why = "--udp: " + error;
      return false;
    }
  }
  return true;
}

// Installed here rather than in main, so an interrupt sets the flag the UDP loops check.
int udp_phone_run(const PhoneOptions &options) {
  struct sigaction sa {};
  sa.sa_handler = on_udp_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  UdpPhone phone(options);
  return phone.run();
}
