// The game directory: parsing the vendor's document, the refresh timer, lookups and
// the installed check.
#include "games/directory.h"
#include "games/games.h"

#include <ev.h>
#include <sys/stat.h>

#include "core/service.h"
#include "games/launch.h"
#include "input/controller.h"
#include "input/outlet.h"
#include "platform/launcher.h"
#include "store/registry.h"
#include "value/text.h"
#include "value/json.h"
#include "value/value.h"
#include "web/analytics.h"
#include "web/http.h"

namespace {

// Which controllers are here and which of the directory's games are installed.
void directory_report(Service *service) {
  // The installed list stays empty (nullopt) while the directory has no entries, so the report can
  // tell "not known yet" from "none installed".
  std::vector<std::string> devices;
  input_outlet(service).each_controller([&](Controller &c) { devices.push_back(c.device_id); });
  std::optional<std::vector<std::string>> installed;
  const std::vector<DirectoryEntry> &entries = directory_entries(service);
  if (!entries.empty()) {
    installed.emplace();
    // Without a registry no game counts as installed, but the list is still sent as present and
    // empty.
    for (const DirectoryEntry &entry : entries)
      if (service->registry && directory_entry_installed(*service->registry, entry)) installed->push_back(entry.id);
  }
  report_directory(service, devices, installed);
}

GameDirectory &directory_of(Service *service) {
  // The directory is created on first use, so every lookup works before any load.
  if (!service->games->directory) service->games->directory = make_part<GameDirectory>();
  return *service->games->directory;
}

// The member's text cut to max, or "" when it is missing or not a string.
std::string member_text(const Value *object, const char *name, size_t max) {
  const Value *v = value_object_get(object, name);
  if (!value_is_string(v)) return "";
  return text_cut(value_text(v), max);
}

bool has_string(const Value *object, const char *name) {
  return value_is_string(value_object_get(object, name));
}

void set_interval(Service *service, double seconds) {
  // The repeat value is also the directory's state, which directory_timer_tick reads back.
  service->games->directory_timer.repeat = seconds;
  // Re-arm so the next expiry is a full interval away.
  if (service->loop) ev_timer_again(service->loop, &service->games->directory_timer);
}

}  // namespace

std::optional<std::vector<DirectoryEntry>> directory_parse(std::string_view body) {
  // Returning nothing here makes directory_load set the retry interval and keep the old entries.
  if (body.size() < 2 || body[0] == '\0') return std::nullopt;
  Value *root = nullptr;
  if (json_parse(body.data(), body.size(), &root) != VALUE_OK) return std::nullopt;
  // The document owns the parsed tree until this function returns.
  ValueRef document(root);

  std::vector<DirectoryEntry> entries;
  const Value *data = value_is_object(root) ? value_object_get(root, "data") : nullptr;
  // A JSON reply without a "data" array still counts as a load and installs an empty directory.
  if (!value_is_array(data)) return entries;
  for (uint32_t i = 0; i < value_array_count(data); ++i) {
    const Value *game = value_array_at(data, i);
    if (!value_is_object(game)) continue;
    // Entries that lack a string id or name are skipped.
    if (!has_string(game, "id") || !has_string(game, "name")) continue;
    // "usekey" stands in for a missing "file": its presence alone counts.
    if (!value_object_get(game, "file") && !value_object_get(game, "usekey")) continue;
    DirectoryEntry entry;
    entry.id = member_text(game, "id", kDirectoryIdMax);
    entry.name = member_text(game, "name", kDirectoryNameMax);
    entry.root = member_text(game, "root", kDirectoryRootMax);
    entry.path = member_text(game, "path", kDirectoryPathMax);
    entry.key = member_text(game, "key", kDirectoryKeyMax);
    entry.file = member_text(game, "file", kDirectoryFileMax);
    entry.url = member_text(game, "url", kDirectoryUrlMax);
    entry.system_url = member_text(game, "systemurl", kDirectoryUrlMax);
    const Value *paths = value_object_get(game, "paths");
    if (value_is_array(paths)) {
      for (uint32_t p = 0; p < value_array_count(paths); ++p) {
        const Value *path = value_array_at(paths, p);
        // A non-string item is skipped, and the other paths keep their order.
        if (!value_is_string(path)) continue;
        entry.paths.push_back(text_cut(
            std::string_view(value_string_chars(path), value_string_length(path)), kDirectoryPathMax));
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::string directory_address(const Service *service) {
  return "https://" + service->settings.api_host + "/desktop/windows/directory";
}

void directory_timer_tick(Service *service) {
  GameDirectory &directory = directory_of(service);
  double repeat = service->games->directory_timer.repeat;
  // Trace: with no entries it fetches on every tick (10 s while checking, 600 s after a failure).
  // With entries and the 86400 s interval, the daily refresh fetches. With entries at 10 s, a
  // fetch is already on its way, so it waits.
  if (!directory.entries.empty() && repeat != kDirectoryLoadedInterval) return;
  http_get_with_reply(service, "directory", "load", directory_address(service));
  // After the daily fetch the timer drops to checking. A successful load sets the daily interval
  // again.
  if (repeat == kDirectoryLoadedInterval) set_interval(service, kDirectoryCheckInterval);
}

void directory_load(Service *service, const std::string &body) {
  std::optional<std::vector<DirectoryEntry>> entries = directory_parse(body);
  // An unusable reply keeps the current entries and tries again in 600 s.
  if (!entries) {
    set_interval(service, kDirectoryRetryInterval);
    return;
  }
  GameDirectory &directory = directory_of(service);
  // The "Directory" report goes out only when the directory was empty before, for example on the
  // first load or after directory_clear.
  bool was_empty = directory.entries.empty();
  directory.entries = std::move(*entries);
  directory.by_id.clear();
  // Assigning in document order means that a later duplicate id overwrites the earlier index.
  for (size_t i = 0; i < directory.entries.size(); ++i) directory.by_id[directory.entries[i].id] = i;
  set_interval(service, kDirectoryLoadedInterval);
  if (was_empty) directory_report(service);
  // Find out ahead which of the games' own schemes have a handler, so that their
  // "system" launches need not wait for the answer.
  if (service->launcher) {
    for (const DirectoryEntry &entry : directory.entries) {
      // For "game:run" the scheme is "game". A leading colon gives no scheme, so nothing is asked.
      size_t colon = entry.system_url.find(':');
      if (colon != std::string::npos && colon > 0)
        service->launcher->scheme_handled(entry.system_url.substr(0, colon));
    }
  }
}

const DirectoryEntry *directory_find(Service *service, std::string_view id) {
  GameDirectory &directory = directory_of(service);
  auto found = directory.by_id.find(std::string(id));
  // The pointer stays valid only until the next load replaces entries.
  return found == directory.by_id.end() ? nullptr : &directory.entries[found->second];
}

const std::vector<DirectoryEntry> &directory_entries(Service *service) {
  return directory_of(service).entries;
}

bool directory_entry_installed(const Registry &registry, const DirectoryEntry &entry) {
  std::optional<std::string> folder = launch_registry_value(registry, entry.root, entry.path, entry.key);
  // If the main key has no folder value, the entry is not installed. The alternative paths are not
  // tried here.
  if (!folder) return false;
  // With no file the path ends in "/", so only an existing folder counts.
  std::string path = *folder + "/" + entry.file;
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

void directory_clear(Service *service) {
  // Unlike directory_of, this never creates a directory just to clear it.
  if (!service->games || !service->games->directory) return;
  service->games->directory->entries.clear();
  service->games->directory->by_id.clear();
}
