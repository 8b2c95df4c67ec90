// The connection a controller arrived on, as its record sees it. A DeviceConnection
// owns exactly one Transport: the stream (TCP), the datagram (UDP) or the WebSocket
// transport. Greeting, pairing, the gate, numbering and outbound messages are the
// link's own and the same for every transport; a transport only moves whole
// messages and reports what arrived through the link entry points below.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <memory>
#include <string_view>

struct Service;
struct DeviceConnection;

enum class TransportKind { Stream, Datagram, WebSocket };

class Transport {
 public:
  virtual ~Transport() = default;
  virtual TransportKind kind() const = 0;
  // Queues one whole message (a JSON text, or a datagram line); the transport adds
  // its own framing. A peer over its output bound is closed later, never from
  // inside this call.
  virtual void send(std::string_view message) = 0;
  // Stops reading and releases the connection. Called once, when the record goes.
  virtual void close() = 0;
  virtual const sockaddr_in &peer() const = 0;
  // Bytes received and held but not yet handled (bounded before pairing).
  virtual size_t buffered() const { return 0; }
};

// A new, unlisted record for a connection that has just arrived. The record owns the
// transport; it is listed when it greets and freed when it closes.
DeviceConnection *link_accept(Service *service, std::unique_ptr<Transport> transport);
// One JSON message of the stream protocols (a stream frame's payload, a WebSocket text
// frame), through the gate. False when the message breaks the protocol: the caller
// then closes the record with link_close.
bool link_receive_message(DeviceConnection *device, std::string_view text);
// Marks the record closing; it is freed after the handler now running returns.
void link_close(DeviceConnection *device);
