// Commands from games: which ones act, on which controllers, with what.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/desktop_state.h"
#include "game_api_test_support.h"
#include "games/game_api.h"
#include "games/games.h"

namespace {

using game_api_test::calls_log;

// Starts the consumer server so that the game API exists, swaps in a recording outlet that logs
// each controller action as a text line in calls_log, and feeds messages straight to
// consumer_handle_message with a ConsumerState the fixture owns.
class GameCommands : public game_api_test::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    consumer_server_start(service());
    ASSERT_NE(service()->games->api, nullptr);
    service()->games->outlet = part_own<GameOutlet>(std::make_unique<game_api_test::RecordingGameOutlet>());
    state_.owner = service();
    state_.name = "127.0.0.1:1";
    // The sentinel tells whether "info" announced anything.
    service()->state->set_notification(Notification{"Corvane", "none", "", ""});
  }

  void handle(const std::string &message) { consumer_handle_message(&state_, message); }

  // Sets the fields a successful "info" would set, marking the consumer identified without going
  // through the info path, so that cid commands are accepted.
  void identify() {
    state_.status = CONSUMER_IDENTIFIED;
    state_.game = "Demo";
    state_.identifier = "id1";
    state_.url = "http://game.test/";
  }

  // Read back after each message and compared with the "none" sentinel that SetUp installs.
  std::string notice() { return service()->state->notification().text; }

  ConsumerState state_;
};

