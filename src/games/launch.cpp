// Game launching: browsers, address handlers and native programs, always with an
// argument vector.
#include "games/launch.h"

#include <ne_uri.h>

#include <cstring>

#include "protocol/helpers.h"
#include "core/service.h"
#include "platform/launcher.h"
#include "value/text.h"

RegistryHive launch_hive(std::string_view root) {
  // Compared exactly, so case matters: "hkcu" or an empty root falls to the local machine.
  if (root == "HKCR" || root == "HKCU" || root == "HKEY_CURRENT_USER") return RegistryHive::CurrentUser;
  return RegistryHive::LocalMachine;
}

std::optional<std::string> launch_registry_value(const Registry &registry, std::string_view root,
                                                 std::string_view key_path,
                                                 std::string_view value_name) {
  // Nothing is read for an empty path or name.
  if (key_path.empty() || value_name.empty()) return std::nullopt;
  std::optional<std::string> value = registry.read_value(launch_hive(root), key_path, value_name);
  if (!value) return std::nullopt;
  return text_cut(*value, kNativeValueMax);
}

namespace {

// Whole slash-separated segments are checked: "bin/../x" climbs out, "a..b/c" does not, and a
// leading '/' counts as climbing out. An empty file yields one empty segment and gives false.
bool climbs_out(std::string_view file) {
  if (!file.empty() && file[0] == '/') return true;
  size_t start = 0;
  // Using <= rather than < lets the segment after the last slash be checked too, so "a/.." is
  // caught.
  while (start <= file.size()) {
    size_t slash = file.find('/', start);
    std::string_view part = file.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Parses an absolute address; nothing without a scheme.
std::optional<std::string> address_scheme(const std::string &address) {
  // Zero-initialised so that ne_uri_free on a failed parse only frees fields that were set.
  ne_uri uri{};
  if (ne_uri_parse(address.c_str(), &uri) != 0 || !uri.scheme || !uri.scheme[0]) {
    ne_uri_free(&uri);
    return std::nullopt;
  }
  // Copied before ne_uri_free releases the parsed fields.
  std::string scheme = uri.scheme;
  ne_uri_free(&uri);
  return scheme;
}

}  // namespace

std::optional<NativeProgram> native_program(const Registry &registry, std::string_view root,
                                            std::string_view value_name, std::string_view key_path,
                                            std::string_view file) {
  std::optional<std::string> value = launch_registry_value(registry, root, key_path, value_name);
  // The value must be an absolute path.
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  NativeProgram program;
  if (!file.empty()) {
    if (climbs_out(file)) return std::nullopt;
    // Example: value "/opt/game" and file "bin/run" give program "/opt/game/bin/run", run in
    // "/opt/game".
    program.program = *value + "/" + std::string(file);
    program.working_dir = *value;
  } else {
    program.program = *value;
    size_t slash = value->rfind('/');
    // The value starts with '/', so rfind always finds one: "/game" runs in "/", and
    // "/opt/game/run" runs in "/opt/game".
    program.working_dir = slash == 0 ? "/" : value->substr(0, slash);
  }
  return program;
}

bool native_launch(Service *service, std::string_view root, std::string_view value_name,
                   std::string_view key_path, std::string_view file) {
  if (!service->registry || !service->launcher) return false;
  std::optional<NativeProgram> program = native_program(*service->registry, root, value_name, key_path, file);
  if (!program) return false;
  // The argument vector holds only the program itself.
  return service->launcher->spawn({program->program}, program->working_dir);
}

BrowserAction browser_action(Service *service, std::string_view mode, const std::string &target,
                             const char *browser) {
  BrowserAction action;
  // Only mode "URL" launches anything; any other mode, or a target without a scheme, leaves the
  // action at None.
  if (mode != "URL") return action;
  std::optional<std::string> scheme = address_scheme(target);
  if (!scheme) return action;
  const BrowserTable *browsers = service->launcher ? &service->launcher->browsers : nullptr;
  std::string_view name = browser ? browser : "";

  // A named browser is used only when its path is known; without it the name falls through to the
  // final else and the address is opened instead.
  if (name == "chrome" && browsers && !browsers->chrome.empty()) {
    action.kind = BrowserAction::Spawn;
    action.argv = {browsers->chrome, "--new-tab-page", target, "--kiosk", "--start-maximized"};
  } else if (name == "firefox" && browsers && !browsers->firefox.empty()) {
    action.kind = BrowserAction::Spawn;
    action.argv = {browsers->firefox, target};
  } else if (name == "iexplore" && browsers && !browsers->iexplore.empty()) {
    action.kind = BrowserAction::Spawn;
    action.argv = {browsers->iexplore, target};
  } else if (name == "system") {
    // Only a scheme the desktop has a handler for: an address must not reach an
    // opener that would guess at it. Finding that out is slow, so it is never
    // waited for here: an unknown scheme opens once the answer is in.
    std::optional<bool> handled = service->launcher ? service->launcher->scheme_handled(*scheme) : false;
    // With no launcher, the ternary yields an engaged false, so the action stays None. An empty
    // optional means the answer is not known yet.
    if (!handled) {
      action.kind = BrowserAction::OpenWhenHandled;
      action.address = target;
      action.scheme = *scheme;
    } else if (*handled) {
      action.kind = BrowserAction::Open;
      action.address = target;
    }
  } else {
    // Any other browser name, including nullptr, opens the address.
    action.kind = BrowserAction::Open;
    action.address = target;
  }
  return action;
}

void browser_launch(Service *service, std::string_view mode, const std::string &target,
                    const char *browser) {
  BrowserAction action = browser_action(service, mode, target, browser);
  // browser_action dereferences service, so service must not be null even though the launcher may
  // be missing.
  if (!service->launcher) return;
  switch (action.kind) {
    case BrowserAction::Spawn: service->launcher->spawn(action.argv, ""); break;
    case BrowserAction::Open: service->launcher->open_address(action.address); break;
    case BrowserAction::OpenWhenHandled: service->launcher->open_when_handled(action.scheme, action.address); break;
    case BrowserAction::None: break;
  }
}

std::string game_open_page(const Service *service, std::string_view address) {
  // Only the address is escaped; web_host is inserted as it stands.
  return "http://" + service->settings.web_host + "/live/open?dest=" + url_escape(address);
}

bool game_id_safe_for_path(std::string_view id) {
  // Any "..", not only a whole segment, is rejected, so "a..b" is refused too.
  return !id.empty() && id.find('/') == std::string_view::npos &&
         id.find('\\') == std::string_view::npos && id.find("..") == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::optional<std::string> game_cache_path(const std::string &data_dir, std::string_view id) {
  if (!game_id_safe_for_path(id) || data_dir.empty()) return std::nullopt;
  std::string path = data_dir + "/cache." + std::string(id);
  // Example: data_dir "/var/d" and id "g1" give "/var/d/cache.g1", 15 bytes, well under
  // kCachePathMax.
  if (path.size() > kCachePathMax) return std::nullopt;
  return path;
}
