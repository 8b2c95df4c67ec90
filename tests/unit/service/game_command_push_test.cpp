// "PUSH": exclusivity, launching by mode, ownership, the binding request, "share",
// the hoverdeck cache and the history row.
#include <gtest/gtest.h>

#include "game_command_test_support.h"
#include "games/game_command.h"
#include "games/games.h"
#include "games/launch.h"
#include "input/input.h"

namespace {

// The host of this address, games.example.invalid, is what the history row keeps as serverurl, and
// the binding request below goes to the same host.
const char *kGameUrl = "http://games.example.invalid/play/space race?lvl=2";
// This is kGameUrl percent-encoded into the dest parameter. The ':' becomes %3a, the space %20,
// '?' %3f and '=' %3d, while the slashes stay as they are.
const char *kOpenPage =
    "http://www.corvane.invalid/live/open?dest=http%3a//games.example.invalid/play/space%20race%3flvl%3d2";

TEST_F(GameCommandTest, WebGameOpensTheGameOpeningPageAndAsksForTheBindings) {
  DeviceConnection *d = phone("phone-1");
  // The refusal test below expects 1 as well, so a 1 here does not by itself show that a game
  // launched.
  EXPECT_EQ(push(d, "space", "URL", kGameUrl), 1);

  ASSERT_EQ(launcher->records.size(), 1u);
  EXPECT_EQ(launcher->records[0].action, "open");
  EXPECT_EQ(launcher->records[0].address, kOpenPage);
  EXPECT_EQ(service->state->notification().text, std::string("Launching ") + kGameUrl + "...");
  // Accepting the push makes "space" the active game and this phone its owning controller, which
  // the ownership tests depend on.
  EXPECT_EQ(games_active_game(service.get()), "space");
  EXPECT_EQ(games_active_controller(service.get()), d->number);

  // With no cached profile, the bindings are asked of the server: command "config", the device key
  // as argument, and /api/binding/ followed by the game id as the path.
  std::vector<HttpRequest> requests = binding_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].command, "config");
  EXPECT_EQ(requests[0].argument, d->key);
  EXPECT_EQ(requests[0].url, "http://games.example.invalid/api/binding/space");

  std::vector<HistoryRow> rows = history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device, "phone-1");
  EXPECT_EQ(rows[0].location, d->peer_text);
  // Only the host is stored, without scheme, path or query.
  EXPECT_EQ(rows[0].serverurl, "games.example.invalid");
  EXPECT_EQ(rows[0].mapping, "space");
  EXPECT_EQ(rows[0].commandtype, "URL");
  EXPECT_EQ(rows[0].command, kGameUrl);
  // No browser was passed, so options is stored as NULL, not as an empty string.
  EXPECT_EQ(rows[0].options, std::nullopt);
}

TEST_F(GameCommandTest, BrowserChoice) {
  struct Case {
    const char *browser;
    BrowserAction::Kind kind;
    std::vector<std::string> argv;  // for Spawn; [0] filled below
    std::string address;            // for Open
  };
  // browser_action only decides and launches nothing, so each name can be checked against the fake
  // programs the fixture made for chromium and firefox.
  const std::string chrome = launcher->browsers.chrome;
  const std::string firefox = launcher->browsers.firefox;
  const std::string target = "http://www.corvane.invalid/live/open?dest=x";
  // Every name other than chrome and firefox falls back to Open with the target as address, the
  // same as passing no name.
  const Case cases[] = {
      {nullptr, BrowserAction::Open, {}, target},
      {"chrome", BrowserAction::Spawn, {chrome, "--new-tab-page", target, "--kiosk", "--start-maximized"}, ""},
      {"firefox", BrowserAction::Spawn, {firefox, target}, ""},
      // No such browser on this machine: the desktop's default handler.
      {"iexplore", BrowserAction::Open, {}, target},
      {"opera", BrowserAction::Open, {}, target},
      {"safari", BrowserAction::Open, {}, target},
      {"lynx", BrowserAction::Open, {}, target},
  };
  for (const Case &c : cases) {
    BrowserAction a = browser_action(service.get(), "URL", target, c.browser);
    EXPECT_EQ(a.kind, c.kind) << (c.browser ? c.browser : "(none)");
    EXPECT_EQ(a.argv, c.argv) << (c.browser ? c.browser : "(none)");
    EXPECT_EQ(a.address, c.address) << (c.browser ? c.browser : "(none)");
  }
  // Only mode "URL" launches; an address without a scheme is not opened.
  EXPECT_EQ(browser_action(service.get(), "native", target, nullptr).kind, BrowserAction::None);
  EXPECT_EQ(browser_action(service.get(), "URL", "just words", nullptr).kind, BrowserAction::None);
  // Chrome missing: as with no browser.
  launcher->browsers.chrome.clear();
  // With the chrome path emptied, chrome counts as missing and the choice falls back to Open.
  BrowserAction a = browser_action(service.get(), "URL", target, "chrome");
  EXPECT_EQ(a.kind, BrowserAction::Open);
  EXPECT_EQ(a.address, target);
}

