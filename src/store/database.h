// The local database: the desktop's identity and name, the controllers it has seen
// and the history of game commands, in the SQLite file "info" of the data directory.
//
// Opening never fails outright: a database whose file cannot be opened has no
// handle, and then every statement fails quietly (reads yield "", 0) while the
// desktop name and identity kept in memory still work. The connection is opened in
// SQLite's serialised mode because the network thread and the main thread both use
// it; each call prepares and finalises its own statements, so none is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
class Registry;

// The database file's name inside the data directory.
inline constexpr std::string_view kDatabaseFileName = "info";
// Texts read from the database keep at most 259 bytes (a 260-byte buffer).
inline constexpr std::size_t kInfoValueMax = 259;
// Desktop name and identifiers: at most 64 bytes.
inline constexpr std::size_t kDesktopNameMax = 64;
inline constexpr std::size_t kDesktopIdMax = 64;

class Database {
 public:
  // Opens or creates <data_dir>/info (making data_dir when missing), creates the
  // tables, migrates the schema once, stores "version", takes a stored desktop name
  // and settles the identity with the registry: the database's "uuid" wins; without
  // one the registry identifier restores it; with neither this is a first run and a
  // new UUID is made, written to the registry and flagged by first_run().
  //   registry     where the identity is written back;
  //   registry_id  the identifier registry_read_identity gave before this call;
  //   desktop_name the name to use unless the database holds one (the computer's name).
  // Always returns a Database; is_open() tells whether the file could be opened.
  static std::unique_ptr<Database> db_open(const std::filesystem::path &data_dir, Registry &registry,
                                           std::string_view registry_id, std::string_view desktop_name);
  ~Database();
  Database(const Database &) = delete;
  Database &operator=(const Database &) = delete;

  // True when the file was opened; false means the desktop runs without a database.
  bool is_open() const { return db_ != nullptr; }
  // True when this opening made a new identity: the caller shows the first-run notice.
  bool first_run() const { return first_run_; }
  // The desktop identifier settled by opening. Without a file: the registry's
  // identifier, or a new one kept for this run only.
  const std::string &desktop_id() const { return desktop_id_; }
  // The registry identifier as it stands after opening (set to the database's value
  // when the two differed, or to the new identity on a first run).
  const std::string &registry_id() const { return registry_id_; }
  // The desktop name (at most 64 bytes). Safe to call from any thread.
  std::string desktop_name() const;

  // The first row's value of the setting name, cut to 259 bytes; "" when there is
  // no row, the value is empty or the statement fails.
  std::string info_get(std::string_view name) const;
  // Updates the setting's row when one exists (whatever its value), otherwise inserts one.
  void info_set(std::string_view name, std::string_view value);
  // The first column of the first row of "PRAGMA name" as text, cut to 259 bytes;
  // "" when none. Only plain pragma names (letters, digits, "_") are run.
  std::string db_pragma_text(std::string_view pragma) const;
  // The clients row id of a device identifier; 0 when unknown or on failure.
  uint64_t client_id_for_device(std::string_view device) const;
  // The address a device last paired from ("lastlocation"); empty when unknown.
  std::string client_last_address(std::string_view device) const;
  // Records a completed controller connection: a new row for an unknown device,
  // otherwise the login time, peer address and a count one higher.
  void client_record_connection(std::string_view device, std::string_view device_name,
                                std::string_view peer_address);
  // Every phone paired before, most recently seen first.
  struct ClientRow {
    std::string device;
    std::string name;
    int64_t last_login = 0;  // seconds since 1970 (UTC)
    std::string last_address;
  };
  std::vector<ClientRow> clients_list() const;
  // Forgets a phone: its clients row (and with it any kept secret) goes, so it pairs
  // as a new phone next time. False when there was none.
  bool client_forget(std::string_view device);
  // The same on the database file of a data folder, without opening the desktop's
  // identity (no desktop is running), for a device id or the name of exactly one
  // phone: 1 forgotten, 0 unknown, -1 no database.
  static int client_forget_at(const std::filesystem::path &data_dir, std::string_view device);
  // A browser's long-term secret, kept with its clients row; "" when none.
  std::string client_secret(std::string_view device) const;
  // Keeps a new secret for a device that has a clients row (nothing otherwise).
  void client_set_secret(std::string_view device, std::string_view secret);
  // Adds one history row for a game command; options may be absent (stored as NULL).
  void history_add(std::string_view device, std::string_view location, std::string_view serverurl,
                   std::string_view mapping, std::string_view commandtype, std::string_view command,
                   std::optional<std::string_view> options);
  // Stores a new desktop name as "clientname" and takes it (cut to 64 bytes) as the
  // desktop name. The caller re-encodes the name for web requests. An empty name is
  // ignored.
  void set_desktop_name(std::string_view name);

 private:
  Database() = default;
  void settle_identity(Registry &registry);
  void settle_identity_without_file();

  sqlite3 *db_ = nullptr;
  bool first_run_ = false;
  std::string desktop_id_;
  std::string registry_id_;
  mutable std::mutex name_mutex_;  // desktop_name_ is set on the main thread, read on the network thread
  std::string desktop_name_;
};
