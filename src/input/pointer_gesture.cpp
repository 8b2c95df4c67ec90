/*
 * Reads one pointer message into at most two gestures and keeps the controller's drag countdown. A
 * "drag" starts or continues a drag and rearms the countdown, while "end" or a new button ends it.
 * Each "mot" counts down toward an implicit end.
 */
#include "input/pointer_gesture.h"

PointerGestures pointer_gestures(int32_t &drag_countdown, std::string_view event, int32_t x, int32_t y,
                                 const char *action, bool is_new) {
  PointerGestures out;
  auto add = [&out](PointerGestureKind kind, int32_t gx = 0, int32_t gy = 0) {
    out.items[out.count++] = PointerGesture{kind, gx, gy};
  };
  if (event == "mot") {
    // After a drag sets the countdown to 5, the fifth "mot" takes it to 0 and ends the drag before
    // any move.
    if (drag_countdown > 0 && --drag_countdown == 0) add(PointerGestureKind::DragEnd);
    if (x == -1 && y == -1)
      add(PointerGestureKind::Move, 0, 0);
    else if (x != 0 || y != 0)
      add(PointerGestureKind::Move, x, y);
  } else if (event == "but" && action != nullptr) {
    // A repeated button leaves the countdown untouched.
    if (!is_new) return out;
    if (drag_countdown > 0) {
      drag_countdown = 0;
      add(PointerGestureKind::DragEnd);
    }
    std::string_view a(action);
    if (a == "left")
      add(PointerGestureKind::LeftClick);
    else if (a == "leftdouble")
      add(PointerGestureKind::DoubleClick);
    else if (a == "right")
      add(PointerGestureKind::RightClick);
  } else if (event == "drag" && x != 0 && y != 0) {
    add(drag_countdown != 0 ? PointerGestureKind::DragUpdate : PointerGestureKind::DragBegin, x, y);
    drag_countdown = kDragCountdown;
  } else if (event == "end" && drag_countdown > 0) {
    drag_countdown = 0;
    add(PointerGestureKind::DragEnd);
  }
  return out;
}
