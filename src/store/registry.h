// Registry values: hive + key path + value name -> text, kept as one small,
// hand-editable text file per hive under the configuration directory
// ($XDG_CONFIG_HOME/corvane, or --config-dir).
//
// File <dir>/<HIVE NAME>.reg, UTF-8, one item per line:
//
//   ; Corvane registry: HKEY_CURRENT_USER
//   [Software\Corvane\Corvane Console]
//   "Info"="0f8fad5b-d9cb-469f-a165-70867728950e"
//   @="the key's unnamed (default) value"
//
// - A line "[path]" opens a key: the path is everything between the first "[" and
//   the "]" that ends the line, naming every component from the hive down,
//   separated by "\". A component is 1 to 255 bytes without control characters.
//   A key exists when it has a section or is a parent of one, so a hand-written
//   "[A\B\C]" alone also makes "A" and "A\B" exist. Sections naming the same key
//   (in any letter case) are merged.
// - "name"="text" sets a value of the key above; @="text" sets the unnamed value.
//   Inside the quotes "\\" is a backslash, "\"" a double quote, "\n" a line feed,
//   "\r" a carriage return, "\t" a tab and "\xHH" any byte but NUL. Spaces around "="
//   are allowed. When a name appears twice in a key, the later line wins.
// - Spaces and tabs around a line, and the CR of CRLF line ends, are ignored.
//   Blank lines and lines starting with ";" or "#" are comments. Lines that fit
//   none of these forms, and value lines under no valid key, are ignored.
// - Key and value names match without regard to ASCII letter case, as Windows
//   matches them; the case first written is the one kept.
// - Every write rewrites the whole file from what was understood (comments and
//   unreadable lines are not carried over) through a temporary file in the same
//   directory and a rename, so a crash leaves either the old or the new file.
//   The file is written with mode 0600 and its directory made 0700: the identity
//   is nobody else's business.
//
// Only text values exist: the program never looks at a value's type.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class RegistryHive {
  ClassesRoot,
  CurrentUser,
  LocalMachine,
  Users,
  CurrentConfig,
};

// Results of registry writes; the numbers are those Windows gives for the same cases.
enum RegistryResult : int {
  REGISTRY_OK = 0,
  REGISTRY_E_NOT_FOUND = 2,   // the key does not exist
  REGISTRY_E_ACCESS = 5,      // the file or its directory cannot be written
  REGISTRY_E_WRITE = 29,      // writing or renaming the file failed
  REGISTRY_E_ARGUMENT = 87,   // a malformed key path or name
};

// The key that holds the desktop's identity, under HKEY_CURRENT_USER.
inline constexpr std::string_view kRegistryConsoleKey = "Software\\Corvane\\Corvane Console";
inline constexpr std::string_view kRegistryIdentityValue = "Info";
// The identity as held in memory: at most 64 bytes.
inline constexpr std::size_t kRegistryIdentityMax = 64;
// An identity is written as at most 259 characters, the room of the value's buffer.
inline constexpr std::size_t kRegistryWriteMax = 259;
// Windows limits one key name (a path component) to 255 characters.
inline constexpr std::size_t kRegistryKeyNameMax = 255;

// Owner-only modes of the files and folders that hold the identity and secrets.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// Takes every group and other permission away from path (a file or a folder) when it
// has any, and says so on standard error. True when the mode was changed; a path that
// does not exist, or that this user may not change, is left as it is.
bool store_make_private(const std::filesystem::path &path);

// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", ...; also the hive file's base name.
std::string_view registry_hive_name(RegistryHive hive);
// The hive for its full name ("HKEY_LOCAL_MACHINE"), matched without regard to case;
// nothing for any other text. Abbreviations are left to the caller, since what a
// given abbreviation should select is the caller's decision.
std::optional<RegistryHive> registry_hive_from_name(std::string_view name);

// Access to the hive files of one configuration directory. Every call reads the
// file afresh, so hand edits are seen at once. Reads may run on any thread; writes
// of all instances in the process are serialised.
class Registry {
 public:
  explicit Registry(std::filesystem::path config_dir);

  const std::filesystem::path &config_dir() const { return dir_; }
  // <config dir>/<hive name>.reg
  std::filesystem::path hive_file(RegistryHive hive) const;

  // True when the key can be opened. The empty path is the hive itself and always
  // exists; a malformed path never does.
  bool key_exists(RegistryHive hive, std::string_view key) const;
  // The value's text; nothing when the key or the value is missing. The empty name
  // is the key's unnamed value.
  std::optional<std::string> read_value(RegistryHive hive, std::string_view key,
                                        std::string_view name) const;
  // Sets a value of an existing key. Never creates the key: a missing key gives
  // REGISTRY_E_NOT_FOUND and leaves the file untouched.
  int write_value(RegistryHive hive, std::string_view key, std::string_view name,
                  std::string_view text);
  // Creates the key and any missing parents (and the directory). An existing key is
  // left as it is. For the install step and tests; the program itself never creates keys.
  int create_key(RegistryHive hive, std::string_view key);
  // Makes the configuration directory and the hive files in it private (0700, 0600)
  // when they are looser.
  void make_private();
  // Names of the key's direct subkeys, in case-insensitive alphabetical order as
  // Windows enumerates them; nothing when the key does not exist.
  std::optional<std::vector<std::string>> list_subkeys(RegistryHive hive,
                                                       std::string_view key) const;

 private:
  std::filesystem::path dir_;
};

// The identity from "Info" under HKEY_CURRENT_USER\Software\Corvane\Corvane Console,
// cut to 64 bytes; "" when the key or the value is missing.
std::string registry_read_identity(const Registry &registry);
// Writes the identity (cut to 259 bytes) to "Info" of the existing key. When the key
// is missing, returns REGISTRY_E_NOT_FOUND and writes nothing; REGISTRY_OK on success.
int registry_write_identity(Registry &registry, std::string_view text);
// True when a URL scheme has a handler: the key HKEY_CLASSES_ROOT\<scheme> exists.
// An empty scheme, or one holding "\" (which would reach a deeper key), is never handled.
bool registry_scheme_handled(const Registry &registry, std::string_view scheme);
// The install step: creates HKEY_CURRENT_USER\Software\Corvane\Corvane Console under
// the configuration directory when absent. Returns REGISTRY_OK or the failure.
int registry_install_key(const std::filesystem::path &config_dir);
// The same on an open registry at start-up, so that every install keeps a second copy
// of the identity: creates the key when missing and says so on standard error. True
// when it made the key.
bool registry_ensure_console_key(Registry &registry);
