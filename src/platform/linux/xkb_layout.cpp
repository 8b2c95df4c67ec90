#include "platform/linux/xkb_layout.h"

#include <linux/input.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/input_device.h"
#include "platform/linux/uinput_input.h"

namespace {

// xkbcommon numbers keys as the X server does: the evdev code plus 8.
constexpr xkb_keycode_t kEvdevOffset = 8;
// Largest configuration file read.
constexpr std::streamsize kConfigMax = 64 * 1024;

std::string read_small_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(static_cast<size_t>(kConfigMax), '\0');
  in.read(text.data(), kConfigMax);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::string unquote(std::string s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return s;
}

// The first entry of a comma-separated list ("fr,us" → "fr").
std::string first_of(const std::string &list) { return trim(list.substr(0, list.find(','))); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The layout's first layout and variant go together; the model and options apply to all.
XkbNames first_layout(XkbNames names) {
  names.layout = first_of(names.layout);
  names.variant = first_of(names.variant);
  return names;
}

// The characters of the US virtual keys that sit on keys of their own.
constexpr std::array<uint16_t, 16> kOtherKeys{VK_SPACE,     VK_TAB,      VK_RETURN,    VK_BACK,  VK_ESCAPE, VK_OEM_1,
                                              VK_OEM_PLUS,  VK_OEM_COMMA, VK_OEM_MINUS, VK_OEM_PERIOD, VK_OEM_2,
                                              VK_OEM_3,     VK_OEM_4,    VK_OEM_5,     VK_OEM_6, VK_OEM_7};

}  // namespace

namespace {

// The four names as either file spells them, mapped to where they go; pairs are
// compared with equal (exact for Debian's shell file, any case for Xorg's).
template <typename Equal>
void set_name(XkbNames &names, std::string_view key, std::string value, Equal equal) {
  if (equal(key, "XKBLAYOUT")) names.layout = std::move(value);
  else if (equal(key, "XKBVARIANT")) names.variant = std::move(value);
  else if (equal(key, "XKBMODEL")) names.model = std::move(value);
  else if (equal(key, "XKBOPTIONS")) names.options = std::move(value);
}

// Each line of a configuration file, trimmed, that is neither blank nor a comment.
template <typename Use>
void each_setting_line(std::string_view text, Use use) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::string l = trim(line);
    if (!l.empty() && l[0] != '#') use(l);
  }
}

}  // namespace

XkbNames xkb_names_from_default_keyboard(std::string_view text) {
  XkbNames names;
  each_setting_line(text, [&](const std::string &l) {
    size_t eq = l.find('=');
    if (eq == std::string::npos) return;
    set_name(names, trim(l.substr(0, eq)), unquote(trim(l.substr(eq + 1))),
             [](std::string_view a, std::string_view b) { return a == b; });
  });
  return first_layout(names);
}

XkbNames xkb_names_from_xorg_conf(std::string_view text) {
  XkbNames names;
  each_setting_line(text, [&](const std::string &l) {
    std::istringstream words(l);
    std::string option, key, value;
    if (!(words >> option) || !iequals(option, "Option")) return;
    if (!(words >> std::quoted(key)) || !(words >> std::quoted(value))) return;
    set_name(names, key, std::move(value), iequals);
  });
  return first_layout(names);
}

XkbNames xkb_names_now(const std::string &etc) {
  const char *layout = std::getenv("XKB_DEFAULT_LAYOUT");
  if (layout && *layout) {
    XkbNames names;
    names.layout = layout;
    if (const char *variant = std::getenv("XKB_DEFAULT_VARIANT")) names.variant = variant;
    if (const char *model = std::getenv("XKB_DEFAULT_MODEL")) names.model = model;
    if (const char *options = std::getenv("XKB_DEFAULT_OPTIONS")) names.options = options;
    return first_layout(names);
  }
  XkbNames names = xkb_names_from_default_keyboard(read_small_file(etc + "/default/keyboard"));
  if (names.layout.empty()) names = xkb_names_from_xorg_conf(read_small_file(etc + "/X11/xorg.conf.d/00-keyboard.conf"));
  return names;
}

