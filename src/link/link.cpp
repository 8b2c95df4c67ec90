/*
 * Adapts the link's free functions to the LinkEntry interface that outside transports call, and
 * creates, starts and stops the link state held in Service::link. link_stop and
 * link_release_all_input walk both the listed and the unlisted controllers. The functions here
 * that take a Service return at once when it has no link.
 */
#include "link/link.h"

#include "core/service.h"
#include "input/input.h"
#include "link/datagram_socket.h"
#include "link/outbound.h"

namespace {

class LinkEntryPoints final : public LinkEntry {
 public:
  DeviceConnection *accept(Service *service, std::unique_ptr<Transport> transport) override {
    return link_accept(service, std::move(transport));
  }
  bool receive(DeviceConnection *device, std::string_view message) override {
    return link_receive_message(device, message);
  }
  void close(DeviceConnection *device) override { link_close(device); }
  void reap(Service *service) override { device_reap(service); }
  void lend_secrets(Service *service, PairingSecrets *secrets) override {
    service->link->pairing_secrets = secrets;
  }
};

}  // namespace

// A function-local static: one instance per process, built on first use.
LinkEntry &link_entry() {
  static LinkEntryPoints entry;
  return entry;
}

Part<Link> link_create() { return make_part<Link>(); }

void link_start_datagram(Service *service) {
  ev_io_start(service->loop, &service->link->datagram_watcher);
}

void link_stop(Service *service) {
  if (!service->link) return;
  datagram_socket_close(service);
  DeviceTable &table = service->link->devices;
  while (!table.order.empty()) device_destroy(table.order.front().get());
  while (!table.unlisted.empty()) device_destroy(table.unlisted.front().get());
  device_table_stop(service);
}

void link_release_all_input(Service *service) {
  if (!service->link) return;
  for (auto &device : service->link->devices.order) input_release_all(device.get(), service);
  for (auto &device : service->link->devices.unlisted) input_release_all(device.get(), service);
}

void link_drop_first(Service *service) {
  if (!service->link || service->link->devices.order.empty()) return;
  DeviceConnection *first = service->link->devices.order.front().get();
  // The goodbye goes out before the record is destroyed, while its transport still exists.
  send_bye(first, LINK_CLOSING);
  device_destroy(first);
}
