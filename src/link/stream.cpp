#include "link/stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"
#include "core/service.h"
#include "link/device.h"
#include "link/link.h"
#include "value/json.h"

void stream_watch_presence(int fd) {
  int on = 1;
  int idle = kStreamKeepaliveIdleSeconds;
  int interval = kStreamKeepaliveIntervalSeconds;
  int probes = kStreamKeepaliveProbes;
  unsigned timeout = kStreamUserTimeoutMilliseconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
}

namespace {

void stream_accepted(Listener *listener, Fd socket, const sockaddr_in &peer) {
  auto *service = static_cast<Service *>(listener->owner);
  int one = 1;
  setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  stream_watch_presence(socket.get());
  stream_adopt(service, socket.release(), peer);
  device_reap(service);
}

}  // namespace

StreamTransport::StreamTransport(Service *service, Fd socket, const sockaddr_in &peer)
    : service_(service), socket_(std::move(socket)), peer_(peer) {}

StreamTransport::~StreamTransport() { close(); }

void StreamTransport::start(DeviceConnection *device) {
  device_ = device;
  ev_io_init(&read_watcher_, read_ready, socket_.get(), EV_READ);
  read_watcher_.data = this;
  ev_io_init(&write_watcher_, write_ready, socket_.get(), EV_WRITE);
  write_watcher_.data = this;
  ev_io_start(service_->loop, &read_watcher_);
}

void StreamTransport::close() {
  if (!socket_) return;
  ev_io_stop(service_->loop, &read_watcher_);
  ev_io_stop(service_->loop, &write_watcher_);
  // Hand whatever is still queued to the kernel before closing, without waiting.
  if (!output_.empty()) output_.flush(socket_.get());
  socket_.reset();
  output_.clear();
}

