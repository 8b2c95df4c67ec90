// Messages the desktop sends to controllers: sequencing, signing, framing and the
// message catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/helpers.h"
#include "value/value.h"

struct DeviceConnection;

// Stream controllers (protocols 4-6).
void send_plain(DeviceConnection *device, Value *message);
void send_signed(DeviceConnection *device, Value *message);
void send_empty(DeviceConnection *device);
void send_ok(DeviceConnection *device, int32_t sequence);
void send_bye(DeviceConnection *device, int32_t new_link_state);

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

// Direct writers of the texts above, byte for byte what the encoder writes for the
// same message values, without building them.
// The packet of an "OK" acknowledging src: {"op":"OK", "type":1, "src":..., "seq":...,
// "tstamp":...}.
void ok_packet_append(std::string &out, int32_t src, int32_t sequence, int32_t tstamp);
// The fixed texts of a signed envelope, around the digest and the escaped packet,
// exactly as the encoder writes them and phones send them.
inline constexpr std::string_view kEnvelopeHead = "{\"sig\":\"";
inline constexpr std::string_view kEnvelopeMiddle = "\", \"packet\":\"";
inline constexpr std::string_view kEnvelopeTail = "\"}";
// Where the escaped packet starts: after the head, the digest and the middle.
inline constexpr size_t kEnvelopePacketStart =
    kEnvelopeHead.size() + kDigestHexLength + kEnvelopeMiddle.size();
// The signed envelope {"sig":..., "packet":...} of an encoded packet. False, with
// nothing appended, when the packet holds a byte only the full encoder may write
// (a NUL, or a byte from 0x80: the encoder leaves stray bytes of invalid UTF-8 raw).
bool envelope_append(std::string &out, std::string_view key, std::string_view packet);

// The "use" word of a pad type for stream controllers ("" when unknown), and the
// datagram text ("" when none is sent).
std::string pad_use_word(std::string_view pad_type);
std::string pad_datagram_text(std::string_view pad_type, const char *options);
