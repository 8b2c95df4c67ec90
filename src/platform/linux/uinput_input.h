// uinput backend: a virtual keyboard, a relative mouse and an absolute pointer made
// through the kernel, so injection works without an X display (Wayland, consoles).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/input_device.h"
#include "platform/linux/xkb_layout.h"

// Opens the uinput node and creates the three devices. On failure returns nullptr
// and sets *error.
std::unique_ptr<InputDevice> uinput_input_create(std::string *error);

// The same backend writing its input_event stream to descriptors that are already
// set up (or plain pipes and files, for tests). Takes ownership of the three
// descriptors; characters are typed by layout (the US layout when none).
std::unique_ptr<InputDevice> uinput_input_on_fds(int keyboard_fd, int mouse_fd, int absolute_fd,
                                                 int32_t width, int32_t height,
                                                 std::unique_ptr<KeyboardLayout> layout = nullptr);

// The session's layout (xkb_names_now), said on standard error; nullptr when it
// cannot be built or the build has no xkbcommon: keys then follow the US layout.
std::unique_ptr<KeyboardLayout> uinput_session_layout();

// The evdev key code of a virtual key; the scan code picks the right-hand shift,
// ctrl and alt. 0 when the key has none here.
uint16_t uinput_key_code(uint16_t vk, uint16_t scan);
