#include "shell/grid_layout.h"

#include <algorithm>
#include <climits>

namespace {

const std::string kEmpty;

// Only spaces are trimmed; tabs stay part of the cell.
std::string_view trim(std::string_view s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(' ');
  return s.substr(a, b - a + 1);
}

// A decimal integer clamped to 0..kLayoutMaxPixels; anything unreadable is 0.
int read_pixels(std::string_view s) {
  s = trim(s);
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long long v = 0;
  // Parsing stops at the first non-digit, so "12px" reads 12. Clamping on each step keeps v from
  // overflowing however many digits follow, and any minus sign gives 0.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    if (v > kLayoutMaxPixels) v = kLayoutMaxPixels;
  }
  if (negative) return 0;
  return static_cast<int>(v);
}

enum class HeaderKind { Expanding, Adapting, Fixed };

// An empty header or "A" adapts to its controls and anything else is a pixel count, so a word such
// as "grid" reads as 0.
HeaderKind header_kind(const std::string &h) {
  if (h == "X") return HeaderKind::Expanding;
  if (h.empty() || h == "A") return HeaderKind::Adapting;
  return HeaderKind::Fixed;
}

bool is_name(const std::string &c) { return !c.empty() && c != "-" && c != "+"; }

}  // namespace

LayoutLine layout_split_line(std::string_view line) {
  // An empty line still yields one empty cell; "a,,b" gives three cells and "a," gives one.
  LayoutLine cells;
  size_t i = 0;
  for (;;) {
    std::string cell;
    // Leading spaces, then either a quoted cell or plain text up to the comma.
    while (i < line.size() && line[i] == ' ') ++i;
    // Quoted text is kept as written, spaces included; only unquoted cells are trimmed.
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size()) {
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            cell += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        cell += line[i++];
      }
      // Text between the closing quote and the comma is dropped.
      while (i < line.size() && line[i] != ',') ++i;
    } else {
      size_t start = i;
      while (i < line.size() && line[i] != ',') ++i;
      cell = std::string(trim(line.substr(start, i - start)));
    }
    cells.push_back(std::move(cell));
    if (i >= line.size()) break;
    ++i;  // the comma
    if (i >= line.size()) break;  // a trailing comma adds no cell
  }
  return cells;
}

void GridLayout::layout_add_line(std::string_view line) {
  lines_.push_back(layout_split_line(line));
  computed_ = false;
}

size_t GridLayout::layout_register(std::string name, int width, int height) {
  LayoutComponent c;
  c.name = std::move(name);
  c.width = std::clamp(width, 0, kLayoutMaxPixels);
  c.height = std::clamp(height, 0, kLayoutMaxPixels);
  components_.push_back(std::move(c));
  computed_ = false;
  return components_.size() - 1;
}

const std::string &GridLayout::cell(size_t row, size_t column) const {
  size_t line = row + 2;
  if (row >= rows_ || column >= columns_ || line >= lines_.size()) return kEmpty;
  const LayoutLine &l = lines_[line];
  return column + 1 < l.size() ? l[column + 1] : kEmpty;
}

