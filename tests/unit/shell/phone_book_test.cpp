// The shell's list of phones, fed from the window commands the network thread posts.
#include "shell/phone_book.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "core/desktop_state.h"
#include "service/service.h"

namespace {

WindowCommand controllers(WindowCommandId id, const std::string &name, const std::string &key,
                          std::vector<ControllerEntry> list) {
  return {id, 0, name, key, std::move(list)};
}

TEST(PhoneBook, ACodeMakesAWaitingPhoneUntilItsRequestEnds) {
  PhoneBook book;
  book.book_pairing_code("10.0.0.5:4000", "Ann", 7, 100);
  ASSERT_EQ(book.phones().size(), 1u);
  const PhoneEntry &p = book.phones()[0];
  EXPECT_EQ(p.state, PhoneState::waiting);
  EXPECT_EQ(p.device_id, "10.0.0.5:4000");
  EXPECT_EQ(p.code, "0007");
  EXPECT_EQ(p.address, "10.0.0.5");
  EXPECT_EQ(p.last_seen, 100);

  book.book_pairing_closed("10.0.0.9:1");  // another phone's request
  EXPECT_EQ(book.phones_in(PhoneState::waiting).size(), 1u);
  // The link keeps one code: a second phone's code replaces the first request.
  book.book_pairing_code("10.0.0.6:4001", "Bob", 1999, 101);
  ASSERT_EQ(book.phones_in(PhoneState::waiting).size(), 1u);
  EXPECT_EQ(book.phones_in(PhoneState::waiting)[0].name, "Bob");
  book.book_pairing_closed("10.0.0.6:4001");
  EXPECT_TRUE(book.phones().empty());
}

TEST(PhoneBook, OnlyPairedPhonesCountAsConnected) {
  PhoneBook book;
  book.book_pairing_code("10.0.0.6:2", "Bob", 1234, 10);
  // Ann pairs while Bob (number 2 in the device table) still waits for his code.
  book.book_controllers(controllers(WINDOW_CONTROLLER_CONNECTED, "Ann", "10.0.0.5:1",
                                    {{1, "Ann", "id-a"}, {2, "Bob", "id-b"}}),
                        20);
  std::vector<ControllerEntry> c = book.connected_controllers();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].name, "Ann");
  EXPECT_EQ(c[0].number, 1);
  EXPECT_EQ(book.phones_in(PhoneState::waiting).size(), 1u);

  // Bob pairs: no longer waiting, player 2.
  book.book_controllers(controllers(WINDOW_CONTROLLER_CONNECTED, "Bob", "10.0.0.6:2",
                                    {{1, "Ann", "id-a"}, {2, "Bob", "id-b"}}),
                        30);
  EXPECT_TRUE(book.phones_in(PhoneState::waiting).empty());
  ASSERT_EQ(book.connected_controllers().size(), 2u);
  EXPECT_EQ(book.phone_find("id-b")->player, 2);

  // Ann leaves: known, with the time she was last seen and no player.
  book.book_controllers(controllers(WINDOW_CONTROLLER_DISCONNECTED, "Ann", "10.0.0.5:1",
                                    {{2, "Bob", "id-b"}}),
                        40);
  const PhoneEntry *ann = book.phone_find("id-a");
  ASSERT_NE(ann, nullptr);
  EXPECT_EQ(ann->state, PhoneState::known);
  EXPECT_EQ(ann->player, 0);
  EXPECT_EQ(ann->last_seen, 40);
  EXPECT_EQ(book.connected_controllers().size(), 1u);
  // She comes back: the same record, connected again.
  book.book_controllers(controllers(WINDOW_CONTROLLER_CONNECTED, "Ann", "10.0.0.5:7",
                                    {{1, "Ann", "id-a"}, {2, "Bob", "id-b"}}),
                        50);
  EXPECT_EQ(book.phones().size(), 2u);
  EXPECT_EQ(book.phone_find("id-a")->state, PhoneState::connected);
}

TEST(PhoneBook, WatchersHearEveryChangeUntilTheyLeave) {
  PhoneBook book;
  int a = 0, b = 0;
  int wa = book.book_watch([&] { ++a; });
  book.book_watch([&] { ++b; });
  book.book_pairing_code("k:1", "Ann", 1, 1);
  book.book_pairing_closed("nobody:1");  // nothing changed: nobody is told
  EXPECT_EQ(a, 1);
  book.book_unwatch(wa);
  book.phones_replace({});
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  // A watcher that removes another one while being told.
  int c = 0;
  int wc = 0;
  book.book_watch([&] { book.book_unwatch(wc); });
  wc = book.book_watch([&] { ++c; });
  book.phones_replace({});
  EXPECT_EQ(c, 0);
}

TEST(PhoneBook, TheDefaultActionsAreCommandsForTheNetworkThread) {
  char pattern[] = "/tmp/corvane-book-XXXXXX";
  std::string dir = mkdtemp(pattern);
  Settings s;
  s.data_dir = dir + "/data";
  s.config_dir = dir + "/config";
  std::unique_ptr<Service> service = service_create_for_test(s);
  ASSERT_TRUE(service);
  CommandPhoneActions actions(service.get());
  actions.phone_allow("k:1");
  actions.phone_deny("k:2");
  actions.phone_disconnect("id-a");
  actions.phone_forget("id-b");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  while (auto c = service->state->command_front()) {
    got.emplace_back(c->command, c->argument, c->payload);
    service->state->command_pop();
  }
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"pairing", "allow", "k:1"}, {"pairing", "deny", "k:2"}, {"disconnect", "id-a", "1"}, {"forget", "id-b", ""}};
  EXPECT_EQ(got, want);
  service.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