uint16_t uinput_vk_for_code(uint16_t code) {
  if (code == 0) return 0;
  for (uint16_t vk = 'A'; vk <= 'Z'; ++vk)
    if (uinput_key_code(vk, 0) == code) return vk;
  for (uint16_t vk = '0'; vk <= '9'; ++vk)
    if (uinput_key_code(vk, 0) == code) return vk;
  for (uint16_t vk : kOtherKeys)
    if (uinput_key_code(vk, 0) == code) return vk;
  if (uinput_key_code(VK_OEM_102, 0) == code) return VK_OEM_102;
  return 0;
}

std::unique_ptr<KeyboardLayout> KeyboardLayout::create(const XkbNames &names, std::string *error) {
  xkb_context *context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!context) {
    if (error) *error = "xkbcommon: no context";
    return nullptr;
  }
  // Our own line says what failed; xkbcommon's would add several more.
  xkb_context_set_log_level(context, XKB_LOG_LEVEL_CRITICAL);
  xkb_rule_names rules{};
  rules.layout = names.layout.empty() ? nullptr : names.layout.c_str();
  rules.variant = names.variant.empty() ? nullptr : names.variant.c_str();
  rules.model = names.model.empty() ? nullptr : names.model.c_str();
  rules.options = names.options.empty() ? nullptr : names.options.c_str();
  xkb_keymap *keymap = xkb_keymap_new_from_names(context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(context);
  std::string description = names.layout.empty() ? "us" : names.layout;
  if (!names.variant.empty()) description += "(" + names.variant + ")";
  if (!keymap) {
    if (error) *error = "xkbcommon: cannot build the keyboard layout " + description;
    return nullptr;
  }
  std::unique_ptr<KeyboardLayout> layout(new KeyboardLayout());
  layout->description_ = description;
  const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
  const xkb_mod_mask_t shift_mask = shift == XKB_MOD_INVALID ? 0 : (1u << shift);
  // The levels of each key that need no modifier, or shift alone, name what the
  // key types; a character found without shift wins over one that needs it. The
  // ISO key left of z comes last: many keyboards do not have it.
  std::vector<xkb_keycode_t> keys;
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key)
    if (key >= kEvdevOffset && key != KEY_102ND + kEvdevOffset) keys.push_back(key);
  keys.push_back(KEY_102ND + kEvdevOffset);
  for (xkb_keycode_t key : keys) {
    uint16_t vk = uinput_vk_for_code(static_cast<uint16_t>(key - kEvdevOffset));
    if (!vk) continue;
    xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap, key, 0);
    for (xkb_level_index_t level = 0; level < levels; ++level) {
      xkb_mod_mask_t masks[8];
      size_t count = xkb_keymap_key_get_mods_for_level(keymap, key, 0, level, masks, 8);
      bool plain = false, shifted = false;
      for (size_t i = 0; i < count; ++i) {
        if (masks[i] == 0) plain = true;
        else if (masks[i] == shift_mask) shifted = true;
      }
      if (!plain && !shifted) continue;
      const xkb_keysym_t *syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(keymap, key, 0, level, &syms) != 1) continue;
      char32_t ch = xkb_keysym_to_utf32(syms[0]);
      if (ch == 0) continue;
      uint16_t answer = static_cast<uint16_t>(vk | (plain ? 0 : KEYSCAN_SHIFT));
      auto it = layout->keys_.find(ch);
      bool better = it == layout->keys_.end() ||
                    ((it->second & KEYSCAN_SHIFT) && plain && vk != VK_OEM_102);
      if (better) layout->keys_[ch] = answer;
    }
  }
  xkb_keymap_unref(keymap);
  return layout;
}

uint16_t KeyboardLayout::key_scan(char32_t ch) const {
  auto it = keys_.find(ch);
  if (it != keys_.end()) return it->second;
  // Control characters are not on keys of their own; they keep the US answer.
  if (ch < 0x20 || ch == 0x7F) return us_key_scan(ch);
  return KEYSCAN_NONE;
}
