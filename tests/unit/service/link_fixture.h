// In-process controller link: a test service and stream connections over socket
// pairs, fed byte batches directly and read back as decoded frames.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/helpers.h"
#include "service/service.h"
#include "input/input_state.h"
#include "link/device.h"
#include "protocol/frame.h"
#include "scratch_service.h"
#include "link/pairing.h"
#include "link/stream.h"
#include "platform/launcher.h"
#include "platform/recording_input.h"
#include "value/json.h"

// The window commands of the tray and the prompts, without the phones-list updates
// that every greeting, pairing and leaving also posts.
inline std::vector<WindowCommand> without_phone_lists(std::vector<WindowCommand> posted) {
  std::vector<WindowCommand> kept;
  for (WindowCommand &c : posted)
    if (c.id != WINDOW_PHONES_CHANGED) kept.push_back(std::move(c));
  return kept;
}

struct PhoneEnd {
  int fd = -1;
  std::string key;
  std::string pending;  // bytes read but not yet a whole frame
  bool closed = false;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.pairing_auto = pairing_auto();
    ASSERT_TRUE(scratch_.start(s));
  }
  void TearDown() override {
    for (auto &p : phones_)
      if (p.fd >= 0) close(p.fd);
    scratch_.stop();
  }
  virtual bool pairing_auto() const { return true; }

  PhoneEnd &connect(const char *address = "10.0.0.5", uint16_t port = 50000) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    inet_pton(AF_INET, address, &peer.sin_addr);
    peer.sin_port = htons(port);
    PhoneEnd p;
    p.fd = fds[1];
    p.key = stream_adopt(service.get(), fds[0], peer)->key;
    phones_.push_back(p);
    return phones_.back();
  }

  // Delivers bytes as one read of the desktop, then frees what closed, as the read
  // handler does.
  void feed(PhoneEnd &p, const std::string &bytes) {
    StreamTransport *c = connection_of(p);
    ASSERT_NE(c, nullptr) << "connection already closed";
    ASSERT_LE(c->buffered() + bytes.size(), kFrameBufferSize);
    c->receive(bytes);
    device_reap(service.get());
  }

  void send_json(PhoneEnd &p, const std::string &json) {
    std::string f;
    ASSERT_TRUE(frame_encode(json, f));
    feed(p, f);
  }

  // A signed envelope around packet, with the controller's session key.
  std::string signed_envelope(const std::string &packet, const std::string &key) {
    ValueRef env(value_new_object());
    std::string sig = digest_hex(key, packet);
    value_object_set(env.get(), "sig", value_new_string(sig.c_str()));
    value_object_set(env.get(), "packet", value_new_string(packet.data(), packet.size()));
    return json_encode_string(env.get());
  }

  StreamTransport *connection_of(PhoneEnd &p) {
    return stream_of(device_find_connection(service.get(), TransportKind::Stream, p.key));
  }

  // Every frame the desktop has written to this phone so far, decoded; signed
  // envelopes are returned as they are.
  std::vector<ValueRef> receive(PhoneEnd &p) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(p.fd, buf, sizeof buf, 0);
      if (n > 0) {
        p.pending.append(buf, n);
        continue;
      }
      if (n == 0) p.closed = true;
      break;
    }
    std::vector<ValueRef> out;
    FrameScanResult r = frame_scan(p.pending, [&](std::string_view payload) {
      Value *v = nullptr;
      EXPECT_EQ(json_parse(payload.data(), payload.size(), &v), 0) << payload;
      out.emplace_back(v);
      return true;
    });
    if (r.end == FrameScanEnd::Complete) p.pending.clear();
    return out;
  }

  static std::string op_of(const ValueRef &v) { return value_object_text(v.get(), "op"); }

  // Unwraps a signed envelope, checking its signature against key.
  static ValueRef unwrap(const ValueRef &v, const std::string &key) {
    const char *packet = value_object_text(v.get(), "packet");
    EXPECT_EQ(digest_hex(key, packet), value_object_text(v.get(), "sig"));
    Value *out = nullptr;
    EXPECT_EQ(json_parse(packet, strlen(packet), &out), 0);
    return ValueRef(out);
  }

  static std::string hello(const std::string &did, int proto = 6, int seq = 1,
                           const std::string &device = "Pixel") {
    return "{\"op\":\"HELLO\",\"proto\":\"" + std::to_string(proto) +
           "\",\"type\":0,\"seq\":" + std::to_string(seq) +
           ",\"tstamp\":1,\"platform\":\"android\",\"did\":\"" + did +
           "\",\"sw\":\"1.0\",\"srv\":\"games.example.invalid\",\"name\":\"Ann\",\"device\":\"" +
           device + "\"}";
  }

  void run_loop_once() { ev_run(service->loop, EVRUN_NOWAIT); }

  // Puts recording backends in place of input injection and launching, so a test
  // can see what reached them (http and https addresses count as handled).
  void record_input_and_launches() {
    auto recording = std::make_unique<RecordingInputDevice>();
    input = recording.get();
    service->input->device = std::move(recording);
    auto recorder = std::make_unique<RecordingLauncher>();
    recorder->use_fixed_schemes = true;
    recorder->handled_schemes = {"http", "https"};
    launcher = recorder.get();
    service->launcher = std::move(recorder);
  }

  RecordingInputDevice *input = nullptr;
  RecordingLauncher *launcher = nullptr;

  ScratchService scratch_;
  std::unique_ptr<Service> &service = scratch_.service;

 private:
  std::deque<PhoneEnd> phones_;
};
