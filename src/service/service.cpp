#include "service/service.h"
#include "service/control.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "browser/server.h"
#include "protocol/helpers.h"
#include "core/listener.h"
#include "discovery/discovery.h"
#include "games/directory.h"
#include "games/game_api.h"
#include "games/games.h"
#include "input/gamepad.h"
#include "input/input.h"
#include "input/input_state.h"
#include "input/keys.h"
#include "link/datagram.h"
#include "link/datagram_socket.h"
#include "link/device.h"
#include "link/link.h"
#include "link/outbound.h"
#include "link/outlet.h"
#include "link/pairing.h"
#include "link/phones.h"
#include "link/stream.h"
#include "platform/input_device.h"
#include "platform/launcher.h"
#include "store/database.h"
#include "store/registry.h"
#include "value/text.h"
#include "web/http.h"

// Stops and frees in the release order; the destructor of Service runs it.
void service_teardown(Service *s);

namespace {

constexpr double kFastInterval = 0.05;
constexpr double kCommandInterval = 0.25;
constexpr double kHalfSecondInterval = 0.5;
constexpr double kDirectoryFirst = 1.0;
constexpr double kDirectoryInterval = 10.0;
constexpr double kRegistrationInterval = 500.0;
constexpr size_t kCommandCapacity = 32;
constexpr size_t kArgumentCapacity = 64;
constexpr const char *kProductName = "Corvane Desktop";
constexpr const char *kPlatformName = "windows";
constexpr const char *kFallbackDesktopName = "My Corvane Game Console";

std::string trimmed(const char *text, size_t capacity) {
  std::string s = text_cut(text, capacity);
  size_t first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return "";
  size_t last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

std::string computer_name() {
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return kFallbackDesktopName;
  std::string name(host);
  // The short name, as the network name of a Windows machine would be.
  if (size_t dot = name.find('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return text_cut(name, kNameCapacity);
}

void fast_timer_cb(struct ev_loop *, ev_timer *w, int) {
  fast_timer_tick(static_cast<Service *>(w->data));
}
void command_timer_cb(struct ev_loop *, ev_timer *w, int) {
  command_timer_tick(static_cast<Service *>(w->data));
}
void half_second_timer_cb(struct ev_loop *, ev_timer *w, int) {
  half_second_timer_tick(static_cast<Service *>(w->data));
}
void directory_timer_cb(struct ev_loop *, ev_timer *w, int) {
  directory_timer_tick(static_cast<Service *>(w->data));
}
void registration_timer_cb(struct ev_loop *, ev_timer *w, int) {
  auto *service = static_cast<Service *>(w->data);
  if (!service->address_list.empty()) registration_update(service);
}
void wake_cb(struct ev_loop *loop, ev_async *, int) { ev_break(loop, EVBREAK_ALL); }

void init_timers(Service *service) {
  ev_timer_init(&service->fast_timer, fast_timer_cb, kFastInterval, kFastInterval);
  service->fast_timer.data = service;
  ev_timer_init(&service->command_timer, command_timer_cb, kCommandInterval, kCommandInterval);
  service->command_timer.data = service;
  ev_timer_init(&service->half_second_timer, half_second_timer_cb, kHalfSecondInterval,
                kHalfSecondInterval);
  service->half_second_timer.data = service;
  ev_timer_init(&service->games->directory_timer, directory_timer_cb, kDirectoryFirst, kDirectoryInterval);
  service->games->directory_timer.data = service;
  ev_timer_init(&service->registration_timer, registration_timer_cb, kRegistrationInterval,
                kRegistrationInterval);
  service->registration_timer.data = service;
  ev_async_init(&service->wake_watcher, wake_cb);
  ev_async_start(service->loop, &service->wake_watcher);
}

// Everything of start-up that needs no socket and no thread.
std::unique_ptr<Service> service_build(const Settings &settings, bool private_loop) {
  std::string product = trimmed(kProductName, kNameCapacity);
  std::string platform = trimmed(kPlatformName, kPlatformNameCapacity);
  if (product.empty() || platform.empty()) return nullptr;

  auto service = std::make_unique<Service>();
  service->teardown = service_teardown;
  service->settings = settings;
  service->loop_owned = private_loop;
  service->loop = private_loop ? ev_loop_new(EVFLAG_AUTO) : ev_default_loop(0);
  service->link = link_create();
  service->registry = std::make_unique<Registry>(settings.config_dir);
  service->registry_id = registry_read_identity(*service->registry);
  service->product_name = product;
  service->platform_name = platform;
  service->state = std::make_unique<DesktopState>();
  service->desktop_name = computer_name();
  service->user_agent = settings.user_agent;

  std::string error;
  service->input = make_part<Input>();
  Input &input = *service->input;
  input.device = input_device_create(settings.input, &error);
  if (!input.device) input.device = input_device_none();
  // One line either way, so a desktop that injects nothing says why at start-up.
  if (!error.empty()) fprintf(stderr, "input: %s; injecting nothing\n", error.c_str());
  else if (!private_loop) fprintf(stderr, "input: %s\n", input.device->name());
  input.held_keys = make_part<HeldKeyTable>();
  input.outlet = link_outlet_create(service.get());
  service->games = games_create(link_game_outlet_create());
  service->launcher = launcher_create(settings.launch);
  gamepad_open(service.get());
  init_timers(service.get());
  return service;
}

// Settles the identity. Runs only once start-up can no longer fail, so a failed
// start leaves no identity behind and the next one still shows the first-run notice.
void service_open_database(Service *service) {
  service->database = Database::db_open(service->settings.data_dir, *service->registry,
                                        service->registry_id, service->desktop_name);
  service->desktop_id = service->database->desktop_id();
  service->registry_id = service->database->registry_id();
  service->desktop_name = service->database->desktop_name();
  if (service->database->first_run()) first_run_notice(service);
  service->encoded_desktop_name = url_escape(service->desktop_name);
}

}  // namespace

std::unique_ptr<Service> service_create_for_test(const Settings &settings) {
  Settings s = settings;
  if (s.input.empty()) s.input = "none";
  if (s.gamepad.empty()) s.gamepad = "none";
  auto service = service_build(s, true);
  if (service) service_open_database(service.get());
  return service;
}

std::unique_ptr<Service> service_start(const Settings &settings) {
  // Every connection costs a descriptor: use all the system allows us.
  fd_limit_raise();
  auto service = service_build(settings, false);
  if (!service) return nullptr;
  Service *s = service.get();

  if (datagram_socket_open(s) != 0) return nullptr;
  service_open_database(s);
  link_start_datagram(s);

  ev_timer_start(s->loop, &s->fast_timer);
  ev_timer_start(s->loop, &s->command_timer);
  ev_timer_start(s->loop, &s->half_second_timer);

  broadcast_start(s);
  stream_listener_open(s);  // failure leaves the datagram protocol alone
  consumer_server_start(s);
  browser_server_start(s);
  // One start-up line for the web controller, as for input, the gamepad and discovery.
  if (int port = browser_server_port(s)) {
    fprintf(stderr, "web controller: phones' browsers on TCP %d, games at ws://127.0.0.1:%d/game\n", port, port);
  } else if (!settings.web_controller) {
    fprintf(stderr, "web controller: off\n");
  }
  discovery_start(s);
  ev_timer_start(s->loop, &s->games->directory_timer);
  s->address_list.clear();
  ev_timer_start(s->loop, &s->registration_timer);

  // The worker first: the network thread may queue a request at its first tick,
  // and must find the worker in place rather than race its creation.
  http_worker_start(s);
  control_start(s);  // failure leaves the desktop running without it
  s->network_thread = std::thread([s] { ev_run(s->loop, 0); });
  return service;
}

void service_stop(std::unique_ptr<Service> service) {
  if (!service) return;
  Service *s = service.get();
  s->shutting_down = 1;
  // Stop the loop first and wait for it: every watcher below belongs to the
  // network thread, which must be out of its handlers before anything is freed.
  if (s->network_thread.joinable()) {
    ev_async_send(s->loop, &s->wake_watcher);
    s->network_thread.join();
  }
  service.reset();  // the destructor releases the rest in order
}

void service_teardown(Service *s) {
  if (!s->loop) return;
  s->shutting_down = 1;
  control_stop(s);
  discovery_stop(s);
  consumer_server_stop(s);
  stream_listener_close(s);
  broadcast_stop(s);
  s->database.reset();
  ev_timer_stop(s->loop, &s->registration_timer);
  ev_timer_stop(s->loop, &s->games->directory_timer);
  ev_timer_stop(s->loop, &s->command_timer);
  ev_timer_stop(s->loop, &s->fast_timer);
  ev_timer_stop(s->loop, &s->half_second_timer);
  link_stop(s);  // the datagram socket, then every controller
  browser_server_stop(s);  // after the controllers whose sockets it holds
  directory_clear(s);
  http_worker_stop(s);  // waits up to 2500 ms for the worker
  gamepad_close(s);
  ev_async_stop(s->loop, &s->wake_watcher);
  if (service_global() == s) service_set_global(nullptr);
  if (s->loop_owned) ev_loop_destroy(s->loop);
  s->loop = nullptr;
}

void input_lost(Service *service) {
  fprintf(stderr, "input: the %s device is gone; shutting down\n", service->input->device->name());
  // Keys and gamepad controls go up now, so nothing stays pressed or repeats while
  // the front end winds the desktop down.
  link_release_all_input(service);
  service->input->held_keys->keys.clear();
  service->input->device = input_device_none();
  if (service->state) service->state->window_post({WINDOW_QUIT, 0, {}, {}, {}});
}

void fast_timer_tick(Service *service) {
  if (service->input && service->input->device && service->input->device->lost()) input_lost(service);
  if (device_count(service) > 0) key_repeat_held(service);
}

void command_timer_tick(Service *service) {
  // Addresses of "system" launches whose handler has been found meanwhile.
  if (service->launcher) service->launcher->open_deferred();
  if (!service->state) return;
  std::optional<QueuedCommand> head = service->state->command_front();
  if (!head) return;
  std::string command = text_cut(head->command, kCommandCapacity);
  std::string argument = text_cut(head->argument, kArgumentCapacity);
  const std::string &payload = head->payload;

  if (command == "addresses") {
    bool changed = payload != service->address_list;
    if (changed) {
      service->address_list = text_cut(payload, kAddressListCapacity);
      if (!service->address_list.empty()) registration_update(service);
      else if (argument != "0") registration_remove(service, false);
    }
    // The browser's join addresses follow the same list, from its first report on.
    if (changed || argument == "0") browser_server_addresses(service, service->address_list);
  } else if (command == "directory") {
    directory_load(service, payload);
  } else if (command == "servershutdown") {
    service->state->window_post({WINDOW_QUIT, 0, {}, {}, {}});
  } else if (command == "notificationclick") {
    if (argument == "disconnect") {
      if (DeviceConnection *d = device_find_by_identifier(service, payload)) device_destroy(d);
    }
  } else if (command == "disconnect") {
    if (DeviceConnection *d = device_find_by_identifier(service, argument)) device_destroy(d);
  } else if (command == "rename") {
    // The Preferences dialog's new desktop name: only this thread writes the name.
    if (service->database && !payload.empty()) {
      service->database->set_desktop_name(payload);
      service->desktop_name = service->database->desktop_name();
      service->encoded_desktop_name = url_escape(service->desktop_name);
    }
  } else if (PhoneAction action; phone_action_from_command(command, &action)) {
    // The user's answer from the phones window or the tray.
    phones_act(service, action, argument);
  } else if (command == "config") {
    if (DeviceConnection *d = device_find(service, argument)) config_command(service, d, payload);
  }
  service->state->command_pop();
}

void half_second_timer_tick(Service *service) {
  if (!service->state || !service->state->take_drop_first_request()) return;
  link_drop_first(service);
}