void GridLayout::compute() {
  for (LayoutComponent &c : components_) c.placed = false;
  margin_x_ = margin_y_ = gap_x_ = gap_y_ = 0;
  if (!lines_.empty()) {
    const LayoutLine &h = lines_[0];
    if (h.size() > 1) margin_x_ = read_pixels(h[1]);
    if (h.size() > 2) margin_y_ = read_pixels(h[2]);
    if (h.size() > 3) gap_x_ = read_pixels(h[3]);
    if (h.size() > 4) gap_y_ = read_pixels(h[4]);
  }
  // Without the column line there is no grid: nothing is placed.
  columns_ = lines_.size() >= 2 && !lines_[1].empty() ? lines_[1].size() - 1 : 0;
  // For kPreferencesLayout, "grid,A,X,A,A," splits into five cells with the label in cell 0,
  // giving four columns; its three row lines give three rows.
  columns_ = std::min(columns_, kLayoutMaxColumns);
  rows_ = lines_.size() > 2 ? std::min(lines_.size() - 2, kLayoutMaxRows) : 0;

  auto find = [&](const std::string &name) -> LayoutComponent * {
    if (!is_name(name)) return nullptr;
    for (LayoutComponent &c : components_)
      if (c.name == name) return &c;
    return nullptr;
  };

  // Rows: heights of controls that do not continue into the row below.
  rows_axis_ = {};
  int pos = margin_y_;
  for (size_t r = 0; r < rows_; ++r) {
    const LayoutLine &line = lines_[r + 2];
    const std::string &header = line.empty() ? kEmpty : line[0];
    // Gaps go only between rows, never before the first.
    int gap = r == 0 ? 0 : gap_y_;
    int size = 0;
    switch (header_kind(header)) {
      case HeaderKind::Expanding:
        rows_axis_.expanding.push_back(r);
        break;
      case HeaderKind::Adapting:
        for (size_t c = 0; c < columns_; ++c) {
          LayoutComponent *comp = find(cell(r, c));
          // A control whose cell below is "+" continues into the next row, so its height does not
          // size this row alone.
          if (comp && cell(r + 1, c) != "+") size = std::max(size, comp->height);
        }
        break;
      case HeaderKind::Fixed:
        size = read_pixels(header);
        break;
    }
    rows_axis_.start.push_back(pos + gap);
    rows_axis_.size.push_back(size);
    pos += gap + size;
  }
  // Expanding rows count as 0 here; fixed_total includes both margins.
  rows_axis_.fixed_total = pos + margin_y_;

  // Columns: widths of controls that do not continue into the column to the right.
  cols_ = {};
  pos = margin_x_;
  for (size_t c = 0; c < columns_; ++c) {
    const std::string &header = lines_[1][c + 1];
    int gap = c == 0 ? 0 : gap_x_;
    int size = 0;
    switch (header_kind(header)) {
      case HeaderKind::Expanding:
        cols_.expanding.push_back(c);
        break;
      case HeaderKind::Adapting:
        for (size_t r = 0; r < rows_; ++r) {
          LayoutComponent *comp = find(cell(r, c));
          // In kPreferencesLayout, column 2 holds "-" in row 0 and ok in row 2, whose right
          // neighbour is cancel, so the column takes ok's width.
          if (comp && cell(r, c + 1) != "-") size = std::max(size, comp->width);
        }
        break;
      case HeaderKind::Fixed:
        size = read_pixels(header);
        break;
    }
    cols_.start.push_back(pos + gap);
    cols_.size.push_back(size);
    pos += gap + size;
  }
  cols_.fixed_total = pos + margin_x_;
  fixed_width_ = cols_.fixed_total;
  fixed_height_ = rows_axis_.fixed_total;

  // Placement: a name starts a control; "-" and "+" after it stretch it.
  for (size_t c = 0; c < columns_; ++c) {
    for (size_t r = 0; r < rows_; ++r) {
      LayoutComponent *comp = find(cell(r, c));
      if (!comp) continue;
      comp->first_column = comp->last_column = c;
      comp->first_row = comp->last_row = r;
      while (comp->last_column + 1 < columns_ && cell(r, comp->last_column + 1) == "-")
        ++comp->last_column;
      while (comp->last_row + 1 < rows_ && cell(comp->last_row + 1, c) == "+") ++comp->last_row;
      comp->placed = true;
    }
  }
  computed_ = true;
}

namespace {

// Shares the space left over among the expanding entries, in order, and shifts
// every later entry by what the earlier ones took.
void distribute(std::vector<int> &size, std::vector<int> &shift,
                const std::vector<size_t> &expanding, int fixed_total, int available) {
  std::fill(shift.begin(), shift.end(), 0);
  // n is 1 without expanding entries only to avoid dividing by zero; the loop then does nothing.
  // Example: with fixed_total 200, available 301 and two entries, each gets 50 and the last pixel
  // stays unused.
  long long n = expanding.empty() ? 1 : static_cast<long long>(expanding.size());
  long long share = (static_cast<long long>(available) - fixed_total) / n;
  // Clamping to a 128th of the int range keeps a sum of up to 64 shifts within int. A negative
  // share makes a negative size, which layout_arrange reports with move false.
  int each = static_cast<int>(std::clamp<long long>(share, INT_MIN / 128, INT_MAX / 128));
  for (size_t e : expanding) {
    size[e] = each;
    for (size_t j = e + 1; j < shift.size(); ++j) shift[j] += each;
  }
}

}  // namespace

std::vector<LayoutPlacement> GridLayout::layout_arrange(int width, int height) {
  if (!computed_) compute();
  // compute leaves the shift vectors empty. They need one entry per column and per row before
  // distribute fills them and the loop below indexes them.
  cols_.shift.assign(columns_, 0);
  rows_axis_.shift.assign(rows_, 0);
  distribute(cols_.size, cols_.shift, cols_.expanding, cols_.fixed_total, width);
  distribute(rows_axis_.size, rows_axis_.shift, rows_axis_.expanding, rows_axis_.fixed_total,
             height);

  std::vector<LayoutPlacement> out(components_.size());
  for (size_t i = 0; i < components_.size(); ++i) {
    const LayoutComponent &c = components_[i];
    LayoutPlacement &p = out[i];
    p.visible = c.placed;
    if (!c.placed) continue;
    long long x = static_cast<long long>(cols_.start[c.first_column]) + cols_.shift[c.first_column];
    long long y =
        static_cast<long long>(rows_axis_.start[c.first_row]) + rows_axis_.shift[c.first_row];
    // A span includes the gaps between its cells: nameinput over columns 1 to 3 is two gaps plus
    // three column sizes.
    long long w = static_cast<long long>(gap_x_) * static_cast<long long>(c.last_column - c.first_column);
    for (size_t k = c.first_column; k <= c.last_column; ++k) w += cols_.size[k];
    long long h = static_cast<long long>(gap_y_) * static_cast<long long>(c.last_row - c.first_row);
    for (size_t k = c.first_row; k <= c.last_row; ++k) h += rows_axis_.size[k];
    // The sums run in long long so this range check can see values an int could not hold.
    p.move = x >= 0 && y >= 0 && w >= 0 && h >= 0 && x <= INT_MAX && y <= INT_MAX &&
             w <= INT_MAX && h <= INT_MAX;
    if (p.move) p.rect = {static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                          static_cast<int>(h)};
  }
  return out;
}
