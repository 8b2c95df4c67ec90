#include "store/database.h"

#include <algorithm>
#include <initializer_list>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "store/registry.h"
#include "value/text.h"

namespace {

constexpr const char *kCreateInfo =
    "CREATE TABLE IF NOT EXISTS info (id INTEGER PRIMARY KEY, name TEXT, value TEXT, created NUMERIC)";
constexpr const char *kCreateClients =
    "CREATE TABLE IF NOT EXISTS clients (id INTEGER PRIMARY KEY, device TEXT, name TEXT, created NUMERIC, "
    "lastlogin NUMERIC, lastlocation TEXT, connectioncount NUMERIC)";
constexpr const char *kCreateHistory =
    "CREATE TABLE IF NOT EXISTS history (id INTEGER PRIMARY KEY, device TEXT, location TEXT, serverurl TEXT, "
    "mapping TEXT, commandtype TEXT, command TEXT, options TEXT, created NUMERIC)";

// One prepared statement, finalised on scope exit. Texts are bound as UTF-8 with
// their length, so outside text never becomes part of the SQL.
class Statement {
 public:
  Statement(sqlite3 *db, const char *sql) {
    if (db && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      // The error text is not shown anywhere; the statement simply does nothing.
      (void)sqlite3_errmsg(db);
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement &text(int index, std::string_view value) {
    // An empty view may carry no pointer, which SQLite would store as NULL instead of "".
    const char *chars = value.data() ? value.data() : "";
    if (stmt_) sqlite3_bind_text64(stmt_, index, chars, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  Statement &optional_text(int index, std::optional<std::string_view> value) {
    if (!value) {
      if (stmt_) sqlite3_bind_null(stmt_, index);
      return *this;
    }
    return text(index, *value);
  }
  Statement &integer(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // Advances to the next row; false at the end or on failure.
  bool row() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
  // Runs a statement that returns no rows.
  bool run() {
    if (!stmt_) return false;
    int rc = sqlite3_step(stmt_);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }
  std::string column_text(int index, std::size_t max) const {
    auto *chars = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, index));
    if (!chars) return {};
    auto length = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
    // Stop at a NUL as the fixed text buffers would.
    std::string_view text(chars, length);
    text = text.substr(0, text.find('\0'));
    return text_cut(text, max);
  }
  int64_t column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

 private:
  sqlite3_stmt *stmt_ = nullptr;
};

void exec_ignoring_errors(sqlite3 *db, const char *sql) { Statement(db, sql).run(); }

std::string new_uuid_text() {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

bool plain_pragma_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

std::unique_ptr<Database> Database::db_open(const std::filesystem::path &data_dir, Registry &registry,
                                            std::string_view registry_id, std::string_view desktop_name) {
  std::unique_ptr<Database> database(new Database());
  database->registry_id_ = text_cut(registry_id, kRegistryIdentityMax);
  database->desktop_name_ = text_cut(desktop_name, kDesktopNameMax);
  if (data_dir.empty()) {
    database->settle_identity_without_file();
    return database;
  }

  // Every install keeps the registry copy of the identity, not only one set up by
  // the install step; and the identity and the browsers' secrets stay the user's.
  registry_ensure_console_key(registry);
  registry.make_private();

  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);  // a failure shows up as a failed open
  store_make_private(data_dir);
  std::string path = (data_dir / kDatabaseFileName).string();
  // SQLite would create the file readable by everyone; its journals take its mode.
  int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (created >= 0) ::close(created);
  store_make_private(path);
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    database->settle_identity_without_file();
    return database;
  }
  database->db_ = db;

  for (const char *sql : {kCreateInfo, kCreateClients, kCreateHistory}) exec_ignoring_errors(db, sql);

  // Version 1 adds info.modified. Run once: a database already at 1 is left alone.
  std::string version = database->db_pragma_text("user_version");
  if (version.empty() || version == "0") {
    exec_ignoring_errors(db, "ALTER TABLE info ADD COLUMN modified NUMERIC");
    exec_ignoring_errors(db, "PRAGMA user_version = 1");
  }

  // A browser's long-term secret lives beside its clients row; the column is added
  // when missing (adding it twice fails harmlessly).
  exec_ignoring_errors(db, "ALTER TABLE clients ADD COLUMN secret TEXT");

  if (database->info_get("version").empty()) database->info_set("version", "1");

  std::string stored_name = database->info_get("clientname");
  if (!stored_name.empty()) database->desktop_name_ = text_cut(stored_name, kDesktopNameMax);

  database->settle_identity(registry);
  return database;
}

void Database::settle_identity(Registry &registry) {
  std::string stored = text_cut(info_get("uuid"), kDesktopIdMax);
  if (!stored.empty()) {
    desktop_id_ = stored;
    if (registry_id_ != stored) {
      registry_id_ = stored;
      registry_write_identity(registry, registry_id_);  // fails quietly without the key
    }
    return;
  }
  if (registry_id_.empty()) {
    registry_id_ = new_uuid_text();
    registry_write_identity(registry, registry_id_);
    first_run_ = true;
  }
  desktop_id_ = registry_id_;
  info_set("uuid", registry_id_);
}

void Database::settle_identity_without_file() {
  // Phones and the web directory still need a name for this desktop: the registry's
  // identity when it has one, else one for this run only. Nothing is written, so a
  // later start with a working file settles the identity as usual.
  desktop_id_ = !registry_id_.empty() ? registry_id_ : new_uuid_text();
}

Database::~Database() {
  if (db_) sqlite3_close_v2(db_);
}

std::string Database::desktop_name() const {
  std::lock_guard lock(name_mutex_);
  return desktop_name_;
}

std::string Database::info_get(std::string_view name) const {
  Statement select(db_, "SELECT value FROM info WHERE name = ?1");
  select.text(1, name);
  return select.row() ? select.column_text(0, kInfoValueMax) : std::string();
}

void Database::info_set(std::string_view name, std::string_view value) {
  // A row whose value is empty (or NULL) still exists: update it rather than add a
  // second one that info_get, reading the first row, would never see.
  bool exists = false;
  {
    Statement select(db_, "SELECT 1 FROM info WHERE name = ?1");
    select.text(1, name);
    exists = select.row();
  }
  if (exists) {
    Statement update(db_, "UPDATE info SET value = ?1, modified = CURRENT_TIMESTAMP WHERE name = ?2");
    update.text(1, value).text(2, name).run();
  } else {
    Statement insert(db_, "INSERT INTO info (name, value, created) VALUES (?1,?2,CURRENT_TIMESTAMP)");
    insert.text(1, name).text(2, value).run();
  }
}

std::string Database::db_pragma_text(std::string_view pragma) const {
  // A pragma name cannot be a bound parameter, so only a plain identifier is let in.
  if (!plain_pragma_name(pragma)) return {};
  std::string sql = "PRAGMA " + std::string(pragma);
  Statement statement(db_, sql.c_str());
  return statement.row() ? statement.column_text(0, kInfoValueMax) : std::string();
}

uint64_t Database::client_id_for_device(std::string_view device) const {
  Statement select(db_, "SELECT id FROM clients WHERE device = ?1");
  select.text(1, device);
  return select.row() ? static_cast<uint64_t>(select.column_int64(0)) : 0;
}

std::string Database::client_last_address(std::string_view device) const {
  Statement select(db_, "SELECT lastlocation FROM clients WHERE device = ?1");
  select.text(1, device);
  return select.row() ? select.column_text(0, kInfoValueMax) : std::string();
}

void Database::client_record_connection(std::string_view device, std::string_view device_name,
                                        std::string_view peer_address) {
  uint64_t id = 0;
  uint32_t count = 0;
  {
    Statement select(db_, "SELECT id, connectioncount FROM clients WHERE device = ?1");
    select.text(1, device);
    if (select.row()) {
      id = static_cast<uint64_t>(select.column_int64(0));
      count = static_cast<uint32_t>(select.column_int64(1));
    }
  }
  ++count;
  if (id != 0) {
    Statement update(db_,
                     "UPDATE clients SET lastlogin = CURRENT_TIMESTAMP, lastlocation = ?1, connectioncount = ?2 "
                     "WHERE id = ?3");
    update.text(1, peer_address).integer(2, count).integer(3, static_cast<int64_t>(id)).run();
  } else {
    Statement insert(db_,
                     "INSERT INTO clients (device, name, created, lastlogin, lastlocation, connectioncount) "
                     "VALUES (?1,?2,CURRENT_TIMESTAMP,CURRENT_TIMESTAMP,?3,?4)");
    insert.text(1, device).text(2, device_name).text(3, peer_address).integer(4, 1).run();
  }
}

std::vector<Database::ClientRow> Database::clients_list() const {
  std::vector<ClientRow> rows;
  Statement select(db_,
                   "SELECT device, name, CAST(strftime('%s', lastlogin) AS INTEGER), lastlocation "
                   "FROM clients ORDER BY lastlogin DESC, id DESC");
  while (select.row()) {
    ClientRow row;
    row.device = select.column_text(0, kInfoValueMax);
    row.name = select.column_text(1, kInfoValueMax);
    row.last_login = select.column_int64(2);
    row.last_address = select.column_text(3, kInfoValueMax);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool Database::client_forget(std::string_view device) {
  if (client_id_for_device(device) == 0) return false;
  Statement remove(db_, "DELETE FROM clients WHERE device = ?1");
  remove.text(1, device).run();
  return true;
}

int Database::client_forget_at(const std::filesystem::path &data_dir, std::string_view device) {
  std::filesystem::path file = data_dir / std::string(kDatabaseFileName);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return -1;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, 2000);
  // A device id, else the name of exactly one phone.
  int result = 0;
  std::string device_id;
  {
    Statement select(db, "SELECT device FROM clients WHERE device = ?1");
    select.text(1, device);
    if (select.row()) device_id = std::string(device);
  }
  if (device_id.empty()) {
    Statement select(db, "SELECT DISTINCT device FROM clients WHERE name = ?1");
    select.text(1, device);
    if (select.row()) {
      device_id = select.column_text(0, kInfoValueMax);
      if (select.row()) device_id.clear();  // two phones of that name
    }
  }
  if (!device_id.empty()) {
    Statement remove(db, "DELETE FROM clients WHERE device = ?1");
    remove.text(1, device_id).run();
    result = 1;
  }
  sqlite3_close(db);
  return result;
}

std::string Database::client_secret(std::string_view device) const {
  Statement select(db_, "SELECT secret FROM clients WHERE device = ?1 AND secret IS NOT NULL");
  select.text(1, device);
  return select.row() ? select.column_text(0, kInfoValueMax) : std::string();
}

void Database::client_set_secret(std::string_view device, std::string_view secret) {
  Statement update(db_, "UPDATE clients SET secret = ?1 WHERE device = ?2");
  update.text(1, secret).text(2, device).run();
}

void Database::history_add(std::string_view device, std::string_view location, std::string_view serverurl,
                           std::string_view mapping, std::string_view commandtype, std::string_view command,
                           std::optional<std::string_view> options) {
  Statement insert(db_,
                   "INSERT INTO history (device, location, serverurl, mapping, commandtype, command, options, "
                   "created) VALUES (?1,?2,?3,?4,?5,?6,?7,CURRENT_TIMESTAMP)");
  insert.text(1, device)
      .text(2, location)
      .text(3, serverurl)
      .text(4, mapping)
      .text(5, commandtype)
      .text(6, command)
      .optional_text(7, options)
      .run();
}

void Database::set_desktop_name(std::string_view name) {
  if (name.empty()) return;
  info_set("clientname", name);
  std::lock_guard lock(name_mutex_);
  desktop_name_ = text_cut(name, kDesktopNameMax);
}
