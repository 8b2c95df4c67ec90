// Messages the desktop sends to controllers: sequencing, signing, framing and the
// message catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "protocol/helpers.h"
#include "value/value.h"

struct DeviceConnection;

// Stream controllers (protocols 4-6).
void send_plain(DeviceConnection *device, Value *message);
void send_signed(DeviceConnection *device, Value *message);
void send_empty(DeviceConnection *device);
void send_ok(DeviceConnection *device, int32_t sequence);
// "BYE", with "reason" when given (JSON transports), then the link state.
void send_bye(DeviceConnection *device, int32_t new_link_state, const char *reason = nullptr);

// Sets the controller's pad layout. options and game may be nullptr. Returns true
// when a layout was sent.
bool pad_set(DeviceConnection *device, std::string_view pad_type, const char *options,
             const char *game);
void send_vibrate(DeviceConnection *device, int32_t duration);
void send_beep(DeviceConnection *device, int32_t duration);
void send_tilt(DeviceConnection *device, bool on);
void send_accelerometer(DeviceConnection *device, bool on);
void send_orientation(DeviceConnection *device, bool on);
void send_speak(DeviceConnection *device, std::string_view text);
void send_keyboard(DeviceConnection *device, const char *restriction);
void send_dialog(DeviceConnection *device, std::string_view title, std::string_view body,
                 std::string_view key);

// The "use" word of a pad type for stream controllers ("" when unknown).
std::string pad_use_word(std::string_view pad_type);
