/*
 * Tests for Registry, which keeps each hive of a Windows-style registry as one text file named
 * after the hive under a root directory. Each test drives create_key, write_value, read_value,
 * key_exists and list_subkeys against a scratch directory. It then reads the file bytes back to
 * pin down the format, the escaping and the case-insensitive matching. Refused or failed writes
 * must leave the file exactly as it was. Hand-written files show which lines the reader accepts,
 * and a file size limit and a directory in the file's place force writes to fail. The last groups
 * cover the identity helpers and the scheme probe, which are built on the same registry.
 */
#include "store/registry.h"

#include <csignal>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using store_test::read_file;
using store_test::ScratchDir;
using store_test::write_file;

// Short aliases for the two hives used most; the other hives are spelled out in full where they
// appear.
constexpr auto HKCU = RegistryHive::CurrentUser;
constexpr auto HKCR = RegistryHive::ClassesRoot;

TEST(RegistryHiveTest, NamesAndFilesFollowTheHive) {
  struct Case {
    RegistryHive hive;
    const char *name;
  };
  const Case cases[] = {
      {RegistryHive::ClassesRoot, "HKEY_CLASSES_ROOT"},   {RegistryHive::CurrentUser, "HKEY_CURRENT_USER"},
      {RegistryHive::LocalMachine, "HKEY_LOCAL_MACHINE"}, {RegistryHive::Users, "HKEY_USERS"},
      {RegistryHive::CurrentConfig, "HKEY_CURRENT_CONFIG"},
  };
  Registry registry("/cfg");
  for (const auto &c : cases) {
    EXPECT_EQ(registry_hive_name(c.hive), c.name);
    // With root "/cfg", CurrentUser maps to /cfg/HKEY_CURRENT_USER.reg. The test never creates
    // /cfg, so only the path computation is checked here.
    EXPECT_EQ(registry.hive_file(c.hive), std::filesystem::path("/cfg") / (std::string(c.name) + ".reg"));
    EXPECT_EQ(registry_hive_from_name(c.name), c.hive);
  }
  // Parsing a hive name ignores case.
  EXPECT_EQ(registry_hive_from_name("hkey_local_machine"), RegistryHive::LocalMachine);
  // Empty names, abbreviations, trailing spaces and bare prefixes all yield no hive, so a caller
  // must pass the full name.
  for (const char *other : {"", "HKLM", "HKCR", "HKEY_CURRENT_USER ", "HKEY"})
    EXPECT_FALSE(registry_hive_from_name(other).has_value()) << other;
}

// write_value never creates a key. On a missing key it returns REGISTRY_E_NOT_FOUND, and when
// there is no hive yet no file appears.
TEST(RegistryTest, WriteToMissingKeyFailsAndWritesNothing) {
  ScratchDir dir;
  Registry registry(dir.path());
  EXPECT_EQ(registry.write_value(HKCU, "Software\\Nowhere", "Info", "x"), REGISTRY_E_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(registry.hive_file(HKCU)));

  // With a hive file holding other keys, the file stays byte for byte the same.
  ASSERT_EQ(registry.create_key(HKCU, "Software\\Other"), REGISTRY_OK);
  ASSERT_EQ(registry.write_value(HKCU, "Software\\Other", "Keep", "me"), REGISTRY_OK);
  std::string before = read_file(registry.hive_file(HKCU));
  // A missing child under an existing key is still NOT_FOUND. The empty path, the hive root, is
  // also refused as a write target.
  EXPECT_EQ(registry.write_value(HKCU, "Software\\Other\\Deeper", "Info", "x"), REGISTRY_E_NOT_FOUND);
  EXPECT_EQ(registry.write_value(HKCU, "", "Info", "x"), REGISTRY_E_NOT_FOUND);
  // Comparing the whole file shows that neither refused write rewrote it.
  EXPECT_EQ(read_file(registry.hive_file(HKCU)), before);
  EXPECT_FALSE(registry.key_exists(HKCU, "Software\\Other\\Deeper"));
}

