#include "link/pairing.h"

#include <stdio.h>
#include <string.h>

#include <ctime>

#include "protocol/helpers.h"
#include "core/log.h"
#include "core/service.h"
#include "games/game_events.h"
#include "input/input.h"
#include "link/datagram.h"
#include "link/device.h"
#include "link/gate.h"
#include "link/link.h"
#include "link/outbound.h"
#include "link/phones.h"
#include "store/database.h"
#include "value/text.h"
#include "web/analytics.h"

namespace {

constexpr size_t kCodeLength = 4;
constexpr size_t kProofCapacity = 1023;

void pairing_timer_fired(struct ev_loop *, ev_timer *w, int) {
  auto *device = static_cast<DeviceConnection *>(w->data);
  pairing_complete(device);
  device_reap(device->service);
}

void info_timer_fired(struct ev_loop *, ev_timer *w, int) {
  auto *device = static_cast<DeviceConnection *>(w->data);
  ValueRef m(value_new_object());
  value_object_set(m.get(), "op", value_new_string("INFO"));
  value_object_set(m.get(), "type", value_new_integer(0));
  device_send_signed(device, m.get());
}

void send_auth(DeviceConnection *device) {
  ValueRef m(value_new_object());
  value_object_set(m.get(), "op", value_new_string("AUTH"));
  value_object_set(m.get(), "type", value_new_integer(1));
  value_object_set(m.get(), "nonce", value_new_string(device->nonce.c_str()));
  value_object_set(m.get(), "timestamp", value_new_string(device->hello_time.c_str()));
  value_object_set(m.get(), "platform", value_new_string(device->service->platform_name.c_str()));
  value_object_set(m.get(), "auto", value_new_integer(device->code_required ? 0 : 1));
  device_send(device, m.get());
}

// A repeated HELLO does not restart the wait: the phone pairs 1.5 s after its first.
void arm_pairing_timer(DeviceConnection *device) {
  if (ev_is_active(&device->pairing_timer)) return;
  ev_timer_init(&device->pairing_timer, pairing_timer_fired, kPairingDelay, 0.);
  device->pairing_timer.data = device;
  ev_timer_start(device->service->loop, &device->pairing_timer);
}

// CONFIRM, and where the protocol has INFO, the request for it.
void send_family_confirm(DeviceConnection *device) {
  if (message_kind_in_protocol(MessageKind::Info, device->protocol)) send_confirm_with_info(device);
  else send_confirm(device);
}

void prompt_post(DeviceConnection *device) {
  Service *service = device->service;
  service->state->window_post({WINDOW_PAIRING_CODE, atoi(device->pairing_code.c_str()),
                               device->device_name, device->key, {}});
}

// Room for a prompt in the current second (starting a new second when it is over).
bool prompt_room(DeviceTable &table, ev_tstamp now) {
  if (now - table.prompt_second >= 1.0) {
    table.prompt_second = now;
    table.prompts_this_second = 0;
  }
  return table.prompts_this_second < kPromptsPerSecond;
}

// The phone of a queued prompt, if it still waits for its code.
DeviceConnection *prompt_phone(Service *service, const std::string &key, uint64_t arrival) {
  DeviceConnection *device = device_find(service, key);
  if (!device || device->arrival != arrival || device->closing || device->link_state != LINK_GREETED ||
      !device->code_required)
    return nullptr;
  return device;
}

void prompt_timer_fired(struct ev_loop *loop, ev_timer *w, int) {
  auto *service = static_cast<Service *>(w->data);
  DeviceTable &table = service->link->devices;
  ev_tstamp now = ev_now(loop);
  while (!table.prompt_queue.empty() && prompt_room(table, now)) {
    auto [key, arrival] = table.prompt_queue.front();
    table.prompt_queue.pop_front();
    DeviceConnection *device = prompt_phone(service, key, arrival);
    if (!device) continue;
    prompt_post(device);
    ++table.prompts_this_second;
  }
  if (!table.prompt_queue.empty()) {
    ev_timer_set(w, table.prompt_second + 1.0 - now, 0.);
    ev_timer_start(loop, w);
  }
}

// Drops the queued prompts of phones that no longer wait for their code.
void prompt_queue_prune(Service *service) {
  auto &queue = service->link->devices.prompt_queue;
  std::erase_if(queue, [&](const std::pair<std::string, uint64_t> &entry) {
    return !prompt_phone(service, entry.first, entry.second);
  });
}

// Every phone waiting to pair has its own request: its code is posted with its name,
// one prompt per phone, at most kPromptsPerSecond a second (the rest follow).
void prompt_show(DeviceConnection *device) {
  Service *service = device->service;
  if (!service->state) return;
  DeviceTable &table = service->link->devices;
  ev_tstamp now = ev_now(service->loop);
  if (table.prompt_queue.empty() && prompt_room(table, now)) {
    prompt_post(device);
    ++table.prompts_this_second;
    return;
  }
  // Bounded like the phones that may wait. Entries of phones gone go first, so a flood
  // that evicts its own records never pushes out the prompt of a phone still waiting.
  if (table.prompt_queue.size() >= kUnpairedLimit) prompt_queue_prune(service);
  if (table.prompt_queue.size() >= kUnpairedLimit) table.prompt_queue.pop_front();
  table.prompt_queue.emplace_back(device->key, device->arrival);
  if (!ev_is_active(&table.prompt_timer)) {
    ev_timer_init(&table.prompt_timer, prompt_timer_fired, table.prompt_second + 1.0 - now, 0.);
    table.prompt_timer.data = service;
    ev_timer_start(service->loop, &table.prompt_timer);
  }
}

// A browser is given a new secret at every pairing, by its code or by its secret: a
// copied secret is worth only until the browser next comes back, and the one it
// proved is refused from now on. The secret is stored before CONFIRM hands it over;
// when it cannot be stored, none is sent and the browser keeps the one it has.
void issue_secret(Service *service, DeviceConnection *device) {
  if (!service->link->pairing_secrets || !service->link->pairing_secrets->applies(device)) return;
  device->issued_secret = service->link->pairing_secrets->issue(device);
  if (!device->issued_secret.empty()) device->kept_secret = device->issued_secret;
}

void greet_new(DeviceConnection *device, const Greeting &g) {
  Service *service = device->service;
  device->protocol = g.protocol;
  device->abilities = protocol_abilities(g.protocol);
  // The desktop counts on from the number the transport gives (see Greeting).
  device->next_sequence = g.sequence;
  device->last_sequence = 0;
  device->app_name = g.app_name.empty() ? kDefaultAppName : text_cut(g.app_name, kTextCapacity);
  device->device_name = text_cut(g.device_name, kTextCapacity);
  device->software_version = text_cut(g.software_version, kTextCapacity);
  device->nonce = random_text(kNonceLength, kNonceAlphabet);
  device->pairing_code = random_text(kCodeLength, kDigitAlphabet);
  device->device_id = text_cut(g.device_id, kTextCapacity);
  time_t now = time(nullptr);
  char stamp[kHelloTimeCapacity + 1];
  struct tm local{};
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%Y%m%d'T'%H%M%S", &local);
  device->hello_time = stamp;

  device_assign_number(service, device);
  device_insert(service, device);
  if (device->number == 1) ev_timer_again(service->loop, &service->fast_timer);
  device->link_state = LINK_GREETED;
  // A browser page may name no server: it keeps the desktop's own web host.
  if (!g.server_host.empty()) device->server_host = text_cut(g.server_host, kTextCapacity);
  device->missed_pings = 0;
  device->code_required = pairing_needs_code(service, device);
  if (device->code_required && service->link->pairing_secrets && service->link->pairing_secrets->applies(device))
    device->kept_secret = service->link->pairing_secrets->kept(device);
  // A phone waiting for its code has a while to type it, then it goes.
  device_deadline(device, service->settings.pairing_limit);
  device->last_seen = static_cast<int64_t>(time(nullptr));
  // A browser that holds a secret proves it at once: no code to show.
  if (device->code_required && device->kept_secret.empty()) prompt_show(device);
  phones_changed(service);
}

}  // namespace

