/*
 * Builds the user's list of phones and carries out the user's answers to them. phones_snapshot
 * merges live link records (greeted or paired, sorted by number) with database client rows whose
 * device id is not already listed. phones_resolve picks a device id from that snapshot, and
 * phones_act then finds the live record through record_of and pairs, refuses or closes it, reaping
 * closed records straight away. List changes reach the window as WINDOW_PHONES_CHANGED through a
 * one-shot timer kept in the link's device set. As a result, changes within kPhonesListDelay make
 * one post, and phones_flush sends a pending post early.
 */
#include "link/phones.h"

#include <algorithm>
#include <ctime>

#include "core/service.h"
#include "link/device.h"
#include "link/link.h"
#include "link/pairing.h"
#include "store/database.h"

namespace {

PhoneEntry entry_of(const DeviceConnection &d) {
  PhoneEntry e;
  e.device_id = d.device_id;
  e.name = d.device_name;
  e.transport = phone_transport_name(&d);
  // Only LINK_PAIRED counts as Connected; the snapshot passes only greeted or paired records, so
  // every other entry here is a greeted one.
  e.state = d.link_state == LINK_PAIRED ? PhoneState::Connected : PhoneState::Waiting;
  // A waiting phone holds a number, but plays only once paired.
  e.number = e.state == PhoneState::Connected ? d.number : 0;
  e.last_seen = d.last_seen;
  // Only a phone that must prove it has its code shown.
  if (e.state == PhoneState::Waiting && d.code_required && d.kept_secret.empty()) e.code = d.pairing_code;
  e.address = d.peer_text;
  return e;
}

// The listed record of a device id that a user may act on: a paired one first, else
// the newest waiting one. An answer to a pairing request (waiting) takes the newest
// waiting one only: a phone may greet with the id of one that is connected.
DeviceConnection *record_of(Service *service, std::string_view device_id, bool waiting) {
  // paired keeps the first paired match in devices.order, while greeted is overwritten and ends on
  // the last greeted match.
  DeviceConnection *paired = nullptr;
  DeviceConnection *greeted = nullptr;
  // With no link there is no record: phones_act then answers NotWaiting or NotConnected, though
  // Forget still removes the database row.
  if (!service->link) return nullptr;
  for (auto &d : service->link->devices.order) {
    if (d->closing || d->device_id != device_id) continue;
    if (d->link_state == LINK_PAIRED && !paired) paired = d.get();
    if (d->link_state == LINK_GREETED) greeted = d.get();
  }
  if (waiting) return greeted;
  return paired ? paired : greeted;
}

void close_now(DeviceConnection *device) {
  // The service is read before closing because device_reap may free the record.
  Service *service = device->service;
  link_close(device);
  device_reap(service);
}

}  // namespace

const char *phone_transport_name(const DeviceConnection *device) {
  switch (device->transport_kind()) {
    case TransportKind::Stream: return "stream";
    case TransportKind::Datagram: return "datagram";
    case TransportKind::WebSocket: return "browser";
  }
  return "";
}

std::vector<PhoneEntry> phones_snapshot(Service *service) {
  std::vector<PhoneEntry> list;
  // Device ids of live records, so a database row for a phone already listed as live is skipped.
  std::vector<std::string> listed;
  if (service->link) {
    std::vector<const DeviceConnection *> live;
    for (auto &d : service->link->devices.order)
      if (!d->closing && (d->link_state == LINK_GREETED || d->link_state == LINK_PAIRED))
        live.push_back(d.get());
    std::sort(live.begin(), live.end(),
              [](const DeviceConnection *a, const DeviceConnection *b) { return a->number < b->number; });
    for (const DeviceConnection *d : live) {
      list.push_back(entry_of(*d));
      listed.push_back(d->device_id);
    }
  }
  if (service->database) {
    for (Database::ClientRow &row : service->database->clients_list()) {
      if (std::find(listed.begin(), listed.end(), row.device) != listed.end()) continue;
      PhoneEntry e;
      e.device_id = std::move(row.device);
      e.name = std::move(row.name);
      e.state = PhoneState::Known;
      e.last_seen = row.last_login;
      e.address = std::move(row.last_address);
      list.push_back(std::move(e));
    }
  }
  return list;
}

