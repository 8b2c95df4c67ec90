// The gamepad's report bytes, the rumble report and the report descriptor parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gamepad_device.h"
#include "platform/gamepad_report.h"

namespace {

// Uses the same hex line the record backend writes, so the expected strings here and in that
// backend's test share one format.
std::string hex(std::span<const uint8_t> bytes) { return gamepad_report_line(bytes); }

// The first eleven bytes as hex; the rest is checked to be zero.
std::string head(const GamepadReportBytes &r) {
  // Bytes 11 onward must be zero. Because the tests fill the buffer with 0xEE first, this also
  // shows that the encoder writes every byte.
  for (size_t i = 11; i < r.size(); ++i) EXPECT_EQ(r[i], 0) << "byte " << i;
  return hex(std::span<const uint8_t>(r.data(), 11));
}

struct EncodeCase {
  const char *what;
  GamepadSlot slot;
  uint8_t number;
  const char *bytes;  // 0..10
};

class ReportEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ReportEncode, PutsEachFieldInItsPlace) {
  GamepadReportBytes r;
  // The 0xEE fill exposes any byte that the encoder leaves unwritten.
  r.fill(0xEE);
  gamepad_report_encode(GetParam().slot, GetParam().number, &r);
  EXPECT_EQ(head(r), GetParam().bytes) << GetParam().what;
}

GamepadSlot slot(uint16_t buttons, int8_t x, int8_t y, int8_t z = 0) {
  GamepadSlot s;
  s.buttons = buttons;
  s.x = x;
  s.y = y;
  s.z = z;
  return s;
}

// From the rows: byte 0 is 0x40, byte 1 is 0x09 for a state report, byte 2 is the slot number, x
// is at byte 4, y is at byte 5 in two's complement (-127 is 0x81), and the buttons are at bytes 9
// and 10, low byte first (0x000C gives 0c 00). z is not written.
INSTANTIATE_TEST_SUITE_P(
    Table, ReportEncode,
    ::testing::Values(
        EncodeCase{"all zero", slot(0, 0, 0), 1, "4009010000000000000000"},
        EncodeCase{"buttons 3 and 4, low byte first", slot(0x000C, 0, 0), 2, "4009020000000000000c00"},
        EncodeCase{"button 16 in the high byte", slot(0x8000, 0, 0), 4, "4009040000000000000080"},
        EncodeCase{"x 127, y -127; z has no place", slot(0, 127, -127, 50), 1, "400901007f810000000000"},
        EncodeCase{"every button", slot(0xFFFF, 1, -1), 3, "4009030001ff000000ffff"}));

TEST(ReportEncode, ExtraAxesHaveTheirReservedPlaces) {
  GamepadSlot s;
  s.extra = {1, 2, 3};
  GamepadReportBytes r;
  gamepad_report_encode(s, 1, &r);
  // With extra {1, 2, 3}, the third value goes to byte 3 and the first two to bytes 7 and 8.
  EXPECT_EQ(head(r), "4009010300000001020000");
}

TEST(ReportEncode, ReleaseNamesOnlyTheSlot) {
  GamepadReportBytes r;
  r.fill(0xEE);
  // A release uses command 0x0A and a join uses 0x0B; apart from the slot number in byte 2, every
  // other byte is zeroed.
  gamepad_report_encode_release(3, &r);
  EXPECT_EQ(head(r), "400a030000000000000000");
}

TEST(ReportEncode, JoinNamesOnlyTheSlot) {
  GamepadReportBytes r;
  r.fill(0xEE);
  gamepad_report_encode_join(2, &r);
  EXPECT_EQ(head(r), "400b020000000000000000");
}

struct DecodeCase {
  const char *what;
  std::vector<uint8_t> bytes;  // the first bytes; the report is padded to 65 with zeros
  size_t size;
  bool ok;
  GamepadReportKind kind;
  uint8_t number;
  uint16_t buttons;
  int x, y;
};

// A refused case leaves the remaining fields at zero, because the test stops before comparing
// them.
DecodeCase refused(const char *what, std::vector<uint8_t> bytes, size_t size) {
  return DecodeCase{what, std::move(bytes), size, false, GamepadReportKind::State, 0, 0, 0, 0};
}

class ReportDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ReportDecode, TakesOursAndRefusesTheRest) {
  const DecodeCase &c = GetParam();
  // The listed bytes are zero-padded or cut to exactly c.size, so the size rows test the length
  // check alone.
  std::vector<uint8_t> bytes(c.size, 0);
  std::copy(c.bytes.begin(), c.bytes.begin() + std::min(c.bytes.size(), c.size), bytes.begin());
  GamepadReport r;
  ASSERT_EQ(gamepad_report_decode(bytes, &r), c.ok) << c.what;
  if (!c.ok) return;
  EXPECT_EQ(r.kind, c.kind) << c.what;
  EXPECT_EQ(r.number, c.number) << c.what;
  EXPECT_EQ(r.buttons, c.buttons) << c.what;
  EXPECT_EQ(r.x, c.x) << c.what;
  EXPECT_EQ(r.y, c.y) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReportDecode,
    ::testing::Values(
        DecodeCase{"state", {0x40, 0x09, 2, 0, 0x81, 0x7F, 0, 0, 0, 0x0C, 0x80}, 65, true, GamepadReportKind::State, 2,
                   0x800C, -127, 127},
        DecodeCase{"-128 is held at -127", {0x40, 0x09, 1, 0, 0x80, 0x80}, 65, true, GamepadReportKind::State, 1, 0,
                   -127, -127},
        DecodeCase{"release", {0x40, 0x0A, 4}, 65, true, GamepadReportKind::Release, 4, 0, 0, 0},
        DecodeCase{"join", {0x40, 0x0B, 2}, 65, true, GamepadReportKind::Join, 2, 0, 0, 0},
        refused("join of number 5", {0x40, 0x0B, 5}, 65),
        refused("number 0", {0x40, 0x09, 0}, 65),
        refused("number 5", {0x40, 0x09, 5}, 65),
        refused("other report id", {0x41, 0x09, 1}, 65),
        refused("unknown command", {0x40, 0x08, 1}, 65),
        refused("one byte short", {0x40, 0x09, 1}, 64),
        refused("one byte over", {0x40, 0x09, 1}, 66),
        refused("empty", {}, 0)));

TEST(Rumble, RoundTrips) {
  RumbleReportBytes bytes;
  gamepad_rumble_encode(GamepadRumble{3, 0x1234, 200}, &bytes);
  // The rumble report is 8 bytes: 0x41, then the slot, the duration low byte first (0x1234 as 34
  // 12), the strength (200 as c8), and four zero bytes.
  EXPECT_EQ(hex(bytes), "41033412c8000000");
  GamepadRumble r;
  ASSERT_TRUE(gamepad_rumble_decode(bytes, &r));
  EXPECT_EQ(r.number, 3);
  EXPECT_EQ(r.duration_ms, 0x1234);
  EXPECT_EQ(r.strength, 200);
}

TEST(Rumble, RefusesWhatCannotVibrateAnything) {
  // Decoding fails for slot 0 or 5, zero duration, zero strength, the wrong report id, and any
  // length other than 8.
  const std::vector<std::vector<uint8_t>> bad = {
      {0x41, 0, 100, 0, 200, 0, 0, 0},     // number 0
      {0x41, 5, 100, 0, 200, 0, 0, 0},     // number 5
      {0x41, 1, 0, 0, 200, 0, 0, 0},       // no duration
      {0x41, 1, 100, 0, 0, 0, 0, 0},       // no strength
      {0x40, 1, 100, 0, 200, 0, 0, 0},     // not the rumble report
      {0x41, 1, 100, 0, 200, 0, 0},        // short
      {0x41, 1, 100, 0, 200, 0, 0, 0, 0},  // long
  };
  for (const auto &b : bad) {
    GamepadRumble r;
    EXPECT_FALSE(gamepad_rumble_decode(b, &r)) << hex(b);
  }
}

struct UsageCase {
  const char *what;
  std::vector<uint8_t> descriptor;
  bool ok;
  std::vector<std::pair<uint16_t, uint16_t>> usages;
};

