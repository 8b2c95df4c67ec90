#include "link/datagram.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <ctime>

#include "core/desktop_state.h"
#include "protocol/helpers.h"
#include "core/service.h"
#include "games/game_command.h"
#include "games/game_events.h"
#include "input/input.h"
#include "link/device.h"
#include "link/pairing.h"
#include "core/log.h"
#include "link/gate.h"

// ---------------------------------------------------------------------------
// The socket.

namespace {

// Datagrams taken from the socket by one read.
constexpr unsigned kDatagramReadBatch = 32;
// Replies held while a read batch is handled, then written by one call; a batch that
// fills up is written at once.
constexpr unsigned kDatagramWriteBatch = 64;

// The replies of the read batch being handled (the network thread's alone).
struct OutgoingDatagrams {
  bool holding = false;
  int fd = -1;
  unsigned count = 0;
  std::string bytes;  // the datagrams one after another
  size_t ends[kDatagramWriteBatch];
  sockaddr_in peers[kDatagramWriteBatch];
};

OutgoingDatagrams &outgoing() {
  static OutgoingDatagrams batch;
  return batch;
}

void outgoing_flush() {
  OutgoingDatagrams &out = outgoing();
  if (out.count == 1) {
    // The usual batch when the load is light: the plain call costs the system less.
    ::sendto(out.fd, out.bytes.data(), out.ends[0], MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr *>(&out.peers[0]), sizeof out.peers[0]);
    out.count = 0;
    out.bytes.clear();
    return;
  }
  iovec parts[kDatagramWriteBatch];
  mmsghdr messages[kDatagramWriteBatch];
  size_t start = 0;
  for (unsigned i = 0; i < out.count; ++i) {
    parts[i] = {out.bytes.data() + start, out.ends[i] - start};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &out.peers[i];
    messages[i].msg_hdr.msg_namelen = sizeof out.peers[i];
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    start = out.ends[i];
  }
  // A lost datagram is what the pending list is for: one that fails is skipped.
  unsigned sent = 0;
  while (sent < out.count) {
    int n = ::sendmmsg(out.fd, messages + sent, out.count - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    sent += n > 0 ? static_cast<unsigned>(n) : 1;
  }
  out.count = 0;
  out.bytes.clear();
}

// Sends one datagram now, or with the batch being handled.
void outgoing_send(int fd, std::string_view message, const sockaddr_in &peer) {
  OutgoingDatagrams &out = outgoing();
  if (!out.holding || fd != out.fd) {
    ::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr *>(&peer), sizeof peer);
    return;
  }
  out.bytes.append(message);
  out.ends[out.count] = out.bytes.size();
  out.peers[out.count] = peer;
  if (++out.count == kDatagramWriteBatch) outgoing_flush();
}

// The read batch's buffers and headers, set up once (the network thread's alone); a
// read changes only the address lengths, which are put back after it.
struct IncomingDatagrams {
  char buffers[kDatagramReadBatch][kDatagramTextCapacity + 1];
  sockaddr_in peers[kDatagramReadBatch];
  iovec parts[kDatagramReadBatch];
  mmsghdr messages[kDatagramReadBatch];

