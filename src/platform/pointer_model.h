// A pointer that follows the moves sent to it, for backends that cannot ask the
// system where the real one is (the recorders, uinput).
#pragma once

#include <cstdint>

#include "platform/input_device.h"

struct PointerModel {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 1920;
  int32_t height = 1080;

  void apply(const MouseEvent &event);
};

// Absolute coordinate (0..65535) to a pixel of a screen of the given extent.
int32_t absolute_to_pixel(int32_t coordinate, int32_t extent);
