/*
 * Tests for Database, which opens an SQLite file named "info" in a data directory, keeps the
 * desktop identity both in that file's info table and as a registry value, and offers client,
 * history and info statements. Each test gets a fresh scratch directory holding the data folder
 * and the registry's configuration folder, and opens the database the way the service does: read
 * the registry identity first, then call db_open with it and a computer name. The tests check how
 * the two identity copies are reconciled on each start, schema creation and migration, file
 * permissions, text handling, and the fallback when no file can be opened.
 */
#include "store/database.h"

#include <thread>

#include <gtest/gtest.h>

#include "store/registry.h"
#include "test_support.h"

namespace {

using store_test::hex_of;
using store_test::ScratchDir;
using store_test::sqlite_shell;

// Every registry read and write in these tests goes to the current-user hive.
constexpr auto HKCU = RegistryHive::CurrentUser;

// 8-4-4-4-12 lower-case hexadecimal digits.
bool is_uuid_text(const std::string &text) {
  // A UUID in text form is 32 hex digits plus 4 hyphens, so any other length fails at once.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens follow the groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, then 18, then 23.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    // Upper-case digits are rejected, so "ABCDEF00-..." does not count as identity text here.
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A data directory and a configuration directory, opened the way the service opens
// them: read the registry identity first, then open the database.
class DatabaseTest : public ::testing::Test {
 protected:
  // The default name "HOST" is the computer name, which tests expect back as desktop_name whenever
  // no name is stored.
  std::unique_ptr<Database> open(std::string_view computer_name = "HOST") {
    // The registry identity is read before db_open, so a value written by an earlier open is
    // passed into this one.
    return Database::db_open(data_dir(), registry_, registry_read_identity(registry_), computer_name);
  }
  std::filesystem::path data_dir() const { return scratch_ / "data"; }
  // The database file is named "info" and sits inside the data directory.
  std::filesystem::path db_file() const { return data_dir() / "info"; }
  // Runs SQL through the sqlite shell on the file; the output joins rows with newlines and columns
  // with '|', which the expected strings below follow.
  std::string query(std::string_view sql) const { return sqlite_shell(db_file(), sql); }
  std::optional<std::string> registry_info() const {
    // Yields nullopt when the key or its value is absent.
    return registry_.read_value(HKCU, kRegistryConsoleKey, kRegistryIdentityValue);
  }
  // Creates the console key as the install step would; tests that skip this see db_open create the
  // key itself.
  void install_key() { ASSERT_EQ(registry_install_key(registry_.config_dir()), REGISTRY_OK); }
  // Makes a database file at data_dir() with the shell, as an older program would have left it.
  void make_db(std::string_view sql) {
    // The shell creates the database file but not its folder.
    std::filesystem::create_directories(data_dir());
    sqlite_shell(db_file(), sql);
  }

  // Declared before registry_ because members are built in declaration order and registry_ is
  // built from scratch_.
  ScratchDir scratch_;
  Registry registry_{scratch_ / "config"};
};

TEST_F(DatabaseTest, FreshFolderCreatesEverythingAndFlagsTheFirstRunOnce) {
  install_key();
  auto db = open();
  ASSERT_TRUE(db->is_open());
  EXPECT_TRUE(db->first_run());
  EXPECT_TRUE(std::filesystem::is_regular_file(db_file()));

  // All three tables are made on a fresh folder, listed in name order.
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), "clients\nhistory\ninfo");
  // A fresh file starts at schema version 1 and already has the modified column, so no migration
  // is needed later.
  EXPECT_EQ(query("PRAGMA user_version"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('info') WHERE name = 'modified'"), "1");
  EXPECT_EQ(query("SELECT value FROM info WHERE name = 'version'"), "1");
  std::string uuid = query("SELECT value FROM info WHERE name = 'uuid'");
  EXPECT_TRUE(is_uuid_text(uuid)) << uuid;
  EXPECT_EQ(db->desktop_id(), uuid);
  EXPECT_EQ(db->registry_id(), uuid);
  EXPECT_EQ(registry_info(), uuid);
  EXPECT_EQ(db->desktop_name(), "HOST");
  // Only the version and uuid rows exist, and both carry a creation time.
  EXPECT_EQ(query("SELECT count(*) FROM info WHERE created IS NOT NULL"), "2");
  // Destroying the Database closes it, so the next open reads only what is on disk and in the
  // registry.
  db.reset();

  // The next start finds both copies: no notice, same identity, no new rows.
  auto again = open();
  EXPECT_FALSE(again->first_run());
  EXPECT_EQ(again->desktop_id(), uuid);
  // Reopening inserts no duplicate version or uuid row.
  EXPECT_EQ(query("SELECT name, count(*) FROM info GROUP BY name ORDER BY name"), "uuid|1\nversion|1");
}

TEST_F(DatabaseTest, EachFirstRunMakesADifferentIdentity) {
  // No key is installed here; the temporary Database is destroyed at the end of the statement.
  std::string first = open()->desktop_id();
  // A machine that lost both copies is a new installation.
  std::filesystem::remove(db_file());
  // Removing the configuration folder drops the registry copy too, so the second open finds no
  // identity anywhere.
  std::filesystem::remove_all(registry_.config_dir());
  std::string second = open()->desktop_id();
  EXPECT_TRUE(is_uuid_text(first));
  EXPECT_TRUE(is_uuid_text(second));
  EXPECT_NE(first, second);
}

TEST_F(DatabaseTest, RegistryRestoresALostDatabase) {
  install_key();
  std::string uuid = open()->desktop_id();
  // Only the file is removed; the registry copy of the identity remains.
  std::filesystem::remove(db_file());

  auto db = open();
  ASSERT_TRUE(db->is_open());
  // An identity found in the registry means this is no first run, even though the file is new.
  EXPECT_FALSE(db->first_run());
  EXPECT_EQ(db->desktop_id(), uuid);
  // The restored identity is written back into the recreated info table.
  EXPECT_EQ(query("SELECT value FROM info WHERE name = 'uuid'"), uuid);
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), "clients\nhistory\ninfo");
  EXPECT_EQ(registry_info(), uuid);
}

