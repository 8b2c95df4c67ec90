// The connection a controller arrived on, as its record sees it. A DeviceConnection
// owns exactly one Transport: the stream (TCP), the datagram (UDP) or the WebSocket
// transport. Greeting, pairing, the gate, numbering and outbound messages are the
// link's own and the same for every transport; a transport only moves whole
// messages and reports what arrived through the link entry points below.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "protocol/message_kind.h"
#include "value/value.h"

struct Service;
struct DeviceConnection;

enum class TransportKind { Stream, Datagram, WebSocket };

// What came of a phone's message, for the transport's reply.
enum class Outcome : uint8_t {
  Done,       // acted on (or a repeat that needs no action)
  Refused,    // understood, but what it asked for failed
  Malformed,  // fields missing: nothing was done
  Silent,     // a message never answered (greeting, pairing, BYE, OK)
};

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

  // The desktop's messages, encoded the way this transport's phones read them. The
  // JSON transports (stream, WebSocket) take these as they are: the message value
  // with "seq" and "tstamp", as JSON text, in the signed envelope when sign is set.
  // The datagram transport writes its text lines instead. Each uses up one of the
  // record's outgoing sequence numbers. False when nothing was sent (a message the
  // transport's phones do not have, or one that cannot be encoded).
  virtual bool send_message(DeviceConnection &device, Value *message, bool sign);
  // The acknowledgement ("OK") of the phone's message number sequence.
  virtual void send_ack(DeviceConnection &device, int32_t sequence);
  // The empty frame that follows some messages on the JSON transports.
  virtual void send_empty(DeviceConnection &device);
  // The reply to a message of this kind and number, by what came of it. The JSON
  // transports send the empty frame after pointer, touch, dialog, option and
  // motion messages, and "OK" for PUSH, PAD, KEY, NOTIFY and INFO that were done.
  virtual void reply(DeviceConnection &device, MessageKind kind, int32_t sequence, Outcome outcome);
  // The phone has paired: its address is proven, limits kept for unproven peers go.
  virtual void peer_proven() {}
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
