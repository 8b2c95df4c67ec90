/*
 * Builds the directory's update and remove addresses, sends them through http_get_with_reply and
 * records in the discovery state whether the desktop counts as registered. The flag is set when
 * each request is queued, not when a reply arrives. At quit, registration_quit_begin sends the
 * removal under "servershutdown" and returns true only when it did. It returns false when the
 * desktop is not registered, when the host is a ".invalid" name, or when the host was never
 * reached in this run.
 */
#include "discovery/registration.h"

#include "protocol/helpers.h"
#include "core/service.h"
#include "discovery/discovery.h"
#include "discovery/dns_packet.h"
#include "link/link.h"
#include "web/http.h"

namespace {

std::string endpoint(std::string_view api_host) {
  return "https://" + std::string(api_host) + kRegistrationPath;
}

}  // namespace

// Every field value goes through url_escape. The version numbers and the port are plain decimal
// digits, so they need no escaping.
std::string registration_update_url(const RegistrationFields &f) {
  return endpoint(f.api_host) + "?action=update&type=host&platform=" + url_escape(f.platform) +
         "&product=" + url_escape(f.product) + "&UID=" + url_escape(f.desktop_id) +
         "&addresses=" + url_escape(f.addresses) + "&name=" + url_escape(f.desktop_name) +
         "&version=" + std::to_string(kRegistrationProtocolVersion) +
         "&minversion=" + std::to_string(kRegistrationMinVersion) +
         "&maxversion=" + std::to_string(kRegistrationMaxVersion) +
         "&port=" + std::to_string(f.port);
}

std::string registration_remove_url(std::string_view api_host, std::string_view desktop_id) {
  return endpoint(api_host) + "?action=remove&type=host&UID=" + url_escape(desktop_id);
}

void registration_update(Service *service) {
  RegistrationFields f;
  f.api_host = service->settings.api_host;
  f.platform = service->platform_name;
  f.product = service->product_name;
  f.desktop_id = service->desktop_id;
  f.addresses = service->address_list;
  f.desktop_name = service->desktop_name;
  f.port = service->link->stream_port;
  http_get_with_reply(service, "serversync", "load", registration_update_url(f));
  // The flag is set as soon as the request is queued, whatever the directory answers later.
  discovery_state(service)->registered = true;
}

void registration_remove(Service *service, bool at_exit) {
  http_get_with_reply(service, at_exit ? "servershutdown" : "serversync", "load",
                      registration_remove_url(service->settings.api_host, service->desktop_id));
  discovery_state(service)->registered = false;
}

bool registration_host_unreachable(std::string_view api_host) {
  // Keeps the host without a port, cutting at the last colon: "dir.invalid:443" gives
  // "dir.invalid", and a name with no colon is kept whole.
  std::string_view host = api_host.substr(0, api_host.rfind(':') == std::string_view::npos
                                                 ? api_host.size()
                                                 : api_host.rfind(':'));
  // A fully qualified "dir.invalid." must match like "dir.invalid".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kNeverResolves = ".invalid";
  // The bare name "invalid" has no leading dot to compare, so it is checked on its own.
  if (host == kNeverResolves.substr(1)) return true;
  // Only a longer name can end in ".invalid": "x.invalid" has 9 bytes, more than 8, and its last 8
  // bytes are compared.
  return host.size() > kNeverResolves.size() &&
         dns_name_equal(host.substr(host.size() - kNeverResolves.size()), kNeverResolves);
}

bool registration_quit_begin(Service *service) {
  if (!service || !service->discovery || !service->discovery->registered) return false;
  // Nothing can answer for a name that never resolves: no reason to wait.
  if (registration_host_unreachable(service->settings.api_host)) return false;
  // Nor for a directory that never answered in this run: waiting would only hold
  // the quit for the whole wait.
  std::string remove = registration_remove_url(service->settings.api_host, service->desktop_id);
  // The check uses the host taken from the removal address itself.
  if (!http_host_reached(service, http_address_host(remove))) return false;
  registration_remove(service, true);
  return true;
}