TEST_F(GameCommands, TableOfCommands) {
  // Controllers get cids 1 to 6 in the order they are added, as the trailing comments mark, and
  // the cases below address them by those cids.
  add_controller(6);                                 // 1
  add_controller(4);                                 // 2
  add_controller(5);                                 // 3
  add_controller(3);                                 // 4: datagram
  add_controller(6, 0);                              // 5: no pad shown
  add_controller(6, DEVICE_PAD_SHOWN, "hoverdeck");  // 6
  identify();

  struct Case {
    const char *message;
    std::vector<std::string> calls;
  };
  // Each case lists the outlet calls it should cause, in order; an empty list means the message is
  // ignored. cid and value fields must have exactly the JSON type expected ("1" and 1.0 fail as
  // cid, 1.5 fails as duration); ops match exactly and case-sensitively; cids 7, 8 and 9 name no
  // controller; malformed JSON and non-objects are dropped. A keyboard without type logs "-", and
  // scores print with six decimals.
  const std::vector<Case> cases = {
      {R"({"op":"vib", "cid":1, "duration":300})", {"vibrate 1 300"}},
      {R"({"op":"vib", "cid":4, "duration":250})", {"vibrate 4 250"}},
      {R"({"op":"vib", "cid":1, "duration":1.5})", {}},
      {R"({"op":"vib", "cid":1})", {}},
      {R"({"op":"vib", "cid":5, "duration":300})", {}},
      {R"({"op":"vib", "cid":9, "duration":300})", {}},
      {R"({"op":"vib", "cid":"1", "duration":300})", {}},
      {R"({"op":"vib", "cid":1.0, "duration":300})", {}},
      {R"({"op":"beep", "cid":2, "duration":100})", {"beep 2 100"}},
      {R"({"op":"beep", "cid":5, "duration":100})", {}},
      {R"({"op":"enabletilt", "cid":1, "value":true})", {"tilt 1 on"}},
      {R"({"op":"enabletilt", "cid":5, "value":false})", {"tilt 5 off"}},
      {R"({"op":"enabletilt", "cid":4, "value":true})", {}},
      {R"({"op":"enabletilt", "cid":1, "value":1})", {}},
      {R"({"op":"enableaccel", "cid":2, "value":true})", {"accelerometer 2 on"}},
      {R"({"op":"enableaccel", "cid":4, "value":true})", {}},
      {R"({"op":"enablegyro", "cid":3, "value":false})", {"orientation 3 off"}},
      {R"({"op":"dialog", "cid":1, "key":"K", "title":"T", "body":"B"})", {"dialog 1 T/B/K"}},
      {R"({"op":"dialog", "cid":3, "key":"K", "title":"T", "body":"B"})", {"dialog 3 T/B/K"}},
      {R"({"op":"dialog", "cid":2, "key":"K", "title":"T", "body":"B"})", {}},
      {R"({"op":"dialog", "cid":5, "key":"K", "title":"T", "body":"B"})", {}},
      {R"({"op":"dialog", "cid":1, "key":"K", "title":"T"})", {}},
      {R"({"op":"speak", "cid":1, "text":"hello"})", {"speak 1 hello"}},
      {R"({"op":"speak", "cid":3, "text":"hello"})", {}},
      {R"({"op":"speak", "cid":1, "text":7})", {}},
      {R"({"op":"keyboard", "cid":1, "type":"numbers"})", {"keyboard 1 numbers"}},
      {R"({"op":"keyboard", "cid":1})", {"keyboard 1 -"}},
      {R"({"op":"keyboard", "cid":1, "type":5})", {}},
      {R"({"op":"keyboard", "cid":3, "type":"dismiss"})", {}},
      {R"({"op":"keyboard", "cid":5})", {}},
      {R"({"op":"save", "cid":1, "type":"score", "value":1.5})", {"score Demo 1 1.500000"}},
      {R"({"op":"save", "cid":2, "type":"score", "value":7})", {"score Demo 2 7.000000"}},
      {R"({"op":"save", "cid":5, "type":"achievement", "value":"gold"})",
       {"achievement Demo 5 gold"}},
      {R"({"op":"save", "cid":1, "type":"score", "value":"7"})", {}},
      {R"({"op":"save", "cid":1, "type":"achievement", "value":3})", {}},
      {R"({"op":"save", "cid":1, "type":"trophy", "value":"x"})", {}},
      {R"({"op":"save", "cid":8, "type":"score", "value":1})", {}},
      {R"({"op":"pad", "cid":1, "pad":"race"})",
       {"pad_set 1 race stateevents Demo", "report_pad Demo race"}},
      {R"({"op":"pad", "cid":6, "pad":"race"})",
       {"pad_set 6 custom:race stateevents Demo", "report_pad Demo custom:race"}},
      {R"({"op":"pad", "cid":6, "pad":"custom:kart"})",
       {"pad_set 6 custom:kart stateevents Demo", "report_pad Demo custom:kart"}},
      {R"({"op":"pad", "cid":1, "pad":3})", {}},
      {R"({"op":"pad", "cid":7, "pad":"race"})", {}},
      {R"({"op":"disconnect"})", {}},
      {R"({"op":"VIB", "cid":1, "duration":300})", {}},
      {R"({"op":"vib ", "cid":1, "duration":300})", {}},
      {R"({"cid":1, "duration":300})", {}},
      {R"({"op":5, "cid":1, "duration":300})", {}},
      {R"([{"op":"vib", "cid":1, "duration":300}])", {}},
      {R"({"op":"vib", "cid":1, "duration":300)", {}},
      {"{}", {}},
      {"", {}},
      {"x", {}},
  };
  // The log is cleared first so each case is judged alone; afterwards the status must still be
  // CONSUMER_IDENTIFIED, so no message in the table, "disconnect" and broken input included,
  // demotes the consumer.
  for (const auto &c : cases) {
    calls_log().clear();
    handle(c.message);
    EXPECT_EQ(calls_log(), c.calls) << c.message;
    EXPECT_EQ(state_.status, CONSUMER_IDENTIFIED) << c.message;
  }
}

// With no controllers added, cid 1 names nothing, so even well-formed commands produce no outlet
// calls.
TEST_F(GameCommands, NoControllersIgnoresEveryCidCommand) {
  identify();
  for (const char *m : {R"({"op":"vib", "cid":1, "duration":3})",
                        R"({"op":"pad", "cid":1, "pad":"race"})",
                        R"({"op":"enabletilt", "cid":1, "value":true})"})
    handle(m);
  EXPECT_TRUE(calls_log().empty());
}

