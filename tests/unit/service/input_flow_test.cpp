// A paired phone's pad, pointer, motion and pad events through the real link into
// the input translation, with the recording input device standing in for the
// desktop, and into the game API for a phone without a binding profile.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include "games/game_api.h"
#include "link_fixture.h"
#include "platform/recording_input.h"

namespace {

class InputFlowTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    record_input_and_launches();
    phone = &connect();
    send_json(*phone, hello("flow", 6, 1));
    device = device_find(service.get(), phone->key);
    pairing_complete(device);
    receive(*phone);
  }

  void send_signed(const std::string &packet) { send_json(*phone, signed_envelope(packet, device->session_key)); }

  std::vector<std::string> replies() {
    std::vector<std::string> ops;
    for (auto &f : receive(*phone)) {
      if (value_object_get(f.get(), "sig")) ops.push_back(op_of(unwrap(f, device->session_key)));
      else ops.push_back(json_encode_string(f.get()));
    }
    return ops;
  }

  PhoneEnd *phone = nullptr;
  DeviceConnection *device = nullptr;
};

constexpr const char *kProfile =
    R"({"keybindings":{"a":{"key":"space"},"left":{"key":"left"},"right":{"key":"right"}},"defaultcontroller":"2button"})";

// The browser page shows a stick when SPD says "axes": only for a profile whose
// directions drive gamepad axes (a gamepad type and an axis code on a binding).
TEST_F(InputFlowTest, PadLayoutSaysAxesOnlyWhenTheProfileDrivesGamepadAxes) {
  struct Case {
    const char *profile;
    bool axes;
  };
  const Case cases[] = {
      {R"({"defaultcontroller":"4button","native":{"type":"continuous"},)"
       R"("keybindings":{"right":{"key":"right","native":129}}})", true},
      {R"({"defaultcontroller":"2button","native":{"type":"simpleonly"},)"
       R"("keybindings":{"a":{"key":"space","native":0},"up":{"key":"up","native":130}}})", true},
      // Buttons only.
      {R"({"defaultcontroller":"4button","native":{"type":"continuous"},)"
       R"("keybindings":{"a":{"key":"space","native":0}}})", false},
      // Axis codes without a gamepad type drive nothing but keys.
      {R"({"defaultcontroller":"4button","keybindings":{"right":{"key":"right","native":129}}})", false},
      {kProfile, false},
  };
  for (const Case &c : cases) {
    command_post(service.get(), "config", device->key, c.profile);
    command_timer_tick(service.get());
    ValueRef spd;
    for (auto &f : receive(*phone)) {
      ValueRef m = unwrap(f, device->session_key);
      if (op_of(m) == "SPD") spd = std::move(m);
    }
    ASSERT_TRUE(spd) << c.profile;
    const Value *axes = value_object_get(spd.get(), "axes");
    EXPECT_EQ(axes != nullptr, c.axes) << c.profile;
    if (axes) {
      EXPECT_TRUE(value_is_true(axes)) << c.profile;
    }
  }
}

TEST_F(InputFlowTest, AProfilePostedAsConfigBindsPadControlsToKeys) {
  command_post(service.get(), "config", device->key, kProfile);
  command_timer_tick(service.get());
  ASSERT_TRUE(device->input.profile);
  // The profile's pad layout went to the phone.
  auto sent = replies();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0], "SPD");

  send_signed(R"({"op":"PAD","type":0,"seq":10,"tstamp":1,"value":"+a"})");
  EXPECT_EQ(replies(), std::vector<std::string>{"OK"});
  send_signed(R"({"op":"PAD","type":0,"seq":11,"tstamp":1,"value":"-a"})");
  EXPECT_EQ(replies(), std::vector<std::string>{"OK"});
  auto keys = input->keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].vk, 0x20);
  EXPECT_EQ(keys[0].flags & KEYEVENT_KEYUP, 0u);
  EXPECT_EQ(keys[1].vk, 0x20);
  EXPECT_NE(keys[1].flags & KEYEVENT_KEYUP, 0u);

  // Pressing right while left is held releases left first.
  input->clear();
  send_signed(R"({"op":"PAD","type":0,"seq":12,"tstamp":1,"value":["+left"]})");
  send_signed(R"({"op":"PAD","type":0,"seq":13,"tstamp":1,"value":["+right"]})");
  keys = input->keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].vk, 0x25);  // left down
  EXPECT_EQ(keys[1].vk, 0x25);  // left up
  EXPECT_NE(keys[1].flags & KEYEVENT_KEYUP, 0u);
  EXPECT_EQ(keys[2].vk, 0x27);  // right down

  // "background" releases what the phone holds.
  input->clear();
  send_signed(R"({"op":"NOTIFY","type":0,"seq":14,"tstamp":1,"event":"background"})");
  EXPECT_EQ(replies().back(), "OK");
  keys = input->keys();
  ASSERT_FALSE(keys.empty());
  for (const KeyEvent &k : keys) EXPECT_NE(k.flags & KEYEVENT_KEYUP, 0u);
  EXPECT_TRUE(device->has_flag(DEVICE_BACKGROUND));
}

