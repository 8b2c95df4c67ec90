// The shell's list of phones, as the link's snapshots give it, and the commands its
// actions become for the network thread.
#include "shell/phone_book.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

#include "core/desktop_state.h"
#include "link/phones.h"
#include "service/service.h"
#include "phone_entry.h"

namespace {

TEST(PhoneBook, TheSnapshotSaysWhoWaitsAndWhoIsConnected) {
  PhoneBook book;
  book.phones_replace({phone_entry("id-b", "Bob", PhoneState::Connected, 2),
                       phone_entry("id-c", "Cat", PhoneState::Waiting, 3, "0042"),
                       phone_entry("id-a", "Ann", PhoneState::Connected, 1),
                       // A known phone pairing again without a code: waiting a moment.
                       phone_entry("id-k", "Kim", PhoneState::Waiting, 4),
                       phone_entry("id-o", "Old", PhoneState::Known)});
  std::vector<ControllerEntry> c = book.connected_controllers();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].name, "Ann");
  EXPECT_EQ(c[0].number, 1);
  EXPECT_EQ(c[1].device_id, "id-b");
  EXPECT_EQ(book.phones_in(PhoneState::Waiting).size(), 2u);
  // Only a phone with a code to enter is a request the user is asked about.
  std::vector<PhoneEntry> asks = book.pairing_requests();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].device_id, "id-c");
  EXPECT_EQ(book.phone_find("id-o")->state, PhoneState::Known);
  EXPECT_EQ(book.phone_find("nobody"), nullptr);
}

TEST(PhoneBook, OnePhoneOnTwoConnectionsIsOnePhone) {
  PhoneBook book;
  // Back from a new connection before the old one has gone: the newer request counts.
  book.phones_replace({phone_entry("id-a", "Ann", PhoneState::Waiting, 1, "1111"),
                       phone_entry("id-a", "Ann", PhoneState::Waiting, 2, "2222")});
  ASSERT_EQ(book.pairing_requests().size(), 1u);
  EXPECT_EQ(book.pairing_requests()[0].code, "2222");
  // Paired on one and greeting on another: the paired record is the phone.
  book.phones_replace({phone_entry("id-a", "Ann", PhoneState::Waiting, 2, "2222"),
                       phone_entry("id-a", "Ann", PhoneState::Connected, 1)});
  EXPECT_EQ(book.phone_find("id-a")->state, PhoneState::Connected);
}

TEST(PhoneBook, WatchersHearEveryChangeUntilTheyLeave) {
  PhoneBook book;
  int a = 0, b = 0;
  int wa = book.book_watch([&] { ++a; });
  book.book_watch([&] { ++b; });
  book.phones_replace({phone_entry("id-a", "Ann", PhoneState::Waiting, 1, "0001")});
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

TEST(PhoneBook, TheDefaultActionsAreTheLinksCommands) {
  char pattern[] = "/tmp/corvane-book-XXXXXX";
  std::string dir = mkdtemp(pattern);
  Settings s;
  s.data_dir = dir + "/data";
  s.config_dir = dir + "/config";
  std::unique_ptr<Service> service = service_create_for_test(s);
  ASSERT_TRUE(service);
  CommandPhoneActions actions(service.get());
  actions.phone_allow("id-1");
  actions.phone_deny("id-2");
  actions.phone_disconnect("id-a");
  actions.phone_forget("id-b");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  std::vector<PhoneAction> understood;
  while (auto c = service->state->command_front()) {
    got.emplace_back(c->command, c->argument, c->payload);
    PhoneAction a;
    if (phone_action_from_command(c->command, &a)) understood.push_back(a);
    service->state->command_pop();
  }
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"phone-allow", "id-1", ""}, {"phone-deny", "id-2", ""}, {"phone-disconnect", "id-a", ""},
      {"phone-forget", "id-b", ""}};
  EXPECT_EQ(got, want);
  // The network thread reads each as the action it was.
  EXPECT_EQ(understood, (std::vector<PhoneAction>{PhoneAction::Allow, PhoneAction::Deny,
                                                  PhoneAction::Disconnect, PhoneAction::Forget}));
  service.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