TEST_F(GameCommandTest, ChromeIsStartedWithTheAddressAsOneArgument) {
  DeviceConnection *d = phone("phone-1");
  push(d, "space", "URL", kGameUrl, "chrome");
  ASSERT_EQ(launcher->records.size(), 1u);
  // The whole opening-page address is one argv element between the fixed chrome flags, so nothing
  // splits it.
  EXPECT_EQ(launcher->records[0].argv,
            (std::vector<std::string>{launcher->browsers.chrome, "--new-tab-page", kOpenPage, "--kiosk",
                                      "--start-maximized"}));
  ASSERT_EQ(history().size(), 1u);
  // The chosen browser name is what the history row keeps in options.
  EXPECT_EQ(history()[0].options, std::optional<std::string>("chrome"));
}

TEST_F(GameCommandTest, SystemOpensTheAddressItselfOnlyWithAHandler) {
  // Entries b and c share an address, so finding the display name must stop at the first match, b.
  load_directory(R"({"data":[
      {"id":"a","name":"Other","usekey":1,"systemurl":"steam://run/1"},
      {"id":"b","name":"Space Race","usekey":1,"systemurl":"steam://run/42"},
      {"id":"c","name":"Later Duplicate","usekey":1,"systemurl":"steam://run/42"}]})");
  DeviceConnection *d = phone("phone-1");
  // With browser "system" the game address itself is opened, not the opening page, because the
  // fixture lists steam among the handled schemes.
  push(d, "space", "URL", "steam://run/42", "system");
  ASSERT_EQ(launcher->records.size(), 1u);
  EXPECT_EQ(launcher->records[0].action, "open");
  EXPECT_EQ(launcher->records[0].address, "steam://run/42");
  // The display name is the first directory entry with that address.
  EXPECT_EQ(service->state->notification().text, "Launching Space Race...");

  // A scheme without a handler opens nothing, but the notice has been shown and the
  // command is otherwise accepted.
  DeviceConnection *e = phone("phone-2", 6, 50001);
  // Without this, phone-2 would be refused because phone-1 owns "space".
  games_clear_active(service.get());
  push(e, "other", "URL", "unknown-scheme://x", "system");
  // unknown-scheme is not among the fixture's handled schemes (steam, http, https), so no second
  // launch is recorded.
  EXPECT_EQ(launcher->records.size(), 1u);
  EXPECT_EQ(service->state->notification().text, "Launching unknown-scheme://x...");
  EXPECT_EQ(games_active_game(service.get()), "other");
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(GameCommandTest, AnotherControllersGameIsRefusedWithADialog) {
  DeviceConnection *first = phone("phone-1", 6, 50000);
  DeviceConnection *second = phone("phone-2", 6, 50001);
  // phone-3 uses protocol 5, and each phone has its own port so each is a separate connection.
  DeviceConnection *older = phone("phone-3", 5, 50002);
  push(first, "g", "URL", "http://g.invalid/");
  // These counts are taken after the first launch so that the checks below measure only what the
  // refused pushes add.
  size_t launches = launcher->records.size();
  size_t requests = binding_requests().size();
  // This drains whatever was already sent to second, so the next call sees only the refusal.
  dialogs_to(second);

  EXPECT_EQ(push(second, "h", "URL", "http://h.invalid/"), 1);
  std::vector<ValueRef> dialogs = dialogs_to(second);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_STREQ(value_object_text(dialogs[0].get(), "title"), "Oops!");
  EXPECT_STREQ(value_object_text(dialogs[0].get(), "body"),
               "Looks like someone is currently playing: quit the game on the other controller(s) to "
               "start playing.");
  EXPECT_STREQ(value_object_text(dialogs[0].get(), "key"), "gameactive");
  // Protocol 5 gets no dialog; nothing else happens for either.
  push(older, "h", "URL", "http://h.invalid/");
  EXPECT_TRUE(dialogs_to(older).empty());
  EXPECT_EQ(launcher->records.size(), launches);
  EXPECT_EQ(binding_requests().size(), requests);
  // Refused pushes write no history row; only first's launch is there.
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(games_active_game(service.get()), "g");
  EXPECT_EQ(games_active_controller(service.get()), first->number);

  // The same game from another controller only loads that controller's bindings.
  push(second, "g", "URL", "http://g.invalid/");
  EXPECT_EQ(launcher->records.size(), launches);
  std::vector<HttpRequest> now = binding_requests();
  // The push for the same game queues a binding request for second's key, while nothing launches
  // and first keeps ownership.
  ASSERT_EQ(now.size(), requests + 1);
  EXPECT_EQ(now.back().argument, second->key);
  EXPECT_EQ(games_active_controller(service.get()), first->number);
  // The bindings-only push still writes a history row.
  EXPECT_EQ(history().size(), 2u);

  // Once the owner is gone, another game may start.
  device_destroy(first);
  push(second, "h", "URL", "http://h.invalid/");
  // device_destroy released first's ownership, so h launches and second becomes the owner.
  EXPECT_EQ(launcher->records.size(), launches + 1);
  EXPECT_EQ(games_active_game(service.get()), "h");
  EXPECT_EQ(games_active_controller(service.get()), second->number);
}

