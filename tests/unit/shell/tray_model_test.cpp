#include "shell/tray_model.h"

#include <gtest/gtest.h>

namespace {

std::vector<ControllerEntry> list(std::initializer_list<ControllerEntry> e) { return e; }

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

TEST(TrayText, NamesAreEscapedForMarkupAndMenus) {
  EXPECT_EQ(markup_escape("<b>Ann & 'Bo'\"</b>"), "&lt;b&gt;Ann &amp; &#39;Bo&#39;&quot;&lt;/b&gt;");
  EXPECT_EQ(mnemonic_escape("R&D && Co"), "R&&D &&&& Co");
  EXPECT_EQ(mnemonic_escape("plain"), "plain");
}

TEST(TrayTooltip, ConnectedNamesTheNewControllerAndTheCount) {
  EXPECT_EQ(tray_tooltip_connected("Pixel", 1), "Corvane: Pixel");
  EXPECT_EQ(tray_tooltip_connected("Pixel", 3), "Corvane: Pixel (3)");
  std::string long_name(100, 'n');
  std::string t = tray_tooltip_connected(long_name, 12);
  EXPECT_EQ(t.size(), kTooltipCapacity);
  EXPECT_EQ(t.substr(t.size() - 5), " (12)");
}

TEST(TrayTooltip, RemainingListsNamesInControllerNumberOrder) {
  EXPECT_EQ(tray_tooltip_remaining({}), "Corvane: Not Connected");
  EXPECT_EQ(tray_tooltip_remaining(list({{3, "Cat", "c"}, {1, "Ann", "a"}})), "Corvane: Ann, Cat");
  // Numbers outside 1..31 are not controllers the tray lists.
  EXPECT_EQ(tray_tooltip_remaining(list({{0, "Zero", "z"}, {32, "Big", "b"}})), "Corvane: Not Connected");
  // At most 63 characters, counted as characters, not bytes.
  std::vector<ControllerEntry> many;
  for (int i = 1; i <= 20; ++i) many.push_back({i, "\xc3\xa9l\xc3\xa9ment", "x"});
  std::string t = tray_tooltip_remaining(many);
  EXPECT_EQ(utf8_cut_chars(t, 63), t);
  EXPECT_EQ(utf8_cut_chars(t, 62).size() < t.size(), true);
}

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
  EXPECT_EQ(items[11].name, "Cat & Co");  // the name as it is, for a translated item
}

TEST(TrayMenu, VendorPagesAreLeftOutWhenTheirHostIsNotReal) {
  auto items = tray_menu_items(list({{1, "Ann", "a"}}), false);
  std::vector<int> ids;
  for (const MenuItem &i : items) ids.push_back(i.separator ? -1 : i.id);
  EXPECT_EQ(ids, (std::vector<int>{1075, -1, 118, 104, -1, 115, -1, 123, -1, 105}));
}

TEST(TrayMenu, ADisconnectItemFindsOnlyAControllerThatStillExists) {
  auto l = list({{1, "Ann", "a"}, {3, "Cat", "c"}});
  ASSERT_NE(tray_menu_controller(l, 125), nullptr);
  EXPECT_EQ(tray_menu_controller(l, 125)->device_id, "c");
  EXPECT_EQ(tray_menu_controller(l, 124), nullptr);  // controller 2 is gone
  EXPECT_EQ(tray_menu_controller(l, 122), nullptr);  // there is no controller 0
  EXPECT_EQ(tray_menu_controller(l, 105), nullptr);
  EXPECT_EQ(tray_menu_controller(l, 122 + 99), nullptr);
}

}  // namespace