class TopLevelUsages : public ::testing::TestWithParam<UsageCase> {};

TEST_P(TopLevelUsages, AreReadFromTheDescriptor) {
  const UsageCase &c = GetParam();
  std::vector<HidUsage> out;
  ASSERT_EQ(hid_top_level_usages(c.descriptor, &out), c.ok) << c.what;
  if (!c.ok) return;
  std::vector<std::pair<uint16_t, uint16_t>> got;
  // Usages are compared as (page, usage) pairs in the order returned, which is one pair per
  // top-level collection.
  for (const HidUsage &u : out) got.emplace_back(u.page, u.usage);
  EXPECT_EQ(got, c.usages) << c.what;
}

// The rows use the standard HID item bytes: 0x05 and 0x06 set the usage page, 0x09 a usage, 0x0B
// an extended usage whose high 16 bits give the page (02 00 00 FF gives page 0xFF00, usage 2,
// overriding page 1), 0xA1 opens a collection, 0xC0 ends it, 0xA4 and 0xB4 push and pop, and 0xFE
// begins a long item whose size byte tells how many data bytes to skip.
INSTANTIATE_TEST_SUITE_P(
    Table, TopLevelUsages,
    ::testing::Values(
        UsageCase{"our device",
                  std::vector<uint8_t>(gamepad_hid_descriptor().begin(), gamepad_hid_descriptor().end()),
                  true,
                  {{0xFF00, 1}, {0xFF00, 2}}},
        UsageCase{"a keyboard",
                  {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x81, 0x02, 0xC0},
                  true,
                  {{0x0001, 6}}},
        UsageCase{"nested collections count once",
                  {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x05, 0xA1, 0x00, 0xC0, 0xC0},
                  true,
                  {{0xFF00, 1}}},
        UsageCase{"extended usage carries its page",
                  {0x05, 0x01, 0x0B, 0x02, 0x00, 0x00, 0xFF, 0xA1, 0x01, 0xC0},
                  true,
                  {{0xFF00, 2}}},
        UsageCase{"the first usage names the collection",
                  {0x06, 0x00, 0xFF, 0x09, 0x02, 0x09, 0x01, 0xA1, 0x01, 0xC0},
                  true,
                  {{0xFF00, 2}}},
        UsageCase{"push and pop keep the page",
                  {0x06, 0x00, 0xFF, 0xA4, 0x05, 0x01, 0xB4, 0x09, 0x01, 0xA1, 0x01, 0xC0},
                  true,
                  {{0xFF00, 1}}},
        UsageCase{"long items are skipped", {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0},
                  true, {{0x0001, 2}}},
        UsageCase{"empty", {}, true, {}},
        UsageCase{"cut inside an item", {0x06, 0x00}, false, {}},
        UsageCase{"cut inside a long item", {0xFE, 0x05, 0x10, 0xAA}, false, {}},
        UsageCase{"collection left open", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01}, false, {}},
        UsageCase{"end without a collection", {0xC0}, false, {}},
        UsageCase{"pop without a push", {0xB4}, false, {}}));

TEST(TopLevelUsagesLimits, RefuseDeepNestingAndHugeDescriptors) {
  std::vector<uint8_t> deep;
  // kHidNestingMax + 1 open collections, each closed again, is exactly one level past the limit.
  for (int i = 0; i <= kHidNestingMax; ++i) deep.insert(deep.end(), {0xA1, 0x00});
  for (int i = 0; i <= kHidNestingMax; ++i) deep.push_back(0xC0);
  std::vector<HidUsage> out;
  EXPECT_FALSE(hid_top_level_usages(deep, &out));
  std::vector<uint8_t> huge(kHidDescriptorMax + 1, 0x00);  // harmless zero-size items
  EXPECT_FALSE(hid_top_level_usages(huge, &out));
  // Dropping one byte brings the size to exactly kHidDescriptorMax, which is accepted, so the size
  // limit is inclusive.
  huge.pop_back();
  EXPECT_TRUE(hid_top_level_usages(huge, &out));
}

}  // namespace
