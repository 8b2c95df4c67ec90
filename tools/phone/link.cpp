/*
 * Runs one simulated controller over a nonblocking TCP socket. Outgoing messages are sequenced,
 * encoded as JSON and wrapped in a sig/packet envelope once a cookie is held, then framed into
 * outgoing_ and flushed as the socket accepts bytes. on_readable collects received bytes in
 * incoming_ and passes each complete frame to handle_frame, which checks signed envelopes and
 * calls handle_message. handle_message drives pairing: AUTH supplies the nonce and hello time for
 * send_code, CONFIRM supplies the cookie, and an INFO request is answered. Answers to tracked
 * messages add round-trip times.
 */
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "command.h"
#include "protocol/helpers.h"
#include "protocol/frame.h"
#include "value/json.h"

namespace {

// A desktop frame is at most 16384 bytes; anything much larger without a delimiter
// is not the desktop talking.
constexpr size_t kMaxIncoming = 1 << 20;
// How long a paired controller of protocol 5 or 6 waits for the INFO request before
// it counts as settled anyway.
constexpr int64_t kInfoGraceNs = 1'000'000'000;
// Key of the echo mode: the echo server never checks it, it only has to cost what
// signing costs.
constexpr char kEchoKey[] = "EchoEchoEchoEchoEchoEchoEchoEchoEchoEchoEchoEchoEchoEchoEchoEcho";

std::string text_of(const Value *o, const char *key) { return value_object_text(o, key); }

}  // namespace

// Uses a monotonic clock, so intervals are unaffected by wall-clock changes. It times round trips
// and the INFO grace period; tstamp uses time() instead.
int64_t phone_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void PhoneOutput::traffic(int index, const std::string &text) const {
  if (quiet || (load_running && !verbose)) return;
  note(index, text);
}

// No prefix is printed for index 0 or below, or when numbering is off.
void PhoneOutput::note(int index, const std::string &text) const {
  if (numbered && index > 0)
    std::printf("[%d] %s\n", index, text.c_str());
  else
    std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

// Uses IPv4 only and tries only the first address that getaddrinfo returns. The socket is still
// blocking during connect, so connect waits for the connection. It then switches to nonblocking,
// so later sends and reads return EAGAIN instead of waiting. The local port is read after connect,
// once the kernel has bound one.
int phone_socket_connect(const PhoneOptions &options, int type, int *local_port, std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = type;
  addrinfo *found = nullptr;
  std::string port = std::to_string(options.port);
  int rc = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = options.host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    error = options.host + ":" + port + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    freeaddrinfo(found);
    return -1;
  }
  freeaddrinfo(found);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length);
  *local_port = ntohs(local.sin_port);
  return fd;
}

std::unique_ptr<PhoneLink> PhoneLink::create(const PhoneOptions &options, int index,
                                             const PhoneOutput &output, std::string &error) {
  int local_port = 0;
  int fd = phone_socket_connect(options, SOCK_STREAM, &local_port, error);
  if (fd < 0) return nullptr;
  int one = 1;
  // Disables Nagle batching so each small frame leaves at once, which keeps coalescing delays out
  // of the measured round trips.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto link = std::unique_ptr<PhoneLink>(new PhoneLink(options, index, output, fd));
  output.note(index, "phone: connected to " + options.host + ":" + std::to_string(options.port) +
                         " from port " + std::to_string(local_port));
  return link;
}

PhoneLink::PhoneLink(const PhoneOptions &options, int index, const PhoneOutput &output, int fd)
    : options_(options), index_(index), output_(output), fd_(fd), next_seq_(options.first_seq) {
  did_ = options.did;
  device_ = options.device;
  // With several controllers, each one gets distinct identifiers. For example, did "abc" and
  // device "X" at index 2 become "abc-2" and "X 2".
  if (options.controllers > 1) {
    did_ += "-" + std::to_string(index);
    device_ += " " + std::to_string(index);
  }
}

PhoneLink::~PhoneLink() { close(); }

// Can be called more than once: fd_ becomes -1, so later flushes and closes do nothing, and
// closed_ stays true.
void PhoneLink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

// Echo mode, protocol 4 and an answered INFO settle at once. Otherwise the link waits kInfoGraceNs
// after pairing: checked 0.4 s after pairing it is not settled, and at 1 s it is.
bool PhoneLink::settled(int64_t now) const {
  if (!paired()) return false;
  if (options_.echo || options_.proto == 4 || info_answered_) return true;
  return now - paired_at_ >= kInfoGraceNs;
}

// Setting a cookie makes paired() true, so send_message signs from the first message onward.
void PhoneLink::assume_paired() {
  cookie_ = kEchoKey;
  paired_at_ = phone_now_ns();
}

// Payloads are dropped once the link is closed. Whatever the socket does not take right away stays
// in outgoing_ until on_writable.
void PhoneLink::write_frame(const std::string &payload) {
  if (closed_) return;
  if (!frame_encode(payload, outgoing_)) {
    output_.note(index_, "phone: message too long for one frame, not sent");
    return;
  }
  flush();
}