// state_.game is set but the status is left new, so every command is refused and the status stays
// CONSUMER_NEW afterwards.
TEST_F(GameCommands, UnidentifiedGameOnlyInfo) {
  add_controller(6);
  state_.game = "Demo";
  for (const char *m : {R"({"op":"vib", "cid":1, "duration":300})",
                        R"({"op":"pad", "cid":1, "pad":"race"})",
                        R"({"op":"enabletilt", "cid":1, "value":true})",
                        R"({"op":"save", "cid":1, "type":"score", "value":1})"})
    handle(m);
  EXPECT_TRUE(calls_log().empty());
  EXPECT_EQ(state_.status, CONSUMER_NEW);
  // A closing connection is not identified either.
  state_.status = CONSUMER_CLOSING;
  handle(R"({"op":"vib", "cid":1, "duration":300})");
  EXPECT_TRUE(calls_log().empty());
}

// The pad command stores the pad name on the controller's input, together with a tag built as
// "consumer:", the identifier, ":" and the url.
TEST_F(GameCommands, PadMarksTheController) {
  DeviceConnection *d = add_controller(6);
  identify();
  handle(R"({"op":"pad", "cid":1, "pad":"race"})");
  EXPECT_EQ(d->input.pad_name, "race");
  EXPECT_EQ(d->input.game_tag, "consumer:id1:http://game.test/");

  // Both fields keep 129 characters.
  state_.url = std::string(300, 'u');
  // The 200-character pad name is cut to 129. The tag is cut after it is joined, so its
  // "consumer:id1:" prefix counts toward those 129 characters.
  handle(R"({"op":"pad", "cid":1, "pad":")" + std::string(200, 'p') + "\"}");
  EXPECT_EQ(d->input.pad_name, std::string(129, 'p'));
  EXPECT_EQ(d->input.game_tag, ("consumer:id1:" + std::string(300, 'u')).substr(0, 129));
}

// Each case starts from a fresh state and the sentinel notice. "info" does nothing without a
// string game, and only becomes identified when a url or an identifier also arrives; a non-string
// url is dropped as if absent. report_connect logs game, identifier and url separated by single
// spaces, so each missing part leaves an empty gap, as in "Demo  ".
TEST_F(GameCommands, InfoIdentifies) {
  struct Case {
    const char *name;
    const char *message;
    int32_t status;
    const char *game, *url, *identifier;
    const char *notice;  // "none" when nothing was announced
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"game_only", R"({"op":"info", "game":"Demo"})", CONSUMER_NEW, "Demo", "", "",
       "You can now start playing Demo", {"report_connect Demo  "}},
      {"with_url", R"({"op":"info", "game":"Demo", "url":"http://g.test/"})",
       CONSUMER_IDENTIFIED, "Demo", "http://g.test/", "",
       "You can now start playing Demo [http://g.test/]", {"report_connect Demo  http://g.test/"}},
      {"with_identifier", R"({"op":"info", "game":"Demo", "identifier":"abc"})",
       CONSUMER_IDENTIFIED, "Demo", "", "abc", "You can now start playing Demo",
       {"report_connect Demo abc "}},
      {"url_without_game", R"({"op":"info", "url":"http://g.test/"})", CONSUMER_NEW, "", "",
       "", "none", {}},
      {"game_not_string", R"({"op":"info", "game":1, "identifier":"abc"})", CONSUMER_NEW, "",
       "", "", "none", {}},
      {"url_not_string", R"({"op":"info", "game":"Demo", "url":7})", CONSUMER_NEW, "Demo", "",
       "", "You can now start playing Demo", {"report_connect Demo  "}},
  };
  for (const auto &c : cases) {
    // fresh.owner is set before the copy because a default ConsumerState has no owner; assigning
    // into state_ keeps the object whose address handle passes on.
    ConsumerState fresh;
    fresh.owner = service();
    state_ = fresh;
    service()->state->set_notification(Notification{"Corvane", "none", "", ""});
    calls_log().clear();
    handle(c.message);
    EXPECT_EQ(state_.status, c.status) << c.name;
    EXPECT_EQ(state_.game, c.game) << c.name;
    EXPECT_EQ(state_.url, c.url) << c.name;
    EXPECT_EQ(state_.identifier, c.identifier) << c.name;
    EXPECT_EQ(notice(), c.notice) << c.name;
    EXPECT_EQ(calls_log(), c.calls) << c.name;
  }
}