TEST_F(GameCommandTest, NativeGameStartsFromTheFirstKeyPathThatHoldsTheValue) {
  // The folder name has a space, so the working directory must be kept as one path.
  std::filesystem::path folder = bin_ / "Space Race";
  std::string program = make_program("space.bin", folder);
  Registry &registry = *service->registry;
  // Only Second gets the Folder value, and Main and First are never created, so the lookup has to
  // pass over both to reach Second.
  ASSERT_EQ(registry.create_key(RegistryHive::LocalMachine, "Software\\Games\\Second"), REGISTRY_OK);
  ASSERT_EQ(registry.write_value(RegistryHive::LocalMachine, "Software\\Games\\Second", "Folder",
                                 folder.string()),
            REGISTRY_OK);
  load_directory(R"({"data":[{"id":"space","name":"Space Race","file":"space.bin","key":"Folder",
      "path":"Software\\Games\\Main","paths":["Software\\Games\\First","Software\\Games\\Second"]}]})");
  DeviceConnection *d = phone("phone-1");
  push(d, "space", "native", "space.bin");

  ASSERT_EQ(launcher->records.size(), 1u);
  EXPECT_EQ(launcher->records[0].action, "spawn");
  EXPECT_EQ(launcher->records[0].argv, std::vector<std::string>{program});
  // The spawned program is the entry's file inside the folder read from the registry, and that
  // folder is also the working directory.
  EXPECT_EQ(launcher->records[0].working_dir, folder.string());
  EXPECT_EQ(service->state->notification().text, "Launching Space Race...");
  EXPECT_TRUE(dialogs_to(d).empty());
  EXPECT_EQ(games_active_game(service.get()), "space");
  // A native launch still asks the server for bindings.
  EXPECT_EQ(binding_requests().size(), 1u);
}