// Each case label doubles as the value name, so the names exercise the same escaping that the
// texts do.
TEST(RegistryTest, ValuesRoundTripThroughTheFile) {
  // Texts that the file format must escape or keep as they are.
  const std::pair<const char *, std::string> cases[] = {
      {"plain", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"empty", ""},
      {"quotes", "say \"hi\""},
      {"backslashes", "C:\\Games\\Corvane\\"},
      {"lone backslash", "\\"},
      {"escape lookalike", "\\n is not a line feed"},
      {"line feeds", "first\nsecond\n"},
      {"carriage return", "a\r\nb"},
      {"tab", "a\tb"},
      {"control bytes", std::string("\x01\x1f\x7f", 3)},
      {"utf-8", "Wohnzimmer \xC3\xBC \xE2\x82\xAC"},
      {"brackets and equals", "[Software\\Fake]\n\"X\"=\"y\""},
      {"edge spaces", "  padded  "},
      {"comment lookalike", "; not a comment"},
  };
  ScratchDir dir;
  Registry writer(dir.path());
  ASSERT_EQ(writer.create_key(HKCU, "Software\\Test"), REGISTRY_OK);
  // Each text is written under its own label as the value name.
  for (const auto &[name, text] : cases) ASSERT_EQ(writer.write_value(HKCU, "Software\\Test", name, text), REGISTRY_OK);
  // Value names take the same escaping.
  ASSERT_EQ(writer.write_value(HKCU, "Software\\Test", "odd \"name\"\\\n", "v"), REGISTRY_OK);
  // The empty value name is the key's default value, written as @ in the file.
  ASSERT_EQ(writer.write_value(HKCU, "Software\\Test", "", "default"), REGISTRY_OK);

  // Every value stays on one line: the header, a blank line, the section and one line per value.
  std::string file = read_file(writer.hive_file(HKCU));
  // Fourteen cases plus the odd name and the default make 16 values; with the header, blank and
  // section lines that gives 19 line feeds. Each embedded line feed must therefore be escaped
  // rather than written raw.
  std::size_t values = std::size(cases) + 2;
  EXPECT_EQ(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')), 3 + values) << file;

  // A second Registry on the same directory reads the values, so each one must survive the trip
  // through the file.
  Registry reader(dir.path());
  for (const auto &[name, text] : cases) EXPECT_EQ(reader.read_value(HKCU, "Software\\Test", name), text) << name;
  EXPECT_EQ(reader.read_value(HKCU, "Software\\Test", "odd \"name\"\\\n"), "v");
  EXPECT_EQ(reader.read_value(HKCU, "Software\\Test", ""), "default");
}

// Pins the exact bytes: a comment line naming the hive, a blank line, the key path in brackets,
// then one quoted name="value" line per value.
TEST(RegistryTest, FileTextIsTheDocumentedFormat) {
  ScratchDir dir;
  Registry registry(dir.path());
  ASSERT_EQ(registry.create_key(HKCU, "Software\\Corvane\\Corvane Console"), REGISTRY_OK);
  ASSERT_EQ(registry.write_value(HKCU, "Software\\Corvane\\Corvane Console", "Info", "a\"b\\c\nd\x01"), REGISTRY_OK);
  ASSERT_EQ(registry.write_value(HKCU, "Software\\Corvane\\Corvane Console", "", "unnamed"), REGISTRY_OK);
  EXPECT_EQ(read_file(registry.hive_file(HKCU)),
            "; Corvane registry: HKEY_CURRENT_USER\n"
            "\n"
            "[Software\\Corvane\\Corvane Console]\n"
            "\"Info\"=\"a\\\"b\\\\c\\nd\\x01\"\n"
            "@=\"unnamed\"\n");
}

// The file mixes CRLF endings, comments starting with ; or #, padded headers and spaces around =.
// Malformed lines sit among good ones, and each must be skipped on its own without losing the
// lines after it.
TEST(RegistryTest, ReadsHandEditedFiles) {
  ScratchDir dir;
  Registry registry(dir.path());
  write_file(registry.hive_file(HKCU),
             "; written by hand\r\n"
             "# another comment\n"
             "\"Orphan\"=\"before any key\"\n"
             "\n"
             "  [Software\\Vendor\\Game]  \r\n"
             "\"Path\" = \"C:\\\\Games\\\\Game\"\r\n"
             "\"Hex\"=\"\\x41\\x42\"\n"
             "@=\"default\"\n"
             "\"Dup\"=\"first\"\n"
             "\"Bad escape\"=\"\\q\"\n"
             "\"Unclosed\"=\"abc\n"
             "\"Trailing\"=\"x\" junk\n"
             "\"Nul\"=\"\\x00\"\n"
             "Bare=\"no quotes\"\n"
             "[SOFTWARE\\VENDOR\\GAME]\n"
             "\"dup\"=\"second\"\n"
             "[Broken\\\\Path]\n"
             "\"Lost\"=\"under a bad header\"\n"
             "[Software\\Other] trailing\n"
             "\"Lost2\"=\"x\"\n");
  struct Case {
    const char *key;
    const char *name;
    std::optional<std::string> expected;
  };
  // Rows with nullopt are lines the reader drops: an unknown escape, an unclosed quote, text after
  // the value, an escaped NUL, an unquoted name, a value before any header, and values under a
  // header with an empty segment or with trailing text.
  const Case cases[] = {
      {"Software\\Vendor\\Game", "Path", "C:\\Games\\Game"},
      {"software\\vendor\\game", "PATH", "C:\\Games\\Game"},
      {"Software\\Vendor\\Game", "Hex", "AB"},
      {"Software\\Vendor\\Game", "", "default"},
      {"Software\\Vendor\\Game", "Dup", "second"},  // merged sections, later line wins
      {"Software\\Vendor\\Game", "Bad escape", std::nullopt},
      {"Software\\Vendor\\Game", "Unclosed", std::nullopt},
      {"Software\\Vendor\\Game", "Trailing", std::nullopt},
      {"Software\\Vendor\\Game", "Nul", std::nullopt},
      {"Software\\Vendor\\Game", "Bare", std::nullopt},
      {"Software\\Vendor\\Game", "Orphan", std::nullopt},
      {"Software\\Vendor", "Path", std::nullopt},
      {"Broken\\\\Path", "Lost", std::nullopt},
      {"Software\\Other", "Lost2", std::nullopt},
  };
  // The key and name are printed with each mismatch so the failing row can be found.
  for (const auto &c : cases) EXPECT_EQ(registry.read_value(HKCU, c.key, c.name), c.expected) << c.key << " " << c.name;

  // Parents of a section exist without sections of their own.
  EXPECT_TRUE(registry.key_exists(HKCU, "Software"));
  // Parent keys that are only implied by a deeper section also match without regard to case.
  EXPECT_TRUE(registry.key_exists(HKCU, "SOFTWARE\\vendor"));
  // Software\Other appears only in a rejected header, so it is not a key.
  EXPECT_FALSE(registry.key_exists(HKCU, "Software\\Other"));
  EXPECT_FALSE(registry.key_exists(HKCU, "Software\\Vendor\\Game\\Sub"));
  // Prefixes match whole segments only, so Vend does not match Vendor.
  EXPECT_FALSE(registry.key_exists(HKCU, "Software\\Vend"));
}

// Writes through differently cased paths and names must reach one key and one value.
TEST(RegistryTest, KeyAndValueNamesMatchWithoutRegardToCase) {
  ScratchDir dir;
  Registry registry(dir.path());
  ASSERT_EQ(registry.create_key(HKCU, "Software\\Corvane"), REGISTRY_OK);
  ASSERT_EQ(registry.write_value(HKCU, "SOFTWARE\\corvane", "Info", "one"), REGISTRY_OK);
  ASSERT_EQ(registry.write_value(HKCU, "software\\CORVANE", "INFO", "two"), REGISTRY_OK);
  EXPECT_EQ(registry.read_value(HKCU, "Software\\Corvane", "info"), "two");
  // Creating the key again under another case returns OK and adds no second section.
  EXPECT_EQ(registry.create_key(HKCU, "SOFTWARE\\CORVANE"), REGISTRY_OK);
  // One key, one value, both spelled as first written.
  EXPECT_EQ(read_file(registry.hive_file(HKCU)),
            "; Corvane registry: HKEY_CURRENT_USER\n\n[Software\\Corvane]\n\"Info\"=\"two\"\n");
}

TEST(RegistryTest, HivesAreSeparateFiles) {
  ScratchDir dir;
  Registry registry(dir.path());
  ASSERT_EQ(registry.create_key(HKCR, "corvane"), REGISTRY_OK);
  EXPECT_TRUE(registry.key_exists(HKCR, "corvane"));
  EXPECT_FALSE(registry.key_exists(HKCU, "corvane"));
  EXPECT_FALSE(registry.key_exists(RegistryHive::LocalMachine, "corvane"));
  // Only the hive that was written gets a file; the lookups in other hives create none.
  EXPECT_EQ(store_test::dir_entries(dir.path()), std::vector<std::string>{"HKEY_CLASSES_ROOT.reg"});
}

TEST(RegistryTest, CreateKeyMakesTheDirectoryAndIsIdempotent) {
  ScratchDir dir;
  // The root directory does not exist yet, so create_key must create it along with the nested
  // levels above it.
  Registry registry(dir / "nested/corvane");
  ASSERT_EQ(registry.create_key(HKCU, "Software\\A\\B"), REGISTRY_OK);
  ASSERT_EQ(registry.write_value(HKCU, "Software\\A\\B", "V", "kept"), REGISTRY_OK);
  std::string before = read_file(registry.hive_file(HKCU));
  // Re-creating an existing key returns OK, and so does creating a key that exists only as the
  // parent of another key. Neither call changes the file.
  EXPECT_EQ(registry.create_key(HKCU, "Software\\A\\B"), REGISTRY_OK);
  EXPECT_EQ(registry.create_key(HKCU, "Software\\A"), REGISTRY_OK);  // exists as a parent
  EXPECT_EQ(read_file(registry.hive_file(HKCU)), before);
  EXPECT_TRUE(registry.key_exists(HKCU, "Software\\A"));
  EXPECT_EQ(registry.read_value(HKCU, "Software\\A\\B", "V"), "kept");
}

TEST(RegistryTest, WritingToAParentKeyGivesItASection) {
  ScratchDir dir;
  Registry registry(dir.path());
  // The file holds only a deep section, so the key written below exists only as an implied parent.
  write_file(registry.hive_file(HKCU), "[SOFTWARE\\Mozilla\\Mozilla Firefox\\115.0\\Main]\n\"PathToExe\"=\"/usr/bin/firefox\"\n");
  // Writing to the implied parent must add a section for it. The section takes the spelling the
  // file already uses for those segments, not the caller's lower case.
  ASSERT_EQ(registry.write_value(HKCU, "software\\mozilla\\mozilla firefox", "CurrentVersion", "115.0"), REGISTRY_OK);
  EXPECT_EQ(registry.read_value(HKCU, "Software\\Mozilla\\Mozilla Firefox", "CurrentVersion"), "115.0");
  EXPECT_EQ(registry.read_value(HKCU, "Software\\Mozilla\\Mozilla Firefox\\115.0\\Main", "PathToExe"),
            "/usr/bin/firefox");
  // The new section is spelled as the file already spells the path.
  EXPECT_NE(read_file(registry.hive_file(HKCU)).find("\n[SOFTWARE\\Mozilla\\Mozilla Firefox]\n"), std::string::npos);
}

// list_subkeys returns direct children only. Children that differ only in case merge under the
// first spelling created, and the list is sorted without regard to case.
TEST(RegistryTest, ListsDirectSubkeysInWindowsOrder) {
  ScratchDir dir;
  Registry registry(dir.path());
  for (const char *key : {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zeta",
                          "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Alpha\\Deeper",
                          "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\beta",
                          "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ALPHA",
                          "Software\\Microsoft\\Windows\\CurrentVersion\\UninstallOther", "Classes"})
    ASSERT_EQ(registry.create_key(HKCU, key), REGISTRY_OK) << key;

  // Alpha was first created as the parent of Deeper, so ALPHA merges into it. UninstallOther is a
  // sibling of Uninstall whose name merely shares the prefix, so it is not listed.
  EXPECT_EQ(registry.list_subkeys(HKCU, "software\\microsoft\\windows\\currentversion\\uninstall"),
            (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  // A leaf key gives an empty list, while a missing key gives nullopt.
  EXPECT_EQ(registry.list_subkeys(HKCU, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zeta"),
            std::vector<std::string>{});
  // The empty path lists the top-level keys.
  EXPECT_EQ(registry.list_subkeys(HKCU, ""), (std::vector<std::string>{"Classes", "Software"}));
  EXPECT_EQ(registry.list_subkeys(HKCU, "Software\\Missing"), std::nullopt);
  // A hive with no file still lists its root, as an empty list.
  EXPECT_EQ(registry.list_subkeys(RegistryHive::Users, ""), std::vector<std::string>{});
}

TEST(RegistryTest, MalformedKeyPathsAreRefused) {
  ScratchDir dir;
  Registry registry(dir.path());
  ASSERT_EQ(registry.create_key(HKCU, "Software\\Good"), REGISTRY_OK);
  // The refused paths have an empty segment (doubled, leading or trailing backslash), a control
  // byte, or a segment longer than 255 characters.
  const std::string cases[] = {
      "Software\\\\Good", "Software\\Good\\", "\\Software\\Good", "\\", "Soft\nware", "Soft\x7fware",
      "Software\\" + std::string(256, 'k'),
  };
  for (const auto &key : cases) {
    EXPECT_EQ(registry.create_key(HKCU, key), REGISTRY_E_ARGUMENT) << key;
    // Writes to a malformed path return REGISTRY_E_ARGUMENT, and reads of it return nothing.
    EXPECT_EQ(registry.write_value(HKCU, key, "V", "x"), REGISTRY_E_ARGUMENT) << key;
    EXPECT_FALSE(registry.key_exists(HKCU, key)) << key;
    EXPECT_EQ(registry.read_value(HKCU, key, "V"), std::nullopt) << key;
  }
  // A name of exactly 255 characters is allowed.
  EXPECT_EQ(registry.create_key(HKCU, "Software\\" + std::string(255, 'k')), REGISTRY_OK);
  // Texts are NUL-terminated on the other side, so a NUL cannot be stored.
  EXPECT_EQ(registry.write_value(HKCU, "Software\\Good", "V", std::string("a\0b", 3)), REGISTRY_E_ARGUMENT);
  // A NUL inside a value name is refused in the same way as one inside the text.
  EXPECT_EQ(registry.write_value(HKCU, "Software\\Good", std::string("V\0", 2), "x"), REGISTRY_E_ARGUMENT);
  // Neither refused write stored V.
  EXPECT_EQ(registry.read_value(HKCU, "Software\\Good", "V"), std::nullopt);
}

TEST(RegistryTest, WritesReplaceTheFileWithoutLeavingTemporaries) {
  ScratchDir dir;
  Registry registry(dir.path());
  ASSERT_EQ(registry.create_key(HKCU, "Software\\Test"), REGISTRY_OK);
  // The mode is loosened first so the test can check that each rewrite sets 0600 rather than
  // keeping the old mode.
  std::filesystem::permissions(registry.hive_file(HKCU), std::filesystem::perms(0644));
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(registry.write_value(HKCU, "Software\\Test", "N" + std::to_string(i), std::string(1000, 'x')),
              REGISTRY_OK);
  // After five successful rewrites only the hive file remains, so no temporary is left behind.
  EXPECT_EQ(store_test::dir_entries(dir.path()), std::vector<std::string>{"HKEY_CURRENT_USER.reg"});
  // Rewritten private, whatever the old file allowed.
  EXPECT_EQ(std::filesystem::status(registry.hive_file(HKCU)).permissions(), std::filesystem::perms(0600));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(registry.read_value(HKCU, "Software\\Test", "N" + std::to_string(i)), std::string(1000, 'x'));
}

TEST(RegistryTest, AFailedWriteKeepsTheOldFileAndNoTemporary) {
  ScratchDir dir;
  Registry registry(dir.path());
  ASSERT_EQ(registry.create_key(HKCU, "Software\\Test"), REGISTRY_OK);
  ASSERT_EQ(registry.write_value(HKCU, "Software\\Test", "V", "old"), REGISTRY_OK);
  std::string before = read_file(registry.hive_file(HKCU));

  // A file size limit makes the write of the temporary file fail part way.
  rlimit saved{};
  // RLIMIT_FSIZE is lowered to 4096 bytes for this process. A write past the limit fails and
  // raises SIGXFSZ, which would end the process by default. The signal is therefore ignored until
  // the limit is restored.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // A 10000-byte value forces the new file past the limit.
  int result = registry.write_value(HKCU, "Software\\Test", "V", std::string(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);

  // The failure is reported as REGISTRY_E_WRITE. The old file stays byte for byte the same, and
  // the partly written temporary is removed.
  EXPECT_EQ(result, REGISTRY_E_WRITE);
  EXPECT_EQ(read_file(registry.hive_file(HKCU)), before);
  EXPECT_EQ(store_test::dir_entries(dir.path()), std::vector<std::string>{"HKEY_CURRENT_USER.reg"});
}

TEST(RegistryTest, AnUnreadableHiveIsNeverOverwritten) {
  ScratchDir dir;
  Registry registry(dir.path());
  // A directory where the hive file should be cannot be read as a hive.
  std::filesystem::create_directories(registry.hive_file(HKCU) / "child");
  // When the hive path is a directory, both writes return REGISTRY_E_ACCESS. A hive that cannot be
  // read is never replaced by one built from nothing.
  EXPECT_EQ(registry.create_key(HKCU, "Software"), REGISTRY_E_ACCESS);
  EXPECT_EQ(registry.write_value(HKCU, "Software", "V", "x"), REGISTRY_E_ACCESS);
  EXPECT_FALSE(registry.key_exists(HKCU, "Software"));
  EXPECT_TRUE(std::filesystem::is_directory(registry.hive_file(HKCU) / "child"));
  EXPECT_EQ(store_test::dir_entries(dir.path()), std::vector<std::string>{"HKEY_CURRENT_USER.reg"});
}

TEST(RegistryIdentityTest, ReadsNothingWithoutKeyOrValue) {
  ScratchDir dir;
  Registry registry(dir.path());
  // With no key, and later with the key but no Info value, the identity reads as an empty string.
  EXPECT_EQ(registry_read_identity(registry), "");
  // registry_install_key takes the root directory rather than a Registry and creates the key that
  // the identity lives in.
  ASSERT_EQ(registry_install_key(dir.path()), REGISTRY_OK);
  EXPECT_EQ(registry_read_identity(registry), "");
}

TEST(RegistryIdentityTest, WriteWithoutTheKeyFailsAndWritesNothing) {
  ScratchDir dir;
  Registry registry(dir / "corvane");
  // Like write_value, the identity write does not create its key.
  EXPECT_EQ(registry_write_identity(registry, "0f8fad5b-d9cb-469f-a165-70867728950e"), REGISTRY_E_NOT_FOUND);
  // No root directory is made when the write is refused.
  EXPECT_FALSE(std::filesystem::exists(dir / "corvane"));
  EXPECT_EQ(registry_read_identity(registry), "");
}

TEST(RegistryIdentityTest, WriteToTheInstalledKeyStoresInfo) {
  ScratchDir dir;
  Registry registry(dir.path());
  ASSERT_EQ(registry_install_key(dir.path()), REGISTRY_OK);
  ASSERT_EQ(registry_write_identity(registry, "0f8fad5b-d9cb-469f-a165-70867728950e"), REGISTRY_OK);
  // The identity is stored as the Info value of the console key in HKCU.
  EXPECT_EQ(registry.read_value(HKCU, "Software\\Corvane\\Corvane Console", "Info"),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(registry_read_identity(registry), "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(RegistryIdentityTest, LengthsAreCutNotRejected) {
  ScratchDir dir;
  Registry registry(dir.path());
  ASSERT_EQ(registry_install_key(dir.path()), REGISTRY_OK);
  // The b at index 100 falls inside what is stored but outside what is read back.
  std::string long_text(300, 'a');
  long_text[100] = 'b';
  ASSERT_EQ(registry_write_identity(registry, long_text), REGISTRY_OK);
  // Long identities are cut rather than refused: the stored value keeps the first 259 characters.
  EXPECT_EQ(registry.read_value(HKCU, kRegistryConsoleKey, "Info"), long_text.substr(0, 259));
  // The read returns at most 64 characters, so it sees only the leading a's.
  EXPECT_EQ(registry_read_identity(registry), std::string(64, 'a'));
}

TEST(RegistryIdentityTest, InstallKeepsAnExistingIdentity) {
  ScratchDir dir;
  ASSERT_EQ(registry_install_key(dir.path()), REGISTRY_OK);
  Registry registry(dir.path());
  ASSERT_EQ(registry_write_identity(registry, "kept"), REGISTRY_OK);
  // Installing again leaves the stored identity in place.
  EXPECT_EQ(registry_install_key(dir.path()), REGISTRY_OK);
  EXPECT_EQ(registry_read_identity(registry), "kept");
  // The install creates its key in HKCU only, not in LocalMachine.
  EXPECT_FALSE(registry.key_exists(RegistryHive::LocalMachine, "Software\\Corvane\\Corvane Console"));
}

TEST(RegistrySchemeTest, ProbesTheClassesRoot) {
  ScratchDir dir;
  Registry registry(dir.path());
  // A scheme key that exists only as the parent of a deeper path still counts.
  ASSERT_EQ(registry.create_key(HKCR, "steam\\shell\\open"), REGISTRY_OK);
  ASSERT_EQ(registry.create_key(HKCR, "corvane"), REGISTRY_OK);
  ASSERT_EQ(registry.create_key(HKCU, "mailto"), REGISTRY_OK);  // wrong hive
  // A scheme counts as handled only if it names a top-level key of ClassesRoot, matched without
  // regard to case. A nested path, a backslash, an empty name or a control byte never counts, and
  // neither does a key of that name in another hive.
  const std::pair<std::string, bool> cases[] = {
      {"corvane", true},        {"CorVane", true},         {"steam", true},
      {"mailto", false},        {"corvan", false},         {"", false},
      {"steam\\shell", false},  {"\\corvane", false},      {"corvane\\", false},
      {"co\nrvane", false},
  };
  for (const auto &[scheme, handled] : cases) EXPECT_EQ(registry_scheme_handled(registry, scheme), handled) << scheme;
}

}  // namespace
