// The pointer messages' gestures ("mot", "but", "drag", "end"), shared by the desktop
// pointer and the touch events games receive: both keep one drag state per
// controller, so both must read a message the same way. Pure; no injection here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Pointer events a "mot" makes before a drag with no "drag" or "end" ends itself.
inline constexpr int32_t kDragCountdown = 5;

enum class PointerGestureKind : uint8_t {
  Move,        // to x, y (0, 0 for the "-1 -1" recentring)
  LeftClick,
  DoubleClick,
  RightClick,
  DragBegin,   // by x, y
  DragUpdate,  // by x, y
  DragEnd,
};

struct PointerGesture {
  PointerGestureKind kind = PointerGestureKind::Move;
  int32_t x = 0;
  int32_t y = 0;
};

// At most two: a drag that ends, then what the message does.
struct PointerGestures {
  std::array<PointerGesture, 2> items{};
  size_t count = 0;
};

// What one message does, given and updating the controller's drag countdown.
// is_new is false for a repeated button message (sequence not above the last),
// which does nothing.
PointerGestures pointer_gestures(int32_t &drag_countdown, std::string_view event, int32_t x, int32_t y,
                                 const char *action, bool is_new);