TEST_F(DatabaseTest, DatabaseIdentityOverwritesADifferentRegistryValue) {
  install_key();
  std::string uuid = open()->desktop_id();
  // Three edits: a well-formed but different UUID, plain text and a 64-character string.
  const std::string hand_edits[] = {"11111111-2222-3333-4444-555555555555", "edited by hand", std::string(64, 'z')};
  for (const auto &edit : hand_edits) {
    // Each pass writes the edit, then reopens; the loop's Database is closed before the next
    // write.
    ASSERT_EQ(registry_.write_value(HKCU, kRegistryConsoleKey, "Info", edit), REGISTRY_OK);
    auto db = open();
    EXPECT_FALSE(db->first_run());
    EXPECT_EQ(db->desktop_id(), uuid);
    EXPECT_EQ(db->registry_id(), uuid);
    EXPECT_EQ(registry_info(), uuid) << edit;
  }

  // And the other way round: a changed database value is pushed to the registry.
  const std::string other = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  // Changes the file directly while no Database is open, so the next open reads the new value from
  // the file.
  query("UPDATE info SET value = '" + other + "' WHERE name = 'uuid'");
  auto db = open();
  EXPECT_EQ(db->desktop_id(), other);
  EXPECT_EQ(registry_info(), other);
}

// A packaged install never ran the install step: the first start makes the key
// itself, so a lost database still finds its identity in the registry.
TEST_F(DatabaseTest, AFirstStartWithoutTheKeyCreatesItAndKeepsTheIdentityThere) {
  // No install_key call, so the key is absent before the first start.
  ASSERT_FALSE(registry_.key_exists(HKCU, kRegistryConsoleKey));
  auto first = open();
  ASSERT_TRUE(first->is_open());
  EXPECT_TRUE(first->first_run());
  std::string uuid = first->desktop_id();
  EXPECT_TRUE(is_uuid_text(uuid));
  // The registry is checked after the database is closed.
  first.reset();
  EXPECT_TRUE(registry_.key_exists(HKCU, kRegistryConsoleKey));
  EXPECT_EQ(registry_info(), uuid);

  // With the file gone, only the key made by the first start holds the identity.
  std::filesystem::remove(db_file());
  auto again = open();
  EXPECT_FALSE(again->first_run());
  EXPECT_EQ(again->desktop_id(), uuid);
}

