// The signed envelope of the JSON transports, {"sig":"<digest>", "packet":"<text>"},
// and the "OK" packet, read and written as text without building values: the
// commonest messages of the hot path. Both agree byte for byte with the JSON codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/helpers.h"

// The fixed texts of a signed envelope, around the digest and the escaped packet,
// exactly as the encoder writes them and phones send them.
inline constexpr std::string_view kEnvelopeHead = "{\"sig\":\"";
inline constexpr std::string_view kEnvelopeMiddle = "\", \"packet\":\"";
inline constexpr std::string_view kEnvelopeTail = "\"}";
// Where the escaped packet starts: after the head, the digest and the middle.
inline constexpr size_t kEnvelopePacketStart =
    kEnvelopeHead.size() + kDigestHexLength + kEnvelopeMiddle.size();

// A signed envelope in the exact form phones write, read without building a value
// for it: the digest in *sig (a view into payload) and the packet's text, escapes
// undone, in packet. Only the simplest texts are taken: a packet with an escape
// other than \" and \\, a control byte or a byte above 0x7F, white space, other
// members or anything after the closing brace is refused (false) and goes the
// general way, so whatever is taken decodes exactly as the JSON decoder would.
bool envelope_read(std::string_view payload, std::string_view *sig, std::string &packet);

// The signed envelope of an encoded packet, appended to out. False, with nothing
// appended, when the packet holds a byte only the full encoder may write (a NUL, or
// a byte from 0x80: the encoder leaves stray bytes of invalid UTF-8 raw).
bool envelope_append(std::string &out, std::string_view key, std::string_view packet);

// The packet of an "OK" acknowledging src: {"op":"OK", "type":1, "src":..., "seq":...,
// "tstamp":...}, as the encoder writes the same message value.
void ok_packet_append(std::string &out, int32_t src, int32_t sequence, int32_t tstamp);
