// The one network service object: the network thread's event loop, the parts of
// the subsystems (each owns its sockets and tables: the link's controllers are in
// Link), the timers and the state shared with the other threads. One global
// reference reaches it (service_global).
#pragma once

#include <ev.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/desktop_state.h"
#include "core/part.h"
#include "core/settings.h"

class Database;
class Registry;
class Launcher;
struct Link;
struct Input;
struct Games;
struct HttpWorker;
struct DiscoveryState;
struct BrowserServer;
struct ControlServer;

inline constexpr size_t kNameCapacity = 64;        // desktop name, identifiers
inline constexpr size_t kPlatformNameCapacity = 32;
inline constexpr size_t kAddressListCapacity = 255;

struct Service {
  Service();
  ~Service();
  Service(const Service &) = delete;
  Service &operator=(const Service &) = delete;

  struct ev_loop *loop = nullptr;
  Settings settings;

  std::unique_ptr<Registry> registry;
  std::unique_ptr<Database> database;

  std::string desktop_id;
  std::string desktop_name;
  std::string encoded_desktop_name;
  std::string registry_id;
  std::string product_name;
  std::string platform_name;
  std::string user_agent;

  // The input device, held keys, gamepad and input outlet, then the games' API,
  // directory and active game: each declared before the layers above it, which
  // call it, so it outlives them.
  Part<Input> input;
  Part<Games> games;
  Part<Link> link;  // the controllers and their transports
  std::atomic<int> shutting_down{0};

  ev_timer fast_timer{};
  ev_timer command_timer{};
  ev_timer half_second_timer{};
  ev_timer registration_timer{};
  ev_async wake_watcher{};  // lets other threads break the loop

  std::unique_ptr<DesktopState> state;
  Part<DiscoveryState> discovery;
  Part<HttpWorker> http;
  std::unique_ptr<Launcher> launcher;
  Part<BrowserServer> browser;  // the browser controller's web server
  Part<ControlServer> control;  // the control socket, when it could be opened

  std::string address_list;

  std::thread network_thread;
  bool loop_owned = false;  // a private loop (tests) rather than the default one

  // Set by whoever builds the service: stops every watcher and frees the parts in
  // their release order. The destructor runs it first.
  void (*teardown)(Service *) = nullptr;
};

// The global reference; set by the front end right after service_start.
Service *service_global();
void service_set_global(Service *service);