// An exact device id wins over a name: if one phone is named "abc" and another has the id "abc",
// the id match is returned.
PhoneResult phones_resolve(Service *service, std::string_view text, std::string *device_id) {
  std::vector<PhoneEntry> list = phones_snapshot(service);
  for (const PhoneEntry &e : list) {
    if (e.device_id == text) {
      *device_id = e.device_id;
      return PhoneResult::Done;
    }
  }
  // One device id can appear in two live entries, a paired record and a greeted one, so name
  // matches are compared by id.
  const PhoneEntry *match = nullptr;
  for (const PhoneEntry &e : list) {
    if (e.name != text) continue;
    // The same phone listed twice is one phone.
    if (match && match->device_id != e.device_id) return PhoneResult::Ambiguous;
    match = &e;
  }
  if (!match) return PhoneResult::NotFound;
  *device_id = match->device_id;
  return PhoneResult::Done;
}

PhoneResult phones_act(Service *service, PhoneAction action, std::string_view text) {
  std::string id;
  if (PhoneResult r = phones_resolve(service, text, &id); r != PhoneResult::Done) return r;
  bool answer = action == PhoneAction::Allow || action == PhoneAction::Deny;
  // Allow and Deny look only at greeted records, never at a paired record that shares the id.
  DeviceConnection *device = record_of(service, id, answer);
  switch (action) {
    case PhoneAction::Allow:
      if (!device || device->link_state != LINK_GREETED) return PhoneResult::NotWaiting;
      // Paired by the user: CONFIRM without a code.
      pairing_complete(device);
      // Frees any record that closed while pairing completed.
      device_reap(service);
      return PhoneResult::Done;
    case PhoneAction::Deny:
      if (!device || device->link_state != LINK_GREETED) return PhoneResult::NotWaiting;
      link_refuse(device, LINK_REFUSED, kByeDenied);
      close_now(device);
      return PhoneResult::Done;
    case PhoneAction::Disconnect:
      // Takes the paired record if there is one, else the last greeted one.
      if (!device) return PhoneResult::NotConnected;
      link_refuse(device, LINK_CLOSING, nullptr);
      close_now(device);
      return PhoneResult::Done;
    case PhoneAction::Forget:
      // Runs even when no record is live, so a phone that is only known is removed from the list
      // too.
      if (service->database) service->database->client_forget(id);
      if (device) {
        link_refuse(device, LINK_CLOSING, nullptr);
        close_now(device);
      }
      // Called whether or not a record was closed, so the database change alone still reaches the
      // window.
      phones_changed(service);
      return PhoneResult::Done;
  }
  return PhoneResult::NotFound;
}

const char *phone_action_command(PhoneAction action) {
  switch (action) {
    case PhoneAction::Allow: return "phone-allow";
    case PhoneAction::Deny: return "phone-deny";
    case PhoneAction::Disconnect: return "phone-disconnect";
    case PhoneAction::Forget: return "phone-forget";
  }
  return "";
}

bool phone_action_from_command(std::string_view command, PhoneAction *action) {
  // Compares the word against each action's command; on no match *action is left as it was.
  for (PhoneAction a : {PhoneAction::Allow, PhoneAction::Deny, PhoneAction::Disconnect, PhoneAction::Forget}) {
    if (command == phone_action_command(a)) {
      *action = a;
      return true;
    }
  }
  return false;
}

const char *phone_result_text(PhoneResult result) {
  switch (result) {
    case PhoneResult::Done: return "done";
    case PhoneResult::NotFound: return "no such phone";
    case PhoneResult::Ambiguous: return "more than one phone has that name; use its device id";
    case PhoneResult::NotWaiting: return "that phone is not waiting to pair";
    case PhoneResult::NotConnected: return "that phone is not connected";
  }
  return "";
}

namespace {

void phones_post(Service *service) {
  // Without desktop state there is no window to post to.
  if (!service->state) return;
  WindowCommand c;
  c.id = WINDOW_PHONES_CHANGED;
  c.phones = phones_snapshot(service);
  service->state->window_post(std::move(c));
}

// w->data holds the Service set by phones_changed when the timer was started.
void phones_timer_fired(struct ev_loop *, ev_timer *w, int) { phones_post(static_cast<Service *>(w->data)); }

}  // namespace

void phones_flush(Service *service) {
  if (!service->link) return;
  ev_timer &timer = service->link->devices.phones_timer;
  // No pending change: nothing is posted.
  if (!ev_is_active(&timer)) return;
  ev_timer_stop(service->loop, &timer);
  phones_post(service);
}

void phones_changed(Service *service) {
  if (!service->state || !service->link) return;
  // Changes gather for a moment: a burst of greetings makes one list, not one each.
  ev_timer &timer = service->link->devices.phones_timer;
  // A running timer will carry this change too, because the snapshot is taken when it fires.
  if (ev_is_active(&timer)) return;
  // One shot (repeat 0): each post needs a new change to start it again.
  ev_timer_init(&timer, phones_timer_fired, kPhonesListDelay, 0.);
  timer.data = service;
  ev_timer_start(service->loop, &timer);
}
