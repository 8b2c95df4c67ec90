// The companion's uhid conversation, on a packet socket pair standing in for the
// uhid node: each write and read is one uhid event, as with the real node.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uhid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "platform/linux/uhid_gamepad.h"

namespace {

// NullPad is a PadNode over one end of a stream socket pair, whose other end the fixture keeps in
// far. Every upload it is asked for becomes the same rumble: 250 ms at strong magnitude 0x8000.
// The rumble test expects that back as duration 250 and strength 0x80.
class NullPad final : public PadNode {
 public:
  explicit NullPad(int fd) : fd_(fd) {}
  ~NullPad() override { close(fd_); }
  int fd() const override { return fd_; }
  bool ff_begin_upload(uinput_ff_upload *upload) override {
    upload->effect.type = FF_RUMBLE;
    upload->effect.id = 0;
    upload->effect.replay.length = 250;
    upload->effect.u.rumble.strong_magnitude = 0x8000;
    return true;
  }
  void ff_end_upload(const uinput_ff_upload &) override {}
  bool ff_begin_erase(uinput_ff_erase *) override { return true; }
  void ff_end_erase(const uinput_ff_erase &) override {}

 private:
  int fd_;
};

class Uhid : public ::testing::Test {
 protected:
  void SetUp() override {
    // SOCK_SEQPACKET keeps each uhid_event a separate message. Non-blocking reads let
    // uhid_gamepad_read report Empty. sv[0] is the companion's end and sv[1] the kernel's.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    std::string error;
    pads = GamepadPads::create(
        [this](int number, std::string *) -> std::unique_ptr<PadNode> {
          int p[2];
          if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p) != 0) return nullptr;
          far[number] = p[1];
          return std::make_unique<NullPad>(p[0]);
        },
        &error);
    ASSERT_NE(pads, nullptr);
  }
  void TearDown() override {
    // The pads, and with them each NullPad's own end, are closed before the far ends.
    pads.reset();
    for (auto &[n, fd] : far) close(fd);
    close(sv[0]);
    close(sv[1]);
  }

  // The kernel's side: sends an event to the companion, takes one from it.
  void to_companion(const uhid_event &ev) { ASSERT_EQ(write(sv[1], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev)); }
  // The socket is non-blocking, so this returns false at once when the companion has sent nothing.
  bool from_companion(uhid_event *ev) { return read(sv[1], ev, sizeof *ev) == static_cast<ssize_t>(sizeof *ev); }

  // Wraps a report from gamepad_report_encode as an output report, the form the kernel uses when a
  // program writes to the device.
  uhid_event output(const GamepadReportBytes &r) {
    uhid_event ev{};
    ev.type = UHID_OUTPUT;
    ev.u.output.rtype = UHID_OUTPUT_REPORT;
    ev.u.output.size = static_cast<uint16_t>(r.size());
    std::memcpy(ev.u.output.data, r.data(), r.size());
    return ev;
  }

  int sv[2];
  std::map<int, int> far;
  std::unique_ptr<GamepadPads> pads;
};

TEST_F(Uhid, CreatesTheDeviceTheDesktopLooksFor) {
  std::string error;
  // Creating the device writes a UHID_CREATE2 event on the companion's end.
  ASSERT_TRUE(uhid_gamepad_create(sv[0], &error));
  uhid_event ev{};
  ASSERT_TRUE(from_companion(&ev));
  EXPECT_EQ(ev.type, UHID_CREATE2);
  EXPECT_STREQ(reinterpret_cast<char *>(ev.u.create2.name), "Corvane virtual gamepad");
  EXPECT_EQ(ev.u.create2.vendor, kGamepadVendor);
  EXPECT_EQ(ev.u.create2.product, kGamepadProduct);
  EXPECT_EQ(ev.u.create2.bus, BUS_VIRTUAL);
  // The descriptor it declares is one the desktop's search accepts for both usages.
  std::vector<HidUsage> usages;
  // The descriptor must yield exactly two top-level usages on the gamepad page, the write usage
  // first and then the input usage.
  ASSERT_TRUE(hid_top_level_usages(std::span<const uint8_t>(ev.u.create2.rd_data, ev.u.create2.rd_size), &usages));
  ASSERT_EQ(usages.size(), 2u);
  EXPECT_EQ(usages[0].page, kGamepadUsagePage);
  EXPECT_EQ(usages[0].usage, kGamepadUsageWrite);
  EXPECT_EQ(usages[1].page, kGamepadUsagePage);
  EXPECT_EQ(usages[1].usage, kGamepadUsageInput);

  uhid_gamepad_destroy(sv[0]);
  ASSERT_TRUE(from_companion(&ev));
  EXPECT_EQ(ev.type, UHID_DESTROY);
}

