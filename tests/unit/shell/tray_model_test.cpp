/*
 * Tests the tray's pure model: UTF-8 cuts bounded by bytes or by characters, markup and
 * menu-mnemonic escaping, tooltip text, the menu layout and the lookup from a menu id back to a
 * controller, and the join addresses offered to phones. The interface() helper builds NetInterface
 * values from dotted IPv4 text. Those values feed join_addresses_labelled and
 * join_addresses_tracked, and the JoinAddress list that the tracked call returns is then passed
 * with the same scan to join_address_for_peer. Tests share no state, and every function under test
 * is called directly with literal inputs.
 */
#include "shell/tray_model.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// Turns a braced list into a vector so controller lists can be written inline as arguments.
std::vector<ControllerEntry> list(std::initializer_list<ControllerEntry> e) { return e; }

// utf8_cut_bytes drops a whole multi-byte sequence that would not fit. "ab" plus the 2-byte
// e-acute at limit 3 leaves "ab", and two 3-byte snowmen at limit 5 leave one. utf8_cut_chars
// counts characters instead, so limit 3 keeps snowman, "x" and e-acute, 6 bytes.
TEST(TrayText, CutsNeverSplitACharacter) {
  const std::string e_acute = "\xc3\xa9";         // 2 bytes
  const std::string snowman = "\xe2\x98\x83";     // 3 bytes
  EXPECT_EQ(utf8_cut_bytes("abc", 5), "abc");
  EXPECT_EQ(utf8_cut_bytes("ab" + e_acute, 3), "ab");
  EXPECT_EQ(utf8_cut_bytes("ab" + e_acute, 4), "ab" + e_acute);
  EXPECT_EQ(utf8_cut_bytes(snowman + snowman, 5), snowman);
  EXPECT_EQ(utf8_cut_chars(snowman + "x" + e_acute + "yz", 3), snowman + "x" + e_acute);
  EXPECT_EQ(utf8_cut_chars("", 3), "");
}

// Markup escaping covers all five special characters, with the single quote as &#39;. Mnemonic
// escaping doubles every ampersand so the menu shows it literally, which means an existing "&&"
// becomes four.
TEST(TrayText, NamesAreEscapedForMarkupAndMenus) {
  EXPECT_EQ(markup_escape("<b>Ann & 'Bo'\"</b>"), "&lt;b&gt;Ann &amp; &#39;Bo&#39;&quot;&lt;/b&gt;");
  EXPECT_EQ(mnemonic_escape("R&D && Co"), "R&&D &&&& Co");
  EXPECT_EQ(mnemonic_escape("plain"), "plain");
}

// With a count of one only the name is shown. A 100-character name with count 12 is cut so that
// the whole tooltip is exactly kTooltipCapacity yet still ends in " (12)", so the cut falls on the
// name and never on the count.
TEST(TrayTooltip, ConnectedNamesTheNewControllerAndTheCount) {
  EXPECT_EQ(tray_tooltip_connected("Pixel", 1), "Corvane: Pixel");
  EXPECT_EQ(tray_tooltip_connected("Pixel", 3), "Corvane: Pixel (3)");
  std::string long_name(100, 'n');
  std::string t = tray_tooltip_connected(long_name, 12);
  EXPECT_EQ(t.size(), kTooltipCapacity);
  EXPECT_EQ(t.substr(t.size() - 5), " (12)");
}

// The order comes from controller numbers, not list order: {3 Cat, 1 Ann} gives "Ann, Cat".
TEST(TrayTooltip, RemainingListsNamesInControllerNumberOrder) {
  EXPECT_EQ(tray_tooltip_remaining({}), "Corvane: Not Connected");
  EXPECT_EQ(tray_tooltip_remaining(list({{3, "Cat", "c"}, {1, "Ann", "a"}})), "Corvane: Ann, Cat");
  // Numbers outside 1..31 are not controllers the tray lists.
  EXPECT_EQ(tray_tooltip_remaining(list({{0, "Zero", "z"}, {32, "Big", "b"}})), "Corvane: Not Connected");
  // At most 63 characters, counted as characters, not bytes.
  std::vector<ControllerEntry> many;
  // Each name is 7 characters but 9 bytes. The two checks together prove the tooltip is exactly 63
  // characters: cutting at 63 changes nothing, and cutting at 62 shortens it.
  for (int i = 1; i <= 20; ++i) many.push_back({i, "\xc3\xa9l\xc3\xa9ment", "x"});
  std::string t = tray_tooltip_remaining(many);
  EXPECT_EQ(utf8_cut_chars(t, 63), t);
  EXPECT_EQ(utf8_cut_chars(t, 62).size() < t.size(), true);
}

