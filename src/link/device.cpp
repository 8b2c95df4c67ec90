/*
 * Manages the lifetime of DeviceConnection records, from creation through numbering and lookup to
 * destruction. A record starts unlisted and in the waiting map with protocol -1, so nothing is
 * sent to it until a greeting sets the protocol. device_insert later moves it into order and
 * by_key. When kUnpairedLimit records already wait, device_create first evicts the oldest record
 * of the busiest source address. link_close only marks a record and queues it; device_reap, run
 * after handlers or by a zero-delay timer, calls device_destroy, which unhooks timers, games,
 * input and lists before the unique_ptr frees the record.
 */
#include "link/device.h"

#include <arpa/inet.h>
#include <stdio.h>

#include <algorithm>

#include "core/desktop_state.h"
#include "core/service.h"
#include "games/game_events.h"
#include "games/games.h"
#include "input/input.h"
#include "link/datagram.h"
#include "link/link.h"
#include "link/outbound.h"
#include "link/pairing.h"
#include "link/phones.h"
#include "core/log.h"
#include "link/stream.h"

namespace {

// Zero-delay timer armed by link_close: it frees the queued records on the next loop pass when no
// handler reaps them itself.
void reap_timer_fired(struct ev_loop *, ev_timer *w, int) {
  device_reap(static_cast<Service *>(w->data));
}

void deadline_fired(struct ev_loop *, ev_timer *w, int) {
  auto *device = static_cast<DeviceConnection *>(w->data);
  // Any state other than LINK_NEW is reported as a failure to pair.
  LOG_DEBUG("link: %s did not %s in time; closing", device->key.c_str(),
            device->link_state == LINK_NEW ? "greet" : "pair");
  // A pairing request that ran out is told so.
  if (device->link_state == LINK_GREETED) link_refuse(device, LINK_REFUSED, kByeTimeout);
  // This callback is the only code on the stack, so the record can be closed and freed at once.
  link_close(device);
  device_reap(device->service);
}

// The oldest record still waiting unpaired, and how many wait. Each record leaves
// the waiting list once, so this costs the records waiting, not all of them.
DeviceConnection *oldest_unpaired(Service *service, size_t *count) {
  // Prunes lazily: paired or closing records are erased here, so the remaining entries are exactly
  // those still waiting, lowest arrival first.
  auto &waiting = service->link->devices.waiting;
  for (auto it = waiting.begin(); it != waiting.end();) {
    const DeviceConnection *d = it->second;
    it = d->closing || d->link_state == LINK_PAIRED ? waiting.erase(it) : std::next(it);
  }
  *count = waiting.size();
  return waiting.empty() ? nullptr : waiting.begin()->second;
}

}  // namespace

DeviceConnection *device_unpaired_to_close(Service *service, std::string_view source) {
  size_t waiting = 0;
  // Called only for its pruning and its count; the returned oldest record is not needed here.
  oldest_unpaired(service, &waiting);
  if (waiting < kUnpairedLimit) return nullptr;
  struct Share {
    size_t count = 0;
    DeviceConnection *oldest = nullptr;
  };
  // The waiting list runs by arrival, so each source's first record is its oldest.
  std::unordered_map<std::string_view, Share> shares;
  for (auto &[arrival, d] : service->link->devices.waiting) {
    Share &share = shares[d->peer_text];
    if (!share.oldest) share.oldest = d;
    ++share.count;
  }
  // The newcomer counts for its source: a source at the top evicts its own.
  if (auto it = shares.find(source); it != shares.end()) ++it->second.count;
  // Example with the limit of 32: A holds 20 and B holds 12, and a newcomer from B makes B 13. A
  // has the most, so A's oldest goes. If A and B both had 16, the source whose oldest record
  // arrived first would lose it.
  const Share *most = nullptr;
  for (auto &[address, share] : shares)
    if (!most || share.count > most->count ||
        (share.count == most->count && share.oldest->arrival < most->oldest->arrival))
      most = &share;
  return most ? most->oldest : nullptr;
}

DeviceConnection *device_create(Service *service, std::unique_ptr<Transport> transport) {
  DeviceTable &table = service->link->devices;
  // With no transport the peer is all zeros, so the key and address text come from a zero address
  // and port.
  const sockaddr_in peer = transport ? transport->peer() : sockaddr_in{};
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  // Eviction comes before creation so that, counting the new record, no more than kUnpairedLimit
  // wait. The evicted record is only marked here and is freed at the next reap.
  if (DeviceConnection *evicted = device_unpaired_to_close(service, address)) {
    LOG_DEBUG("link: %zu connections wait unpaired; closing the oldest of %s, %s", kUnpairedLimit,
              evicted->peer_text.c_str(), evicted->key.c_str());
    link_close(evicted);
  }
  auto device = std::make_unique<DeviceConnection>();
  // -1 keeps the send wrappers silent until a greeting fixes the protocol.
  device->protocol = -1;
  device->link_state = LINK_NEW;
  device->service = service;
  device->transport = std::move(transport);
  device->peer_text = address;
  device->key = device_key(peer.sin_addr.s_addr, peer.sin_port);
  device->server_host = service->settings.web_host.substr(0, kTextCapacity);
  // Arrivals strictly increase, so the waiting map iterates oldest first.
  device->arrival = ++table.arrivals;
  DeviceConnection *raw = device.get();
  table.waiting.emplace(raw->arrival, raw);
  table.unlisted.push_back(std::move(device));
  return raw;
}

