// Starting and stopping the desktop's service, and the timers that drive it. This
// library sits on top of every subsystem: it builds each part, starts its sockets
// and threads, and takes them down again in order.
#pragma once

#include <memory>

#include "core/service.h"

// Builds and starts the service: sockets, timers, the network and HTTP threads.
// Returns nullptr on failure (messages on standard error).
std::unique_ptr<Service> service_start(const Settings &settings);

// Tears the service down safely: breaks the loop, joins the network thread, then
// stops watchers, destroys controllers and frees, in the designed release order.
void service_stop(std::unique_ptr<Service> service);

// For in-process tests: a service with a private loop, its state, tables and
// recording backends, but no sockets and no threads. Timer handlers and message
// handlers can be called on it directly.
std::unique_ptr<Service> service_create_for_test(const Settings &settings);

// Timer handlers (network thread), plain functions so tests can call them.
void fast_timer_tick(Service *service);
// The input device is gone (the X display closed): releases held input, injects
// nothing from now on and asks the front end to quit.
void input_lost(Service *service);
void command_timer_tick(Service *service);
void half_second_timer_tick(Service *service);
