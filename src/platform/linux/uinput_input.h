// uinput backend: a virtual keyboard, a relative mouse and an absolute pointer made
// through the kernel, so injection works without an X display (Wayland, consoles).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/input_device.h"

// Opens the uinput node and creates the three devices. On failure returns nullptr
// and sets *error.
std::unique_ptr<InputDevice> uinput_input_create(std::string *error);

// The same backend writing its input_event stream to descriptors that are already
// set up (or plain pipes and files, for tests). Takes ownership of the three
// descriptors; the screen size is what the absolute pointer is scaled against.
std::unique_ptr<InputDevice> uinput_input_on_fds(int keyboard_fd, int mouse_fd, int absolute_fd,
                                                 int32_t width, int32_t height);

// The evdev key code of a virtual key; the scan code picks the right-hand shift,
// ctrl and alt. 0 when the key has none here.
uint16_t uinput_key_code(uint16_t vk, uint16_t scan);