// Each case sets one mode on both the database file and the hive file and expects another after
// the next open.
struct ModeCase {
  const char *what;
  std::filesystem::perms before;
  std::filesystem::perms after;
};

// The database holds the browsers' long-term secrets and both copies of the
// identity: nobody but the user may read them, whatever an older version left.
TEST_F(DatabaseTest, TheDataAndTheRegistryAreTheUsersAlone) {
  using std::filesystem::perms;
  install_key();
  ASSERT_TRUE(open()->is_open());
  // Reads the permission bits only, following symlinks as status does.
  auto mode = [](const std::filesystem::path &p) { return std::filesystem::status(p).permissions(); };
  // A fresh start makes them private from the first byte.
  EXPECT_EQ(mode(data_dir()), perms(0700));
  // Both files get owner read and write only.
  EXPECT_EQ(mode(db_file()), perms(0600));
  EXPECT_EQ(mode(registry_.hive_file(HKCU)), perms(0600));

  // Group and other bits are removed while the user's own bits are kept: 0644 becomes 0600, and
  // 0400 stays 0400, since open never adds write permission.
  const ModeCase cases[] = {
      {"readable by everyone", perms(0644), perms(0600)},
      {"writable by the group", perms(0664), perms(0600)},
      {"already private", perms(0600), perms(0600)},
      {"read-only for the user", perms(0400), perms(0400)},
  };
  for (const ModeCase &c : cases) {
    // Both folders are widened each pass so that tightening to 0700 is checked in every case.
    std::filesystem::permissions(data_dir(), perms(0755));
    std::filesystem::permissions(registry_.config_dir(), perms(0755));
    std::filesystem::permissions(db_file(), c.before);
    std::filesystem::permissions(registry_.hive_file(HKCU), c.before);
    auto db = open();
    EXPECT_EQ(mode(data_dir()), perms(0700)) << c.what;
    EXPECT_EQ(mode(registry_.config_dir()), perms(0700)) << c.what;
    EXPECT_EQ(mode(db_file()), c.after) << c.what;
    EXPECT_EQ(mode(registry_.hive_file(HKCU)), c.after) << c.what;
    // Restores writable modes so the next case starts from a known state after the read-only one.
    std::filesystem::permissions(db_file(), perms(0600));
    std::filesystem::permissions(registry_.hive_file(HKCU), perms(0600));
  }
}

TEST_F(DatabaseTest, KeyWithoutInfoGetsTheNewIdentity) {
  install_key();
  // The key exists but holds no identity value yet.
  ASSERT_EQ(registry_info(), std::nullopt);
  auto db = open();
  // An empty registry value and no file mean a first run, and the new identity fills the value.
  EXPECT_TRUE(db->first_run());
  EXPECT_EQ(registry_info(), db->desktop_id());
}

TEST_F(DatabaseTest, MigrationRunsOnlyFromVersionZero) {
  // The old layout lacks the modified column; the new one has it.
  const std::string old_info = "CREATE TABLE info (id INTEGER PRIMARY KEY, name TEXT, value TEXT, created NUMERIC);";
  const std::string new_info =
      "CREATE TABLE info (id INTEGER PRIMARY KEY, name TEXT, value TEXT, created NUMERIC, modified NUMERIC);";
  // Each case gives the SQL that makes the file and the version and modified-column count expected
  // after opening it.
  struct Case {
    const char *what;
    std::string setup;
    const char *version_after;
    const char *modified_columns_after;
  };
  // Only user_version 0 migrates: the column is added if missing and the version becomes 1. A file
  // already at 1 keeps lacking the column, and version 7 is left alone.
  const Case cases[] = {
      {"version 0 without the column", old_info, "1", "1"},
      {"version 0 with the column already", new_info, "1", "1"},
      {"version 1 without the column", old_info + "PRAGMA user_version = 1;", "1", "0"},
      {"a later version", old_info + "PRAGMA user_version = 7;", "7", "0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new file.
    std::filesystem::remove_all(data_dir());
    make_db(c.setup);
    // Opening twice shows the migration leaves nothing different behind on a second start.
    for (int start = 0; start < 2; ++start) {
      auto db = open();
      ASSERT_TRUE(db->is_open());
      EXPECT_EQ(db->db_pragma_text("user_version"), c.version_after);
      EXPECT_EQ(query("PRAGMA user_version"), c.version_after);
      EXPECT_EQ(query("SELECT count(*) FROM pragma_table_info('info') WHERE name = 'modified'"),
                c.modified_columns_after);
      // Existing tables are kept and the missing ones made.
      EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
                "clients\nhistory\ninfo");
    }
  }
}

