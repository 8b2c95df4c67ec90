#include "link/stream.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/service.h"
#include "link/device.h"
#include "link/dispatch.h"
#include "value/json.h"

namespace {

constexpr int kListenBacklog = 20;

void stream_write_ready(struct ev_loop *loop, ev_io *w, int revents);

// Destroys the controller of this connection (which closes it), or closes it alone.
void stream_drop(Service *service, StreamConnection *connection) {
  DeviceConnection *device = device_find(service, connection->key);
  if (!device) {
    for (auto &d : service->devices->unlisted)
      if (d->stream == connection) device = d.get();
  }
  if (device) device_destroy(device);
  else stream_close(service, connection);
}

void stream_close_later(struct ev_loop *, ev_timer *w, int) {
  auto *connection = static_cast<StreamConnection *>(w->data);
  stream_drop(connection->service, connection);
}

void stream_read_ready(struct ev_loop *, ev_io *w, int) {
  auto *connection = static_cast<StreamConnection *>(w->data);
  Service *service = connection->service;
  ssize_t n = 0;
  size_t room = sizeof connection->buffer - connection->buffered;
  if (room > 0) {
    n = ::recv(connection->socket, connection->buffer + connection->buffered, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  }
  if (n > 0) {
    connection->buffered += static_cast<size_t>(n);
    stream_process_batch(service, connection);
    return;
  }
  // Closed by the peer, an error, or a full buffer without a complete frame.
  stream_drop(service, connection);
}

void stream_accept_ready(struct ev_loop *loop, ev_io *w, int) {
  auto *service = static_cast<Service *>(w->data);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd = ::accept4(service->stream_listener_socket, reinterpret_cast<sockaddr *>(&peer),
                     &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;  // a failed accept creates nothing
  if (peer.sin_family != AF_INET) {
    ::close(fd);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  stream_adopt(service, fd, peer, length);
  (void)loop;
}

void flush_output(StreamConnection *connection) {
  while (connection->output_sent < connection->output.size()) {
    ssize_t n = ::send(connection->socket, connection->output.data() + connection->output_sent,
                       connection->output.size() - connection->output_sent, MSG_NOSIGNAL);
    if (n > 0) {
      connection->output_sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    // A broken connection: drop what is queued; the read side sees the close.
    connection->output.clear();
    connection->output_sent = 0;
    break;
  }
  if (connection->output_sent >= connection->output.size()) {
    connection->output.clear();
    connection->output_sent = 0;
    ev_io_stop(connection->service->loop, &connection->write_watcher);
  } else {
    ev_io_start(connection->service->loop, &connection->write_watcher);
  }
}

void stream_write_ready(struct ev_loop *, ev_io *w, int) {
  flush_output(static_cast<StreamConnection *>(w->data));
}

}  // namespace

int stream_listener_open(Service *service) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "socket() failed: %s\n", strerror(errno));
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(service->settings.stream_port));
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "bind() failed: %s\n", strerror(errno));
    ::close(fd);
    return -1;
  }
  if (::listen(fd, kListenBacklog) != 0) {
    fprintf(stderr, "listen() failed: %s\n", strerror(errno));
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  service->stream_port = ntohs(addr.sin_port);
  service->stream_listener_socket = fd;
  ev_io_init(&service->stream_listener_watcher, stream_accept_ready, fd, EV_READ);
  service->stream_listener_watcher.data = service;
  ev_io_start(service->loop, &service->stream_listener_watcher);
  return 0;
}

void stream_listener_close(Service *service) {
  if (service->stream_listener_socket < 0) return;
  ev_io_stop(service->loop, &service->stream_listener_watcher);
  ::close(service->stream_listener_socket);
  service->stream_listener_socket = -1;
}

StreamConnection *stream_adopt(Service *service, int fd, const sockaddr_in &peer,
                               socklen_t length) {
  auto connection = std::make_unique<StreamConnection>();
  connection->socket = fd;
  connection->service = service;
  connection->peer = peer;
  connection->peer_length = length;
  connection->key = device_key(peer);
  StreamConnection *raw = connection.get();
  auto it = service->streams->by_key.find(raw->key);
  if (it != service->streams->by_key.end()) stream_drop(service, it->second.get());  // stale
  service->streams->by_key[raw->key] = std::move(connection);
  ev_io_init(&raw->read_watcher, stream_read_ready, fd, EV_READ);
  raw->read_watcher.data = raw;
  ev_io_init(&raw->write_watcher, stream_write_ready, fd, EV_WRITE);
  raw->write_watcher.data = raw;
  ev_timer_init(&raw->close_timer, stream_close_later, 0., 0.);
  raw->close_timer.data = raw;
  ev_io_start(service->loop, &raw->read_watcher);
  return raw;
}

void stream_close_all(Service *service) {
  if (!service->streams) return;
  while (!service->streams->by_key.empty())
    stream_close(service, service->streams->by_key.begin()->second.get());
}

