#include "link/datagram.h"
#include "link/datagram_socket.h"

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
#include "link/link.h"

// ---------------------------------------------------------------------------
// The transport: one datagram per message, to the address the phone sends from.

namespace {

class DatagramTransport final : public Transport {
 public:
  DatagramTransport(Service *service, const sockaddr_in &peer) : service_(service), peer_(peer) {}
  TransportKind kind() const override { return TransportKind::Datagram; }
  void send(std::string_view message) override {
    if (!service_ || !service_->link->datagram_socket) return;
    // Until the address has shown it is really there, it gets at most a few times the
    // bytes it sent: a forged source must not turn the desktop into an amplifier.
    if (!proven_ && !admit_unproven(message.size())) {
      LOG_DEBUG("link: not sending %zu bytes to %s, which has not answered yet", message.size(),
                device_key(peer_.sin_addr.s_addr, peer_.sin_port).c_str());
      return;
    }
    sent_ += message.size();
    // A lost datagram is what the pending list is for; errors are not reported.
    datagram_socket_send(service_->link->datagram_socket.get(), message, peer_);
  }
  void close() override {}
  const sockaddr_in &peer() const override { return peer_; }
  bool send_message(DeviceConnection &device, Value *message, bool sign) override;
  void send_ack(DeviceConnection &device, int32_t sequence) override;
  void send_empty(DeviceConnection &) override {}  // datagram phones have none
  // An acknowledgement for what was done, and for malformed PUSH, PAD and KEY (the
  // phone would only send them again); a refused or malformed pointer message gets
  // none.
  void reply(DeviceConnection &device, MessageKind kind, int32_t sequence, Outcome outcome) override {
    bool ack = false;
    switch (kind) {
      case MessageKind::Mouse: ack = outcome == Outcome::Done; break;
      case MessageKind::Push:
      case MessageKind::Pad:
      case MessageKind::Key: ack = outcome == Outcome::Done || outcome == Outcome::Malformed; break;
      default: break;
    }
    if (ack) send_ack(device, sequence);
  }
  void peer_proven() override { proven_ = true; }

  void received(size_t bytes) { received_ += bytes; }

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
    if (device->pending.size() > kDatagramPendingLimit) {
      // The first is in flight; the oldest behind it is the one to give up.
      LOG_DEBUG("datagram: waiting list full; the oldest waiting message is dropped");
      device->pending.erase(device->pending.begin() + 1);
    }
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
  if (strcmp(op, "SPD") == 0) {
    // A pad layout: "SPD USE [FORMAT]", the keyboard as "SKB [FORMAT]"; the custom
    // pads of the stream phones do not exist here.
    std::string use = value_object_text(message, "use") ? value_object_text(message, "use") : "";
    if (use.empty() || use.rfind("custom:", 0) == 0) return "";
    std::string text = use == "SKB" ? "SKB" : "SPD " + use;
    if (const char *format = value_object_text(message, "format")) {
      text += ' ';
      text += format;
    }
    if (text.size() > kDatagramTextCapacity) text.resize(kDatagramTextCapacity);
    *reliable = true;
    return text;
  }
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

bool send_message(DeviceConnection *device, Value *message, bool sign) {
  if (!device || !message) return false;
  const char *op = value_object_text(message, "op");
  if (op && strcmp(op, "OK") == 0) {
    datagram_send_ack(device, value_object_int(message, "src"));
    return true;
  }
  bool reliable = false;
  std::string text = message_text(message, &reliable);
  if (text.empty()) return false;
  if (sign) datagram_send_signed(device, text, reliable);
  else datagram_send_plain(device, text, reliable);
  return true;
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

bool DatagramTransport::send_message(DeviceConnection &device, Value *message, bool sign) {
  // Signed once paired: before, the key is empty and a signature proves nothing.
  return ::send_message(&device, message, sign && device.link_state == LINK_PAIRED);
}

void DatagramTransport::send_ack(DeviceConnection &device, int32_t sequence) {
  datagram_send_ack(&device, sequence);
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

void datagram_refuse(DeviceConnection *device, int32_t new_state) {
  if (!device) return;
  send_by_state(device, "BYE", false);
  device->link_state = new_state;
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
  g.sequence = 0;  // the desktop's datagrams are counted from zero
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
  return gate_datagram_signed(device, w);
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