// Separators are folded into negative keys as -id-1, so a separator with id 0 becomes -1 and the
// one before Quit must carry id 1074 to give -1075. Disconnect ids are 122 plus the controller
// number, so Ann (1) gets 123 and Cat (3) gets 125, and their texts are mnemonic-escaped.
TEST(TrayMenu, FixedItemsThenOneDisconnectPerControllerAboveQuit) {
  auto items = tray_menu_items(list({{3, "Cat & Co", "c"}, {1, "Ann", "a"}}));
  std::vector<std::pair<int, std::string>> got;
  for (const MenuItem &i : items) got.push_back({i.separator ? -i.id - 1 : i.id, i.text});
  std::vector<std::pair<int, std::string>> want = {
      {1075, "P&hones…"},      {-1, ""},
      {117, "Corvane Online"}, {120, "Live Help!"}, {-1, ""},
      {118, "&Tutorial"},      {104, "&About"},     {-1, ""},
      {115, "&Preferences"},   {-1, ""},
      {123, "Ann - Disconnect"}, {125, "Cat && Co - Disconnect"},
      {-1075, ""},             {105, "Q&uit"},
  };
  EXPECT_EQ(got, want);
  // No controllers: no disconnect items and no extra separator.
  EXPECT_EQ(tray_menu_items({}).size(), 11u);
  EXPECT_EQ(tray_menu_items({}).back().id, MENU_QUIT);
  // items[11] is Cat's disconnect entry; its name field keeps the raw name while its text is
  // escaped.
  EXPECT_EQ(items[11].name, "Cat & Co");  // the name as it is, for a translated item
}

// Passing false drops both vendor entries and the separator after them, leaving ten; here every
// separator maps to -1 whatever its id.
TEST(TrayMenu, VendorPagesAreLeftOutWhenTheirHostIsNotReal) {
  auto items = tray_menu_items(list({{1, "Ann", "a"}}), false);
  std::vector<int> ids;
  for (const MenuItem &i : items) ids.push_back(i.separator ? -1 : i.id);
  EXPECT_EQ(ids, (std::vector<int>{1075, -1, 118, 104, -1, 115, -1, 123, -1, 105}));
}

// The id minus 122 is matched against controller numbers. 125 finds controller 3, 124 would be
// controller 2, which is absent, and 122 maps to 0, which is never a controller. Ids such as Quit
// (105) or 221 match nothing.
TEST(TrayMenu, ADisconnectItemFindsOnlyAControllerThatStillExists) {
  auto l = list({{1, "Ann", "a"}, {3, "Cat", "c"}});
  ASSERT_NE(tray_menu_controller(l, 125), nullptr);
  EXPECT_EQ(tray_menu_controller(l, 125)->device_id, "c");
  EXPECT_EQ(tray_menu_controller(l, 124), nullptr);  // controller 2 is gone
  EXPECT_EQ(tray_menu_controller(l, 122), nullptr);  // there is no controller 0
  EXPECT_EQ(tray_menu_controller(l, 105), nullptr);
  EXPECT_EQ(tray_menu_controller(l, 122 + 99), nullptr);
}

// The netmask stays default-constructed unless a caller sets it, as the pairing-window test does.
NetInterface interface(const char *name, const char *address, bool up = true, bool loopback = false) {
  NetInterface n;
  n.name = name;
  inet_pton(AF_INET, address, &n.address);
  n.up = up;
  n.loopback = loopback;
  return n;
}

