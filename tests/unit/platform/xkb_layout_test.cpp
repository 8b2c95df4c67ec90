// The session's keyboard layout through xkbcommon: where its names come from, and
// which key (by its US position) types a character.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/linux/uinput_input.h"
#include "platform/linux/xkb_layout.h"
#include "scoped_env.h"

#if CORVANE_HAVE_XKB

namespace {

namespace fs = std::filesystem;

// XkbNames fields run layout, variant, model, options, as the first case shows. Values may be
// double-quoted, single-quoted or bare. Of comma-separated lists only the first entry is kept, so
// "de,us" with "nodeadkeys," gives de and nodeadkeys. A key with its "=" on another line yields
// nothing.
TEST(XkbNames, ReadFromDebiansKeyboardFile) {
  struct Case {
    const char *text;
    XkbNames names;
  };
  const Case cases[] = {
      {"XKBMODEL=\"pc105\"\nXKBLAYOUT=\"fr\"\nXKBVARIANT=\"\"\nXKBOPTIONS=\"\"\n\nBACKSPACE=\"guess\"\n",
       {"fr", "", "pc105", ""}},
      {"# a comment\nXKBLAYOUT=de,us\nXKBVARIANT=nodeadkeys,\n", {"de", "nodeadkeys", "", ""}},
      {"XKBLAYOUT='gb'\nXKBOPTIONS=\"ctrl:nocaps\"", {"gb", "", "", "ctrl:nocaps"}},
      {"", {}},
      {"XKBLAYOUT\n=\n", {}},
  };
  // The streamed text names the failing case in the message.
  for (const Case &c : cases) EXPECT_EQ(xkb_names_from_default_keyboard(c.text), c.names) << c.text;
}

// The Option keyword and the Xkb names match regardless of case, as the lower-case model line
// shows; again only the first comma-separated entry is taken.
TEST(XkbNames, ReadFromTheXorgConfigurationLocaledWrites) {
  const char *text =
      "# Written by systemd-localed(8)\n"
      "Section \"InputClass\"\n"
      "        Identifier \"system-keyboard\"\n"
      "        MatchIsKeyboard \"on\"\n"
      "        Option \"XkbLayout\" \"fr,us\"\n"
      "        Option \"XkbVariant\" \"azerty,\"\n"
      "        option \"xkbmodel\" \"pc105\"\n"
      "EndSection\n";
  EXPECT_EQ(xkb_names_from_xorg_conf(text), (XkbNames{"fr", "azerty", "pc105", ""}));
  // An Option with a name but no value leaves every field empty.
  EXPECT_EQ(xkb_names_from_xorg_conf("Option \"XkbLayout\"\n"), XkbNames{});
}

TEST(XkbNames, TheEnvironmentComesFirstThenTheSystemsFiles) {
  // The process id in the directory name keeps concurrent runs apart.
  fs::path etc = fs::temp_directory_path() / ("xkb-etc-" + std::to_string(getpid()));
  fs::create_directories(etc / "default");
  fs::create_directories(etc / "X11/xorg.conf.d");
  std::ofstream(etc / "X11/xorg.conf.d/00-keyboard.conf") << "Option \"XkbLayout\" \"de\"\n";
  {
    ScopedEnv layout("XKB_DEFAULT_LAYOUT", nullptr);
    ScopedEnv variant("XKB_DEFAULT_VARIANT", nullptr);
    EXPECT_EQ(xkb_names_now(etc.string()).layout, "de");  // no Debian file: localed's
    // The Debian file, written only after the first check, then wins over the xorg.conf.d file.
    std::ofstream(etc / "default/keyboard") << "XKBLAYOUT=\"fr\"\n";
    EXPECT_EQ(xkb_names_now(etc.string()).layout, "fr");
  }
  {
    // Environment lists are also cut to their first entry, for layout and variant alike.
    ScopedEnv layout("XKB_DEFAULT_LAYOUT", "us,fr");
    ScopedEnv variant("XKB_DEFAULT_VARIANT", "dvorak,");
    XkbNames names = xkb_names_now(etc.string());
    EXPECT_EQ(names.layout, "us");
    EXPECT_EQ(names.variant, "dvorak");
  }
  {
    ScopedEnv layout("XKB_DEFAULT_LAYOUT", nullptr);
    // A directory holding neither file gives default-constructed names.
    EXPECT_EQ(xkb_names_now((etc / "none").string()), XkbNames{});  // nothing anywhere: US
  }
  fs::remove_all(etc);
}

// key_scan returns the US virtual-key code of the key position that types the character, with
// KEYSCAN_SHIFT added when shift is needed, and KEYSCAN_NONE when neither level types it. French
// 'a' sits on the US Q key, so fr gives 'Q'.
TEST(KeyboardLayout, CharactersAreFoundWhereTheLayoutPutsThem) {
  struct Case {
    char32_t ch;
    uint16_t us, fr;
  };
  const uint16_t S = KEYSCAN_SHIFT, NONE = KEYSCAN_NONE;
  const Case cases[] = {
      {U'a', 'A', 'Q'},
      {U'q', 'Q', 'A'},
      {U'z', 'Z', 'W'},
      {U'w', 'W', 'Z'},
      {U'm', 'M', VK_OEM_1},
      {U'A', S | 'A', S | 'Q'},
      {U'1', '1', S | '1'},    // the French top row types digits with shift
      {U'&', S | '7', '1'},
      {U'!', S | '1', VK_OEM_2},
      {U'\u00e9', NONE, '2'},  // é
      {U' ', VK_SPACE, VK_SPACE},
      {U'\r', VK_RETURN, VK_RETURN},
      {U'<', S | VK_OEM_COMMA, VK_OEM_102},
      {U'\u20ac', NONE, NONE},  // € needs AltGr: nothing, rather than a wrong key
  };
  std::string error;
  // create returns an empty result on failure and writes the reason into error.
  auto us = KeyboardLayout::create(XkbNames{"us", "", "", ""}, &error);
  ASSERT_TRUE(us) << error;
  auto fr = KeyboardLayout::create(XkbNames{"fr", "", "", ""}, &error);
  ASSERT_TRUE(fr) << error;
  EXPECT_EQ(fr->description(), "fr");
  for (const Case &c : cases) {
    // The character is printed as a number, so unprintable ones stay readable in failures.
    EXPECT_EQ(us->key_scan(c.ch), c.us) << "us " << static_cast<uint32_t>(c.ch);
    EXPECT_EQ(fr->key_scan(c.ch), c.fr) << "fr " << static_cast<uint32_t>(c.ch);
  }
}

TEST(KeyboardLayout, AnUnknownLayoutIsRefusedWithItsName) {
  std::string error;
  EXPECT_FALSE(KeyboardLayout::create(XkbNames{"no-such-layout", "", "", ""}, &error));
  // The refusal message must name the layout that was asked for.
  EXPECT_NE(error.find("no-such-layout"), std::string::npos) << error;
}

TEST(KeyboardLayout, TheUinputKeyboardTypesByTheLayout) {
  // Three pipes give uinput_input_on_fds its three descriptors; the keyboard's events are read
  // back from the first pipe's read end.
  int fds[3][2];
  for (auto &p : fds) ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::string error;
  auto device = uinput_input_on_fds(fds[0][1], fds[1][1], fds[2][1], 1920, 1080,
                                    KeyboardLayout::create(XkbNames{"fr", "", "", ""}, &error));
  ASSERT_TRUE(device) << error;
  // With the French layout 'a' answers the Q position; masking with 0xFF keeps only the low byte,
  // the virtual key.
  uint16_t answer = device->key_scan(U'a');
  device->send_key(KeyEvent{static_cast<uint16_t>(answer & 0xFF), 30, 0, 0, 0});
  input_event ev{};
  ASSERT_EQ(read(fds[0][0], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  // The event written out carries the Linux code of that US position.
  EXPECT_EQ(ev.code, KEY_Q);
  // Without a layout the US positions stay.
  auto plain = uinput_input_on_fds(-1, -1, -1, 1920, 1080);
  // A device created with no layout answers with the US position itself.
  EXPECT_EQ(plain->key_scan(U'a'), 'A');
  device.reset();
  for (auto &p : fds) close(p[0]);
}

// uinput_vk_for_code maps Linux key codes back to US virtual keys, giving 0 for keys that type
// nothing and for code 0.
TEST(UinputVk, KeyPositionsBackToUsVirtualKeys) {
  EXPECT_EQ(uinput_vk_for_code(KEY_Q), 'Q');
  EXPECT_EQ(uinput_vk_for_code(KEY_5), '5');
  EXPECT_EQ(uinput_vk_for_code(KEY_SEMICOLON), VK_OEM_1);
  EXPECT_EQ(uinput_vk_for_code(KEY_102ND), VK_OEM_102);
  EXPECT_EQ(uinput_vk_for_code(KEY_LEFTSHIFT), 0);  // not a key that types
  EXPECT_EQ(uinput_vk_for_code(0), 0);
}

}  // namespace

#endif
