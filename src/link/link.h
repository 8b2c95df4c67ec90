// The link's own state: the controller table, the wrong-code guard, the stream
// listener and the datagram socket. The service holds one Link and reaches the
// link's state only through it; the link's functions create, start and stop it.
#pragma once

#include <ev.h>

#include <memory>
#include <string_view>

#include "core/fd.h"
#include "core/listener.h"
#include "core/part.h"
#include "link/device.h"
#include "link/pairing.h"
#include "link/transport.h"

struct Service;

struct Link {
  DeviceTable devices;
  PairingGuard pairing_guard;
  ev_io datagram_watcher{};
  Fd datagram_socket;
  Listener stream_listener;
  int stream_port = 30001;  // the stream listener's port once open
  // The browsers' long-term secrets, while the browser server serves them.
  PairingSecrets *pairing_secrets = nullptr;
};

// The link's entry points as a transport outside the link calls them (the browser
// controller's WebSocket server); tests put a fake in their place.
class LinkEntry {
 public:
  virtual ~LinkEntry() = default;
  // See link_accept, link_receive_message, link_close and device_reap.
  virtual DeviceConnection *accept(Service *service, std::unique_ptr<Transport> transport) = 0;
  virtual bool receive(DeviceConnection *device, std::string_view message) = 0;
  virtual void close(DeviceConnection *device) = 0;
  virtual void reap(Service *service) = 0;  // frees the records closed by a handler
  // Lends the link the browsers' long-term secrets while their keeper runs; nullptr
  // takes them back.
  virtual void lend_secrets(Service *service, PairingSecrets *secrets) = 0;
};
// The link's own entry points.
LinkEntry &link_entry();

// A link with an empty table and nothing open.
Part<Link> link_create();
// Starts reading the datagram socket opened by datagram_socket_open.
void link_start_datagram(Service *service);
// Closes the datagram socket, destroys every controller and stops the table's timers
// (shutdown; the stream listener is closed earlier by stream_listener_close).
void link_stop(Service *service);
// Releases every key and control that any controller holds, listed or not.
void link_release_all_input(Service *service);
// Says goodbye to the first controller in the table and destroys it.
void link_drop_first(Service *service);