// The cases show that loopback, down interfaces and virtual names are skipped and at most three
// addresses are kept, in scan order. A repeated address on the same interface collapses to one
// entry, and when nothing is left the loopback page is returned without a label.
TEST(JoinAddresses, AtMostThreeRealNetworksEachLabelled) {
  struct Case {
    const char *what;
    std::vector<NetInterface> interfaces;
    std::vector<std::string> want;  // as a person reads them
  };
  const Case cases[] = {
      {"one network", {interface("lo", "127.0.0.1", true, true), interface("wlan0", "192.168.1.5")},
       {"http://192.168.1.5:30004/ (wlan0)"}},
      {"containers, virtual machines and a cable without carrier left out",
       {interface("docker0", "172.17.0.1"), interface("br-5f2a", "172.18.0.1"), interface("veth12ab", "10.9.0.1"),
        interface("virbr0", "192.168.122.1"), interface("vboxnet0", "192.168.56.1"),
        interface("eth0", "10.0.0.2", false), interface("wlan0", "192.168.1.5")},
       {"http://192.168.1.5:30004/ (wlan0)"}},
      {"six networks: the first three",
       {interface("eth0", "10.0.0.2"), interface("eth1", "10.0.1.2"), interface("wlan0", "192.168.1.5"),
        interface("eth2", "10.0.2.2"), interface("eth3", "10.0.3.2"), interface("eth4", "10.0.4.2")},
       {"http://10.0.0.2:30004/ (eth0)", "http://10.0.1.2:30004/ (eth1)", "http://192.168.1.5:30004/ (wlan0)"}},
      {"two addresses on one interface, and one twice",
       {interface("eth0", "10.0.0.2"), interface("eth0", "10.0.0.3"), interface("eth0", "10.0.0.2")},
       {"http://10.0.0.2:30004/ (eth0)", "http://10.0.0.3:30004/ (eth0)"}},
      {"nothing but loopback: the local page, unlabelled",
       {interface("lo", "127.0.0.1", true, true), interface("docker0", "172.17.0.1")},
       {"http://127.0.0.1:30004/"}},
      {"no interfaces at all", {}, {"http://127.0.0.1:30004/"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> got;
    for (const JoinAddress &j : join_addresses_labelled(c.interfaces, 30004)) got.push_back(join_address_text(j));
    EXPECT_EQ(got, c.want) << c.what;
  }
  // Names that merely contain a virtual word are real networks.
  EXPECT_FALSE(interface_virtual("enp0s31f6"));
  EXPECT_FALSE(interface_virtual("wlp2s0"));
  EXPECT_FALSE(interface_virtual("mybr-0"));
  EXPECT_TRUE(interface_virtual("veth0"));
}

// The tracked list alone decides membership and order; the scan only supplies labels by matching
// addresses.
TEST(JoinAddresses, DiscoverysListDecidesAndTheInterfacesOnlyNameThem) {
  std::vector<NetInterface> scan = {interface("lo", "127.0.0.1", true, true), interface("eth0", "10.0.0.2"),
                                    interface("wlan0", "192.168.1.5"), interface("docker0", "172.17.0.1")};
  auto text = [&](const std::vector<std::string> &tracked) {
    std::vector<std::string> got;
    for (const JoinAddress &j : join_addresses_tracked(tracked, scan, 30004)) got.push_back(join_address_text(j));
    return got;
  };
  // Only what discovery tracks, in its order; the scan's eth0 is not offered.
  EXPECT_EQ(text({"192.168.1.5"}), std::vector<std::string>{"http://192.168.1.5:30004/ (wlan0)"});
  // An address the scan does not know (it came and went in between) stays, unlabelled.
  EXPECT_EQ(text({"10.9.9.9", "10.0.0.2"}),
            (std::vector<std::string>{"http://10.9.9.9:30004/", "http://10.0.0.2:30004/ (eth0)"}));
  // At most three.
  EXPECT_EQ(text({"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}).size(), kJoinAddressesShown);
  // Nothing tracked: the local page.
  EXPECT_EQ(text({}), std::vector<std::string>{"http://127.0.0.1:30004/"});
}

TEST(JoinAddresses, ThePairingWindowNamesTheAddressOnThePhonesNetwork) {
  auto with_mask = [](NetInterface n, const char *mask) {
    inet_pton(AF_INET, mask, &n.netmask);
    return n;
  };
  std::vector<NetInterface> scan = {with_mask(interface("eth0", "10.0.0.2"), "255.255.255.0"),
                                    with_mask(interface("wlan0", "192.168.1.5"), "255.255.255.0")};
  std::vector<JoinAddress> joins = join_addresses_tracked({"10.0.0.2", "192.168.1.5"}, scan, 30004);
  struct Case {
    const char *peer;
    const char *want;
  };
  const Case cases[] = {
      {"192.168.1.77", "http://192.168.1.5:30004/ (wlan0)"},
      {"10.0.0.9", "http://10.0.0.2:30004/ (eth0)"},
      {"172.16.0.4", "http://10.0.0.2:30004/ (eth0)"},  // routed from elsewhere: the first
      {"", "http://10.0.0.2:30004/ (eth0)"},            // a browser with no address known
  };
  for (const Case &c : cases)
    EXPECT_EQ(join_address_text(join_address_for_peer(joins, scan, c.peer)), c.want) << c.peer;
  // With no joins the result has an empty URL, not the loopback page that the list builders fall
  // back to.
  EXPECT_EQ(join_address_for_peer({}, scan, "10.0.0.9").url, "");
}

}  // namespace
