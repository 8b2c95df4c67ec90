// Publishing the desktop through the system's own multicast DNS responder
// (avahi-daemon on the system bus), for machines where it already owns port 5353.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AvahiPublisher;

struct AvahiServiceEntry {
  std::string instance;  // a valid instance label
  uint16_t port = 0;
  std::vector<std::string> txt;
};

// Connects to avahi-daemon and publishes the service of type "_corvane._tcp"; a name
// collision picks the next name ("NAME (2)", 3, ...), kept for the run. A daemon that
// restarts gets the service again once it is back. Nothing (with the reason in *error)
// when the daemon cannot be reached, or when it is not running and wait_for_daemon is
// false; with wait_for_daemon the service is published once the daemon starts.
std::unique_ptr<AvahiPublisher, void (*)(AvahiPublisher *)> avahi_publish(const AvahiServiceEntry &entry,
                                                                          bool wait_for_daemon,
                                                                          std::string *error);
// True when the daemon was reached at start (false: the publisher waits for one).
bool avahi_publisher_connected(const AvahiPublisher *publisher);
