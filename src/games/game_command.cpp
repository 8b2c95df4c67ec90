// "PUSH" from a controller: one game at a time, owned by the controller that started
// it; launch it, then load the controller's binding profile.
#include "games/game_command.h"

#include <cctype>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_state.h"
#include "core/pacer.h"
#include "core/service.h"
#include "games/directory.h"
#include "games/game_api.h"
#include "games/games.h"
#include "games/launch.h"
#include "games/outlet.h"
#include "input/input.h"
#include "input/controller.h"
#include "input/outlet.h"
#include "store/database.h"
#include "value/text.h"
#include "value/json.h"
#include "web/http.h"

namespace {

// Longest active game id kept; the id is cut to this length before games_set_active stores it.
constexpr size_t kActiveGameMax = 64;
// Launch notices are cut to this many characters before notify.
constexpr size_t kNoticeMax = 255;
constexpr const char *kOops = "Oops!";
constexpr const char *kGameActiveText =
    "Looks like someone is currently playing: quit the game on the other controller(s) to start playing.";

// Upper-cases only the first byte, converting through unsigned char so bytes above 127 are valid
// toupper input; "hoverdeck" becomes "Hoverdeck", and an empty name comes back empty.
std::string capitalised(std::string name) {
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

// Controllers without the Dialog ability get no message, so for them a failed launch passes
// silently.
void failed_launch(Service *service, Controller *device, const std::string &body) {
  if (device->can(Ability::Dialog)) game_outlet(service).send_dialog(*device, kOops, body, "failedlaunch");
}

// With browser "system", the command is itself the target, cut to kSystemTargetMax, and the
// directory is scanned for an entry with that exact system_url to name it in the notice; a null or
// any other browser gets its target from game_open_page.
void launch_web_game(Service *service, const std::string &command, const char *browser) {
  std::string target;
  std::optional<std::string> display;
  if (browser && std::string_view(browser) == "system") {
    target = text_cut(command, kSystemTargetMax);
    for (const DirectoryEntry &entry : directory_entries(service)) {
      if (entry.system_url == command) {
        display = entry.name;
        break;
      }
    }
  } else {
    target = game_open_page(service, command);
  }
  // Without a matching directory entry, the raw command text is shown.
  std::string text = "Launching " + (display ? *display : command) + "...";
  notify(service, text_cut(text, kNoticeMax), "");
  browser_launch(service, "URL", target, browser);
}

// Tries the entry's main path first, then each alternative path in order, stopping at the first
// one that native_launch reports as started; only when all of them fail does the controller get
// the failure dialog.
void launch_native_game(Service *service, Controller *device, const std::string &id) {
  std::string app = capitalised(device->app_name);
  const DirectoryEntry *entry = directory_find(service, id);
  if (!entry) {
    failed_launch(service, device, "We couldn't find that game: please launch the game then start using " + app + ".");
    return;
  }
  bool started = native_launch(service, entry->root, entry->key, entry->path, entry->file);
  for (size_t i = 0; !started && i < entry->paths.size(); ++i)
    started = native_launch(service, entry->root, entry->key, entry->paths[i], entry->file);
  if (started) {
    notify(service, text_cut("Launching " + entry->name + "...", kNoticeMax), "");
  } else {
    failed_launch(service, device, "We couldn't find " + entry->name + ". Please launch the game then start using " +
                              app + ".");
  }
}

// Writes nothing without a database; a null browser is stored as an absent option.
void record_history(Service *service, Controller *device, const std::string &id,
                    const std::string &mode, const std::string &command, const char *browser) {
  if (!service->database) return;
  std::optional<std::string_view> options;
  if (browser) options = browser;
  service->database->history_add(device->device_id, device->peer_text, device->server_host, id, mode,
                                 command, options);
}

// The hoverdeck's cached profile, when one exists: true when it was used.
bool load_cached_profile(Service *service, Controller *device, const std::string &id,
                         const std::string &mode, const std::string &command, const char *browser) {
  // Returns false when no cache path exists or the file cannot be opened, and the caller then
  // fetches bindings over HTTP.
  std::optional<std::string> path = game_cache_path(service->settings.data_dir, id);
  if (!path) return false;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return false;
  // Only the first line is read, without its newline and up to kCacheLineMax characters; end of
  // file also stops it.
  std::string line;
  char c;
  while (line.size() < kCacheLineMax && file.get(c) && c != '\n') line += c;

  // The old profile is cleared in every case, so with DEVICE_PAD_BY_GAME set, or when the line is
  // not valid JSON, the controller is left without one, yet true is still returned and history
  // recorded.
  profile_clear(device);
  if (!device->has_flag(DEVICE_PAD_BY_GAME)) {
    Value *profile = nullptr;
    if (json_parse(line.data(), line.size(), &profile) == VALUE_OK) {
      device->input.profile.reset(profile);
      profile_apply(service, device, line.c_str(), line.size());
    }
  }
  record_history(service, device, id, mode, command, browser);
  return true;
}

}  // namespace

// Returns 1 on every path, including refusals for another owner or for pacing.
int game_command(Service *service, Controller *device, const char *id_text, const char *mode_text,
                 const char *url_text, const char *browser) {
  std::string id = id_text ? id_text : "";
  std::string mode = mode_text ? mode_text : "";
  std::string command = url_text ? url_text : "";

  // Pushing the game that is already active skips ownership, pacing and launching, and goes
  // straight to loading bindings.
  if (id != games_active_game(service)) {
    int owner = games_active_controller(service);
    // Owner 0 means nobody holds the game; another controller's number blocks the push before
    // anything launches or changes.
    if (owner != 0 && owner != device->number) {
      if (device->can(Ability::BusyDialog)) game_outlet(service).send_dialog(*device, kOops, kGameActiveText, "gameactive");
      return 1;
    }
    if (mode == "URL" || mode == "native") {
      // A controller sending PUSH after PUSH must not start program after program.
      const std::string &who = device->device_id.empty() ? device->key : device->device_id;
      // A refused launch returns before ownership is taken, so the game stays with its previous
      // owner.
      if (!pacer_allow(&service->games->launch_pacer, who, ev_now(service->loop), kLaunchIntervalSeconds))
        return 1;
    }
    if (mode == "URL") {
      launch_web_game(service, command, browser);
    } else if (mode == "native") {
      launch_native_game(service, device, id);
    }
    // Ownership is taken whatever the launch did.
    games_set_active(service, text_cut(id, kActiveGameMax), device->number);
  }

  // A used cache ends the command here: history is recorded inside, but DEVICE_PAD_BY_GAME is not
  // cleared and inputs are not released.
  if (device->app_name == "hoverdeck" && load_cached_profile(service, device, id, mode, command, browser))
    return 1;
  if (id != "share") {
    // The request goes to the controller's own server_host with the game id as the last path
    // segment, and its reply is tagged "config" under the device key.
    http_get_with_reply(service, "config", device->key,
                        "http://" + device->server_host + "/api/binding/" + id);
  } else if (!device->has_flag(DEVICE_PAD_BY_GAME)) {
    // The "share" id fetches nothing and gets the mouse pad, unless DEVICE_PAD_BY_GAME is set.
    game_outlet(service).pad_set(*device, "mouse", "stateevents", nullptr);
  }
  record_history(service, device, id, mode, command, browser);
  device->flags &= ~static_cast<uint32_t>(DEVICE_PAD_BY_GAME);
  // Let go first: with the type at 0 the release of the profile change that follows
  // would pass over the gamepad, and a held stick or button would stay held.
  input_release_all(device, service);
  device->input.config.type = 0;
  return 1;
}
