/*
 * Checks the grid layout engine, which reads layout text line by line, measures registered
 * controls and places them. Split cases cover quoting, trimming and commas. The arrange tests
 * trace margins, gaps, spans and expanding columns and rows through actual pixel values. The
 * malformed cases check that odd or broken text still yields one bounded placement per registered
 * control.
 */
#include "shell/grid_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char *line;
  std::vector<std::string> cells;
};

// A trailing comma ends the last cell without adding an empty one, yet a lone comma gives one
// empty cell and an unclosed quote keeps its text.
TEST(GridLayoutSplit, CellsAreTrimmedQuotedAndATrailingCommaAddsNone) {
  const SplitCase cases[] = {
      {"grid,A,X,A,A,", {"grid", "A", "X", "A", "A"}},
      {"A   , icon , img1 ,       ,", {"A", "icon", "img1", ""}},
      {"\"a,b\", c", {"a,b", "c"}},
      {"\"say \"\"hi\"\"\",x", {"say \"hi\"", "x"}},
      {"", {""}},
      {",", {""}},
      {"a,,b", {"a", "", "b"}},
      {"\"open", {"open"}},
  };
  for (const SplitCase &c : cases) EXPECT_EQ(layout_split_line(c.line), c.cells) << c.line;
}

// Builds a layout from literal lines, in order.
GridLayout from(std::initializer_list<const char *> lines) {
  GridLayout g;
  for (const char *l : lines) g.layout_add_line(l);
  return g;
}

// Same, for a fixed array of lines such as the shared layout constants.
template <size_t N>
GridLayout from(const char *const (&lines)[N]) {
  GridLayout g;
  for (const char *l : lines) g.layout_add_line(l);
  return g;
}

// Asserts a placement is visible and movable with exactly this rectangle.
void expect_rect(const LayoutPlacement &p, int x, int y, int w, int h) {
  EXPECT_TRUE(p.visible);
  EXPECT_TRUE(p.move);
  EXPECT_EQ(p.rect.x, x);
  EXPECT_EQ(p.rect.y, y);
  EXPECT_EQ(p.rect.width, w);
  EXPECT_EQ(p.rect.height, h);
}

// The label keeps its measured width (80). The input spans columns 2 to 4 and ends at the right
// margin: 95 + 295 = 390 = 400 - 10. The buttons, 70 and 75 wide with a 5-pixel gap, end at 390 as
// well: 240 + 70 + 5 = 315.
TEST(GridLayout, PreferencesInputSpansAndButtonsSitAtTheBottomRight) {
  GridLayout g = from(kPreferencesLayout);
  g.layout_register("namelabel", 80, 20);
  g.layout_register("nameinput", 100, 24);
  g.layout_register("ok", 70, 30);
  g.layout_register("cancel", 75, 30);
  auto p = g.layout_arrange(400, 200);
  EXPECT_EQ(g.fixed_width(), 260);
  EXPECT_EQ(g.fixed_height(), 84);
  ASSERT_EQ(p.size(), 4u);
  expect_rect(p[0], 10, 10, 80, 24);    // the label keeps its measured width
  expect_rect(p[1], 95, 10, 295, 24);   // columns 2..4, up to the right margin
  expect_rect(p[2], 240, 160, 70, 30);  // pushed down by the expanding row
  expect_rect(p[3], 315, 160, 75, 30);
  EXPECT_EQ(p[3].rect.x + p[3].rect.width, 400 - 10);
  EXPECT_EQ(p[3].rect.y + p[3].rect.height, 200 - 10);

  // Growing moves only what follows the expanding column and row.
  auto wider = g.layout_arrange(500, 250);
  expect_rect(wider[0], 10, 10, 80, 24);
  expect_rect(wider[1], 95, 10, 395, 24);
  expect_rect(wider[2], 340, 210, 70, 30);
}

// At width 100 the input's width comes out as -5 and ok's x as -60. Negative results clear move,
// so those controls stay where they are, while the label still gets its place.
TEST(GridLayout, TooNarrowLeavesControlsWithNegativeSizesWhereTheyWere) {
  GridLayout g = from(kPreferencesLayout);
  g.layout_register("namelabel", 80, 20);
  g.layout_register("nameinput", 100, 24);
  g.layout_register("ok", 70, 30);
  g.layout_register("cancel", 75, 30);
  auto p = g.layout_arrange(100, 200);
  expect_rect(p[0], 10, 10, 80, 24);
  EXPECT_TRUE(p[1].visible);
  EXPECT_FALSE(p[1].move);  // width -5
  EXPECT_FALSE(p[2].move);  // x -60
}

// The digits, registered 48 tall, span three rows and come out 50 tall at an arranged height of
// 60. The icon keeps 32 by 32.
TEST(GridLayout, PairingDigitsSpanTheThreeRows) {
  GridLayout g = from(kPairingLayout);
  g.layout_register("icon", 32, 32);
  for (const char *n : {"img1", "img2", "img3", "img4"}) g.layout_register(n, 32, 48);
  auto p = g.layout_arrange(185, 60);
  EXPECT_EQ(g.fixed_width(), 185);
  EXPECT_EQ(g.fixed_height(), 48);
  expect_rect(p[0], 5, 5, 32, 32);
  expect_rect(p[1], 40, 5, 32, 50);
  expect_rect(p[4], 145, 5, 32, 50);
}

