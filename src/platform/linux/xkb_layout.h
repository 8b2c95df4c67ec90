// The session's keyboard layout for the uinput keyboard: which key types a character,
// found through xkbcommon, so that a binding types its letter on any layout (on a
// French keyboard "a" is the key where a US keyboard has q).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

// The names xkbcommon builds a keymap from; empty fields take its defaults.
struct XkbNames {
  std::string layout;
  std::string variant;
  std::string model;
  std::string options;
  bool operator==(const XkbNames &) const = default;
};

// The layout from XKB_DEFAULT_LAYOUT and XKB_DEFAULT_VARIANT when the layout is set,
// else the system's keyboard configuration under etc (Debian's default/keyboard, or
// the X11/xorg.conf.d/00-keyboard.conf that localectl writes), else nothing (US).
// Only the first of several layouts is taken: it is the one active at login.
XkbNames xkb_names_now(const std::string &etc = "/etc");
// The same from texts (tests): Debian's "XKBLAYOUT=..." lines and xorg.conf's
// Option "XkbLayout" "..." lines.
XkbNames xkb_names_from_default_keyboard(std::string_view text);
XkbNames xkb_names_from_xorg_conf(std::string_view text);

// What a layout answers for characters, in the form of the character→key query: the
// virtual key of the key's position on a US keyboard, and KEYSCAN_SHIFT when shift
// is needed; KEYSCAN_NONE when no key types it without other modifiers.
class KeyboardLayout {
 public:
  // nullptr with *error when xkbcommon cannot build the keymap (an unknown layout).
  static std::unique_ptr<KeyboardLayout> create(const XkbNames &names, std::string *error);

  uint16_t key_scan(char32_t ch) const;
  // "fr", "de(nodeadkeys)": for the start-up log.
  const std::string &description() const { return description_; }

 private:
  KeyboardLayout() = default;
  std::map<char32_t, uint16_t> keys_;
  std::string description_;
};

// The US virtual key of an evdev key position (the inverse of uinput_key_code for
// the keys that type characters); 0 for the others.
uint16_t uinput_vk_for_code(uint16_t code);
