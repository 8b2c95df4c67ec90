// Starting games: a web game in a browser or through the address's handler, a native
// game from the folder or program a registry value names. Network thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/registry.h"

struct Service;

// A registry value read for a native game keeps at most this many bytes.
inline constexpr size_t kNativeValueMax = 259;
// The first line of a cached binding profile, and the cache file's path.
inline constexpr size_t kCacheLineMax = 32767;
inline constexpr size_t kCachePathMax = 4095;
// The target of a "system" launch.
inline constexpr size_t kSystemTargetMax = 1023;

// The hive a directory entry's root selects: "HKCR" and "HKCU" (and the full name
// HKEY_CURRENT_USER) the current user's, every other root the local machine's.
RegistryHive launch_hive(std::string_view root);

// The value named value_name under key_path in root's hive, cut to kNativeValueMax;
// nothing when the path or the name is empty, or the key or value is missing.
std::optional<std::string> launch_registry_value(const Registry &registry, std::string_view root,
                                                 std::string_view key_path,
                                                 std::string_view value_name);

// What a native launch starts: the program and its working folder.
struct NativeProgram {
  std::string program;
  std::string working_dir;
};
// With a file: the value is the folder, the program is folder/file and runs there.
// Without: the value is the program, run in its own folder. Nothing when the value is
// missing, the program is not an absolute path, or file climbs out of the folder.
std::optional<NativeProgram> native_program(const Registry &registry, std::string_view root,
                                            std::string_view value_name, std::string_view key_path,
                                            std::string_view file);
// Starts the native program; true when a process was started.
bool native_launch(Service *service, std::string_view root, std::string_view value_name,
                   std::string_view key_path, std::string_view file);

// What a browser launch does: start a program with argv, open an address, open it
// once its scheme is known to have a handler, or nothing.
struct BrowserAction {
  enum Kind { None, Spawn, Open, OpenWhenHandled } kind = None;
  std::vector<std::string> argv;
  std::string address;
  std::string scheme;  // OpenWhenHandled
};
// Decides without starting anything (mode, target, browser or nullptr).
BrowserAction browser_action(Service *service, std::string_view mode, const std::string &target,
                             const char *browser);
// Starts what browser_action chose. Failures are silent.
void browser_launch(Service *service, std::string_view mode, const std::string &target,
                    const char *browser);

// The vendor's game-opening page for a game address: http, the web host,
// "/live/open?dest=" and the escaped address.
std::string game_open_page(const Service *service, std::string_view address);

// True when a game identifier may name a file: not empty, no "/", "\" or "..".
bool game_id_safe_for_path(std::string_view id);
// data_dir + "/cache." + id, or nothing when the id is unsafe or the path too long.
std::optional<std::string> game_cache_path(const std::string &data_dir, std::string_view id);