// Game and identifier keep 64 characters and url keeps 1023. The notice is built from the already
// cut game and url and then cut to 255 characters, long before the url ends, so no closing bracket
// appears.
TEST_F(GameCommands, InfoCutsLongTexts) {
  std::string game(100, 'g'), url(2000, 'u'), identifier(90, 'i');
  handle(R"({"op":"info", "game":")" + game + R"(", "url":")" + url + R"(", "identifier":")" +
         identifier + "\"}");
  EXPECT_EQ(state_.game, game.substr(0, 64));
  EXPECT_EQ(state_.url, url.substr(0, 1023));
  EXPECT_EQ(state_.identifier, identifier.substr(0, 64));
  std::string expected = "You can now start playing " + game.substr(0, 64) + " [" + url;
  EXPECT_EQ(notice(), expected.substr(0, 255));
}

// The second info carries only a game, so url and identifier from the first survive and the
// consumer stays identified; its notice still shows no bracketed url although state_.url holds
// one.
TEST_F(GameCommands, LaterInfoOverwritesOnlyWhatItGives) {
  handle(R"({"op":"info", "game":"Demo", "url":"http://a.test/", "identifier":"x"})");
  handle(R"({"op":"info", "game":"Demo 2"})");
  EXPECT_EQ(state_.game, "Demo 2");
  EXPECT_EQ(state_.url, "http://a.test/");
  EXPECT_EQ(state_.identifier, "x");
  EXPECT_EQ(state_.status, CONSUMER_IDENTIFIED);
  EXPECT_EQ(notice(), "You can now start playing Demo 2");
}

// A url that exactly matches one of the addresses gives identifier_a, and the same url with "/x"
// added gives none. A game sending identifier_b from a url that starts with a quiet prefix is
// identified and reported, but raises no notice.
TEST_F(GameCommands, MakerGames) {
  MakerGameTable &table = service()->games->api->maker_games;
  table.addresses = {"http://play.maker.test/race", "https://play.maker.test/race/"};
  table.identifier_a = "11111111-2222-3333-4444-555555555555";
  table.quiet_prefixes = {"http://play.maker.test", "https://play.maker.test"};
  table.identifier_b = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

  handle(R"({"op":"info", "game":"Race", "url":"https://play.maker.test/race/"})");
  EXPECT_EQ(state_.identifier, table.identifier_a);

  // Resetting state_ and reattaching the owner makes the next info start from an unidentified
  // consumer.
  state_ = ConsumerState{};
  state_.owner = service();
  handle(R"({"op":"info", "game":"Race", "url":"https://play.maker.test/race/x"})");
  EXPECT_EQ(state_.identifier, "");

  // Identifier B on a maker host: identified and reported, but not announced.
  service()->state->set_notification(Notification{"Corvane", "none", "", ""});
  calls_log().clear();
  handle(R"({"op":"info", "game":"Hub", "url":"https://play.maker.test/hub", "identifier":")" +
         table.identifier_b + "\"}");
  EXPECT_EQ(notice(), "none");
  EXPECT_EQ(state_.status, CONSUMER_IDENTIFIED);
  EXPECT_EQ(calls_log().size(), 1u);

  // Identifier B elsewhere is announced.
  handle(R"({"op":"info", "game":"Hub", "url":"https://other.test/hub", "identifier":")" +
         table.identifier_b + "\"}");
  EXPECT_EQ(notice(), "You can now start playing Hub [https://other.test/hub]");

  // A hoverdeck controller gets the maker game's own pad.
  add_controller(6, DEVICE_PAD_SHOWN, "hoverdeck");
  state_.identifier = table.identifier_a;
  calls_log().clear();
  // The hoverdeck controller added above is cid 1. The requested "race" is replaced by "custom:"
  // and identifier_a, and the game name in the call is "Hub", the last one an info gave.
  handle(R"({"op":"pad", "cid":1, "pad":"race"})");
  ASSERT_FALSE(calls_log().empty());
  EXPECT_EQ(calls_log()[0], "pad_set 1 custom:" + table.identifier_a + " stateevents Hub");
}

}  // namespace
