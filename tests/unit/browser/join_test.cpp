/*
 * Checks the join helpers and the QR code built from them. join_urls turns addresses and a port
 * into page links, and join_addresses_parse splits a tracked comma list. qr_encode with
 * qr_render_blocks must draw a code that light_map can read back and match module by module
 * against QrCode::dark.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "browser/join.h"
#include "browser/qr.h"

namespace {

TEST(JoinUrls, OnePerAddressWithoutDuplicates) {
  struct Case {
    std::vector<std::string> addresses;
    int port;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {{"192.168.1.20"}, 30004, {"http://192.168.1.20:30004/"}},
      {{"192.168.1.20", "10.0.0.5"}, 30004, {"http://192.168.1.20:30004/", "http://10.0.0.5:30004/"}},
      {{"10.0.0.5", "", "10.0.0.5"}, 8080, {"http://10.0.0.5:8080/"}},
      {{}, 30004, {"http://127.0.0.1:30004/"}},
      {{""}, 30004, {"http://127.0.0.1:30004/"}},
  };
  for (const Case &c : cases) EXPECT_EQ(join_urls(c.addresses, c.port), c.urls);
}

TEST(JoinAddresses, TheTrackedListSplitAtItsCommas) {
  struct Case {
    const char *list;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"", {}},
      {"192.168.1.10", {"192.168.1.10"}},
      {"192.168.1.10,10.0.0.3", {"192.168.1.10", "10.0.0.3"}},
      {",10.0.0.3,,", {"10.0.0.3"}},
  };
  for (const Case &c : cases) EXPECT_EQ(join_addresses_parse(c.list), c.addresses) << c.list;
}

// Reads the rendering back into modules: a drawn half is light.
std::vector<std::vector<bool>> light_map(const std::vector<std::string> &lines) {
  static const std::string kFull = "\u2588", kUpper = "\u2580", kLower = "\u2584";
  // Each text line carries two module rows, the top and bottom halves of its characters, so the
  // map has twice as many rows as lines.
  std::vector<std::vector<bool>> rows;
  for (const std::string &line : lines) {
    std::vector<bool> top, bottom;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, kFull.size(), kFull) == 0) {
        top.push_back(true), bottom.push_back(true), i += kFull.size();
      } else if (line.compare(i, kUpper.size(), kUpper) == 0) {
        top.push_back(true), bottom.push_back(false), i += kUpper.size();
      } else if (line.compare(i, kLower.size(), kLower) == 0) {
        top.push_back(false), bottom.push_back(true), i += kLower.size();
      } else {
        // Any other byte must be a space, which counts as dark in both halves.
        EXPECT_EQ(line[i], ' ');
        top.push_back(false), bottom.push_back(false), i += 1;
      }
    }
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(Qr, RenderingShowsEveryModuleInsideItsQuietZone) {
  std::optional<QrCode> code = qr_encode("http://192.168.1.20:30004/");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size, 25);  // version 2 at level M holds this address
  std::vector<std::vector<bool>> light = light_map(qr_render_blocks(*code));
  const int side = code->size + 2 * kQrQuietZone;
  // side is the module count plus two equal margins, an odd number here, so the last line's spare
  // bottom half adds one row beyond side.
  ASSERT_GE(static_cast<int>(light.size()), side);
  for (int y = 0; y < side; ++y) {
    ASSERT_EQ(static_cast<int>(light[y].size()), side) << y;
    for (int x = 0; x < side; ++x) {
      int mx = x - kQrQuietZone, my = y - kQrQuietZone;
      bool inside = mx >= 0 && my >= 0 && mx < code->size && my < code->size;
      bool expect_light = !inside || !code->dark(mx, my);
      ASSERT_EQ(light[y][x], expect_light) << x << "," << y;
    }
  }
  // The three finder patterns: dark corners of 7 x 7 modules with a dark centre.
  for (auto [cx, cy] : {std::pair{0, 0}, {code->size - 7, 0}, {0, code->size - 7}}) {
    // The corners are top-left, top-right and bottom-left; (cx+1, cy+1) lies on the light ring
    // around the centre.
    EXPECT_TRUE(code->dark(cx, cy));
    EXPECT_TRUE(code->dark(cx + 6, cy + 6));
    EXPECT_FALSE(code->dark(cx + 1, cy + 1));
    EXPECT_TRUE(code->dark(cx + 3, cy + 3));
  }
}

TEST(Qr, LongerTextNeedsALargerCodeAndTooLongHasNone) {
  std::optional<QrCode> small = qr_encode("http://10.0.0.5:30004/");
  std::optional<QrCode> large = qr_encode("http://10.0.0.5:30004/" + std::string(200, 'x'));
  ASSERT_TRUE(small && large);
  EXPECT_GT(large->size, small->size);
  // No code size holds 5000 bytes, so encoding yields nothing rather than a cut code.
  EXPECT_FALSE(qr_encode(std::string(5000, 'x')));
}

}  // namespace
