#include "link/pairing.h"

#include <stdio.h>
#include <string.h>

#include <ctime>

#include "core/helpers.h"
#include "core/service.h"
#include "games/game_events.h"
#include "input/input.h"
#include "link/datagram.h"
#include "link/device.h"
#include "link/outbound.h"
#include "store/database.h"
#include "web/analytics.h"

namespace {

constexpr size_t kNonceLength = 64;
constexpr size_t kCodeLength = 4;
constexpr size_t kProofCapacity = 1023;

void pairing_timer_fired(struct ev_loop *, ev_timer *w, int) {
  auto *device = static_cast<DeviceConnection *>(w->data);
  device->pairing_armed = false;
  pairing_complete(device);
}

void info_timer_fired(struct ev_loop *, ev_timer *w, int) {
  auto *device = static_cast<DeviceConnection *>(w->data);
  if (device->player) device->player->info_timer_armed = false;
  ValueRef m(value_new_object());
  value_object_set(m.get(), "op", value_new_string("INFO"));
  value_object_set(m.get(), "type", value_new_integer(0));
  device_send_signed(device, m.get());
}

std::string cut(const char *text, size_t capacity) {
  std::string s = text ? text : "";
  if (s.size() > capacity) s.resize(capacity);
  return s;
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

void arm_pairing_timer(DeviceConnection *device) {
  struct ev_loop *loop = device->service->loop;
  // A repeated HELLO restarts the wait; the timer is never armed twice.
  if (device->pairing_armed) ev_timer_stop(loop, &device->pairing_timer);
  ev_timer_init(&device->pairing_timer, pairing_timer_fired, kPairingDelay, 0.);
  device->pairing_timer.data = device;
  ev_timer_start(loop, &device->pairing_timer);
  device->pairing_armed = true;
}

void send_family_confirm(DeviceConnection *device) {
  if (device->protocol == 4) send_confirm(device);
  else send_confirm_with_info(device);
}

void hello(int family, Value *members, DeviceConnection *device, Service *service,
           int32_t sequence) {
  Value *platform = value_object_get(members, "platform");
  Value *did = value_object_get(members, "did");
  Value *sw = value_object_get(members, "sw");
  Value *srv = value_object_get(members, "srv");
  if (!platform || !did || !sw || !srv) return;

  if (Value *name = value_object_get(members, "name"); name && device->player)
    device->player->player_name = cut(value_string_chars(name), kTextCapacity);

  if (device->link_state == LINK_NEW) {
    device->protocol = family;
    time_t now = time(nullptr);
    device->next_sequence = sequence;
    device->last_sequence = 0;
    Value *appname = value_object_get(members, "appname");
    device->app_name = appname ? cut(value_string_chars(appname), kTextCapacity) : kDefaultAppName;
    device->device_name = cut(value_object_text(members, "device"), kTextCapacity);
    if (value_is_number(sw)) {
      char text[128];
      snprintf(text, sizeof text, "%f", value_get_real(sw));
      device->software_version = cut(text, kTextCapacity);
    } else {
      device->software_version = cut(value_string_chars(sw), kTextCapacity);
    }
    device->nonce = random_text(kNonceLength, kNonceAlphabet);
    device->pairing_code = random_text(kCodeLength, kDigitAlphabet);
    device->device_id = cut(value_string_chars(did), kTextCapacity);
    char stamp[kHelloTimeCapacity + 1];
    struct tm local{};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d'T'%H%M%S", &local);
    device->hello_time = stamp;

    // A phone that reconnects from a new port replaces its old connection.
    for (auto &other : service->devices->order) {
      if (other.get() != device && other->device_id == device->device_id) {
        device_destroy(other.get());
        break;
      }
    }
    device_assign_number(service, device);
    device_insert(service, device);
    if (device->number == 1) ev_timer_again(service->loop, &service->fast_timer);
    device->link_state = LINK_GREETED;
    device->server_host = cut(value_string_chars(srv), kTextCapacity);
    device->missed_pings = 0;
    device->code_required = pairing_needs_code(service, device->device_id);
    if (device->code_required && service->state) {
      service->state->window_post({WINDOW_PAIRING_CODE, atoi(device->pairing_code.c_str()),
                                   device->device_name, device->key, {}});
    }
  }

  if (device->link_state == LINK_GREETED) {
    send_auth(device);
    if (!device->code_required) {
      arm_pairing_timer(device);
      close_pairing_dialog(service, device->key);
    }
  } else if (device->link_state == LINK_PAIRED || device->link_state == 3) {
    send_family_confirm(device);
  }
}

}  // namespace

void PairingGuard::record_failure(Clock::time_point now) {
  failures.push_back(now);
  while (!failures.empty() && now - failures.front() > kPairingFailureWindow) failures.pop_front();
  if (static_cast<int>(failures.size()) >= kPairingFailureLimit) locked_until = now + kPairingLockout;
}

void hello4(Value *members, DeviceConnection *device, Service *service, int32_t sequence) {
  hello(4, members, device, service, sequence);
}
void hello5(Value *members, DeviceConnection *device, Service *service, int32_t sequence) {
  hello(5, members, device, service, sequence);
}
void hello6(Value *members, DeviceConnection *device, Service *service, int32_t sequence) {
  hello(6, members, device, service, sequence);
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

bool pairing_needs_code(Service *service, const std::string &device_id) {
  if (service->settings.pairing_auto) return false;
  if (service->database && service->database->client_id_for_device(device_id) != 0) return false;
  return true;
}

bool pairing_check_proof(Service *service, DeviceConnection *device, const char *auth) {
  auto now = PairingGuard::Clock::now();
  PairingGuard &guard = *service->pairing_guard;
  if (device->code_required && guard.locked(now)) return false;
  bool match = auth &&
               pairing_proof(device->nonce, device->pairing_code, device->hello_time) == auth;
  if (!match && device->code_required) guard.record_failure(now);
  return match;
}

ProofOutcome pairing_accept_proof(Service *service, DeviceConnection *device, const char *auth) {
  // A missing proof is refused without counting as a guess.
  if (!auth || !pairing_check_proof(service, device, auth)) return ProofOutcome::Refused;
  if (!device->code_required) return ProofOutcome::Confirm;
  pairing_complete(device);
  return ProofOutcome::Paired;
}

void connect_handler(Value *members, DeviceConnection *device, Service *service) {
  const char *auth = value_string_chars(value_object_get(members, "auth"));
  switch (pairing_accept_proof(service, device, auth)) {
    case ProofOutcome::Refused:
      send_bye(device, LINK_REFUSED);
      break;
    case ProofOutcome::Confirm:
      send_family_confirm(device);
      break;
    case ProofOutcome::Paired:
      break;
  }
}

void pairing_complete(DeviceConnection *device) {
  Service *service = device->service;
  device->session_key = random_text(kNonceLength, kNonceAlphabet);
  profile_clear(device);
  tray_controller_connected(service, device);
  if (service->database)
    service->database->client_record_connection(device->device_id, device->device_name,
                                                device->peer_text);
  close_pairing_dialog(service, device->key);
  if (device->pairing_armed) {
    ev_timer_stop(service->loop, &device->pairing_timer);
    device->pairing_armed = false;
  }
  int32_t old_state = device->link_state;
  device->link_state = LINK_PAIRED;
  device->code_required = false;
  report_device_connect(service, device);
  if (device->protocol == 3) datagram_send_confirm(device);
  else if (device->protocol == 4) send_confirm(device);
  else if (device->protocol == 5 || device->protocol == 6) send_confirm_with_info(device);
  if (old_state != LINK_PAIRED && !device->has_flag(DEVICE_WAITING_INFO))
    game_event_connect(service, device->number, device);
  device->input.input_count = 0;
}

void send_confirm(DeviceConnection *device) {
  ValueRef m(value_new_object());
  value_object_set(m.get(), "op", value_new_string("CONFIRM"));
  value_object_set(m.get(), "type", value_new_integer(1));
  value_object_set(m.get(), "cookie", value_new_string(device->session_key.c_str()));
  value_object_set(m.get(), "cid", value_new_integer(device->number));
  device_send(device, m.get());
}

void send_confirm_with_info(DeviceConnection *device) {
  send_confirm(device);
  device->flags |= DEVICE_WAITING_INFO;
  if (!device->player) device->player = std::make_unique<PlayerRecord>();
  if (!device->player->info_timer_armed) {
    ev_timer_init(&device->player->info_timer, info_timer_fired, kInfoRequestDelay, 0.);
    device->player->info_timer.data = device;
    ev_timer_start(device->service->loop, &device->player->info_timer);
    device->player->info_timer_armed = true;
  }
}