void PhoneLink::flush() {
  while (!outgoing_.empty() && fd_ >= 0) {
    // A partial send erases only the bytes sent, so the next pass resumes in the middle of a
    // frame. MSG_NOSIGNAL turns a send to a closed peer into an error here instead of SIGPIPE. Any
    // other failure, including a return of 0, closes the link.
    ssize_t n = ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      outgoing_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;  // the rest goes when the socket is writable again
    } else {
      output_.note(index_, std::string("phone: send failed: ") + std::strerror(errno));
      close();
      return;
    }
  }
}

void PhoneLink::on_writable() { flush(); }

void PhoneLink::send_detail() {
  // Written directly, not through send_message, so it carries no seq, no tstamp and no signature.
  std::string payload = "{\"op\":\"detail\"}";
  output_.traffic(index_, "send " + payload);
  write_frame(payload);
}

void PhoneLink::send_hello() {
  ValueRef hello(phone_message_new("HELLO", 0));
  Value *m = hello.get();
  // proto goes out as a string. HELLO is always sent with force_unsigned, even if it is sent again
  // after pairing.
  std::string proto = std::to_string(options_.proto);
  value_object_set(m, "proto", value_new_string(proto.c_str()));
  value_object_set(m, "platform", value_new_string(options_.platform.c_str()));
  value_object_set(m, "did", value_new_string(did_.c_str()));
  value_object_set(m, "sw", value_new_string(options_.sw.c_str()));
  value_object_set(m, "srv", value_new_string(options_.srv.c_str()));
  value_object_set(m, "name", value_new_string(options_.name.c_str()));
  value_object_set(m, "device", value_new_string(device_.c_str()));
  if (!options_.appname.empty())
    value_object_set(m, "appname", value_new_string(options_.appname.c_str()));
  send_message(m, true, false);
}

void PhoneLink::send_code(const std::string &code) {
  // The text is nonce, code and the desktop's timestamp joined, then trimmed only at the ends. For
  // example, "n1", "42" and "t9" give "n142t9". Setting code_sent_ turns code_wanted() false.
  std::string text = nonce_ + code + hello_time_;
  size_t b = text.find_first_not_of(" \t\r\n");
  size_t e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  ValueRef connect(phone_message_new("CONNECT", 0));
  std::string proof = digest_hex(text);
  value_object_set(connect.get(), "auth", value_new_string(proof.c_str()));
  send_message(connect.get(), true, false);
  code_sent_ = true;
}

int32_t PhoneLink::send_message(Value *message, bool force_unsigned, bool keep_sequence,
                                bool track) {
  // The seq is used up even when encoding fails, which leaves a gap in the numbering.
  int32_t seq = next_seq_++;
  phone_message_sequence(message, seq, static_cast<int64_t>(std::time(nullptr)), keep_sequence);
  int32_t rc = 0;
  std::string packet = json_encode_string(message, &rc);
  if (rc != VALUE_OK) {
    output_.note(index_, "phone: cannot encode the message (code " + std::to_string(rc) + ")");
    return seq;
  }
  // The signature is computed over the exact encoded packet text, and that text is embedded as a
  // string, so the receiver can check the same bytes. The traffic line shows the inner packet, not
  // the envelope.
  bool sign = paired() && !force_unsigned;
  output_.traffic(index_, (sign ? "send signed " : "send ") + packet);
  std::string payload = packet;
  if (sign) {
    ValueRef envelope(value_new_object());
    std::string sig = digest_hex(cookie_, packet);
    value_object_set(envelope.get(), "sig", value_new_string(sig.c_str()));
    value_object_set(envelope.get(), "packet", value_new_string(packet.data(), packet.size()));
    payload = json_encode_string(envelope.get());
  }
  // Set before the write, so that a close in answer to this BYE does not count as unasked.
  if (value_object_text(message, "op") == std::string_view("BYE")) said_bye_ = true;
  // Keyed by seq. An OK's src, or the echoed seq in echo mode, later finds the entry.
  if (track) in_flight_[seq] = phone_now_ns();
  write_frame(payload);
  return seq;
}

void PhoneLink::send_plain(std::string_view payload) {
  output_.traffic(index_, "send plain " + std::string(payload));
  write_frame(std::string(payload));
}

void PhoneLink::on_readable() {
  char chunk[16384];
  // Loops while full 16384-byte chunks arrive, since more may be waiting, and stops on a short
  // read or EAGAIN. received_at is taken once per chunk, so every frame in that chunk shares one
  // arrival time.
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      int64_t received_at = phone_now_ns();
      incoming_.append(chunk, static_cast<size_t>(n));
      // Returning !closed_ stops the scan after a frame that closed the link.
      FrameScanResult scan = frame_scan(incoming_, [&](std::string_view payload) {
        handle_frame(payload, received_at);
        return !closed_;
      });
      if (scan.end == FrameScanEnd::Failed) {
        output_.note(index_, "phone: the desktop sent a malformed frame; closing");
        close();
        return;
      }
      if (closed_) return;
      // Keeps the bytes from the last delimiter onward, which hold the frame still arriving.
      if (scan.last_delimiter == std::string_view::npos)
        incoming_.clear();  // bytes outside any frame
      else
        incoming_.erase(0, scan.last_delimiter);
      if (incoming_.size() > kMaxIncoming) {
        output_.note(index_, "phone: no frame end in 1 MiB from the desktop; closing");
        close();
        return;
      }
      if (static_cast<size_t>(n) < sizeof chunk) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    output_.note(index_, n == 0 ? "phone: the desktop closed the connection"
                                : std::string("phone: connection lost: ") + std::strerror(errno));
    close();
    return;
  }
}

