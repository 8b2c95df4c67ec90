// Stream transport: the TCP listener on 30001 and, for each accepted connection, a
// StreamTransport owned by its controller record: the receive buffer, the bounded
// output queue, batch processing of frames and the "detail" answer.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "core/output_queue.h"
#include "core/fd.h"
#include "protocol/frame.h"
#include "link/transport.h"
#include "value/value.h"

struct Service;
struct DeviceConnection;

// A phone that vanishes without closing (Wi-Fi lost, battery) is noticed within 15 s,
// and whatever it held is released: after 5 s of silence the kernel probes it every
// 3 s, and gives up when nothing it sent (probe or data) has been answered for 12 s.
// Phones need do nothing for this; the kernel of a phone that is there answers the
// probes. A phone may watch the desktop the same way (it is what corvane-phone does).
inline constexpr int kStreamKeepaliveIdleSeconds = 5;
inline constexpr int kStreamKeepaliveIntervalSeconds = 3;
inline constexpr int kStreamKeepaliveProbes = 3;
inline constexpr unsigned kStreamUserTimeoutMilliseconds = 12000;
// Bytes a peer may leave unread before its connection is closed.
inline constexpr size_t kStreamOutputLimit = 256 * 1024;
// Bytes held from one connection before it has paired: the receive buffer, which a
// frame must fit, is all there is.
inline constexpr size_t kUnpairedInputLimit = 64 * 1024;
static_assert(kFrameBufferSize <= kUnpairedInputLimit);

class StreamTransport final : public Transport {
 public:
  StreamTransport(Service *service, Fd socket, const sockaddr_in &peer);
  ~StreamTransport() override;
  StreamTransport(const StreamTransport &) = delete;
  StreamTransport &operator=(const StreamTransport &) = delete;

  TransportKind kind() const override { return TransportKind::Stream; }
  // Frames the message and queues it.
  void send(std::string_view message) override;
  void close() override;
  const sockaddr_in &peer() const override { return peer_; }
  size_t buffered() const override { return buffered_; }

  // Starts reading for the record that owns this transport.
  void start(DeviceConnection *device);
  // Appends bytes as one read would and processes them as one batch (tests feed
  // bytes through here; the read handler does the same).
  void receive(std::string_view bytes);
  size_t output_capacity() const { return output_.capacity(); }
  size_t output_pending() const { return output_.queued(); }

 private:
  static void read_ready(struct ev_loop *loop, ev_io *w, int revents);
  static void write_ready(struct ev_loop *loop, ev_io *w, int revents);
  void flush();
  void process_batch();
  void handle_frames();
  // Whether bytes more fit the output bound; past it the peer is closed.
  bool admit(size_t bytes);
  // Writes what was queued now, or after the batch being handled.
  void queued();

  Service *service_;
  DeviceConnection *device_ = nullptr;
  Fd socket_;
  sockaddr_in peer_{};
  ev_io read_watcher_{};
  ev_io write_watcher_{};
  char buffer_[kFrameBufferSize];
  size_t buffered_ = 0;
  OutputQueue output_{kStreamOutputLimit};
  bool overflowed_ = false;
  bool batching_ = false;
};

// Sets the keepalive and user timeout above on a connected socket.
void stream_watch_presence(int fd);
// Opens the listener; -1 on failure after writing why to stderr.
int stream_listener_open(Service *service);
void stream_listener_close(Service *service);

// Takes an accepted, non-blocking socket: a new unlisted controller record that owns
// the connection and must greet within its deadline.
DeviceConnection *stream_adopt(Service *service, int fd, const sockaddr_in &peer);
// The stream transport of a record, or null.
StreamTransport *stream_of(DeviceConnection *device);

// The "detail" answer, keys in their fixed order.
Value *stream_detail_answer(Service *service);
