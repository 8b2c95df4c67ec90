// Discovery: multicast DNS, LAN broadcast and the vendor directory registration.
#pragma once

struct Service;

// Sockets and state of multicast DNS and the broadcast answer (none served yet).
struct DiscoveryState {};

void broadcast_start(Service *service);
void broadcast_stop(Service *service);
void discovery_start(Service *service);
void discovery_stop(Service *service);
// Registers the desktop with the web directory under the current address list.
void registration_update(Service *service);
// Asks the directory to forget the desktop; at_exit asks for the "servershutdown"
// answer, otherwise "serversync".
void registration_remove(Service *service, bool at_exit);
