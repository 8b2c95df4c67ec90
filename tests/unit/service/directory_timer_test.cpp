// The directory's timer states, loading, lookups and the installed check, on a test
// service whose timer handler and command are called directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "scratch_service.h"
#include "service/service.h"
#include "games/directory.h"
#include "games/games.h"
#include "games/launch.h"
#include "store/registry.h"
#include "web/analytics.h"

namespace {

const char *kDocument = R"({"data":[{"id":"a","name":"First","file":"a.bin"},
    {"id":"b","name":"Other","file":"b.bin"},{"id":"a","name":"Second","file":"c.bin"}]})";

// Returns true only when tail is the final part of text; checking the sizes first keeps
// text.size() - tail.size() from wrapping around when tail is the longer string.
bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class DirectoryTest : public ::testing::Test {
 protected:
  // The hosts use the reserved .invalid domain, and the directory URL checked in the tick test is
  // built from api_host with an https scheme. ASSERT_TRUE here stops the test if the scratch
  // service fails to start.
  void SetUp() override {
    Settings s;
    s.api_host = "api.example.invalid:8443";
    s.analytics_host = "stats.example.invalid";
    s.analytics_token = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(scratch_.start(s));
    // As the service arms it: first expiry after 1 s, then every 10 s.
    ev_timer_set(&service->games->directory_timer, 1.0, kDirectoryCheckInterval);
    ev_timer_start(service->loop, &service->games->directory_timer);
  }
  std::vector<HttpRequest> take_requests() { return ::take_requests(service.get()); }
  // The directory code picks the check, retry or loaded period by changing the timer's repeat
  // value, so the tests read it after each tick or load.
  double interval() const { return service->games->directory_timer.repeat; }
  // Seconds until the timer next expires.
  double remaining() const { return ev_timer_remaining(service->loop, &service->games->directory_timer); }

  ScratchService scratch_;
  std::unique_ptr<Service> &service = scratch_.service;
};

// With nothing loaded, each tick sends exactly one request that wants a reply, tagged command
// "directory" and argument "load", and leaves the interval at the check period; three ticks in a
// row show it never backs off.
TEST_F(DirectoryTest, EmptyDirectoryIsRequestedAtEveryTick) {
  for (int tick = 0; tick < 3; ++tick) {
    directory_timer_tick(service.get());
    std::vector<HttpRequest> requests = take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].want_reply);
    EXPECT_EQ(requests[0].command, "directory");
    EXPECT_EQ(requests[0].argument, "load");
    EXPECT_EQ(requests[0].url, "https://api.example.invalid:8443/desktop/windows/directory");
    EXPECT_EQ(interval(), kDirectoryCheckInterval);
  }
}

// take_requests drains the tick's request so that the next drain holds only what directory_load
// sent. After the load, remaining is within 5 s of the loaded interval, which shows the timer was
// restarted and not only given a new repeat value.
TEST_F(DirectoryTest, ALoadWaitsADayThenRefreshesOnceAndChecksAgain) {
  directory_timer_tick(service.get());
  take_requests();
  directory_load(service.get(), kDocument);
  EXPECT_EQ(interval(), kDirectoryLoadedInterval);
  EXPECT_GT(remaining(), kDirectoryLoadedInterval - 5);

  // The first load was of an empty directory: the Directory event goes out.
  std::vector<HttpRequest> requests = take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].want_reply);
  EXPECT_NE(requests[0].url.find("&event=Directory&"), std::string::npos);
  // No entry in kDocument names a registry path, so nothing is installed and name is NONE, while
  // the devices part is EMPTY.
  EXPECT_TRUE(ends_with(requests[0].url, "&devices=EMPTY&name=NONE")) << requests[0].url;

  // A day later: one request, and the interval is back to checking.
  directory_timer_tick(service.get());
  requests = take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, "directory");
  EXPECT_EQ(interval(), kDirectoryCheckInterval);
  // The tick on the loaded interval both asks for a refresh and moves the timer back to the check
  // period, so the next expiry is at most one check interval away.
  EXPECT_LE(remaining(), kDirectoryCheckInterval);

  // Checking with a loaded directory asks for nothing.
  directory_timer_tick(service.get());
  EXPECT_TRUE(take_requests().empty());

  // The refresh is loaded; no second Directory event.
  directory_load(service.get(), R"({"data":[{"id":"z","name":"Zed","file":"z"}]})");
  EXPECT_TRUE(take_requests().empty());
  EXPECT_EQ(interval(), kDirectoryLoadedInterval);
  EXPECT_EQ(directory_find(service.get(), "a"), nullptr);
  ASSERT_NE(directory_find(service.get(), "z"), nullptr);
}

// The bad bodies are HTML, an empty string, one character and two NUL bytes; the length-taking
// string constructor keeps both NULs, which a C string would cut off. Each body sets the retry
// interval and leaves all three loaded entries in place.
TEST_F(DirectoryTest, AReplyThatIsNotJsonKeepsTheDirectoryAndRetriesLater) {
  directory_load(service.get(), kDocument);
  take_requests();
  const std::string bad[] = {"<html>oops</html>", "", "x", std::string("\0\0", 2)};
  for (const std::string &body : bad) {
    directory_load(service.get(), body);
    EXPECT_EQ(interval(), kDirectoryRetryInterval);
    EXPECT_GT(remaining(), kDirectoryRetryInterval - 5);
    EXPECT_EQ(directory_entries(service.get()).size(), 3u);
  }
  // Not empty and not on the daily interval: a failed refresh is not retried.
  directory_timer_tick(service.get());
  EXPECT_TRUE(take_requests().empty());
}

