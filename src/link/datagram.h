// Datagram protocol "V3": text lines over UDP 30001.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "value/value.h"

struct Service;
struct DeviceConnection;

// Opens the UDP socket; -1 on failure ("socket() failed" on stderr).
int datagram_socket_open(Service *service);
void datagram_socket_close(Service *service);

// One datagram from peer.
void datagram_receive(Service *service, const char *bytes, size_t length, const sockaddr_in &peer,
                      socklen_t peer_length);

void datagram_send_plain(DeviceConnection *device, Value *message);
void datagram_send_signed(DeviceConnection *device, Value *message);
void datagram_send_ack(DeviceConnection *device, int32_t sequence);
// Sends a text through the reliable pending list.
void datagram_send_reliable(DeviceConnection *device, std::string_view text);
void datagram_send_bye(DeviceConnection *device, int32_t reason);
void datagram_send_confirm(DeviceConnection *device);