void stream_close(Service *service, StreamConnection *connection) {
  if (!connection) return;
  // Detach any controller still pointing at this connection.
  if (service->devices) {
    for (auto &d : service->devices->order)
      if (d->stream == connection) d->stream = nullptr;
    for (auto &d : service->devices->unlisted)
      if (d->stream == connection) d->stream = nullptr;
  }
  if (connection->socket >= 0) {
    ev_io_stop(service->loop, &connection->read_watcher);
    ev_io_stop(service->loop, &connection->write_watcher);
    ev_timer_stop(service->loop, &connection->close_timer);
    // Hand whatever is still queued to the kernel before closing, without waiting.
    if (connection->output_sent < connection->output.size())
      ::send(connection->socket, connection->output.data() + connection->output_sent,
             connection->output.size() - connection->output_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(connection->socket);
    connection->socket = -1;
  }
  auto it = service->streams->by_key.find(connection->key);
  if (it != service->streams->by_key.end() && it->second.get() == connection)
    service->streams->by_key.erase(it);
}

void stream_send_raw(StreamConnection *connection, std::string_view framed) {
  if (!connection || connection->socket < 0 || connection->overflowed) return;
  if (connection->output.size() - connection->output_sent + framed.size() > kStreamOutputLimit) {
    // The peer stopped reading: close it like a protocol violation, but outside
    // whatever handler is sending now.
    connection->overflowed = true;
    ev_io_stop(connection->service->loop, &connection->read_watcher);
    ev_timer_start(connection->service->loop, &connection->close_timer);
    return;
  }
  if (connection->output_sent > 0 && connection->output_sent == connection->output.size()) {
    connection->output.clear();
    connection->output_sent = 0;
  }
  connection->output.append(framed.data(), framed.size());
  flush_output(connection);
}

void stream_send_frame(DeviceConnection *device, std::string_view bytes) {
  if (!device || !device->stream) return;
  std::string framed;
  if (!frame_encode(bytes, framed)) return;  // too large for the frame buffer
  stream_send_raw(device->stream, framed);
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

namespace {

// Handles one decoded frame; false fails the batch.
bool handle_frame(Service *service, DeviceConnection *device, std::string_view payload) {
  // A NUL inside the payload ends the text.
  size_t length = strnlen(payload.data(), payload.size());
  Value *root = nullptr;
  if (json_parse(payload.data(), length, &root) != 0 || !root) return false;
  ValueRef message(root);
  if (!value_is_object(root)) return false;

  if (device->protocol == -1) {
    Value *op = value_object_get(root, "op");
    Value *proto = value_object_get(root, "proto");
    if (!op) return false;
    const char *op_text = value_string_chars(op);
    if (proto && op_text && strcmp(op_text, "HELLO") == 0) {
      const char *p = value_string_chars(proto);
      device->protocol = p ? static_cast<int32_t>(strtol(p, nullptr, 10)) : 0;
      if (device->protocol < 0) device->protocol = 0;
    } else if (op_text && strcmp(op_text, "detail") == 0) {
      ValueRef answer(stream_detail_answer(service));
      std::string text = json_encode_string(answer.get());
      stream_send_frame(device, text);
      return false;  // answered once, then closed
    } else {
      return false;
    }
  }
  switch (device->protocol) {
    case 4:
      family4_dispatch(device, service, root);
      break;
    case 5:
      family5_dispatch(device, service, root);
      break;
    case 6:
      family6_dispatch(device, service, root);
      break;
    default:
      break;
  }
  return true;
}

}  // namespace

void stream_process_batch(Service *service, StreamConnection *connection) {
  DeviceConnection *device = device_find(service, connection->key);
  if (!device) {
    for (auto &d : service->devices->unlisted)
      if (d->stream == connection) device = d.get();
  }
  if (!device) device = device_create(service, connection, connection->peer, connection->peer_length);

  bool failed = false;
  FrameScanResult scan = frame_scan(std::string_view(connection->buffer, connection->buffered),
                                    [&](std::string_view payload) {
                                      if (!handle_frame(service, device, payload)) {
                                        failed = true;
                                        return false;
                                      }
                                      return true;
                                    });
  if (failed || scan.end == FrameScanEnd::Failed) {
    device_destroy(device);
    return;
  }
  int32_t state = device->link_state;
  if (state == LINK_REFUSED || state == LINK_CLOSING) {
    device_destroy(device);
    return;
  }
  if (state == LINK_NEW) {
    // TCP may split a HELLO: a batch that ends inside a frame waits for the rest;
    // a complete batch that left no greeting closes, and so does a full buffer.
    bool waiting = device->number == 0 && scan.end == FrameScanEnd::Partial &&
                   connection->buffered < sizeof connection->buffer;
    if (!waiting) {
      device_destroy(device);
      return;
    }
  }
  if (scan.last_delimiter != std::string_view::npos) {
    size_t keep = connection->buffered - scan.last_delimiter;
    memmove(connection->buffer, connection->buffer + scan.last_delimiter, keep);
    connection->buffered = keep;
  }
}