TEST_F(DatabaseTest, ExistingRowsSurviveTheMigration) {
  // A version-0 file that already has version, uuid and clientname rows.
  make_db(
      "CREATE TABLE info (id INTEGER PRIMARY KEY, name TEXT, value TEXT, created NUMERIC);"
      "INSERT INTO info (name, value) VALUES ('version', '1'), ('uuid', 'c0ffee00-0000-4000-8000-000000000001'),"
      " ('clientname', 'Attic');");
  install_key();
  auto db = open();
  EXPECT_FALSE(db->first_run());
  EXPECT_EQ(db->desktop_id(), "c0ffee00-0000-4000-8000-000000000001");
  // The stored name "Attic" replaces the computer name "HOST".
  EXPECT_EQ(db->desktop_name(), "Attic");
  // The registry copy is filled from the file.
  EXPECT_EQ(registry_info(), "c0ffee00-0000-4000-8000-000000000001");
  // Still three rows: migration neither duplicates nor drops them.
  EXPECT_EQ(query("SELECT count(*) FROM info"), "3");
}

TEST_F(DatabaseTest, ThreeConnectionsOfOneDeviceKeepOneRow) {
  auto db = open();
  db->client_record_connection("device-1", "Pixel 7", "192.168.1.10");
  uint64_t id = db->client_id_for_device("device-1");
  // Zero means unknown device, so a recorded device gets a non-zero id.
  EXPECT_NE(id, 0u);
  // Same device, new name and address: the row is updated, not added.
  db->client_record_connection("device-1", "Renamed phone", "192.168.1.11");
  db->client_record_connection("device-1", "Renamed phone", "10.0.0.7");
  db->client_record_connection("device-2", "Tablet", "192.168.1.20");

  EXPECT_EQ(query("SELECT count(*) FROM clients WHERE device = 'device-1'"), "1");
  // The name is the one of the first connection; count and address follow the latest.
  EXPECT_EQ(query("SELECT id, name, lastlocation, connectioncount, typeof(connectioncount) FROM clients "
                  "WHERE device = 'device-1'"),
            std::to_string(id) + "|Pixel 7|10.0.0.7|3|integer");
  // Both creation and last-login times are set on every client row.
  EXPECT_EQ(query("SELECT count(*) FROM clients WHERE created IS NULL OR lastlogin IS NULL"), "0");
  EXPECT_EQ(query("SELECT name, lastlocation, connectioncount FROM clients WHERE device = 'device-2'"),
            "Tablet|192.168.1.20|1");
  EXPECT_EQ(db->client_id_for_device("device-1"), id);
  // Each device gets its own id.
  EXPECT_NE(db->client_id_for_device("device-2"), id);
  EXPECT_EQ(std::to_string(db->client_id_for_device("device-2")),
            query("SELECT id FROM clients WHERE device = 'device-2'"));
}

TEST_F(DatabaseTest, UnknownDeviceHasIdZero) {
  auto db = open();
  db->client_record_connection("known", "Phone", "192.168.1.10");
  // Matching is exact: case, trailing space, empty text and quote characters all miss the one
  // known device.
  for (const char *device : {"unknown", "", "KNOWN", "known ", "' OR '1'='1"})
    EXPECT_EQ(db->client_id_for_device(device), 0u) << device;
}

TEST_F(DatabaseTest, SettingTheDesktopNameTwiceUpdatesOneRow) {
  auto db = open();
  db->set_desktop_name("Living Room");
  // The first set inserts the row with no modification time.
  EXPECT_EQ(query("SELECT value, modified IS NULL FROM info WHERE name = 'clientname'"), "Living Room|1");
  db->set_desktop_name("Den");
  EXPECT_EQ(db->desktop_name(), "Den");
  EXPECT_EQ(query("SELECT count(*) FROM info WHERE name = 'clientname'"), "1");
  // The second set updates the same row and records a modification time.
  EXPECT_EQ(query("SELECT value, created IS NOT NULL, modified IS NOT NULL FROM info WHERE name = 'clientname'"),
            "Den|1|1");
  // An empty name is not stored and does not change the name in memory.
  db->set_desktop_name("");  // ignored
  EXPECT_EQ(db->desktop_name(), "Den");
  db.reset();

  // A stored name replaces the computer's name at the next start.
  EXPECT_EQ(open("HOST")->desktop_name(), "Den");
}

