// Datagram protocol "V3": phones that speak short text lines over UDP 30001. The
// socket is datagram_socket.h's; this is the transport on it.
//
// A datagram is one line of words. The parser (datagram_parse and the helpers
// below it) knows no sockets; datagram_process runs one parsed line against the
// sender's DeviceConnection: greeting, pairing-code proof, acknowledgements, and
// the signed commands of a paired controller. Reliable messages wait in the
// controller's pending list with one in flight, resent every 2 s, six sends at most.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/datagram_wire.h"
#include "value/value.h"

struct Service;
struct DeviceConnection;

inline constexpr double kDatagramResendInterval = 2.0;
inline constexpr double kDatagramPingInterval = 5.0;
// Retransmissions after the first send: six sends in all, then the message is dropped.
inline constexpr int kDatagramResendLimit = 5;
// Reliable messages a record may hold waiting behind the one in flight; past it the
// oldest waiting one goes. A phone that stops acknowledging (or a flood of greetings
// from one address, each answered by an AUTH) cannot grow the list without bound.
inline constexpr size_t kDatagramPendingLimit = 32;
// Pings that may go unanswered; the next silent period drops the controller.
inline constexpr int kDatagramMissedPingLimit = 3;

// A new unlisted record for a phone that speaks datagrams from peer.
DeviceConnection *datagram_record_create(Service *service, const sockaddr_in &peer);

// Signed sequence numbers seen: the highest and a window of the ones below it.
inline constexpr uint32_t kDatagramReplayWindow = 64;
// Bytes an address that has not paired yet may receive, per byte it sent.
inline constexpr size_t kDatagramReflectionFactor = 3;
// What such an address may receive in any case, once it has sent anything: room for
// the AUTH that answers even the shortest HELLO (an AUTH is about 100 bytes).
inline constexpr size_t kDatagramUnprovenBudget = 160;
// Bytes sent beyond the factor to all unproven addresses together, per second: the
// budget above cannot be multiplied by forging many sources.
inline constexpr size_t kDatagramUnprovenOverallPerSecond = 16 * 1024;
enum class ReplayVerdict { Fresh, Repeat, Stale };
// Records a signed sequence number: Fresh the first time, Repeat when already seen
// within the window, Stale for 0 or below the window.
ReplayVerdict datagram_replay_check(DeviceConnection *device, uint32_t sequence);


// Runs one datagram from peer (an empty one is ignored): finds or makes the sender's
// record, dispatches the line, and destroys the record if it is left new (0) or
// refused (4).
void datagram_process(Service *service, const char *bytes, size_t length, const sockaddr_in &peer);

// Sends text in the plain or signed form, at once or through the pending list;
// either way the next outgoing sequence advances by one.
void datagram_send_plain(DeviceConnection *device, std::string_view text, bool reliable);
void datagram_send_signed(DeviceConnection *device, std::string_view text, bool reliable);
// Acknowledges a controller's sequence number; never queued.
void datagram_send_ack(DeviceConnection *device, int32_t sequence);
// "BYE" (signed when paired, else plain; not reliable), then the link state
// becomes new_state.
void datagram_refuse(DeviceConnection *device, int32_t new_state);

// Timer handlers, plain functions so tests can call them.
// Resend (every 2 s while messages wait): gives up the first entry after its sixth
// send, else sends it again.
void datagram_resend_tick(DeviceConnection *device);
// Ping (every 5 s of silence): counts a missed ping and sends "PING"; past the
// limit the controller is destroyed and false is returned.
bool datagram_ping_tick(DeviceConnection *device);
