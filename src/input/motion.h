// Tilt and motion: accelerometer readings to the gamepad axes of a controller.
#pragma once

#include <cstdint>

// Earth gravity in m/s², as the single-precision constant readings are divided by.
inline constexpr float kGravity = 9.8f;

// One axis output (-127..127) for an input in units of g under a configuration
// type: simple-only gives full deflection past the dead zone, continuous scales
// what lies past it. Other types give 0.
int motion_axis_output(uint8_t type, double input, double deadzone, double multiplier);