TEST_F(GameCommandTest, NativeGameThatCannotBeFoundGetsTheFailedLaunchDialog) {
  // This entry's only path, Main, is never created, so even the known id "space" cannot be found.
  load_directory(R"({"data":[{"id":"space","name":"Space Race","file":"space.bin","key":"Folder",
      "path":"Software\\Games\\Main"}]})");
  struct Case {
    const char *id;
    const char *app;
    const char *body;
  };
  const Case cases[] = {
      {"unknown", "corvane",
       "We couldn't find that game: please launch the game then start using Corvane."},
      {"space", "hoverdeck", "We couldn't find Space Race. Please launch the game then start using Hoverdeck."},
  };
  // Each case gets its own port so that the two phones are separate connections.
  uint16_t port = 50000;
  for (const Case &c : cases) {
    DeviceConnection *d = phone(std::string("phone-") + c.id, 6, port++);
    // The app name ends the dialog body with a capital letter: "hoverdeck" gives "...using
    // Hoverdeck." A known id names the game in the body, while an unknown one gets the generic
    // text.
    d->app_name = c.app;
    // This clears the previous case's ownership so the next phone is not refused.
    games_clear_active(service.get());
    push(d, c.id, "native", "x");
    std::vector<ValueRef> dialogs = dialogs_to(d);
    ASSERT_EQ(dialogs.size(), 1u) << c.id;
    EXPECT_STREQ(value_object_text(dialogs[0].get(), "title"), "Oops!");
    EXPECT_STREQ(value_object_text(dialogs[0].get(), "body"), c.body);
    EXPECT_STREQ(value_object_text(dialogs[0].get(), "key"), "failedlaunch");
    // Ownership is taken all the same.
    EXPECT_EQ(games_active_game(service.get()), c.id);
    EXPECT_EQ(games_active_controller(service.get()), d->number);
  }
  EXPECT_TRUE(launcher->records.empty());
  // Both failed launches are still written to history.
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(GameCommandTest, OtherModesLaunchNothingButTakeOwnership) {
  DeviceConnection *d = phone("phone-1");
  // A mode other than URL or native opens nothing here, yet it still becomes the active game,
  // queues a binding request and is recorded as commandtype.
  push(d, "tv", "remote", "whatever");
  EXPECT_TRUE(launcher->records.empty());
  EXPECT_EQ(games_active_game(service.get()), "tv");
  EXPECT_EQ(binding_requests().size(), 1u);
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].commandtype, "remote");
}

TEST_F(GameCommandTest, ShareSendsTheMousePadAndNoBindingRequest) {
  DeviceConnection *d = phone("phone-1");
  // A non-zero input type makes the reset to 0 after the share push observable.
  d->input.config.type = 2;
  push(d, "share", "other", "");
  // For "share" no server bindings are requested.
  EXPECT_TRUE(binding_requests().empty());
  std::vector<ValueRef> sent = sent_to(d);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(op_of(sent[0]), "SPD");
  EXPECT_STREQ(value_object_text(sent[0].get(), "use"), "mouse");
  EXPECT_STREQ(value_object_text(sent[0].get(), "format"), "stateevents");
  EXPECT_EQ(d->input.config.type, 0);
  EXPECT_EQ(history().size(), 1u);

  // A layout a game set stays: no pad is sent, and the flag is cleared afterwards.
  d->flags |= DEVICE_PAD_BY_GAME;
  // With DEVICE_PAD_BY_GAME set, the push sends no pad and clears the flag instead.
  push(d, "share", "other", "");
  EXPECT_TRUE(sent_to(d).empty());
  EXPECT_FALSE(d->has_flag(DEVICE_PAD_BY_GAME));
}

TEST_F(GameCommandTest, HoverdeckUsesItsCachedProfile) {
  DeviceConnection *d = phone("phone-1");
  d->app_name = "hoverdeck";
  // The cache file is <data_dir>/cache.<id>, here cache.space.
  std::filesystem::create_directories(service->settings.data_dir);
  // Only the first line holds the profile; the text after the newline must not stop it from
  // loading.
  std::ofstream(service->settings.data_dir + "/cache.space")
      << R"({"keybindings":{"a":{"key":"space"}}})" << "\nsecond line ignored\n";
  // The flag and type 3 are set first to show that the cache is not applied while a game has set
  // the pad layout.
  d->flags |= DEVICE_PAD_BY_GAME;
  d->input.config.type = 3;
  push(d, "space", "URL", kGameUrl);

  // Even though the profile is kept out, the cache file answers the request and nothing goes to
  // the server.
  EXPECT_TRUE(binding_requests().empty());
  // A layout set by a game keeps the profile out, and the flag and type stay as they are.
  EXPECT_FALSE(d->input.profile);
  EXPECT_TRUE(d->has_flag(DEVICE_PAD_BY_GAME));
  EXPECT_EQ(d->input.config.type, 3);
  EXPECT_EQ(history().size(), 1u);

  // With the flag cleared, the same push loads the cached profile and its keybindings.
  d->flags &= ~static_cast<uint32_t>(DEVICE_PAD_BY_GAME);
  push(d, "space", "URL", kGameUrl);
  ASSERT_TRUE(d->input.profile);
  EXPECT_TRUE(value_is_object(d->input.profile.get()));
  EXPECT_TRUE(d->input.bindings.contains("a"));
  EXPECT_TRUE(binding_requests().empty());
  EXPECT_EQ(history().size(), 2u);
}

