#include "link/datagram.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/service.h"
#include "link/device.h"

namespace {

constexpr size_t kDatagramMax = 1023;

void datagram_ready(struct ev_loop *, ev_io *w, int) {
  auto *service = static_cast<Service *>(w->data);
  char buffer[kDatagramMax + 1];
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  ssize_t n = ::recvfrom(service->datagram_socket, buffer, kDatagramMax, 0,
                         reinterpret_cast<sockaddr *>(&peer), &length);
  if (n <= 0 || peer.sin_family != AF_INET) return;
  buffer[n] = '\0';
  datagram_receive(service, buffer, static_cast<size_t>(n), peer, length);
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
  service->datagram_socket = fd;
  ev_io_init(&service->datagram_watcher, datagram_ready, fd, EV_READ);
  service->datagram_watcher.data = service;
  return 0;
}

void datagram_socket_close(Service *service) {
  if (service->datagram_socket < 0) return;
  ev_io_stop(service->loop, &service->datagram_watcher);
  ::close(service->datagram_socket);
  service->datagram_socket = -1;
}

// The "V3" text protocol itself arrives with the datagram work; until then the
// socket is served but nothing is answered.
void datagram_receive(Service *, const char *, size_t, const sockaddr_in &, socklen_t) {}
void datagram_send_plain(DeviceConnection *, Value *) {}
void datagram_send_signed(DeviceConnection *, Value *) {}
void datagram_send_ack(DeviceConnection *, int32_t) {}
void datagram_send_reliable(DeviceConnection *, std::string_view) {}
void datagram_send_bye(DeviceConnection *, int32_t) {}
void datagram_send_confirm(DeviceConnection *) {}