TEST_F(Uhid, OutputReportsDriveThePads) {
  // Nothing has been sent yet, so the non-blocking read finds nothing.
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Empty);
  GamepadSlot s;
  s.buttons = 0x0001;
  GamepadReportBytes r;
  // Encodes button bit 0x0001 for pad 2; the first report for a number brings that pad into being.
  gamepad_report_encode(s, 2, &r);
  to_companion(output(r));
  uhid_event start{};
  start.type = UHID_OPEN;
  to_companion(start);
  // One read handles one event: the report, then UHID_OPEN, and then the queue is empty.
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Handled);
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Handled);
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Empty);
  ASSERT_TRUE(pads->has_pad(2));
  input_event ev{};
  // Button bit 0x0001 reaches pad 2's node as BTN_SOUTH pressed.
  ASSERT_EQ(read(far[2], &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
  EXPECT_EQ(ev.type, EV_KEY);
  EXPECT_EQ(ev.code, BTN_SOUTH);
  EXPECT_EQ(ev.value, 1);

  // A report of the wrong size or a feature report drives nothing.
  uhid_event bad = output(r);
  // Both bad events are still consumed and counted as Handled, but neither may create pad 1.
  bad.u.output.size = 64;
  to_companion(bad);
  bad = output(r);
  bad.u.output.data[2] = 1;
  bad.u.output.rtype = UHID_FEATURE_REPORT;
  to_companion(bad);
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Handled);
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Handled);
  EXPECT_FALSE(pads->has_pad(1));
}

TEST_F(Uhid, ReportRequestsAreAnswered) {
  uhid_event get{};
  get.type = UHID_GET_REPORT;
  get.u.get_report.id = 77;
  to_companion(get);
  // A GET_REPORT is answered with EIO and the request's own id echoed back.
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Handled);
  uhid_event reply{};
  ASSERT_TRUE(from_companion(&reply));
  EXPECT_EQ(reply.type, UHID_GET_REPORT_REPLY);
  EXPECT_EQ(reply.u.get_report_reply.id, 77u);
  EXPECT_EQ(reply.u.get_report_reply.err, EIO);

  // An output report sent as a request is taken like any other.
  GamepadSlot s;
  s.x = 10;
  GamepadReportBytes r;
  gamepad_report_encode(s, 1, &r);
  uhid_event set{};
  set.type = UHID_SET_REPORT;
  set.u.set_report.id = 78;
  set.u.set_report.rtype = UHID_OUTPUT_REPORT;
  set.u.set_report.size = static_cast<uint16_t>(r.size());
  std::memcpy(set.u.set_report.data, r.data(), r.size());
  to_companion(set);
  set.u.set_report.id = 79;
  set.u.set_report.data[0] = 0x55;  // not ours
  to_companion(set);
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Handled);
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Handled);
  ASSERT_TRUE(from_companion(&reply));
  EXPECT_EQ(reply.type, UHID_SET_REPORT_REPLY);
  EXPECT_EQ(reply.u.set_report_reply.id, 78u);
  EXPECT_EQ(reply.u.set_report_reply.err, 0);
  ASSERT_TRUE(from_companion(&reply));
  EXPECT_EQ(reply.u.set_report_reply.id, 79u);
  EXPECT_EQ(reply.u.set_report_reply.err, EIO);
  EXPECT_TRUE(pads->has_pad(1));
}

TEST_F(Uhid, APadsRumbleGoesBackAsAnInputReport) {
  GamepadSlot s;
  s.buttons = 1;
  GamepadReportBytes r;
  gamepad_report_encode(s, 3, &r);
  to_companion(output(r));
  // This report creates pad 3, so far[3] exists for the game's side.
  ASSERT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Handled);
  // The game uploads and plays an effect on pad 3.
  input_event k[2]{};
  // An upload request followed by a play of effect 0; NullPad fills the upload in with its fixed
  // rumble.
  k[0].type = EV_UINPUT;
  k[0].code = UI_FF_UPLOAD;
  k[0].value = 1;
  k[1].type = EV_FF;
  k[1].code = 0;
  k[1].value = 1;
  ASSERT_EQ(write(far[3], k, sizeof k), static_cast<ssize_t>(sizeof k));
  std::vector<GamepadRumble> rumbles;
  pads->read_events(&rumbles);
  ASSERT_EQ(rumbles.size(), 1u);
  // The rumble goes out as a UHID_INPUT2 event, and decoding it must give back pad 3, 250 ms and
  // strength 0x80.
  ASSERT_TRUE(uhid_gamepad_send_rumble(sv[0], rumbles[0]));

  uhid_event ev{};
  ASSERT_TRUE(from_companion(&ev));
  EXPECT_EQ(ev.type, UHID_INPUT2);
  GamepadRumble back;
  ASSERT_TRUE(gamepad_rumble_decode(std::span<const uint8_t>(ev.u.input2.data, ev.u.input2.size), &back));
  EXPECT_EQ(back.number, 3);
  EXPECT_EQ(back.duration_ms, 250);
  EXPECT_EQ(back.strength, 0x80);
}

TEST_F(Uhid, AClosedNodeEndsTheConversation) {
  close(sv[1]);
  // Setting sv[1] to -1 keeps TearDown from closing the same descriptor number a second time.
  sv[1] = -1;
  // Once the kernel's end is gone, the read reports Closed rather than Empty.
  EXPECT_EQ(uhid_gamepad_read(sv[0], pads.get()), UhidRead::Closed);
}

}  // namespace
