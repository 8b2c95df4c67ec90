// Stream transport: the TCP listener on 30001, accepted connections with their
// receive buffer and bounded output queue, batch processing and the handshake.
#pragma once

#include <ev.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "link/frame.h"
#include "value/value.h"

struct Service;
struct DeviceConnection;

// Bytes a peer may leave unread before its connection is closed.
inline constexpr size_t kStreamOutputLimit = 256 * 1024;

struct StreamConnection {
  std::string key;
  char buffer[kFrameBufferSize];
  size_t buffered = 0;
  sockaddr_in peer{};
  socklen_t peer_length = 0;
  ev_io read_watcher{};
  ev_io write_watcher{};
  ev_timer close_timer{};  // closes an overflowing connection outside any handler
  int socket = -1;
  Service *service = nullptr;
  std::string output;  // bytes accepted for sending but not yet written
  size_t output_sent = 0;
  bool overflowed = false;
};

struct StreamConnectionTable {
  std::unordered_map<std::string, std::unique_ptr<StreamConnection>> by_key;
};

// Opens the listener (backlog 20); -1 on failure after writing why to stderr.
int stream_listener_open(Service *service);
void stream_listener_close(Service *service);
// Closes every connection still in its handshake (shutdown).
void stream_close_all(Service *service);

// Takes an accepted, non-blocking socket into the connection table.
StreamConnection *stream_adopt(Service *service, int fd, const sockaddr_in &peer, socklen_t length);
void stream_close(Service *service, StreamConnection *connection);
// Frames bytes and queues them on the controller's connection.
void stream_send_frame(DeviceConnection *device, std::string_view bytes);
void stream_send_raw(StreamConnection *connection, std::string_view framed);

// Processes the buffered bytes of a connection as one batch.
void stream_process_batch(Service *service, StreamConnection *connection);

// The "detail" answer, keys in their fixed order.
Value *stream_detail_answer(Service *service);
