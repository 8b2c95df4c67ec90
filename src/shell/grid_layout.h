// The text-driven grid that places the controls of the pairing and Preferences
// dialogs. Pure: layout text and measured sizes in, rectangles out; the toolkit
// adapter applies the rectangles to real widgets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Bounds on what a layout text may ask for; fixed sizes, margins and gaps outside
// them are clamped, so a bad text cannot overflow the sums.
inline constexpr int kLayoutMaxPixels = 10000;
inline constexpr size_t kLayoutMaxColumns = 64;
inline constexpr size_t kLayoutMaxRows = 64;

using LayoutLine = std::vector<std::string>;

// Splits one layout line into trimmed cells: commas split unless inside double
// quotes ("" inside quotes is one quote); a trailing comma adds no empty cell.
LayoutLine layout_split_line(std::string_view line);

struct LayoutRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct LayoutComponent {
  std::string name;
  int width = 0, height = 0;  // measured once, when registered
  size_t first_column = 0, last_column = 0, first_row = 0, last_row = 0;
  bool placed = false;
};

// Where one component goes. visible follows placed; move is false when any of the
// computed values is negative (the window keeps its old geometry).
struct LayoutPlacement {
  bool visible = false;
  bool move = false;
  LayoutRect rect;
};

class GridLayout {
 public:
  // Appends one line of the layout text; clears the computed tables.
  void layout_add_line(std::string_view line);
  // Registers a control with its measured size; returns its index. Clears the tables.
  size_t layout_register(std::string name, int width, int height);
  // Computes the tables when needed, then places every component (registration
  // order) inside a client area of width x height.
  std::vector<LayoutPlacement> layout_arrange(int width, int height);

  const std::vector<LayoutComponent> &components() const { return components_; }
  // Fixed totals of the last computation (margins, gaps and non-expanding sizes).
  int fixed_width() const { return fixed_width_; }
  int fixed_height() const { return fixed_height_; }

 private:
  struct Axis {
    std::vector<int> start, size, shift;
    std::vector<size_t> expanding;
    int fixed_total = 0;
  };
  void compute();
  // The cell of a row line for a column, or "" past the end of the line.
  const std::string &cell(size_t row, size_t column) const;

  std::vector<LayoutLine> lines_;
  std::vector<LayoutComponent> components_;
  size_t columns_ = 0, rows_ = 0;
  int margin_x_ = 0, margin_y_ = 0, gap_x_ = 0, gap_y_ = 0;
  Axis cols_, rows_axis_;
  int fixed_width_ = 0, fixed_height_ = 0;
  bool computed_ = false;
};

// The layout texts of the two dialogs that use the grid.
inline constexpr const char *kPairingLayout[] = {
    "EvaLayout, 5, 5, 3, 3",
    "grid,  A   ,  A   ,  A   ,  A   ,  A   ,   A   ,",
    "A   , icon , img1 , img2 , img3 , img4 ,       ,",
    "X   ,      ,  +   ,  +   ,  +   ,  +   ,       ,",
    "A   ,      ,  +   ,  +   ,  +   ,  +   ,       ,",
};
inline constexpr const char *kPreferencesLayout[] = {
    "EvaLayout, 10, 10, 5, 5",
    "grid,A,X,A,A,",
    "A,namelabel,nameinput,-,-",
    "X,,,,,",
    "A,,,ok,cancel,",
};