TEST_F(InputFlowTest, AControlListKeepsSixtyFourBytesAfterItsPrefix) {
  command_post(service.get(), "config", device->key, kProfile);
  command_timer_tick(service.get());
  replies();
  struct Case {
    std::string value;
    size_t keys;  // events of the space key
  };
  // "a" as the 64th byte after the prefix still counts; as the 65th it is cut off.
  const Case cases[] = {
      {"+" + std::string(63, '|') + "a", 1},
      {"-" + std::string(63, '|') + "a", 1},
      {std::string(63, '|') + "a", 2},  // no prefix: a tap
      {"+" + std::string(64, '|') + "a", 0},
      {std::string(64, '|') + "a", 0},
  };
  int32_t seq = 30;
  for (const Case &c : cases) {
    input->clear();
    send_signed(R"({"op":"PAD","type":0,"seq":)" + std::to_string(seq++) + R"(,"tstamp":1,"value":")" + c.value +
                R"("})");
    EXPECT_EQ(input->keys().size(), c.keys) << c.value;
  }
}

TEST_F(InputFlowTest, PointerMessagesMoveAndClickAndAreAnsweredWithAnEmptyFrame) {
  send_signed(R"({"op":"MOU","type":0,"seq":5,"tstamp":1,"event":"but","action":"left"})");
  EXPECT_EQ(replies(), std::vector<std::string>{"{}"});
  auto mice = input->mice();
  ASSERT_GE(mice.size(), 2u);
  EXPECT_TRUE(mice[0].flags & MOUSE_LEFTDOWN);
  EXPECT_TRUE(mice.back().flags & MOUSE_LEFTUP);
}

TEST_F(InputFlowTest, WithoutAProfileAPressGoesToTheGamesAsPadStatus) {
  service->settings.game_api_port = 0;
  consumer_server_start(service.get());
  int port = consumer_server_port(service.get());
  ASSERT_GT(port, 0);
  int game = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(game, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // The loop runs here: keep the INFO request that pairing schedules out of the replies.
  ev_timer_stop(service->loop, &device->player->info_timer);
  for (int i = 0; i < 50 && !consumer_any(service.get()); ++i) run_loop_once();
  ASSERT_TRUE(consumer_any(service.get()));
  replies();

  send_signed(R"({"op":"PAD","type":0,"seq":20,"tstamp":1,"value":"+fire|jump"})");
  EXPECT_TRUE(replies().empty());  // nothing bound: no acknowledgement
  EXPECT_TRUE(input->keys().empty());
  for (int i = 0; i < 10; ++i) run_loop_once();

  std::string got;
  char buf[4096];
  pollfd p{game, POLLIN, 0};
  while (poll(&p, 1, 200) == 1) {
    ssize_t n = recv(game, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
    if (got.find("PADSTATUS") != std::string::npos) break;
  }
  EXPECT_NE(got.find(std::string("{\"op\":\"PADSTATUS\", \"cid\":1, \"value\":\"fire|jump\", \"state\":\"pressed\"}") + '\0'),
            std::string::npos)
      << got;
  close(game);
}

}  // namespace