DeviceConnection *link_accept(Service *service, std::unique_ptr<Transport> transport) {
  DeviceConnection *device = device_create(service, std::move(transport));
  // An accepted connection must greet within kGreetingDeadline or deadline_fired closes it.
  device_deadline(device, kGreetingDeadline);
  return device;
}

void link_close(DeviceConnection *device) {
  // The closing flag makes repeat calls no-ops, so a record enters the closing list once.
  if (!device || device->closing) return;
  device->closing = true;
  DeviceTable &table = device->service->link->devices;
  table.closing.push_back(device);
  // Freed after the handler running now; the zero timer covers callers that do not
  // reap themselves.
  if (!ev_is_active(&table.reap_timer)) {
    ev_timer_init(&table.reap_timer, reap_timer_fired, 0., 0.);
    table.reap_timer.data = device->service;
    ev_timer_start(device->service->loop, &table.reap_timer);
  }
}

void device_reap(Service *service) {
  if (!service->link) return;
  DeviceTable &table = service->link->devices;
  // device_destroy erases the record from closing, so taking back() each pass drains the list.
  while (!table.closing.empty()) {
    DeviceConnection *device = table.closing.back();
    device_destroy(device);  // takes it off the list
  }
  ev_timer_stop(service->loop, &table.reap_timer);
}

void device_table_stop(Service *service) {
  if (!service->link) return;
  ev_timer_stop(service->loop, &service->link->devices.reap_timer);
  ev_timer_stop(service->loop, &service->link->devices.prompt_timer);
  ev_timer_stop(service->loop, &service->link->devices.phones_timer);
}

void device_deadline(DeviceConnection *device, double seconds) {
  struct ev_loop *loop = device->service->loop;
  ev_timer_stop(loop, &device->deadline_timer);
  // A zero or negative time only stops the timer.
  if (seconds <= 0) return;
  ev_timer_init(&device->deadline_timer, deadline_fired, seconds, 0.);
  device->deadline_timer.data = device;
  ev_timer_start(loop, &device->deadline_timer);
}

size_t device_unpaired_count(Service *service) {
  size_t count = 0;
  oldest_unpaired(service, &count);
  return count;
}

DeviceConnection *device_find_connection(Service *service, TransportKind kind,
                                         std::string_view key) {
  if (!service->link) return nullptr;
  // The keyed index covers listed records only; unlisted ones need the linear scan.
  if (DeviceConnection *d = device_find(service, key); d && d->transport_kind() == kind) return d;
  for (auto &d : service->link->devices.unlisted)
    if (d->key == key && d->transport_kind() == kind) return d.get();
  return nullptr;
}

DeviceConnection *device_find(Service *service, std::string_view key) {
  if (!service->link) return nullptr;
  auto it = service->link->devices.by_key.find(key);
  return it == service->link->devices.by_key.end() ? nullptr : it->second;
}

DeviceConnection *device_find_by_identifier(Service *service, std::string_view device_id) {
  if (!service->link) return nullptr;
  for (auto &d : service->link->devices.order)
    if (d->device_id == device_id) return d.get();
  return nullptr;
}

DeviceConnection *device_find_by_number(Service *service, int32_t number) {
  if (!service->link) return nullptr;
  for (auto &d : service->link->devices.order)
    if (d->number == number) return d.get();
  return nullptr;
}

void device_assign_number(Service *service, DeviceConnection *device) {
  DeviceTable &table = service->link->devices;
  // The lowest free number without walking the table: numbers below the high mark
  // that were given back wait in an ordered set.
  if (!table.free_numbers.empty()) {
    device->number = *table.free_numbers.begin();
    table.free_numbers.erase(table.free_numbers.begin());
  } else {
    device->number = ++table.highest_number;
  }
}

void device_release_number(Service *service, int32_t number) {
  DeviceTable &table = service->link->devices;
  if (number <= 0) return;
  // Releasing the top number lowers the mark past any free numbers just under it. With highest 5
  // and free {3, 4}, releasing 5 leaves highest 2 and an empty set, so free_numbers only ever
  // holds numbers below the mark.
  if (number == table.highest_number) {
    --table.highest_number;
    while (table.highest_number > 0 && table.free_numbers.erase(table.highest_number))
      --table.highest_number;
  } else {
    table.free_numbers.insert(number);
  }
}