TEST_F(DatabaseTest, LongTextsAreCutWhenRead) {
  // An 80-byte computer name is cut to 64 bytes.
  auto db = open(std::string(80, 'h'));
  EXPECT_EQ(db->desktop_name(), std::string(64, 'h'));

  // The stored name keeps every byte; the name in memory keeps 64.
  std::string name = std::string(63, 'n') + "\xC3\xA9" + std::string(40, 'n');
  db->set_desktop_name(name);
  // A 64-byte cut would split the two-byte character, so only the 63 bytes before it are kept.
  EXPECT_EQ(db->desktop_name(), std::string(63, 'n'));  // never half a character
  // Comparing hex shows the stored value kept all 105 bytes.
  EXPECT_EQ(query("SELECT hex(value) FROM info WHERE name = 'clientname'"), hex_of(name));

  std::string value(300, 'v');
  db->info_set("long", value);
  EXPECT_EQ(query("SELECT length(value) FROM info WHERE name = 'long'"), "300");
  // 300 characters are stored and 259 come back.
  EXPECT_EQ(db->info_get("long"), std::string(259, 'v'));
  db.reset();
  // The full stored name is cut again in the same way when read at the next start.
  EXPECT_EQ(open()->desktop_name(), std::string(63, 'n'));
}

TEST_F(DatabaseTest, InfoGetYieldsNothingForMissingOrEmptyValues) {
  auto db = open();
  // A missing row and an empty value both read as empty text.
  EXPECT_EQ(db->info_get("missing"), "");
  db->info_set("empty", "");
  EXPECT_EQ(db->info_get("empty"), "");
  db->info_set("key", "one");
  // Setting a name twice updates one row.
  db->info_set("key", "two");
  EXPECT_EQ(db->info_get("key"), "two");
  EXPECT_EQ(query("SELECT count(*) FROM info WHERE name = 'key'"), "1");
  EXPECT_EQ(db->info_get("KEY"), "");  // names are exact
}

TEST_F(DatabaseTest, PragmaTextTakesOnlyPlainNames) {
  auto db = open();
  EXPECT_EQ(db->db_pragma_text("user_version"), "1");
  // The default journal mode of a fresh connection reads back as "delete".
  EXPECT_EQ(db->db_pragma_text("journal_mode"), "delete");
  // Empty text, a second statement, an assignment, a quoted name and a call form are all refused
  // with empty text.
  for (const char *name : {"", "user_version; DROP TABLE info", "user_version = 5", "'user_version'",
                           "table_info(info)"})
    EXPECT_EQ(db->db_pragma_text(name), "") << name;
  // None of the refused names changed the version or dropped the table.
  EXPECT_EQ(query("PRAGMA user_version"), "1");
  EXPECT_EQ(query("SELECT count(*) FROM sqlite_master WHERE name = 'info'"), "1");
}

TEST_F(DatabaseTest, HistoryRowsHoldEveryColumn) {
  auto db = open();
  db->history_add("device-1", "192.168.1.10", "games.example.invalid", "racer", "URL",
                  "https://games.example.invalid/racer", "chrome");
  // An empty command is passed as text and an absent option as nullopt.
  db->history_add("device-1", "192.168.1.10", "games.example.invalid", "share", "native", "", std::nullopt);
  EXPECT_EQ(query("SELECT device, location, serverurl, mapping, commandtype, command, options, "
                  "created IS NOT NULL FROM history ORDER BY id"),
            "device-1|192.168.1.10|games.example.invalid|racer|URL|https://games.example.invalid/racer|chrome|1\n"
            "device-1|192.168.1.10|games.example.invalid|share|native|||1");
  // An empty command is an empty text, an absent option is NULL.
  EXPECT_EQ(query("SELECT typeof(command), typeof(options) FROM history WHERE mapping = 'share'"), "text|null");
}

