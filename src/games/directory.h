// The game directory: the installed games controllers may start by identifier,
// downloaded from the vendor's service, refreshed daily, retried while missing.
// Network thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct Service;
class Registry;

// What is kept of each member of a game object.
inline constexpr size_t kDirectoryIdMax = 64;
inline constexpr size_t kDirectoryNameMax = 129;
inline constexpr size_t kDirectoryRootMax = 21;
inline constexpr size_t kDirectoryPathMax = 255;
inline constexpr size_t kDirectoryKeyMax = 129;
inline constexpr size_t kDirectoryFileMax = 129;
inline constexpr size_t kDirectoryUrlMax = 129;

// The directory timer's repeat interval is this Part's state.
inline constexpr double kDirectoryCheckInterval = 10.0;     // checking
inline constexpr double kDirectoryLoadedInterval = 86400.0; // loaded: refresh in a day
inline constexpr double kDirectoryRetryInterval = 600.0;    // the last load failed

struct DirectoryEntry {
  std::string id;
  std::string name;
  std::string root;        // registry hive selector
  std::string path;        // main registry key path
  std::string key;         // name of the value holding the folder or program
  std::string file;        // program relative to that folder; "" = the value is the program
  std::string system_url;  // "systemurl"
  std::string url;         // kept, not otherwise used
  std::vector<std::string> paths;  // alternative key paths, tried in order
};

struct GameDirectory {
  std::vector<DirectoryEntry> entries;  // document order
  // id -> index into entries; the last entry of an id wins.
  std::unordered_map<std::string, size_t> by_id;
};

// Parses a directory reply. Nothing when the body is shorter than 2 bytes, starts
// with NUL or is not JSON; otherwise the usable entries (none when "data" is missing).
std::optional<std::vector<DirectoryEntry>> directory_parse(std::string_view body);

// The address the directory is fetched from: https, the API host, "/desktop/windows/directory".
std::string directory_address(const Service *service);

// The directory timer handler: queues the request while the directory is empty, and
// once a day after a load.
void directory_timer_tick(Service *service);
// The "directory" command: installs a reply, or sets the retry interval when it is
// unusable. Sends the "Directory" event after a first load.
void directory_load(Service *service, const std::string &body);
// Lookup by id; nullptr when absent.
const DirectoryEntry *directory_find(Service *service, std::string_view id);
// Entries in document order (empty when none).
const std::vector<DirectoryEntry> &directory_entries(Service *service);
// True when the registry value of the entry's main key names a folder in which the
// entry's file exists (with no file: the folder itself exists).
bool directory_entry_installed(const Registry &registry, const DirectoryEntry &entry);
// Destroys every entry (service stop).
void directory_clear(Service *service);
