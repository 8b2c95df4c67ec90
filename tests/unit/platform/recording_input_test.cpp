// The recording backends and the pointer they keep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/input_device.h"
#include "platform/recording_input.h"

namespace {

TEST(RecordLines, KeyAndMouseEventsReadAsStableText) {
  KeyEvent key{0x20, 0x39, KEYEVENT_KEYUP, 1100, 0xAB};
  // KeyEvent fields run vk, scan, flags, time, extra. vk, scan and extra print in hex, and time
  // prints unsigned decimal, so 203 shows as 0xcb and 4294967295 stays positive.
  EXPECT_EQ(input_event_line(key), "key vk=0x20 scan=0x39 up=1 time=1100 extra=0xab");
  KeyEvent arrow{0x25, 203, 0, 4294967295u, 0};
  EXPECT_EQ(input_event_line(arrow), "key vk=0x25 scan=0xcb up=0 time=4294967295 extra=0x0");
  MouseEvent move{5, -3, 0, MOUSE_MOVE, 0, 0};
  // MouseEvent fields run dx, dy, data, flags, time, extra. Flags print as four hex digits, so
  // MOVE | ABSOLUTE shows as 0x8001.
  EXPECT_EQ(input_event_line(move), "mouse flags=0x0001 dx=5 dy=-3 data=0 time=0 extra=0x0");
  MouseEvent centre{32768, 32768, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 7};
  EXPECT_EQ(input_event_line(centre), "mouse flags=0x8001 dx=32768 dy=32768 data=0 time=0 extra=0x7");
}

TEST(MemoryRecorder, KeepsEveryEventInOrderWithItsInjection) {
  RecordingInputDevice r;
  KeyEvent keys[2] = {{0x41, 30, 0, 1, 0}, {0x41, 30, KEYEVENT_KEYUP, 2, 0}};
  // Each injection call is one batch, numbered from 1. The two keys sent together share batch 1,
  // and clear() sets the count back to 0.
  r.send_keys(keys, 2);
  r.send_mouse(MouseEvent{1, 2, 0, MOUSE_MOVE, 0, 0});
  r.send_key(KeyEvent{0x42, 48, 0, 3, 0});
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.batches, 3u);
  EXPECT_EQ(r.events[0].batch, 1u);
  EXPECT_EQ(r.events[1].batch, 1u);
  EXPECT_EQ(r.events[2].batch, 2u);
  EXPECT_EQ(r.events[2].kind, RecordedInput::MOUSE);
  EXPECT_EQ(r.events[3].batch, 3u);
  EXPECT_EQ(r.keys().size(), 3u);
  EXPECT_EQ(r.mice().size(), 1u);
  EXPECT_EQ(r.lines()[2], "mouse flags=0x0001 dx=1 dy=2 data=0 time=0 extra=0x0");
  r.clear();
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.batches, 0u);
}

struct PointerCase {
  int32_t x, y;
  MouseEvent event;
  int32_t after_x, after_y;
};

class Pointer : public ::testing::TestWithParam<PointerCase> {};

TEST_P(Pointer, FollowsMoves) {
  const PointerCase &c = GetParam();
  // PointerModel takes x, y, width, height. Relative moves clamp to 0..width-1: 100 - 500 gives 0
  // and 100 + 5000 gives 1079. Non-move flags leave the position alone. Absolute values clamp
  // first; the expected pixels fit value × width / 65536 rounded down, e.g. 32768 × 1920 / 65536 =
  // 960 and 65517 × 1920 / 65536 = 1919.
  PointerModel p{c.x, c.y, 1920, 1080};
  p.apply(c.event);
  EXPECT_EQ(p.x, c.after_x);
  EXPECT_EQ(p.y, c.after_y);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, Pointer,
    ::testing::Values(PointerCase{100, 100, {5, -3, 0, MOUSE_MOVE, 0, 0}, 105, 97},
                      PointerCase{100, 100, {-500, 5000, 0, MOUSE_MOVE, 0, 0}, 0, 1079},
                      PointerCase{100, 100, {5, 5, 0, MOUSE_LEFTDOWN, 0, 0}, 100, 100},
                      PointerCase{0, 0, {32768, 32768, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 0}, 960, 540},
                      PointerCase{0, 0, {65535, 65535, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 0}, 1919, 1079},
                      PointerCase{0, 0, {70000, -5, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 0}, 1919, 0},
                      // The smoothed move's normalising, undone: pixel 1919 comes back as 1919.
                      PointerCase{0, 0, {65517, 0, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 0}, 1919, 0}));

TEST(MemoryRecorder, CursorFollowsOnlyWhenAsked) {
  RecordingInputDevice r;
  r.pointer = PointerModel{10, 10, 800, 600};
  r.send_mouse(MouseEvent{5, 5, 0, MOUSE_MOVE, 0, 0});
  int32_t x = 0, y = 0;
  r.cursor_position(&x, &y);
  EXPECT_EQ(x, 15);
  // With follow_pointer false, moves are still recorded but the modelled cursor stays at 15.
  r.follow_pointer = false;
  r.send_mouse(MouseEvent{5, 5, 0, MOUSE_MOVE, 0, 0});
  r.cursor_position(&x, &y);
  EXPECT_EQ(x, 15);
  int32_t w = 0, h = 0;
  r.screen_size(&w, &h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(FileRecorder, AppendsOneLinePerEvent) {
  char path[] = "/tmp/corvane-record-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // A line written beforehand shows that the recorder appends to the file rather than truncating
  // it.
  ASSERT_EQ(write(fd, "earlier\n", 8), 8);
  close(fd);

  std::string error;
  // A file recorder is named "record:" followed by the path.
  auto device = input_device_create(std::string("record:") + path, &error);
  ASSERT_TRUE(device) << error;
  EXPECT_STREQ(device->name(), "record");
  KeyEvent keys[2] = {{0x20, 57, 0, 1100, 0}, {0x20, 57, KEYEVENT_KEYUP, 1200, 0}};
  device->send_keys(keys, 2);
  // Lines are there as soon as the injection returns.
  EXPECT_EQ(read_file(path),
            "earlier\nkey vk=0x20 scan=0x39 up=0 time=1100 extra=0x0\nkey vk=0x20 scan=0x39 up=1 time=1200 extra=0x0\n");

  // The cursor starts at the centre of a 1920 x 1080 screen and follows moves.
  int32_t x = 0, y = 0, w = 0, h = 0;
  device->screen_size(&w, &h);
  // The file recorder starts its pointer at the centre of its 1920 x 1080 screen, 960, 540.
  device->cursor_position(&x, &y);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(x, 960);
  EXPECT_EQ(y, 540);
  device->send_mouse(MouseEvent{-10, 4, 0, MOUSE_MOVE, 0, 0});
  device->cursor_position(&x, &y);
  EXPECT_EQ(x, 950);
  EXPECT_EQ(y, 544);
  device.reset();
  // The mouse line is looked for only after the device has been destroyed.
  EXPECT_NE(read_file(path).find("\nmouse flags=0x0001 dx=-10 dy=4 data=0 time=0 extra=0x0\n"), std::string::npos);
  std::remove(path);
}

}  // namespace
