#include "discovery/discovery.h"

// Phones find the desktop by address for now: multicast DNS, the LAN broadcast
// answer and the directory registration are not served yet, so these do nothing.
void broadcast_start(Service *) {}
void broadcast_stop(Service *) {}
void discovery_start(Service *) {}
void discovery_stop(Service *) {}
void registration_update(Service *) {}
void registration_remove(Service *, bool) {}
