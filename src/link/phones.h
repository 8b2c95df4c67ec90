// The phones as the user manages them: a snapshot of known, waiting and connected
// phones, and the user's answers to them (allow, deny, disconnect, forget). Network
// thread only; other threads post the commands below through the command queue
// (command_post), and learn of changes from the window command
// WINDOW_PHONES_CHANGED, which carries the list as it is after the change.
//
// Commands (command, argument = device id or name as listed, payload unused):
//   "phone-allow"      a waiting phone pairs without its code (CONFIRM at once)
//   "phone-deny"       a waiting phone is refused (BYE "denied") and closed
//   "phone-disconnect" a connected or waiting phone is told BYE and closed
//   "phone-forget"     the phone is forgotten (it pairs as a new phone next time)
//                      and closed if connected
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_state.h"

struct Service;
struct DeviceConnection;

enum class PhoneAction : uint8_t { Allow, Deny, Disconnect, Forget };

enum class PhoneResult : uint8_t {
  Done,
  NotFound,    // no phone has that device id or name
  Ambiguous,   // more than one phone has that name: use the device id
  NotWaiting,  // allow or deny for a phone without a pairing request
  NotConnected,  // disconnect for a phone that is not connected
};

// Connected and waiting phones in controller-number order, then the known phones
// (from the database) that are not connected, most recently seen first.
std::vector<PhoneEntry> phones_snapshot(Service *service);
// The phone a user means by text: an exact device id, else an exact name.
PhoneResult phones_resolve(Service *service, std::string_view text, std::string *device_id);
// Acts on the phone named by text (device id or name).
PhoneResult phones_act(Service *service, PhoneAction action, std::string_view text);
// The command-queue word of an action ("phone-allow", ...) and back; false when the
// word names none.
const char *phone_action_command(PhoneAction action);
bool phone_action_from_command(std::string_view command, PhoneAction *action);
// What a result says to the user ("done", "no such phone", ...).
const char *phone_result_text(PhoneResult result);
// Posts WINDOW_PHONES_CHANGED with a fresh snapshot kPhonesListDelay later (called
// by the link when a phone greets, pairs, leaves or is forgotten; changes within the
// delay make one post).
void phones_changed(Service *service);
// Posts a pending change now instead of at the end of its delay (the timer's own
// work, for the front ends' tests).
void phones_flush(Service *service);
// The transport's name as the list shows it.
const char *phone_transport_name(const DeviceConnection *device);
