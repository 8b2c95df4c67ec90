#include "link/device.h"

#include <arpa/inet.h>
#include <stdio.h>

#include <algorithm>

#include "core/desktop_state.h"
#include "core/service.h"
#include "games/game_events.h"
#include "input/input.h"
#include "link/datagram.h"
#include "link/outbound.h"
#include "link/stream.h"

std::string device_key(const sockaddr_in &peer) {
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  char key[64];
  // The port field exactly as stored, read as a host number: phones and every
  // transport build the key the same way, and it is never parsed back.
  snprintf(key, sizeof key, "%s:%d", address, static_cast<int>(peer.sin_port));
  return key;
}

DeviceConnection *device_create(Service *service, StreamConnection *stream,
                                const sockaddr_in &peer, socklen_t length) {
  auto device = std::make_unique<DeviceConnection>();
  device->protocol = -1;
  device->link_state = LINK_NEW;
  device->service = service;
  device->stream = stream;
  device->peer = peer;
  device->peer_length = length;
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  device->peer_text = address;
  device->key = device_key(peer);
  device->server_host = service->settings.web_host.substr(0, kTextCapacity);
  DeviceConnection *raw = device.get();
  service->devices->unlisted.push_back(std::move(device));
  return raw;
}

DeviceConnection *device_find(Service *service, const std::string &key) {
  if (!service->devices) return nullptr;
  auto it = service->devices->by_key.find(key);
  return it == service->devices->by_key.end() ? nullptr : it->second;
}

DeviceConnection *device_find_by_identifier(Service *service, std::string_view device_id) {
  if (!service->devices) return nullptr;
  for (auto &d : service->devices->order)
    if (d->device_id == device_id) return d.get();
  return nullptr;
}

DeviceConnection *device_find_by_number(Service *service, int32_t number) {
  if (!service->devices) return nullptr;
  for (auto &d : service->devices->order)
    if (d->number == number) return d.get();
  return nullptr;
}

void device_assign_number(Service *service, DeviceConnection *device) {
  for (int32_t i = 1;; ++i) {
    if (!device_find_by_number(service, i)) {
      device->number = i;
      return;
    }
  }
}

void device_insert(Service *service, DeviceConnection *device) {
  auto &unlisted = service->devices->unlisted;
  auto it = std::find_if(unlisted.begin(), unlisted.end(),
                         [&](auto &d) { return d.get() == device; });
  if (it == unlisted.end()) return;
  std::unique_ptr<DeviceConnection> owned = std::move(*it);
  unlisted.erase(it);
  // A listed record under the same key is a stale one; it goes first.
  if (DeviceConnection *old = device_find(service, device->key)) device_destroy(old);
  service->devices->by_key[device->key] = device;
  service->devices->order.push_back(std::move(owned));
}

size_t device_count(Service *service) {
  return service->devices ? service->devices->order.size() : 0;
}

void device_destroy(DeviceConnection *device) {
  if (!device) return;
  Service *service = device->service;
  struct ev_loop *loop = service->loop;

  // A record that never said HELLO was never announced, and must not close the
  // pairing prompt of another phone either.
  bool listed = device->number != 0;
  if (listed) game_event_disconnect(service, device->number);
  if (device->pairing_armed) {
    ev_timer_stop(loop, &device->pairing_timer);
    device->pairing_armed = false;
  }
  input_release_all(device, service);
  if (device->number != 0 && service->active_game_controller == device->number) {
    service->active_game_controller = 0;
    service->active_game.clear();
  }
  if (device->player) {
    if (device->player->info_timer_armed) {
      ev_timer_stop(loop, &device->player->info_timer);
      device->player->info_timer_armed = false;
    }
    device->player.reset();
  }
  profile_clear(device);

  // Take the record out of whichever list owns it.
  std::unique_ptr<DeviceConnection> owned;
  auto &order = service->devices->order;
  auto it = std::find_if(order.begin(), order.end(), [&](auto &d) { return d.get() == device; });
  if (it != order.end()) {
    owned = std::move(*it);
    order.erase(it);
    auto k = service->devices->by_key.find(device->key);
    if (k != service->devices->by_key.end() && k->second == device)
      service->devices->by_key.erase(k);
    tray_controller_disconnected(service, device, order.size());
  } else {
    auto &unlisted = service->devices->unlisted;
    auto u = std::find_if(unlisted.begin(), unlisted.end(),
                          [&](auto &d) { return d.get() == device; });
    if (u != unlisted.end()) {
      owned = std::move(*u);
      unlisted.erase(u);
    }
  }

  device->pending.clear();
  device->input.profile.reset();
  device->info_list.reset();
  if (device->resend_armed) {
    ev_timer_stop(loop, &device->resend_timer);
    device->resend_armed = false;
  }
  if (device->ping_armed) {
    ev_timer_stop(loop, &device->ping_timer);
    device->ping_armed = false;
  }
  input_device_gone(device, service);
  if (device->stream) stream_close(service, device->stream);
  if (listed) close_pairing_dialog(service, device->key);
  // owned frees the record here.
}

void device_send(DeviceConnection *device, Value *message) {
  if (!device) return;
  if (device->protocol == 3) datagram_send_plain(device, message);
  else if (device->protocol >= 4 && device->protocol <= 6) send_plain(device, message);
}

void device_send_signed(DeviceConnection *device, Value *message) {
  if (!device) return;
  if (device->protocol == 3) datagram_send_signed(device, message);
  else if (device->protocol >= 4 && device->protocol <= 6) send_signed(device, message);
}

void device_send_ack(DeviceConnection *device, int32_t sequence) {
  if (!device) return;
  if (device->protocol == 3) datagram_send_ack(device, sequence);
  else if (device->protocol >= 4 && device->protocol <= 6) send_ok(device, sequence);
}

void device_send_empty(DeviceConnection *device) {
  if (device && device->protocol >= 4 && device->protocol <= 6) send_empty(device);
}

namespace {
// The tray's copy of the device table, posted with each change so the main thread
// never reads the table itself.
void tray_post_controllers(Service *service, WindowCommandId id, DeviceConnection *device) {
  if (!service->state) return;
  WindowCommand c{id, 0, device->device_name, device->key, {}};
  for (auto &d : service->devices->order)
    c.controllers.push_back({d->number, d->device_name, d->device_id});
  service->state->window_post(std::move(c));
}
}  // namespace

void tray_controller_connected(Service *service, DeviceConnection *device) {
  tray_post_controllers(service, WINDOW_CONTROLLER_CONNECTED, device);
  char text[256];
  snprintf(text, sizeof text, "%s is now connected. Click here to disconnect...",
           device->device_name.c_str());
  notify(service, text, "disconnect", device->device_id);
}

void tray_controller_disconnected(Service *service, DeviceConnection *device, size_t remaining) {
  tray_post_controllers(service, WINDOW_CONTROLLER_DISCONNECTED, device);
  char text[256];
  snprintf(text, sizeof text, "%s has disconnected.", device->device_name.c_str());
  notify(service, text, "");
  (void)remaining;  // the posted list says who remains
}
