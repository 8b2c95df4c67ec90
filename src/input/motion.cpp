/*
 * Turns accelerometer readings into virtual gamepad axis values. motion_apply divides each reading
 * by gravity to get g and passes each configured axis source through motion_axis_output. It sets
 * the three axes only for the simple-only and continuous types, and only while the gamepad is
 * open; the raw reading goes to the games every time.
 */
#include "input/motion.h"

#include <algorithm>
#include <cmath>

#include "core/service.h"
#include "input/gamepad.h"
#include "input/input.h"
#include "input/controller.h"
#include "input/outlet.h"

int motion_axis_output(uint8_t type, double input, double deadzone, double multiplier) {
  if (std::isnan(input)) return 0;
  if (type == CONTROLLER_SIMPLE_ONLY) {
    if (input < -deadzone) return -kGamepadAxisMax;
    if (input > deadzone) return kGamepadAxisMax;
    return 0;
  }
  if (type == CONTROLLER_CONTINUOUS) {
    double d = 0;
    // Continuous output is measured from the dead zone's edge: input 0.5, dead zone 0.1 and
    // multiplier 1 give 0.4 × 127 = 50.8, which is cut to 50.
    if (input < -deadzone) d = input + deadzone;
    else if (input > deadzone) d = input - deadzone;
    else return 0;
    double out = std::clamp(d * kGamepadAxisMax * multiplier, double{-kGamepadAxisMax}, double{kGamepadAxisMax});
    return static_cast<int>(out);  // toward zero
  }
  return 0;
}

void motion_apply(Controller *device, Service *service, float x, float y, float z) {
  if (!device) return;
  const ControllerConfig &config = device->input.config;
  if ((config.type == CONTROLLER_SIMPLE_ONLY || config.type == CONTROLLER_CONTINUOUS) && input_outlet(service).gamepad_is_open()) {
    const double g[3] = {double{x} / double{kGravity}, double{y} / double{kGravity}, double{z} / double{kGravity}};
    int out[3] = {0, 0, 0};
    for (size_t i = AXIS_X; i <= AXIS_Z; ++i) {
      const AxisSetting &axis = config.axes[i];
      // Sources 7 and 8 are kept in the configuration but feed nothing here.
      if (axis.source < AXIS_ACCEL_X || axis.source > AXIS_ACCEL_Z) continue;
      // A source in the accelerometer range indexes g from its X entry, so the X reading feeds
      // whichever axis names it.
      out[i] = motion_axis_output(config.type, g[axis.source - AXIS_ACCEL_X], axis.deadzone, axis.multiplier);
    }
    input_outlet(service).gamepad_set_axes(out[AXIS_Y], out[AXIS_X], device->number, out[AXIS_Z]);
  }
  input_outlet(service).game_accelerometer(device->number, x, y, z);
}
