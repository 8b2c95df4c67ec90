// The UDP socket of the datagram protocol: opened on port 30001, read in batches
// (each datagram handed to datagram_process), and written in batches: the replies
// made while a read batch is handled leave together after it.
#pragma once

#include <netinet/in.h>

#include <string_view>

struct Service;

// Receive buffer asked of the system for the UDP socket (it may grant less).
inline constexpr int kDatagramReceiveBuffer = 1 << 20;

// Opens the UDP socket; -1 on failure ("socket() failed" on stderr).
int datagram_socket_open(Service *service);
void datagram_socket_close(Service *service);
// Sends one datagram now, or with the batch being handled.
void datagram_socket_send(int fd, std::string_view message, const sockaddr_in &peer);