namespace {

using FailureList = std::deque<PairingGuard::Clock::time_point>;

void expire_failures(FailureList &list, PairingGuard::Clock::time_point now) {
  while (!list.empty() && now - list.front() > kPairingFailureWindow) list.pop_front();
}

bool source_locked(const std::unordered_map<std::string, PairingGuard::Source> &sources,
                   const std::string &source, PairingGuard::Clock::time_point now) {
  auto it = sources.find(source);
  return it != sources.end() && now < it->second.locked_until;
}

// Counts one failure from source in a bounded table of sources; limit failures within
// the window lock it. A full table of live sources leaves a newcomer uncounted here.
void count_source_failure(std::unordered_map<std::string, PairingGuard::Source> &sources,
                          const std::string &source, PairingGuard::Clock::time_point now, int limit) {
  if (sources.size() >= kPairingSourceLimit && !sources.count(source)) {
    for (auto it = sources.begin(); it != sources.end();) {
      expire_failures(it->second.failures, now);
      if (it->second.failures.empty() && now >= it->second.locked_until) it = sources.erase(it);
      else ++it;
    }
  }
  if (sources.size() >= kPairingSourceLimit && !sources.count(source)) return;
  PairingGuard::Source &entry = sources[source];
  entry.failures.push_back(now);
  expire_failures(entry.failures, now);
  if (static_cast<int>(entry.failures.size()) >= limit) entry.locked_until = now + kPairingLockout;
}

}  // namespace