// Header margins 4 and gaps 2. Column A takes a's width 20, so b starts at 4 + 20 + 2 = 26. The
// unnamed row takes b's height 99, so c's row starts at 4 + 99 + 2 = 105 and is a fixed 30 tall. c
// is stretched to its column's 20 width.
TEST(GridLayout, WithoutExpandingColumnsTheExtraSpaceStaysEmpty) {
  GridLayout g = from({"EvaLayout, 4, 4, 2, 2", "grid, A, 50", ", a, b", "30, c"});
  g.layout_register("a", 20, 10);
  g.layout_register("b", 99, 99);
  g.layout_register("c", 7, 7);
  auto small = g.layout_arrange(10, 10);
  auto big = g.layout_arrange(1000, 1000);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(small[i].rect.x, big[i].rect.x);
    EXPECT_EQ(small[i].rect.width, big[i].rect.width);
  }
  expect_rect(big[0], 4, 4, 20, 99);   // the empty row header adapts to the tallest
  expect_rect(big[1], 26, 4, 50, 99);  // fixed 50 wide
  expect_rect(big[2], 4, 105, 20, 30);
}

// Names one malformed case and the rectangle expected for control a, if a is visible.
struct BadCase {
  const char *what;
  std::vector<const char *> lines;
  bool a_visible;
  LayoutRect a;  // when visible
};

// Only a is registered, so every case must yield exactly one placement, either hidden or inside
// the given clamp.
TEST(GridLayout, MalformedTextsNeverIndexOutsideTheGrid) {
  const BadCase cases[] = {
      {"no lines", {}, false, {}},
      {"header only", {"EvaLayout, 1, 1, 1, 1"}, false, {}},
      {"no rows", {"EvaLayout, 1, 1, 1, 1", "grid, A"}, false, {}},
      {"grid line without columns", {"EvaLayout", "grid", "A, a"}, false, {}},
      {"'-' in the first column", {"EvaLayout, 0, 0, 0, 0", "grid, A, A", "A, -, a"}, true, {0, 0, 10, 10}},
      {"'+' in the first row", {"EvaLayout, 0, 0, 0, 0", "grid, A", "A, +", "A, a"}, true, {0, 0, 10, 10}},
      {"'-' at the right edge", {"EvaLayout, 0, 0, 0, 0", "grid, A", "A, a, -, -"}, true, {0, 0, 10, 10}},
      {"'+' into a fixed row", {"EvaLayout, 0, 0, 0, 0", "grid, A", "A, a", "5, +"}, true, {0, 0, 10, 5}},
      {"extra cells are ignored", {"EvaLayout, 0, 0, 0, 0", "grid, A", "A, b, a"}, false, {}},
      {"negative margins read as 0", {"EvaLayout, -5, -7, -1, -1", "grid, A", "A, a"}, true, {0, 0, 10, 10}},
      {"huge sizes are clamped", {"EvaLayout, 0, 0, 0, 0", "grid, 99999999999999999999", "99999999999, a"}, true, {0, 0, kLayoutMaxPixels, kLayoutMaxPixels}},
      {"unreadable sizes read as 0", {"EvaLayout, x, y", "grid, wide", "tall, a"}, true, {0, 0, 0, 0}},
      {"a name in the header column places nothing", {"EvaLayout, 0, 0, 0, 0", "grid, A", "a, "}, false, {}},
  };
  for (const BadCase &c : cases) {
    GridLayout g;
    for (const char *l : c.lines) g.layout_add_line(l);
    g.layout_register("a", 10, 10);
    auto p = g.layout_arrange(20000, 20000);
    ASSERT_EQ(p.size(), 1u) << c.what;
    EXPECT_EQ(p[0].visible, c.a_visible) << c.what;
    if (!c.a_visible) continue;
    EXPECT_TRUE(p[0].move) << c.what;
    EXPECT_EQ(p[0].rect.x, c.a.x) << c.what;
    EXPECT_EQ(p[0].rect.y, c.a.y) << c.what;
    EXPECT_EQ(p[0].rect.width, c.a.width) << c.what;
    EXPECT_EQ(p[0].rect.height, c.a.height) << c.what;
  }
}

// ghost was never registered and measures nothing, so column 1 is 0 wide and shown sits at x 0.
// spare is registered but absent from the grid, so it stays hidden.
TEST(GridLayout, UnnamedControlsAreHiddenAndUnknownNamesIgnored) {
  GridLayout g = from({"EvaLayout, 0, 0, 0, 0", "grid, A, A", "A, ghost, shown"});
  g.layout_register("shown", 5, 5);
  g.layout_register("spare", 5, 5);
  auto p = g.layout_arrange(50, 50);
  EXPECT_TRUE(p[0].visible);
  EXPECT_EQ(p[0].rect.x, 0);  // "ghost" measured nothing
  EXPECT_FALSE(p[1].visible);
}

// The placement count follows the registered controls; b's place uses a's 5-pixel column, so it
// sits at x 5.
TEST(GridLayout, RegisteringAfterArrangingRecomputes) {
  GridLayout g = from({"EvaLayout, 0, 0, 0, 0", "grid, A, A", "A, a, b"});
  g.layout_register("a", 5, 5);
  auto before = g.layout_arrange(50, 50);
  EXPECT_EQ(before.size(), 1u);
  g.layout_register("b", 5, 5);
  auto after = g.layout_arrange(50, 50);
  ASSERT_EQ(after.size(), 2u);
  expect_rect(after[1], 5, 0, 5, 5);
}

// 100 split three ways gives 33 each at x 0, 33 and 66; the leftover pixel is not given to any
// column.
TEST(GridLayout, ExpandingColumnsShareTheRestInOrder) {
  GridLayout g = from({"EvaLayout, 0, 0, 0, 0", "grid, X, X, X", "A, a, b, c"});
  for (const char *n : {"a", "b", "c"}) g.layout_register(n, 1, 1);
  auto p = g.layout_arrange(100, 10);
  expect_rect(p[0], 0, 0, 33, 1);
  expect_rect(p[1], 33, 0, 33, 1);
  expect_rect(p[2], 66, 0, 33, 1);  // the remainder is dropped
}

}  // namespace
