#include "platform/pointer_model.h"

#include <algorithm>

int32_t absolute_to_pixel(int32_t coordinate, int32_t extent) {
  int64_t c = std::clamp<int64_t>(coordinate, 0, kMouseAbsoluteMax);
  return static_cast<int32_t>(c * extent / (kMouseAbsoluteMax + 1));
}

void PointerModel::apply(const MouseEvent &event) {
  if (!(event.flags & MOUSE_MOVE)) return;
  if (event.flags & MOUSE_ABSOLUTE) {
    x = absolute_to_pixel(event.dx, width);
    y = absolute_to_pixel(event.dy, height);
  } else {
    x = static_cast<int32_t>(std::clamp<int64_t>(int64_t{x} + event.dx, 0, width - 1));
    y = static_cast<int32_t>(std::clamp<int64_t>(int64_t{y} + event.dy, 0, height - 1));
  }
}
