// The game directory document: what is a usable entry, what is kept of it, and what
// is not a document at all.
#include <gtest/gtest.h>

#include "games/directory.h"

namespace {

// Returns the parsed entries and marks the test failed when the body is no document at all. In
// that case it gives back an empty vector, so the caller's checks still run and fail on the count
// instead of dereferencing an empty optional.
std::vector<DirectoryEntry> parse_ok(const std::string &body) {
  auto entries = directory_parse(body);
  EXPECT_TRUE(entries) << body;
  return entries ? *entries : std::vector<DirectoryEntry>{};
}

// Each body here is either not well-formed JSON or is cut short: a NUL byte before "{}", an
// unclosed object, an HTML page, a bare word. Each must come back as std::nullopt. That is how a
// failed reply is told apart from an empty directory.
TEST(DirectoryParse, UnusableRepliesAreNotDocuments) {
  const std::string bodies[] = {"", "{", "x", "<html>Service Unavailable</html>", std::string("\0{}", 3),
                                "{\"data\":[}"};
  for (const std::string &b : bodies) EXPECT_EQ(directory_parse(b), std::nullopt) << b;
}

TEST(DirectoryParse, ADocumentWithoutUsableDataIsAnEmptyDirectory) {
  // These bodies are all well-formed JSON, but none holds an array under "data": a bare object, a
  // top-level array, "data" as an object or a string, or an empty array. Each one is still a
  // document, and it yields zero entries rather than nullopt.
  const char *bodies[] = {"{}", "[]", "{\"data\":{}}", "{\"data\":\"games\"}", "{\"data\":[]}"};
  for (const char *b : bodies) EXPECT_TRUE(parse_ok(b).empty()) << b;
}

TEST(DirectoryParse, WhichElementsBecomeEntries) {
  struct Case {
    const char *element;
    bool kept;
  };
  // Going by these cases, an element is kept only if it is an object with string "id" and "name"
  // and with a "file" or a "usekey" member. Any "usekey" value counts, false and null included. A
  // numeric id, or a non-object element, is dropped without failing the parse.
  const Case cases[] = {
      {R"({"id":"a","name":"A","file":"a.bin"})", true},
      {R"({"id":"a","name":"A","usekey":false})", true},
      {R"({"id":"a","name":"A","usekey":null})", true},
      {R"({"id":"a","name":"A"})", false},
      {R"({"name":"A","file":"a.bin"})", false},
      {R"({"id":"a","file":"a.bin"})", false},
      {R"({"id":7,"name":"A","file":"a.bin"})", false},
      {R"("a string")", false},
      {R"([1,2])", false},
  };
  for (const Case &c : cases) {
    // Each element is wrapped alone in a "data" array, so the only possible counts are 0 and 1.
    std::vector<DirectoryEntry> entries = parse_ok(std::string("{\"data\":[") + c.element + "]}");
    EXPECT_EQ(entries.size(), c.kept ? 1u : 0u) << c.element;
  }
}

// A "usekey" of 1 with no "file" leaves file empty. The unknown "extra" member is ignored. The
// non-string 3 in "paths" is dropped while the order of the other strings is kept.
TEST(DirectoryParse, MembersAreKeptWithTheirLimits) {
  std::vector<DirectoryEntry> entries = parse_ok(R"({"data":[{"id":"game-1","name":"Space Race",
      "usekey":1,"root":"HKCR","path":"Software\\Space","key":"InstallDir","url":"http://g.invalid/",
      "systemurl":"steam://run/42","paths":["A","B",3,"C"],"extra":true}]})");
  ASSERT_EQ(entries.size(), 1u);
  const DirectoryEntry &e = entries[0];
  EXPECT_EQ(e.id, "game-1");
  EXPECT_EQ(e.name, "Space Race");
  EXPECT_EQ(e.root, "HKCR");
  EXPECT_EQ(e.path, "Software\\Space");
  EXPECT_EQ(e.key, "InstallDir");
  EXPECT_EQ(e.file, "");
  EXPECT_EQ(e.url, "http://g.invalid/");
  EXPECT_EQ(e.system_url, "steam://run/42");
  EXPECT_EQ(e.paths, (std::vector<std::string>{"A", "B", "C"}));

  // Each string is longer than its limit, for example 70 id characters or 300 path characters.
  // Such strings are cut to their first kDirectory*Max characters rather than rejected, and the
  // entry survives. Each element of "paths" is cut to the path limit. "file" reuses the
  // 140-character name and is checked against the file limit.
  std::string long_id(70, 'i'), long_name(140, 'n'), long_root(30, 'r'), long_path(300, 'p');
  entries = parse_ok("{\"data\":[{\"id\":\"" + long_id + "\",\"name\":\"" + long_name + "\",\"root\":\"" +
                     long_root + "\",\"path\":\"" + long_path + "\",\"file\":\"" + long_name +
                     "\",\"paths\":[\"" + long_path + "\"]}]}");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, long_id.substr(0, kDirectoryIdMax));
  EXPECT_EQ(entries[0].name, long_name.substr(0, kDirectoryNameMax));
  EXPECT_EQ(entries[0].root, long_root.substr(0, kDirectoryRootMax));
  EXPECT_EQ(entries[0].path, long_path.substr(0, kDirectoryPathMax));
  EXPECT_EQ(entries[0].file, long_name.substr(0, kDirectoryFileMax));
  EXPECT_EQ(entries[0].paths, std::vector<std::string>{long_path.substr(0, kDirectoryPathMax)});
}

// A repeated id neither replaces nor removes the earlier entry. Both "a" entries come back, at
// their document positions 0 and 2.
TEST(DirectoryParse, DocumentOrderIsKeptWithRepeatedIds) {
  std::vector<DirectoryEntry> entries = parse_ok(R"({"data":[{"id":"a","name":"First","file":"1"},
      {"id":"b","name":"Other","file":"2"},{"id":"a","name":"Second","file":"3"}]})");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "First");
  EXPECT_EQ(entries[1].name, "Other");
  EXPECT_EQ(entries[2].name, "Second");
}

}  // namespace
