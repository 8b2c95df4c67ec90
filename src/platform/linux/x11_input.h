// X11 backend: injects through the XTest extension of the display.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/input_device.h"

// Opens display_name ("" = $DISPLAY) and checks for XTest. On failure returns
// nullptr and sets *error.
std::unique_ptr<InputDevice> x11_input_create(const std::string &display_name, std::string *error);

// The X keysym typed by a virtual key; the scan code picks the right-hand shift,
// ctrl and alt. 0 when the key has no keysym here.
unsigned long x11_keysym_for(uint16_t vk, uint16_t scan);