// A frame either is an envelope with string sig and packet, or is treated as a plain message. The
// packet text is parsed again and handled only when the signature matches the cookie. Before
// pairing, every envelope counts as a bad signature; it is printed but not acted on.
void PhoneLink::handle_frame(std::string_view payload, int64_t received_at) {
  Value *raw = nullptr;
  if (json_parse(payload.data(), payload.size(), &raw) != VALUE_OK || !value_is_object(raw)) {
    // The empty frame "{}" parses; anything else here is a fault worth seeing.
    value_release(raw);
    output_.traffic(index_, "recv undecodable " + phone_printable(payload));
    return;
  }
  ValueRef frame(raw);
  const Value *sig = value_object_get(raw, "sig");
  const Value *packet = value_object_get(raw, "packet");
  if (value_is_string(sig) && value_is_string(packet)) {
    std::string_view text(value_string_chars(packet),
                          static_cast<size_t>(value_string_length(packet)));
    bool good = paired() && digest_matches(cookie_, text, value_string_chars(sig));
    Value *inner = nullptr;
    if (json_parse(text.data(), text.size(), &inner) != VALUE_OK || !value_is_object(inner)) {
      value_release(inner);
      output_.traffic(index_, "recv undecodable packet " + phone_printable(text));
      return;
    }
    ValueRef message(inner);
    output_.traffic(index_, (good ? "recv signed " : "recv BAD-SIGNATURE ") +
                                json_encode_string(inner));
    if (good) handle_message(inner, received_at);
    return;
  }
  output_.traffic(index_, "recv " + json_encode_string(raw));
  handle_message(raw, received_at);
}

void PhoneLink::handle_message(const Value *m, int64_t received_at) {
  std::string op = text_of(m, "op");
  // Echo mode and detail mode stop here, so pairing messages are never acted on in those modes.
  if (options_.echo) {
    // The echo server returns our own messages: the answer to seq is seq itself.
    auto it = in_flight_.find(value_object_int(m, "seq"));
    if (it != in_flight_.end()) {
      round_trips_.push_back(received_at - it->second);
      in_flight_.erase(it);
    }
    return;
  }
  if (options_.detail) {
    got_detail_ = true;
    return;
  }
  // Only the first AUTH counts. With a code given, it is sent at once. With "-", code_wanted()
  // lets the caller prompt the user. An empty code with auto 0 waits for approval on the desktop.
  if (op == "AUTH") {
    if (got_auth_) return;  // the answer to a repeated HELLO
    got_auth_ = true;
    nonce_ = text_of(m, "nonce");
    hello_time_ = text_of(m, "timestamp");
    auto_pairing_ = value_object_int(m, "auto");
    if (!options_.code.empty() && options_.code != "-") {
      send_code(options_.code);
    } else if (auto_pairing_ == 0 && options_.code.empty()) {
      output_.note(index_,
                   "phone: the desktop asks for the pairing code it shows; waiting for the user "
                   "to allow this phone on the desktop (or give --code - to type the code)");
    }
  } else if (op == "CONFIRM") {
    // A CONFIRM without a cookie only acknowledges the code. The first cookie pairs the link, and
    // later ones are ignored, so the signing key stays fixed for the session.
    std::string cookie = text_of(m, "cookie");
    if (cookie.empty()) {
      output_.note(index_, "phone: code accepted; waiting for the session key");
    } else if (!paired()) {
      cookie_ = cookie;
      paired_at_ = phone_now_ns();
      output_.note(index_, "phone: paired as controller " + std::to_string(value_object_int(m, "cid")));
    }
  } else if (op == "INFO" && value_object_int(m, "type") == 0) {
    ValueRef info(phone_message_new("INFO", 1));
    Value *list = value_new_array();
    for (const std::string &item : options_.info) value_array_append(list, value_new_string(item.c_str()));
    value_object_set(info.get(), "value", list);
    send_message(info.get(), false, false);
    info_answered_ = true;
  } else if (op == "OK") {
    // src names the seq being acknowledged. A src that is not tracked is ignored.
    auto it = in_flight_.find(value_object_int(m, "src"));
    if (it != in_flight_.end()) {
      round_trips_.push_back(received_at - it->second);
      in_flight_.erase(it);
    }
  } else if (op == "BYE") {
    got_bye_ = true;
    // The desktop says why it ended a pairing: a wrong code, the user's denial, ...
    std::string reason = text_of(m, "reason");
    output_.note(index_, reason.empty() ? "phone: the desktop said BYE"
                                        : "phone: the desktop said BYE (" + reason + ")");
  }
}