  IncomingDatagrams() {
    for (unsigned i = 0; i < kDatagramReadBatch; ++i) {
      parts[i] = {buffers[i], kDatagramTextCapacity};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &peers[i];
      messages[i].msg_hdr.msg_namelen = sizeof peers[i];
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

void datagram_ready(struct ev_loop *, ev_io *w, int) {
  auto *service = static_cast<Service *>(w->data);
  // One read takes what has queued up since the last one, up to a batch: under load
  // the loop wakes once for many datagrams.
  static IncomingDatagrams in;
  auto &buffers = in.buffers;
  auto &peers = in.peers;
  auto &messages = in.messages;
  int fd = service->datagram_socket.get();
  int n = ::recvmmsg(fd, messages, kDatagramReadBatch, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < n; ++i) messages[i].msg_hdr.msg_namelen = sizeof peers[i];
  OutgoingDatagrams &out = outgoing();
  out.holding = true;
  out.fd = fd;
  for (int i = 0; i < n; ++i) {
    size_t length = messages[i].msg_len;
    const sockaddr_in &peer = peers[i];
    if (length == 0 || peer.sin_family != AF_INET) continue;
    buffers[i][length] = '\0';
    datagram_process(service, buffers[i], length, peer);
    // A handler may have closed the socket (shutdown from a message): stop there.
    if (!service->datagram_socket) break;
  }
  // The replies of the batch leave together, on the socket they were made for.
  if (service->datagram_socket.get() == fd) outgoing_flush();
  out.holding = false;
  out.count = 0;
  out.bytes.clear();
}

}  // namespace

int datagram_socket_open(Service *service) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(service->settings.datagram_port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "socket() failed: %s\n", strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Room for the datagrams of many controllers while the loop is busy elsewhere: a
  // full buffer drops what arrives. The system caps the size; what it grants is enough.
  int room = kDatagramReceiveBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  service->datagram_socket.reset(fd);
  ev_io_init(&service->datagram_watcher, datagram_ready, fd, EV_READ);
  service->datagram_watcher.data = service;
  return 0;
}

void datagram_socket_close(Service *service) {
  if (!service->datagram_socket) return;
  ev_io_stop(service->loop, &service->datagram_watcher);
  service->datagram_socket.reset();
}

// ---------------------------------------------------------------------------
// The transport: one datagram per message, to the address the phone sends from.

namespace {

class DatagramTransport final : public Transport {
 public:
  DatagramTransport(Service *service, const sockaddr_in &peer) : service_(service), peer_(peer) {}
  TransportKind kind() const override { return TransportKind::Datagram; }
  void send(std::string_view message) override {
    if (!service_ || !service_->datagram_socket) return;
    // Until the address has shown it is really there, it gets at most a few times the
    // bytes it sent: a forged source must not turn the desktop into an amplifier.
    if (!proven_ && !admit_unproven(message.size())) {
      LOG_DEBUG("link: not sending %zu bytes to %s, which has not answered yet", message.size(),
                device_key(peer_.sin_addr.s_addr, peer_.sin_port).c_str());
      return;
    }
    sent_ += message.size();
    // A lost datagram is what the pending list is for; errors are not reported.
    outgoing_send(service_->datagram_socket.get(), message, peer_);
  }
  void close() override {}
  const sockaddr_in &peer() const override { return peer_; }

  void received(size_t bytes) { received_ += bytes; }
  void prove() { proven_ = true; }

  // Whether bytes more may go to this address before it has paired: within the
  // factor of what it sent, or within its small budget while the desktop-wide
  // allowance for such replies lasts.
  bool admit_unproven(size_t bytes) {
    size_t after = sent_ + bytes;
    if (after <= kDatagramReflectionFactor * received_) return true;
    if (received_ == 0 || after > kDatagramUnprovenBudget) return false;
    Overall &overall = overall_budget();
    ev_tstamp now = ev_now(service_->loop);
    if (now - overall.since >= 1.0) {
      overall.since = now;
      overall.spent = 0;
    }
    if (overall.spent + bytes > kDatagramUnprovenOverallPerSecond) return false;
    overall.spent += bytes;
    return true;
  }

 private:
  struct Overall {
    ev_tstamp since = -1e9;
    size_t spent = 0;
  };
  // The network thread's alone.
  static Overall &overall_budget() {
    static Overall overall;
    return overall;
  }

  Service *service_;
  sockaddr_in peer_;
  size_t received_ = 0;
  size_t sent_ = 0;
  bool proven_ = false;
};

DatagramTransport *datagram_of(DeviceConnection *device) {
  if (!device->transport || device->transport->kind() != TransportKind::Datagram) return nullptr;
  return static_cast<DatagramTransport *>(device->transport.get());
}

}  // namespace

DeviceConnection *datagram_record_create(Service *service, const sockaddr_in &peer) {
  return device_create(service, std::make_unique<DatagramTransport>(service, peer));
}

void datagram_peer_proven(DeviceConnection *device) {
  if (DatagramTransport *t = datagram_of(device)) t->prove();
}

ReplayVerdict datagram_replay_check(DeviceConnection *device, uint32_t sequence) {
  if (sequence == 0) return ReplayVerdict::Stale;
  uint32_t highest = device->replay_highest;
  if (sequence > highest) {
    uint32_t shift = sequence - highest;
    device->replay_seen = shift >= kDatagramReplayWindow ? 0 : device->replay_seen << shift;
    device->replay_seen |= 1;
    device->replay_highest = sequence;
    return ReplayVerdict::Fresh;
  }
  uint32_t age = highest - sequence;
  if (age >= kDatagramReplayWindow) return ReplayVerdict::Stale;
  uint64_t bit = uint64_t{1} << age;
  if (device->replay_seen & bit) return ReplayVerdict::Repeat;
  device->replay_seen |= bit;
  return ReplayVerdict::Fresh;
}

// ---------------------------------------------------------------------------
// Sending.

namespace {


uint64_t now_seconds() { return static_cast<uint64_t>(time(nullptr)); }

uint32_t next_sequence(const DeviceConnection *device) {
  return static_cast<uint32_t>(device->next_sequence);
}

void advance_sequence(DeviceConnection *device) {
  device->next_sequence = static_cast<int32_t>(next_sequence(device) + 1u);
}

void transmit(DeviceConnection *device, std::string_view text) {
  if (device->transport) device->transport->send(text);
}

void resend_timer_fired(struct ev_loop *, ev_timer *w, int) {
  datagram_resend_tick(static_cast<DeviceConnection *>(w->data));
}

void ping_timer_fired(struct ev_loop *loop, ev_timer *w, int) {
  auto *device = static_cast<DeviceConnection *>(w->data);
  Service *service = device->service;
  // The phone was heard within the interval: ping only once it has been quiet for a
  // whole one.
  ev_tstamp quiet_until = device->heard_at + kDatagramPingInterval;
  ev_tstamp now = ev_now(loop);
  if (quiet_until > now) {
    w->repeat = quiet_until - now;
    ev_timer_again(loop, w);
    return;
  }
  w->repeat = kDatagramPingInterval;
  ev_timer_again(loop, w);
  datagram_ping_tick(device);
  device_reap(service);
}

// Starts the resend period afresh, so every send of the message in flight is a
// full period from the next.
void resend_restart(DeviceConnection *device) {
  struct ev_loop *loop = device->service->loop;
  if (ev_is_active(&device->resend_timer)) {
    ev_timer_again(loop, &device->resend_timer);
    return;
  }
  ev_timer_init(&device->resend_timer, resend_timer_fired, kDatagramResendInterval,
                kDatagramResendInterval);
  device->resend_timer.data = device;
  ev_timer_start(loop, &device->resend_timer);
}

void resend_stop(DeviceConnection *device) {
  ev_timer_stop(device->service->loop, &device->resend_timer);
}

void ping_start(DeviceConnection *device) {
  struct ev_loop *loop = device->service->loop;
  device->missed_pings = 0;
  device->heard_at = ev_now(loop);
  if (ev_is_active(&device->ping_timer)) {
    device->ping_timer.repeat = kDatagramPingInterval;
    ev_timer_again(loop, &device->ping_timer);
    return;
  }
  ev_timer_init(&device->ping_timer, ping_timer_fired, kDatagramPingInterval,
                kDatagramPingInterval);
  device->ping_timer.data = device;
  ev_timer_start(loop, &device->ping_timer);
}

void send_form(DeviceConnection *device, std::string form, bool reliable) {
  if (!reliable) {
    transmit(device, form);
  } else {
    PendingMessage entry;
    entry.sequence = device->next_sequence;
    entry.text = std::move(form);
    device->pending.push_back(std::move(entry));
    // One message in flight: later ones wait until it is acknowledged or given up.
    if (device->pending.size() == 1) {
      transmit(device, device->pending.front().text);
      resend_restart(device);
    }
  }
  advance_sequence(device);
}

void send_by_state(DeviceConnection *device, std::string_view text, bool reliable) {
  if (device->link_state == LINK_PAIRED) datagram_send_signed(device, text, reliable);
  else datagram_send_plain(device, text, reliable);
}

// The datagram text of a message value; empty when datagram phones have no such
// message.
std::string message_text(Value *message, bool *reliable) {
  struct Form {
    const char *op;
    const char *members[2];
    bool reliable;
  };
  static constexpr Form kForms[] = {
      {"AUTH", {"nonce", "timestamp"}, true}, {"CONFIRM", {"cookie", "cid"}, true},
      {"VIB", {"duration", nullptr}, true},   {"BEEP", {"duration", nullptr}, true},
      {"BYE", {nullptr, nullptr}, false},     {"PING", {nullptr, nullptr}, false},
  };
  const char *op = value_object_text(message, "op");
  if (!op) return "";
  for (const Form &form : kForms) {
    if (strcmp(op, form.op) != 0) continue;
    std::string text = form.op;
    for (const char *name : form.members) {
      if (!name) break;
      Value *v = value_object_get(message, name);
      text += ' ';
      if (value_is_string(v)) text += value_string_chars(v);
      else if (value_is_number(v)) text += std::to_string(value_get_integer(v));
    }
    *reliable = form.reliable;
    return text;
  }
  return "";
}

void send_message(DeviceConnection *device, Value *message, bool sign) {
  if (!device || !message) return;
  const char *op = value_object_text(message, "op");
  if (op && strcmp(op, "OK") == 0) {
    datagram_send_ack(device, value_object_int(message, "src"));
    return;
  }
  bool reliable = false;
  std::string text = message_text(message, &reliable);
  if (text.empty()) return;
  if (sign) datagram_send_signed(device, text, reliable);
  else datagram_send_plain(device, text, reliable);
}

}  // namespace

void datagram_send_plain(DeviceConnection *device, std::string_view text, bool reliable) {
  if (!device) return;
  send_form(device, datagram_plain_form(text, now_seconds(), next_sequence(device)), reliable);
}

void datagram_send_signed(DeviceConnection *device, std::string_view text, bool reliable) {
  if (!device) return;
  send_form(device,
            datagram_signed_form(text, now_seconds(), next_sequence(device), device->session_key),
            reliable);
}

void datagram_send_plain(DeviceConnection *device, Value *message) {
  send_message(device, message, false);
}

void datagram_send_signed(DeviceConnection *device, Value *message) {
  send_message(device, message, true);
}

void datagram_send_ack(DeviceConnection *device, int32_t sequence) {
  if (!device) return;
  // The commonest reply: written on the stack, sent as it is.
  char text[kDatagramAckCapacity];
  size_t length = datagram_ack_write(text, now_seconds(), next_sequence(device),
                                     static_cast<uint32_t>(sequence));
  transmit(device, std::string_view(text, length));
  advance_sequence(device);
}

void datagram_send_reliable(DeviceConnection *device, std::string_view text) {
  if (!device) return;
  send_by_state(device, text, true);
}

void datagram_refuse(DeviceConnection *device, int32_t new_state) {
  if (!device) return;
  send_by_state(device, "BYE", false);
  device->link_state = new_state;
}

void datagram_send_bye(DeviceConnection *device, int32_t new_state) {
  datagram_refuse(device, new_state);
}

void datagram_send_confirm(DeviceConnection *device) {
  if (!device) return;
  char text[kTextCapacity + 32];
  snprintf(text, sizeof text, "CONFIRM %s %u", device->session_key.c_str(),
           static_cast<uint32_t>(device->number));
  datagram_send_plain(device, text, true);
}

void datagram_send_vibrate(DeviceConnection *device, int32_t value) {
  if (!device || device->link_state != LINK_PAIRED) return;
  char text[32];
  snprintf(text, sizeof text, "VIB %d", value);
  datagram_send_signed(device, text, true);
}

void datagram_send_beep(DeviceConnection *device, int32_t value) {
  if (!device || device->link_state != LINK_PAIRED) return;
  char text[32];
  snprintf(text, sizeof text, "BEEP %d", value);
  datagram_send_signed(device, text, true);
}

void datagram_resend_tick(DeviceConnection *device) {
  if (device->pending.empty()) {
    resend_stop(device);
    return;
  }
  PendingMessage &first = device->pending.front();
  if (first.retries >= kDatagramResendLimit) {
    device->pending.erase(device->pending.begin());
    if (!device->pending.empty()) {
      transmit(device, device->pending.front().text);
      resend_restart(device);
    }
    return;
  }
  ++first.retries;
  transmit(device, first.text);
  resend_restart(device);
}

bool datagram_ping_tick(DeviceConnection *device) {
  // A phone waiting on its pairing request (its user typing the code) is not dropped
  // for silence: its request has its own limit.
  if (device->link_state != LINK_GREETED && ++device->missed_pings > kDatagramMissedPingLimit) {
    device_destroy(device);
    return false;
  }
  device->ping_sequence = next_sequence(device);
  send_by_state(device, "PING", false);
  return true;
}

// ---------------------------------------------------------------------------
// Receiving.

namespace {

void greet(DeviceConnection *device, const DatagramWords &w) {
  if (w.count != 8) return;
  if (w.word[1] == "V4") {
    // That protocol's messages travel over the stream transport only.
    datagram_refuse(device, LINK_NEW);
    return;
  }
  if (w.word[1] != "V3") return;
  bool was_new = device->link_state == LINK_NEW;
  if (device->link_state == LINK_PAIRED) {
    // A phone that greets again (restarted on the same port) counts its messages
    // from 1 again: it starts a new session, with a fresh replay window and a new
    // key, so nothing captured from the old session can be sent again.
    device->replay_highest = 0;
    device->replay_seen = 0;
    device->session_key = random_text(kSessionKeyLength, kNonceAlphabet);
  }
  std::string name = datagram_name_decode(w.word[7]);
  Greeting g;
  g.protocol = kDatagramProtocol;
  g.sequence = static_cast<int32_t>(datagram_number(w.word[2]));
  g.device_id = w.word[3];
  g.device_name = name;
  g.software_version = w.word[5];
  g.server_host = w.word[6];
  link_greet(device, g);
  if (was_new && device->link_state == LINK_GREETED) ping_start(device);
}

void prove_code(DeviceConnection *device, const DatagramWords &w) {
  // A CONNECT of the wrong shape is refused without counting as a guess.
  link_prove(device, w.count == 5 ? w.c_str(3) : nullptr);
}

bool acknowledged(DeviceConnection *device, const DatagramWords &w) {
  if (w.count != 4) return false;
  uint32_t sequence = datagram_number(w.word[3]);
  auto &pending = device->pending;
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    if (static_cast<uint32_t>(it->sequence) != sequence) continue;
    pending.erase(it);
    if (pending.empty()) {
      resend_stop(device);
    } else {
      transmit(device, pending.front().text);
      resend_restart(device);
    }
    return true;
  }
  // The answer to the last PING: nothing waits for it, but it proves the phone is there.
  return static_cast<int64_t>(sequence) == device->ping_sequence;
}

// Signed commands pass the same gate as stream messages: link state, signature,
// sequence, kind.
// Commands the phone expects an acknowledgement for.
bool acknowledged_kind(std::string_view command) {
  return command == "MOU" || command == "PUSH" || command == "PAD" || command == "KEY";
}

bool signed_command(Service *service, DeviceConnection *device, const DatagramWords &w) {
  std::string_view command = w.count >= 4 ? w.word[3] : std::string_view();
  // Before pairing the session key is empty and anyone could sign.
  if (device->link_state != LINK_PAIRED) {
    gate_log_drop(device, device->link_state == LINK_CLOSING ? GateDrop::Closing : GateDrop::NotPaired,
                  command);
    return false;
  }
  if (!datagram_signature_valid(w, device->session_key)) {
    gate_log_drop(device, GateDrop::BadSignature, command);
    return false;
  }
  uint32_t sequence = w.count > 2 ? datagram_number(w.word[2]) : 0;
  // A datagram can be captured and sent again: each signed number acts once. A
  // repeat the phone sends because our acknowledgement was lost is acknowledged
  // again without acting; anything older than the window is dropped.
  switch (datagram_replay_check(device, sequence)) {
    case ReplayVerdict::Fresh:
      break;
    case ReplayVerdict::Repeat:
      gate_log_drop(device, GateDrop::Replayed, command);
      if (acknowledged_kind(command)) datagram_send_ack(device, static_cast<int32_t>(sequence));
      return true;
    case ReplayVerdict::Stale:
      gate_log_drop(device, GateDrop::Replayed, command);
      return false;
  }
  uint32_t previous = static_cast<uint32_t>(device->last_sequence);
  if (sequence > previous) device->last_sequence = static_cast<int32_t>(sequence);
  if (w.count < 4) {
    gate_log_drop(device, GateDrop::MissingFields, command);
    return true;
  }
  if (GateDrop drop = gate_admit(device->link_state, kDatagramProtocol, message_kind_find(command));
      drop != GateDrop::None) {
    gate_log_drop(device, drop, command);
    return true;
  }

  size_t k = w.count - 3;
  auto s = static_cast<int32_t>(sequence);
  auto p = static_cast<int32_t>(previous);
  bool ack = false;
  if (command == "MOU") {
    if (k == 4) {
      ack = mouse_event_apply(device, service, w.word[4], s, p, datagram_integer(w.word[5]),
                              datagram_integer(w.word[6]), nullptr) != 0;
    } else if (k == 3) {
      ack = mouse_event_apply(device, service, w.word[4], s, p, 0, 0, w.c_str(5)) != 0;
    } else if (k == 2) {
      // A bare "mot" counts the drag down; "end" ends it.
      if (w.word[4] == "mot" || w.word[4] == "end")
        mouse_event_apply(device, service, w.word[4], s, p, 0, 0, nullptr);
      ack = true;
    }
  } else if (command == "PUSH") {
    int result = 1;  // a short or repeated PUSH is acknowledged without running
    if (k >= 4 && sequence > previous)
      result = game_command(service, device, w.c_str(4), w.c_str(5), w.c_str(6),
                            k >= 5 ? w.c_str(7) : nullptr);
    ack = result != 0;
  } else if (command == "PAD") {
    if (k == 2 || k == 3)
      ack = input_apply(device, service, w.word[4], s, k == 3 ? w.c_str(5) : nullptr) != 0;
    else
      ack = true;
  } else if (command == "KEY") {
    if (k == 2) game_event_text(service, device->number, w.word[4]);
    ack = true;
  } else if (command == "BYE") {
    device->link_state = LINK_CLOSING;
  }
  if (ack) datagram_send_ack(device, s);
  return true;
}

// Runs one line; true when it was a valid message of the protocol (only those keep a
// controller alive).
bool dispatch(Service *service, DeviceConnection *device, const DatagramWords &w) {
  std::string_view first = w.word[0];
  if (first == "BYE") {
    if (device->link_state == LINK_NEW) return false;
    device->link_state = LINK_CLOSING;
    // A pending pairing ends with it: the timer must not pair a phone that left.
    ev_timer_stop(service->loop, &device->pairing_timer);
    device_deadline(device, 0);
    return true;
  }
  if (first == "HELLO") {
    if (w.count < 3) {
      datagram_refuse(device, LINK_NEW);
      return false;
    }
    device->last_sequence = static_cast<int32_t>(datagram_number(w.word[2]));
    greet(device, w);
    return device->link_state != LINK_NEW;
  }
  if (first == "CONNECT") {
    if (w.count >= 3) {
      if (uint32_t sequence = datagram_number(w.word[2]); sequence > 0)
        device->last_sequence = static_cast<int32_t>(sequence);
    }
    if (device->link_state == LINK_GREETED) prove_code(device, w);
    else datagram_refuse(device, LINK_NEW);
    return true;
  }
  if (w.count >= 3 && w.word[2] == "OK") return acknowledged(device, w);
  return signed_command(service, device, w);
}

}  // namespace

void datagram_process(Service *service, const char *bytes, size_t length, const sockaddr_in &peer) {
  if (!service || !bytes || length == 0) return;
  char key_text[kDeviceKeyCapacity];
  std::string_view key(key_text, device_key_write(peer.sin_addr.s_addr, peer.sin_port, key_text));
  DeviceConnection *device = device_find(service, key);
  if (device && device->transport_kind() != TransportKind::Datagram) {
    // A datagram from a stream or browser controller's address and port is not that
    // controller's: those speak only over their own connection.
    LOG_DEBUG("link: datagram from %.*s, a controller of another transport; dropped",
              static_cast<int>(key.size()), key.data());
    return;
  }
  if (!device) device = datagram_record_create(service, peer);
  if (DatagramTransport *t = datagram_of(device)) t->received(length);

  DatagramWords words;
  bool valid = datagram_parse(std::string_view(bytes, length), words) && dispatch(service, device, words);
  // A valid message proves the phone is there; garbage keeps nobody alive. A closing
  // controller is not kept alive either: it goes when its pings run out.
  if (valid && ev_is_active(&device->ping_timer) && device->link_state != LINK_CLOSING) {
    device->missed_pings = 0;
    device->heard_at = ev_now(service->loop);
    device->last_seen = static_cast<int64_t>(ev_now(service->loop));
  }

  if (device->link_state == LINK_NEW || device->link_state == LINK_REFUSED) link_close(device);
  device_reap(service);
}