TEST_F(DatabaseTest, OutsideTextIsStoredVerbatim) {
  auto db = open();
  // SQL quotes and comments, format specifiers, escapes, a line break and non-ASCII bytes.
  const std::string texts[] = {
      "x'); DROP TABLE clients; --",
      "Robert'); DELETE FROM info WHERE ('1'='1",
      "%Q %s %d %n \\' \"",
      "line\nbreak",
      "\xF0\x9F\x8E\xAE pad",
  };
  for (const auto &text : texts) {
    // The same text goes into every column, including the device name used for lookup.
    db->client_record_connection(text, text, text);
    db->history_add(text, text, text, text, text, text, text);
    db->info_set(text, text);
    EXPECT_EQ(db->info_get(text), text);
    EXPECT_NE(db->client_id_for_device(text), 0u);
    // Comparing hex checks exact bytes and stays on one output line even when the text holds a
    // line break.
    EXPECT_EQ(query("SELECT count(*) FROM clients WHERE hex(device) = '" + hex_of(text) + "' AND hex(name) = '" +
                    hex_of(text) + "' AND hex(lastlocation) = '" + hex_of(text) + "'"),
              "1");
    EXPECT_EQ(query("SELECT count(*) FROM history WHERE hex(options) = '" + hex_of(text) + "' AND hex(command) = '" +
                    hex_of(text) + "'"),
              "1");
  }
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), "clients\nhistory\ninfo");
  // One client row per text: no text was merged with another or lost.
  EXPECT_EQ(query("SELECT count(*) FROM clients"), std::to_string(std::size(texts)));
  // The version row survived all texts.
  EXPECT_EQ(db->info_get("version"), "1");
}

TEST_F(DatabaseTest, ConnectionIsSharedSafelyBetweenThreads) {
  auto db = open();
  constexpr int kConnections = 40;
  // Each thread records 40 connections of its own device while the main thread renames the
  // desktop.
  auto record = [&](const char *device) {
    for (int i = 0; i < kConnections; ++i) db->client_record_connection(device, "Phone", "192.168.1.10");
  };
  std::thread network(record, "device-a");
  std::thread other(record, "device-b");
  for (int i = 0; i < kConnections; ++i) {
    db->set_desktop_name("Name " + std::to_string(i));
    // The name read back is always one written by the loop, never a mix or an empty value.
    EXPECT_EQ(db->desktop_name().rfind("Name ", 0), 0u);
  }
  network.join();
  other.join();
  // Each count is exactly 40, so no update was lost between threads.
  EXPECT_EQ(query("SELECT device, connectioncount FROM clients ORDER BY device"),
            "device-a|" + std::to_string(kConnections) + "\ndevice-b|" + std::to_string(kConnections));
  // The last name written is the stored one.
  EXPECT_EQ(db->info_get("clientname"), "Name " + std::to_string(kConnections - 1));
}

// What every test of a database that could not be opened checks: the desktop runs on
// with its name and an identity of its own for this run, every statement does
// nothing, and the registry is left alone.
void expect_runs_without_database(Database &db, const Registry &registry) {
  EXPECT_FALSE(db.is_open());
  EXPECT_FALSE(db.first_run());
  // Even without a file, the desktop gets a well-formed identity for this run.
  EXPECT_TRUE(is_uuid_text(db.desktop_id())) << db.desktop_id();
  EXPECT_EQ(db.desktop_name(), "HOST");
  EXPECT_EQ(db.info_get("version"), "");
  EXPECT_EQ(db.db_pragma_text("user_version"), "");
  // Writes do nothing and lookups find nothing.
  db.client_record_connection("device-1", "Phone", "192.168.1.10");
  EXPECT_EQ(db.client_id_for_device("device-1"), 0u);
  db.history_add("device-1", "192.168.1.10", "host", "game", "URL", "cmd", std::nullopt);
  db.info_set("key", "value");
  EXPECT_EQ(db.info_get("key"), "");
  db.set_desktop_name("Study");
  // A name set without a file is still kept in memory.
  EXPECT_EQ(db.desktop_name(), "Study");
  // No identity was written to the registry.
  EXPECT_EQ(registry_read_identity(registry), "");
}

