// Game binding profiles: what a game's profile object asks of a controller.
#pragma once

#include <string>
#include <string_view>

#include "input/controller_input.h"

struct Controller;

// The notice shown when a profile names its game ("%s" is the game's name).
inline constexpr const char *kStartNotice = "You can now start playing %s";
// Pad layouts for the controller app called this are taken from
// "hoverdeckcontroller" instead of "defaultcontroller".
inline constexpr std::string_view kHoverdeckApp = "hoverdeck";

// The binding a "keybindings" member makes, or false when the member is skipped
// (its value is not an object with a string "key").
bool profile_binding(std::string_view control, const Value *value, KeyBinding *out);
// Adds the bindings of profile's "keybindings", in member order, to table. A name
// already bound keeps its first binding.
void profile_bindings(const Value *profile, NameTable<KeyBinding> &table);
// The member naming the pad layout for an app ("hoverdeckcontroller" for the
// hoverdeck app, else "defaultcontroller"); nullptr when missing.
const Value *profile_pad_member(const Value *profile, std::string_view app_name);
