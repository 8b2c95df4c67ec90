#include "link/datagram_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/service.h"
#include "link/datagram.h"
#include "link/link.h"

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

}  // namespace

void datagram_socket_send(int fd, std::string_view message, const sockaddr_in &peer) {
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

namespace {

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
  int fd = service->link->datagram_socket.get();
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
    if (!service->link->datagram_socket) break;
  }
  // The replies of the batch leave together, on the socket they were made for.
  if (service->link->datagram_socket.get() == fd) outgoing_flush();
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
  service->link->datagram_socket.reset(fd);
  ev_io_init(&service->link->datagram_watcher, datagram_ready, fd, EV_READ);
  service->link->datagram_watcher.data = service;
  return 0;
}

void datagram_socket_close(Service *service) {
  if (!service->link->datagram_socket) return;
  ev_io_stop(service->loop, &service->link->datagram_watcher);
  service->link->datagram_socket.reset();
}