bool PairingGuard::locked(const std::string &source, Clock::time_point now) const {
  return paused(now) || source_locked(sources, source, now);
}

bool PairingGuard::record_failure(const std::string &source, Clock::time_point now) {
  // A full table of live sources still counts this one towards the ceiling.
  count_source_failure(sources, source, now, kPairingFailureLimit);
  failures.push_back(now);
  expire_failures(failures, now);
  if (static_cast<int>(failures.size()) >= kPairingGlobalFailureLimit && !paused(now)) {
    paused_until = now + kPairingLockout;
    return true;
  }
  return false;
}

bool PairingGuard::secret_locked(const std::string &source, Clock::time_point now) const {
  return source_locked(secret_sources, source, now);
}

void PairingGuard::record_secret_failure(const std::string &source, Clock::time_point now) {
  count_source_failure(secret_sources, source, now, kSecretFailureLimit);
}

void link_greet(DeviceConnection *device, const Greeting &greeting) {
  if (device->link_state == LINK_NEW) greet_new(device, greeting);
  if (device->link_state == LINK_GREETED) {
    send_auth(device);
    // A device that must prove the code pairs only by CONNECT; its code stays shown.
    if (!device->code_required) {
      arm_pairing_timer(device);
      close_pairing_dialog(device->service, device->key);
    }
  } else if (device->link_state == LINK_PAIRED || device->link_state == 3) {
    // The phone lost the confirmation: send it again.
    send_family_confirm(device);
  }
}

void link_refuse(DeviceConnection *device, int32_t new_state, const char *reason) {
  send_bye(device, new_state, reason);
}

void link_prove(DeviceConnection *device, const char *auth) {
  switch (pairing_accept_proof(device->service, device, auth)) {
    case ProofOutcome::Refused:
      if (!auth) {
        link_refuse(device, LINK_REFUSED);
      } else if (!device->kept_secret.empty()) {
        link_refuse(device, LINK_REFUSED, kByeSecret);
      } else {
        // Named, so the user knows why the phone did not pair.
        notify(device->service, device->device_name + " entered a wrong pairing code.", "");
        link_refuse(device, LINK_REFUSED, kByeWrongCode);
      }
      break;
    case ProofOutcome::Locked:
      // Neither a wrong code nor a refusal of the secret: the browser keeps its
      // secret, and the phone may try again once the lock is over.
      link_refuse(device, LINK_REFUSED, kByeLocked);
      break;
    case ProofOutcome::Confirm:
      // Confirm at once; the pairing timer still completes with the session key.
      send_family_confirm(device);
      break;
    case ProofOutcome::Paired:
      break;
  }
}

std::string pairing_proof(const std::string &nonce, const std::string &code,
                          const std::string &hello_time) {
  std::string text = nonce + code + hello_time;
  if (text.size() > kProofCapacity) text.resize(kProofCapacity);
  size_t first = text.find_first_not_of(" \t\r\n\v\f");
  size_t last = text.find_last_not_of(" \t\r\n\v\f");
  text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  return digest_hex("", text);
}

bool pairing_needs_code(Service *service, const DeviceConnection *device) {
  if (service->settings.pairing_auto) return false;
  // A browser is known by its secret, never by an identifier anyone can copy.
  if (service->link->pairing_secrets && service->link->pairing_secrets->applies(device)) return true;
  // Nor does a browser's identifier let a phone app in.
  if (service->database && !service->database->client_secret(device->device_id).empty()) return true;
  if (!service->database || service->database->client_id_for_device(device->device_id) == 0)
    return true;
  return service->database->client_last_address(device->device_id) != device->peer_text;
}

ProofCheck pairing_check_proof(Service *service, DeviceConnection *device, const char *auth) {
  auto now = PairingGuard::Clock::now();
  PairingGuard &guard = service->link->pairing_guard;
  if (device->code_required && guard.locked(device->peer_text, now)) {
    // Not checked at all while locked: the answer must not tell a right guess from a
    // wrong one, and must not tell the user a right code was wrong.
    LOG_DEBUG("link: code proof from %s refused: pairing by code is locked for it", device->key.c_str());
    return ProofCheck::Locked;
  }
  if (auth && pairing_proof(device->nonce, device->pairing_code, device->hello_time) == auth)
    return ProofCheck::Proven;
  if (device->code_required && guard.record_failure(device->peer_text, now))
    notify(service,
           "Pairing by code is paused for 10 minutes: too many wrong codes were tried.", "");
  return ProofCheck::Wrong;
}