TEST_F(DatabaseTest, DataDirectoryThatIsAFileLeavesNoDatabase) {
  install_key();
  // A regular file where the data folder belongs stops the folder from being made.
  store_test::write_file(data_dir(), "not a directory");
  auto db = open();
  expect_runs_without_database(*db, registry_);
  // The file in the way is left as it was.
  EXPECT_EQ(store_test::read_file(data_dir()), "not a directory");
}

TEST_F(DatabaseTest, ReadOnlyDirectoryLeavesNoDatabase) {
  install_key();
  std::filesystem::create_directories(data_dir());
  // The folder exists but cannot be written.
  std::filesystem::permissions(data_dir(), std::filesystem::perms(0555));
  // Root writes through permission bits; the test above covers that case.
  std::string probe = (data_dir() / "probe").string();
  // If a probe file can still be written, as root can, the test cannot run here.
  if (FILE *f = std::fopen(probe.c_str(), "w")) {
    std::fclose(f);
    std::filesystem::remove(probe);
    GTEST_SKIP() << "permission bits do not stop this user from writing";
  }
  auto db = open();
  expect_runs_without_database(*db, registry_);
  // No database file was left behind.
  EXPECT_FALSE(std::filesystem::exists(db_file()));
}

TEST_F(DatabaseTest, WithoutAFileTheRegistryIdentityIsUsed) {
  install_key();
  std::string uuid = open()->desktop_id();
  ASSERT_EQ(registry_info(), uuid);
  std::filesystem::remove_all(data_dir());
  // The file replaces the folder, so the second open gets no database but has the registry copy.
  store_test::write_file(data_dir(), "not a directory");

  auto db = open();
  EXPECT_FALSE(db->is_open());
  // An identity from the registry means no first run even without a file.
  EXPECT_FALSE(db->first_run());
  EXPECT_EQ(db->desktop_id(), uuid);
  EXPECT_EQ(db->registry_id(), uuid);
  EXPECT_EQ(registry_info(), uuid);
}

TEST_F(DatabaseTest, WithoutAFileOrRegistryEachRunHasItsOwnIdentity) {
  // No data path and no registry identity, twice.
  std::string first = Database::db_open({}, registry_, "", "HOST")->desktop_id();
  std::string second = Database::db_open({}, registry_, "", "HOST")->desktop_id();
  EXPECT_TRUE(is_uuid_text(first)) << first;
  EXPECT_TRUE(is_uuid_text(second)) << second;
  EXPECT_NE(first, second);
  // Neither run wrote an identity into the registry.
  EXPECT_EQ(registry_info(), std::nullopt);
}

// An older or damaged file can hold a setting whose value is empty. Setting it
// must update that row, or info_get keeps reading the empty first row and the
// identity is made anew at every start.
TEST_F(DatabaseTest, AnEmptyStoredValueIsUpdatedInPlace) {
  // A file whose uuid value is empty and whose clientname value is NULL.
  make_db("CREATE TABLE info (id INTEGER PRIMARY KEY, name TEXT, value TEXT, created NUMERIC);"
          "INSERT INTO info (name, value) VALUES ('uuid', ''), ('clientname', NULL);");
  std::string uuid;
  {
    auto db = open();
    uuid = db->desktop_id();
    // The empty uuid row is treated as no identity, so a new one is made.
    EXPECT_TRUE(is_uuid_text(uuid)) << uuid;
    db->set_desktop_name("Den");
  }
  // Each name has one row: the empty rows were updated, and a version row was added.
  EXPECT_EQ(query("SELECT name, count(*) FROM info GROUP BY name ORDER BY name"),
            "clientname|1\nuuid|1\nversion|1");
  EXPECT_EQ(query("SELECT value FROM info WHERE name = 'uuid'"), uuid);

  auto again = open();
  EXPECT_FALSE(again->first_run());
  // The second start reads back the same identity and name from those updated rows.
  EXPECT_EQ(again->desktop_id(), uuid);
  EXPECT_EQ(again->desktop_name(), "Den");
}

TEST_F(DatabaseTest, NoDataDirectoryMeansNoDatabase) {
  install_key();
  // An empty data path means no file, even with the key installed.
  auto db = Database::db_open({}, registry_, registry_read_identity(registry_), "HOST");
  expect_runs_without_database(*db, registry_);
}

}  // namespace
