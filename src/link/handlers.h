// One handler per message kind, shared by every transport. A handler runs only for a
// message that has passed the gate (link/gate.h), and assumes what the gate checked.
// It returns what came of the message; the transport the phone speaks turns that
// into its reply (Transport::reply).
#pragma once

#include <cstdint>

#include "link/transport.h"
#include "protocol/phone_message.h"

struct DeviceConnection;

// Runs the handler of the message's kind; previous is the highest sequence number
// accepted before this message. The record may be marked closing afterwards.
Outcome handle_message(DeviceConnection *device, const PhoneMessage &message, int32_t previous);