ProofCheck pairing_check_secret(Service *service, DeviceConnection *device, const char *auth) {
  auto now = PairingGuard::Clock::now();
  PairingGuard &guard = service->link->pairing_guard;
  if (guard.secret_locked(device->peer_text, now)) {
    LOG_DEBUG("link: secret proof from %s refused: too many wrong secrets from its address",
              device->key.c_str());
    return ProofCheck::Locked;
  }
  // The secret stands in for the code in the same proof.
  if (auth && !device->kept_secret.empty() &&
      pairing_proof(device->nonce, device->kept_secret, device->hello_time) == auth)
    return ProofCheck::Proven;
  guard.record_secret_failure(device->peer_text, now);
  return ProofCheck::Wrong;
}

ProofOutcome pairing_accept_proof(Service *service, DeviceConnection *device, const char *auth) {
  // A missing proof is refused without counting as a guess.
  if (!auth) return ProofOutcome::Refused;
  ProofCheck check = device->kept_secret.empty() ? pairing_check_proof(service, device, auth)
                                                 : pairing_check_secret(service, device, auth);
  switch (check) {
    case ProofCheck::Proven: break;
    case ProofCheck::Wrong: return ProofOutcome::Refused;
    case ProofCheck::Locked: return ProofOutcome::Locked;
  }
  if (!device->code_required) return ProofOutcome::Confirm;
  pairing_complete(device);
  return ProofOutcome::Paired;
}

void pairing_complete(DeviceConnection *device) {
  Service *service = device->service;
  // A phone that said BYE, or was refused, before its timer fired stays unpaired.
  if (device->closing || device->link_state == LINK_CLOSING || device->link_state == LINK_REFUSED ||
      device->link_state == LINK_NEW)
    return;
  // The same phone back from a new connection replaces its older ones, but only now
  // that it has paired: a copied identifier alone closes nobody, and a newer
  // connection is never closed by an older one. It keeps the
  // older record's controller number, so games see the same player.
  for (;;) {
    DeviceConnection *old = nullptr;
    for (auto &other : service->link->devices.order)
      if (other.get() != device && !other->closing && other->device_id == device->device_id &&
          other->arrival < device->arrival)
        old = other.get();
    if (!old) break;
    int32_t number = old->number;
    device_destroy(old);
    if (number > 0 && number < device->number) device_take_number(device, number);
  }
  device_deadline(device, 0);
  if (device->transport) device->transport->peer_proven();
  device->replay_highest = 0;
  device->replay_seen = 0;
  device->session_key = random_text(kNonceLength, kNonceAlphabet);
  profile_clear(device);
  input_device_paired(device, service);
  tray_controller_connected(service, device);
  if (service->database)
    service->database->client_record_connection(device->device_id, device->device_name,
                                                device->peer_text);
  close_pairing_dialog(service, device->key);
  ev_timer_stop(service->loop, &device->pairing_timer);
  int32_t old_state = device->link_state;
  device->link_state = LINK_PAIRED;
  device->paired_once = true;
  device->last_seen = static_cast<int64_t>(time(nullptr));
  device->code_required = false;
  report_device_connect(service, controller_report(*device));
  issue_secret(service, device);
  send_family_confirm(device);
  device->issued_secret.clear();
  if (old_state != LINK_PAIRED && !device->has_flag(DEVICE_WAITING_INFO))
    game_event_connect(service, device->number, device);
  device->input.input_count = 0;
  phones_changed(service);
}

void send_confirm(DeviceConnection *device) {
  ValueRef m(value_new_object());
  value_object_set(m.get(), "op", value_new_string("CONFIRM"));
  value_object_set(m.get(), "type", value_new_integer(1));
  value_object_set(m.get(), "cookie", value_new_string(device->session_key.c_str()));
  value_object_set(m.get(), "cid", value_new_integer(device->number));
  if (!device->issued_secret.empty())
    value_object_set(m.get(), "secret", value_new_string(device->issued_secret.c_str()));
  device_send(device, m.get());
}

void send_confirm_with_info(DeviceConnection *device) {
  send_confirm(device);
  device->flags |= DEVICE_WAITING_INFO;
  if (!device->player) device->player = std::make_unique<PlayerRecord>();
  if (!ev_is_active(&device->player->info_timer)) {
    ev_timer_init(&device->player->info_timer, info_timer_fired, kInfoRequestDelay, 0.);
    device->player->info_timer.data = device;
    ev_timer_start(device->service->loop, &device->player->info_timer);
  }
}
