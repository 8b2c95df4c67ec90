// The vendor directory: the update and remove requests, and the two-step quit that
// waits for the directory to forget the desktop.
#pragma once

#include <string>
#include <string_view>

struct Service;

inline constexpr const char *kRegistrationPath = "/discovery/broadcast";
inline constexpr int kRegistrationProtocolVersion = 6;
inline constexpr int kRegistrationMinVersion = 3;
inline constexpr int kRegistrationMaxVersion = 6;
// How long quitting waits for the directory's answer to the removal.
inline constexpr int kQuitWaitMilliseconds = 4000;

struct RegistrationFields {
  std::string api_host;  // host[:port] of the directory endpoint, https
  std::string platform;
  std::string product;
  std::string desktop_id;
  std::string addresses;
  std::string desktop_name;
  int port = 0;
};

// The update address; every value is escaped, the endpoint is not.
std::string registration_update_url(const RegistrationFields &fields);
// True when the directory's host is a ".invalid" name, which never resolves (the
// default until a real host is configured).
bool registration_host_unreachable(std::string_view api_host);
// The remove address.
std::string registration_remove_url(std::string_view api_host, std::string_view desktop_id);
