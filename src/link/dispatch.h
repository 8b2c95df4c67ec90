// Messages of the stream protocol families 4, 5 and 6, after the gate: one small
// handler per message kind.
#pragma once

#include <string>
#include <string_view>

#include "value/value.h"

struct Service;
struct DeviceConnection;

// Runs one decoded JSON message of a controller through the gate and, if it passes,
// its handler. The record may be marked closing afterwards.
void family_dispatch(DeviceConnection *device, Value *frame);

// A signed envelope in the exact form phones write, {"sig":"<digest>", "packet":"..."},
// read without building a value for it: the digest in *sig (a view into payload) and
// the packet's text, escapes undone, in packet. Only the simplest texts are taken: a
// packet with an escape other than \" and \\, a control byte or a byte above 0x7F,
// white space, other members or anything after the closing brace is refused (false)
// and goes the general way, so whatever is taken decodes exactly as the JSON
// decoder would decode it.
bool envelope_read(std::string_view payload, std::string_view *sig, std::string &packet);