void device_take_number(DeviceConnection *device, int32_t number) {
  DeviceTable &table = device->service->link->devices;
  // Moves only onto a number that is in the free set; otherwise the record keeps its own. Erasing
  // first keeps the old and new numbers from both being free.
  if (number <= 0 || number == device->number || !table.free_numbers.erase(number)) return;
  device_release_number(device->service, device->number);
  device->number = number;
}

void device_insert(Service *service, DeviceConnection *device) {
  auto &unlisted = service->link->devices.unlisted;
  auto it = std::find_if(unlisted.begin(), unlisted.end(),
                         [&](auto &d) { return d.get() == device; });
  // Records that are already listed, or unknown, are left as they are.
  if (it == unlisted.end()) return;
  std::unique_ptr<DeviceConnection> owned = std::move(*it);
  unlisted.erase(it);
  // A listed record under the same key is a stale one; it goes first.
  if (DeviceConnection *old = device_find(service, device->key)) device_destroy(old);
  service->link->devices.by_key[device->key] = device;
  service->link->devices.order.push_back(std::move(owned));
}

size_t device_count(Service *service) {
  return service->link ? service->link->devices.order.size() : 0;
}

void device_destroy(DeviceConnection *device) {
  if (!device) return;
  Service *service = device->service;
  struct ev_loop *loop = service->loop;

  // A record that never said HELLO was never announced, and must not close the
  // pairing prompt of another phone either.
  bool listed = device->number != 0;
  if (listed) game_event_disconnect(service, device->number);
  ev_timer_stop(loop, &device->pairing_timer);
  ev_timer_stop(loop, &device->deadline_timer);
  auto &closing = service->link->devices.closing;
  // Leaving the closing list keeps device_reap from freeing the record twice and lets its loop
  // end.
  closing.erase(std::remove(closing.begin(), closing.end(), device), closing.end());
  service->link->devices.waiting.erase(device->arrival);
  if (device->number != 0) games_release_active(service, device->number);
  if (device->player) {
    ev_timer_stop(loop, &device->player->info_timer);
    device->player.reset();
  }
  profile_clear(device);  // releases whatever the controller still holds

  // Take the record out of whichever list owns it.
  std::unique_ptr<DeviceConnection> owned;
  auto &order = service->link->devices.order;
  auto it = std::find_if(order.begin(), order.end(), [&](auto &d) { return d.get() == device; });
  if (it != order.end()) {
    owned = std::move(*it);
    order.erase(it);
    // The key is dropped only if it still maps to this record, because a newer record may already
    // hold it.
    auto k = service->link->devices.by_key.find(device->key);
    if (k != service->link->devices.by_key.end() && k->second == device)
      service->link->devices.by_key.erase(k);
    // Tray and phones-list updates apply only to listed records; unlisted ones were never shown.
    tray_controller_disconnected(service, device, order.size());
    phones_changed(service);
  } else {
    auto &unlisted = service->link->devices.unlisted;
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
  ev_timer_stop(loop, &device->resend_timer);
  ev_timer_stop(loop, &device->ping_timer);
  input_device_gone(device, service);
  // The transport is closed before the record, and with it the transport, is freed when owned
  // leaves scope.
  if (device->transport) device->transport->close();
  if (listed) {
    // The number is released last, after the game and input hooks above have used it.
    device_release_number(service, device->number);
    close_pairing_dialog(service, device->key);
  }
  // owned frees the record here.
}

// Before the greeting fixed the protocol, nothing is sent.
void device_send(DeviceConnection *device, Value *message) {
  // Applies equally to the signed and acknowledgement wrappers below: protocol stays -1 until a
  // greeting.
  if (device && device->protocol >= 0) send_plain(device, message);
}

void device_send_signed(DeviceConnection *device, Value *message) {
  if (device && device->protocol >= 0) send_signed(device, message);
}

void device_send_ack(DeviceConnection *device, int32_t sequence) {
  if (device && device->protocol >= 0) send_ok(device, sequence);
}

void tray_controller_connected(Service *service, DeviceConnection *device) {
  char text[256];
  snprintf(text, sizeof text, "%s is now connected. Click here to disconnect...",
           device->device_name.c_str());
  notify(service, text, "disconnect", device->device_id);
}

void tray_controller_disconnected(Service *service, DeviceConnection *device, size_t remaining) {
  // A phone that never paired was never announced as connected.
  if (!device->paired_once) return;
  char text[256];
  snprintf(text, sizeof text, "%s has disconnected.", device->device_name.c_str());
  notify(service, text, "");
  (void)remaining;  // the phones list says who remains
}
