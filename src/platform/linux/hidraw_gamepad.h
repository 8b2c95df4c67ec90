// The companion's HID device through hidraw: found by walking the hidraw class in
// sysfs (under a root that tests replace), matched by vendor, product and the report
// descriptor's top-level usage, and opened non-blocking so a stalled device can never
// hold up the network thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/gamepad_device.h"

// Opens (read and write, non-blocking) the first hidraw node of the companion's
// device with a top-level collection of usage page 0xFF00 and this usage. root
// stands for "/": nodes are listed in root/sys/class/hidraw and opened in root/dev.
// Diagnostics go to log (nullptr: none). -1 when there is none; *path is the node opened.
int hid_gamepad_find(const std::string &root, uint16_t usage, FILE *log, std::string *path);

// The hid backend: the nodes of usage 1 (written) and usage 2 (rumble read), or
// nullptr when either is missing. *status names the node written on success.
std::unique_ptr<GamepadDevice> hid_gamepad_open(const std::string &root, FILE *log, std::string *status);

// The same backend on descriptors that are already open (pipes or files in tests).
// Takes ownership of both.
std::unique_ptr<GamepadDevice> hid_gamepad_on_fds(int write_fd, int input_fd);

// The vendor and product of a HID device's uevent text ("HID_ID=0003:000090FF:0000BACC").
bool hid_uevent_ids(const std::string &uevent, uint16_t *vendor, uint16_t *product);