TEST_F(GameCommandTest, UnsafeGameIdentifiersNeverBecomeCacheFiles) {
  DeviceConnection *d = phone("phone-1");
  d->app_name = "hoverdeck";
  const std::string data = service->settings.data_dir;
  // A real cache.sub directory means "sub/x", joined without checks, would reach an existing file.
  std::filesystem::create_directories(data + "/cache.sub");
  const std::string profile = R"({"keybindings":{"a":{"key":"space"}}})";
  // Each planted file sits where the cache name for one unsafe id would point, so loading any of
  // them would set a profile.
  std::ofstream(data + "/cache..") << profile;
  std::ofstream(data + "/cache.sub/x") << profile;
  std::ofstream(data + "/cache.sub\\x") << profile;
  const char *ids[] = {"..", "sub/x", "sub\\x", ""};
  for (const char *id : ids) {
    games_set_active(service.get(), games_active_game(service.get()), 0);
    service->games->launch_pacer.last.clear();  // each push as if a second apart
    push(d, id, "URL", "http://g.invalid/");
    EXPECT_FALSE(d->input.profile) << id;
  }
  // Each went to the server instead.
  EXPECT_EQ(binding_requests().size(), 4u);
}

// Input asks the games, through the link's outlet, to release the game of the
// controller whose pad is unbound; another controller's unbinding leaves it.
TEST_F(GameCommandTest, UnbindingAPadReleasesOnlyThatControllersGame) {
  DeviceConnection *d = phone("phone-1");
  DeviceConnection *e = phone("phone-2", 6, 50001);
  push(d, "space", "URL", kGameUrl);
  ASSERT_EQ(games_active_controller(service.get()), d->number);
  // e owns no game, so its unbinding leaves phone-1's game in place.
  profile_unbind(service.get(), e, "paddismiss");
  EXPECT_EQ(games_active_game(service.get()), "space");
  EXPECT_EQ(games_active_controller(service.get()), d->number);
  profile_unbind(service.get(), d, "paddismiss");
  // After the owner's unbinding, no game is active and the controller is 0.
  EXPECT_EQ(games_active_game(service.get()), "");
  EXPECT_EQ(games_active_controller(service.get()), 0);
}

TEST_F(GameCommandTest, AControllerStartsAtMostOneGameASecond) {
  DeviceConnection *d = phone("phone-1");
  DeviceConnection *e = phone("phone-2", 6, 50001);
  // All fifty pushes fall within the same second, so only g0 launches and writes history; the
  // other 49 also queue no binding request.
  for (int i = 0; i < 50; ++i) push(d, ("g" + std::to_string(i)).c_str(), "URL", kGameUrl);
  EXPECT_EQ(launcher->records.size(), 1u);
  EXPECT_EQ(history().size(), 1u);
  EXPECT_EQ(games_active_game(service.get()), "g0");
  EXPECT_EQ(binding_requests().size(), 1u);
  // Native games are launches too.
  push(d, "n", "native", "");
  EXPECT_EQ(games_active_game(service.get()), "g0");
  // The same game again only reloads the bindings: not a launch, not held back.
  push(d, "g0", "URL", kGameUrl);
  EXPECT_EQ(history().size(), 2u);
  // Another controller is paced on its own.
  games_set_active(service.get(), games_active_game(service.get()), 0);
  push(e, "h", "URL", kGameUrl);
  EXPECT_EQ(launcher->records.size(), 2u);
  EXPECT_EQ(games_active_game(service.get()), "h");
}

TEST(GameCachePath, OnlySafeIdentifiers) {
  struct Case {
    const char *id;
    bool safe;
  };
  // "a..b" is unsafe though it has no slash, while the single dots of "space-race_2.0" pass. Any
  // slash or backslash, and the empty id, are refused.
  const Case cases[] = {{"space", true}, {"space-race_2.0", true}, {"", false}, {"..", false},
                        {"a..b", false}, {"a/b", false}, {"/etc/passwd", false}, {"a\\b", false}};
  for (const Case &c : cases) {
    EXPECT_EQ(game_id_safe_for_path(c.id), c.safe) << c.id;
    // game_cache_path gives a value for exactly the ids that game_id_safe_for_path accepts.
    EXPECT_EQ(game_cache_path("/data", c.id).has_value(), c.safe) << c.id;
  }
  // The path is the directory, a slash, then "cache." and the id.
  EXPECT_EQ(game_cache_path("/data", "space"), std::string("/data/cache.space"));
  // An empty data directory yields no path, even for a safe id.
  EXPECT_EQ(game_cache_path("", "space"), std::nullopt);
}

}  // namespace
