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