void StreamTransport::read_ready(struct ev_loop *, ev_io *w, int) {
  auto *self = static_cast<StreamTransport *>(w->data);
  Service *service = self->service_;
  DeviceConnection *device = self->device_;
  size_t room = sizeof self->buffer_ - self->buffered_;
  ssize_t n = 0;
  if (room > 0) {
    n = ::recv(self->socket_.get(), self->buffer_ + self->buffered_, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  }
  if (n > 0) {
    self->buffered_ += static_cast<size_t>(n);
    self->process_batch();
  } else {
    // Closed by the peer, an error, or a full buffer without a complete frame.
    link_close(device);
  }
  // Nothing below stands on the record or this transport: free what closed.
  device_reap(service);
}

void StreamTransport::receive(std::string_view bytes) {
  size_t room = sizeof buffer_ - buffered_;
  if (bytes.size() > room) {
    link_close(device_);
    return;
  }
  memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  process_batch();
}

void StreamTransport::flush() {
  OutputQueue::Flush result = output_.flush(socket_.get());
  // A broken connection: drop what is queued; the read side sees the close.
  if (result == OutputQueue::Flush::Broken) output_.clear();
  if (result != OutputQueue::Flush::Pending) {
    ev_io_stop(service_->loop, &write_watcher_);
    return;
  }
  ev_io_start(service_->loop, &write_watcher_);
}

void StreamTransport::write_ready(struct ev_loop *, ev_io *w, int) {
  static_cast<StreamTransport *>(w->data)->flush();
}

bool StreamTransport::admit(size_t bytes) {
  if (!socket_ || overflowed_) return false;
  if (output_.queued() + bytes <= kStreamOutputLimit) return true;
  // The peer stopped reading: close it like a protocol violation, but outside
  // whatever handler is sending now.
  overflowed_ = true;
  ev_io_stop(service_->loop, &read_watcher_);
  LOG_DEBUG("link: %s stopped reading; closing", device_ ? device_->key.c_str() : "?");
  if (device_) link_close(device_);
  return false;
}

void StreamTransport::queued() {
  // Replies made while a batch of frames is handled leave in one write after it.
  if (!batching_) flush();
}

void StreamTransport::send(std::string_view message) {
  if (!socket_ || overflowed_) return;
  // Framed straight into the queue; taken back if it passes the bound.
  size_t mark = output_.begin_append();
  if (!frame_encode(message, output_.buffer())) return;  // too large for the frame buffer
  size_t framed = output_.buffer().size() - mark;
  if (!output_.end_append(mark)) {
    admit(framed);  // closes the peer
    return;
  }
  queued();
}

int stream_listener_open(Service *service) {
  ListenResult opened = listen_open(htonl(INADDR_ANY), service->settings.stream_port);
  if (!opened) {
    fprintf(stderr, "%s() failed: %s\n", listen_step_name(opened.failed), strerror(opened.error));
    return -1;
  }
  int one = 1;
  setsockopt(opened.socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  service->link->stream_port = opened.port;
  listener_start(&service->link->stream_listener, service->loop, std::move(opened.socket), stream_accepted,
                 service, "controller stream");
  return 0;
}

void stream_listener_close(Service *service) { listener_stop(&service->link->stream_listener); }

DeviceConnection *stream_adopt(Service *service, int fd, const sockaddr_in &peer) {
  // A record left under the same address and port is a stale one.
  if (DeviceConnection *old = device_find_connection(service, TransportKind::Stream, device_key(peer.sin_addr.s_addr, peer.sin_port)))
    device_destroy(old);
  auto transport = std::make_unique<StreamTransport>(service, Fd(fd), peer);
  StreamTransport *raw = transport.get();
  DeviceConnection *device = link_accept(service, std::move(transport));
  raw->start(device);
  return device;
}

StreamTransport *stream_of(DeviceConnection *device) {
  if (!device || !device->transport || device->transport->kind() != TransportKind::Stream)
    return nullptr;
  return static_cast<StreamTransport *>(device->transport.get());
}

Value *stream_detail_answer(Service *service) {
  Value *o = value_new_object();
  value_object_set(o, "name", value_new_string(service->desktop_name.c_str()));
  value_object_set(o, "platform", value_new_string(service->platform_name.c_str()));
  value_object_set(o, "product", value_new_string(service->product_name.c_str()));
  value_object_set(o, "UID", value_new_string(service->desktop_id.c_str()));
  value_object_set(o, "version", value_new_integer(6));
  value_object_set(o, "minversion", value_new_integer(3));
  value_object_set(o, "maxversion", value_new_integer(6));
  return o;
}


void StreamTransport::process_batch() {
  batching_ = true;
  handle_frames();
  batching_ = false;
  if (socket_ && !output_.empty()) flush();
}

void StreamTransport::handle_frames() {
  DeviceConnection *device = device_;
  bool failed = false;
  FrameScanResult scan = frame_scan(std::string_view(buffer_, buffered_), [&](std::string_view payload) {
    if (!link_receive_message(device, payload)) {
      failed = true;
      return false;
    }
    // Nothing more is handled for a record that is going.
    return !device->closing && device->link_state != LINK_CLOSING &&
           device->link_state != LINK_REFUSED;
  });
  if (failed || scan.end == FrameScanEnd::Failed) {
    link_close(device);
    return;
  }
  int32_t state = device->link_state;
  if (state == LINK_REFUSED || state == LINK_CLOSING) {
    link_close(device);
    return;
  }
  if (state == LINK_NEW) {
    // TCP may split a HELLO: a batch that ends inside a frame waits for the rest;
    // a complete batch that left no greeting closes, and so does a full buffer.
    bool waiting = device->number == 0 && scan.end == FrameScanEnd::Partial &&
                   buffered_ < sizeof buffer_;
    if (!waiting) {
      link_close(device);
      return;
    }
  }
  if (scan.last_delimiter != std::string_view::npos) {
    size_t keep = buffered_ - scan.last_delimiter;
    memmove(buffer_, buffer_ + scan.last_delimiter, keep);
    buffered_ = keep;
  }
}
