// Controller configuration: the gamepad settings a binding profile's "native"
// object gives a controller, with their defaults and the fallbacks for bad values.
#pragma once

#include <string_view>

#include "input/controller_input.h"

struct Controller;

// Fills config from native (borrowed; anything but an object reads as empty). A
// "native" without a string "type" changes nothing at all.
void config_read(const Value *native, ControllerConfig &config);
void config_read(const Value *native, Controller *device);
// Type, the six sources and suppress-tilt to 0; multipliers and dead zones stay.
void config_clear(ControllerConfig &config);
void config_clear(Controller *device);

// Names used in profiles, for reading and for --check-profile.
std::string_view config_type_name(uint8_t type);    // "" for 0 and unknown values
std::string_view config_source_name(uint8_t source);  // "" for 0 and unknown values
std::string_view config_axis_key(size_t axis);      // "xaxis" ... "zrot"