// Unlike the previous test, the directory is empty here, so the tick after the failed load sends a
// request and the interval stays on the retry period.
TEST_F(DirectoryTest, AFailedFirstLoadIsRetriedEveryTenMinutes) {
  directory_load(service.get(), "not json");
  EXPECT_EQ(interval(), kDirectoryRetryInterval);
  EXPECT_TRUE(take_requests().empty());
  directory_timer_tick(service.get());
  EXPECT_EQ(take_requests().size(), 1u);
  EXPECT_EQ(interval(), kDirectoryRetryInterval);
}

// A JSON object without "data" counts as a successful load of zero entries: the loaded interval
// applies and the analytics event is still sent, with EMPTY as the name list.
TEST_F(DirectoryTest, ADocumentWithoutDataIsStillALoad) {
  directory_load(service.get(), "{\"games\":[]}");
  EXPECT_EQ(interval(), kDirectoryLoadedInterval);
  EXPECT_TRUE(directory_entries(service.get()).empty());
  std::vector<HttpRequest> requests = take_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(ends_with(requests[0].url, "&devices=EMPTY&name=EMPTY")) << requests[0].url;
}

// directory_find compares ids case-sensitively, so "A" misses, and returns the last entry with a
// matching id, while directory_entries keeps document order; directory_clear empties both views.
TEST_F(DirectoryTest, LookupFindsTheLastOfRepeatedIdsIterationShowsAll) {
  directory_load(service.get(), kDocument);
  const DirectoryEntry *a = directory_find(service.get(), "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "Second");
  EXPECT_EQ(directory_find(service.get(), "A"), nullptr);
  const std::vector<DirectoryEntry> &all = directory_entries(service.get());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "First");
  EXPECT_EQ(all[2].name, "Second");
  directory_clear(service.get());
  EXPECT_TRUE(directory_entries(service.get()).empty());
  EXPECT_EQ(directory_find(service.get(), "a"), nullptr);
}

TEST_F(DirectoryTest, InstalledGamesAreReportedByDigest) {
  Registry &registry = *service->registry;
  // The scratch games folder holds One/one.bin and an empty "Folder Only" directory; the registry
  // values named Dir point at these two and at a path that is never created.
  std::filesystem::path games = std::filesystem::path(scratch_.dir) / "games";
  std::filesystem::create_directories(games / "One");
  std::ofstream(games / "One" / "one.bin") << "x";
  std::filesystem::create_directories(games / "Folder Only");
  // A failing ASSERT inside this lambda returns only from the lambda, not from the test.
  auto set_value = [&](RegistryHive hive, const char *key, const std::string &value) {
    ASSERT_EQ(registry.create_key(hive, key), REGISTRY_OK);
    ASSERT_EQ(registry.write_value(hive, key, "Dir", value), REGISTRY_OK);
  };
  set_value(RegistryHive::LocalMachine, "Software\\One", (games / "One").string());
  set_value(RegistryHive::CurrentUser, "Software\\Folder", (games / "Folder Only").string());
  set_value(RegistryHive::LocalMachine, "Software\\Missing", (games / "Nowhere").string());
  // Per entry: "one" finds its file in the folder its key names; "folder" uses usekey, so the
  // folder existing is enough, and HKCR selects CurrentUser where that key was written;
  // "wrong-hive" looks in LocalMachine, where it was not; "nofile" names two.bin, which is absent;
  // "missing" points at a folder that does not exist; "alt" could succeed only through "paths".
  directory_load(service.get(), R"({"data":[
      {"id":"one","name":"One","file":"one.bin","path":"Software\\One","key":"Dir"},
      {"id":"folder","name":"Folder","usekey":1,"root":"HKCR","path":"Software\\Folder","key":"Dir"},
      {"id":"wrong-hive","name":"Folder","usekey":1,"path":"Software\\Folder","key":"Dir"},
      {"id":"nofile","name":"One","file":"two.bin","path":"Software\\One","key":"Dir"},
      {"id":"missing","name":"Missing","usekey":1,"path":"Software\\Missing","key":"Dir"},
      {"id":"alt","name":"Alt","file":"one.bin","path":"Software\\Nope","paths":["Software\\One"],"key":"Dir"}]})");

  const std::vector<DirectoryEntry> &all = directory_entries(service.get());
  std::vector<bool> installed;
  for (const DirectoryEntry &e : all) installed.push_back(directory_entry_installed(registry, e));
  // Only the main key path counts, never the alternatives.
  EXPECT_EQ(installed, (std::vector<bool>{true, true, false, false, false, false}));

  // The one request is this first load's analytics event; its name list holds the digests of the
  // installed ids, joined by commas in entry order, each computed with the service's desktop id.
  std::vector<HttpRequest> requests = take_requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string &uid = service->desktop_id;
  EXPECT_EQ(requests[0].url.substr(requests[0].url.find("&devices=")),
            "&devices=EMPTY&name=" + analytics_game_digest(uid, "one") + "," +
                analytics_game_digest(uid, "folder"));
}

// launch_hive matches exactly and case-sensitively: "HKCR", "HKCU" and "HKEY_CURRENT_USER" give
// CurrentUser, and anything else, the empty string and lower-case "hkcr" included, gives
// LocalMachine.
TEST(DirectoryHive, RootSelectsTheHive) {
  EXPECT_EQ(launch_hive("HKCR"), RegistryHive::CurrentUser);
  EXPECT_EQ(launch_hive("HKCU"), RegistryHive::CurrentUser);
  EXPECT_EQ(launch_hive("HKEY_CURRENT_USER"), RegistryHive::CurrentUser);
  EXPECT_EQ(launch_hive(""), RegistryHive::LocalMachine);
  EXPECT_EQ(launch_hive("HKLM"), RegistryHive::LocalMachine);
  EXPECT_EQ(launch_hive("hkcr"), RegistryHive::LocalMachine);
}

}  // namespace
