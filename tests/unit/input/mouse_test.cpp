// Pointer operations, the smoothed move and the controllers' pointer events.
#include <gtest/gtest.h>

#include <functional>

#include "input/input.h"
#include "input/input_test_support.h"
#include "input/mouse.h"
#include "input/pointer_gesture.h"

namespace {

// Checks the pointer functions through the InputTest fixture, whose recorder captures each
// injected mouse event as a flags value and two coordinates and counts injection batches.
// Table-driven cases check that each button, drag and relative call sends its events in one batch.
// SmoothMove cases fix the pointer model at 100,100 on a 1920 by 1080 screen and trace the
// unit-by-unit walk, its clamping to the screen and its thinning. PointerEvents cases feed named
// messages with sequence numbers through mouse_event_apply and check both the stored coordinates
// and the events sent.
struct ButtonCase {
  const char *what;
  // The call under test, given the fixture's service; plain functions and lambdas that fix their
  // arguments both fit.
  std::function<void(Service *)> run;
  Lines events;  // "flags dx dy"
};

class MouseButtons : public InputTest, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(MouseButtons, SendTheirEventsInOneInjection) {
  // A marker value: finding 7 on every event shows the recorder's extra value reaches each
  // injected event while time and data stay zero.
  recorder->extra = 7;
  GetParam().run(service.get());
  EXPECT_EQ(mice(), GetParam().events);
  // All events of one call, even the four of a double click, must arrive in a single injection.
  EXPECT_EQ(recorder->batches, 1u);
  for (const MouseEvent &e : recorder->mice()) {
    EXPECT_EQ(e.time, 0u);
    EXPECT_EQ(e.data, 0u);
    EXPECT_EQ(e.extra, 7u);
  }
}

// Drag begin sends one combined event and drag end only the release, so a drag spans calls; a
// smooth move by 0,0 is the centring case and the only absolute event in this table.
INSTANTIATE_TEST_SUITE_P(
    Pointer, MouseButtons,
    ::testing::Values(ButtonCase{"click left", mouse_click_left, {"0x2 0 0", "0x4 0 0"}},
                      ButtonCase{"click right", mouse_click_right, {"0x8 0 0", "0x10 0 0"}},
                      ButtonCase{"double click", mouse_double_click_left, {"0x2 0 0", "0x4 0 0", "0x2 0 0", "0x4 0 0"}},
                      ButtonCase{"drag begin", [](Service *s) { mouse_drag_begin(s, 3, -4); }, {"0x3 3 -4"}},
                      ButtonCase{"relative", [](Service *s) { mouse_move_relative(s, -9, 12); }, {"0x1 -9 12"}},
                      ButtonCase{"drag end", mouse_drag_end, {"0x4 0 0"}},
                      ButtonCase{"centre", [](Service *s) { mouse_move_smooth(s, 0, 0); }, {"0x8001 32768 32768"}}));

class SmoothMove : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    // With follow_pointer off, injected events leave the pointer model as set here, so every walk
    // starts from 100,100 on a 1920 by 1080 screen.
    recorder->follow_pointer = false;
    recorder->pointer = PointerModel{100, 100, 1920, 1080};
  }
};

TEST_F(SmoothMove, ABackendBlindToTheRealCursorGetsOneRelativeMotion) {
  // relative marks a backend that cannot read the real cursor: every nonzero move becomes one
  // relative event with the deltas unchanged, and only 0,0 still centres.
  recorder->relative = true;
  struct Case {
    int32_t dx, dy;
    Lines lines;
  };
  const Case cases[] = {
      {5, 5, {"0x1 5 5"}},
      {-40, 3, {"0x1 -40 3"}},
      {0, -7, {"0x1 0 -7"}},
      {5000, 0, {"0x1 5000 0"}},  // no screen to hold it to: the compositor does that
      {0, 0, {"0x8001 32768 32768"}},  // centring is the one absolute position
  };
  for (const Case &c : cases) {
    // Cleared per case so mice() holds only this move's events.
    recorder->clear();
    mouse_move_smooth(service.get(), c.dx, c.dy);
    EXPECT_EQ(mice(), c.lines) << c.dx << "," << c.dy;
  }
}

TEST_F(SmoothMove, WalksTheShorterDifferenceOneUnitAtATime) {
  // x's difference of 170.7 units is shorter than y's 303.5, so x drives the walk: one unit per
  // event gives 170 events, from 3415 to 3415 + 169 = 3584, while y gains 1 or 2 units per step to
  // stay on the line.
  mouse_move_smooth(service.get(), 5, 5);
  std::vector<MouseEvent> m = recorder->mice();
  // x: 100 px is 3414.17 units, 5 px 170.7; y: 6070.87 and 303.5 units.
  ASSERT_EQ(m.size(), 170u);
  EXPECT_EQ(recorder->batches, 1u);
  EXPECT_EQ(m.front().dx, 3415);
  EXPECT_EQ(m.front().dy, 6072);
  EXPECT_EQ(m.back().dx, 3584);
  EXPECT_EQ(m.back().dy, 6373);
  for (size_t i = 0; i < m.size(); ++i) {
    EXPECT_EQ(m[i].flags, MOUSE_MOVE | MOUSE_ABSOLUTE);
    if (i > 0) {
      EXPECT_EQ(m[i].dx - m[i - 1].dx, 1);
      EXPECT_GE(m[i].dy - m[i - 1].dy, 1);
      EXPECT_LE(m[i].dy - m[i - 1].dy, 2);
    }
  }
}

TEST_F(SmoothMove, WalksTowardTheTargetWhenMovingUpAndLeft) {
  // y's 2 pixels (121.4 units) are shorter than x's 5, so y drives the walk downward: 121 events
  // ending at 6070 - 121 = 5949, with x shrinking alongside.
  mouse_move_smooth(service.get(), -5, -2);
  std::vector<MouseEvent> m = recorder->mice();
  // y is the shorter side: 2 px are 121.4 units.
  ASSERT_EQ(m.size(), 121u);
  EXPECT_LT(m.back().dx, m.front().dx);
  EXPECT_LT(m.back().dy, m.front().dy);
  EXPECT_EQ(m.front().dy, 6069);
  EXPECT_EQ(m.back().dy, 6070 - 121);
}

TEST_F(SmoothMove, AMoveAlongOneAxisStillMovesThePointer) {
  // A zero y difference does not stop the walk: x still takes its 170 steps while y stays at its
  // start value 6070.
  mouse_move_smooth(service.get(), 5, 0);
  std::vector<MouseEvent> m = recorder->mice();
  ASSERT_EQ(m.size(), 170u);
  EXPECT_EQ(m.front().dx, 3415);
  EXPECT_EQ(m.back().dx, 3584);
  for (const MouseEvent &e : m) EXPECT_EQ(e.dy, 6070);

  recorder->clear();
  // One pixel up is about 60.7 units, so 60 steps leave y at 6070 - 60 while x holds its start
  // value 3414.
  mouse_move_smooth(service.get(), 0, -1);
  m = recorder->mice();
  ASSERT_EQ(m.size(), 60u);
  EXPECT_EQ(m.back().dy, 6070 - 60);
  for (const MouseEvent &e : m) EXPECT_EQ(e.dx, 3414);
}

TEST_F(SmoothMove, TargetIsHeldToTheScreen) {
  // At the right edge and top: x 1919 can gain only one pixel and y 0 cannot go up, so the clamped
  // target differs from the start by 34 units in x and none in y.
  recorder->pointer.x = 1919;
  recorder->pointer.y = 0;
  mouse_move_smooth(service.get(), 500, -500);
  // Only one pixel of x is left (to the screen width); y cannot go up at all.
  std::vector<MouseEvent> m = recorder->mice();
  ASSERT_EQ(m.size(), 34u);
  for (const MouseEvent &e : m) EXPECT_EQ(e.dy, 0);
}

TEST_F(SmoothMove, ALongWalkIsThinnedButKeepsItsPathAndEnd) {
  // From the corner both differences are large; the sends are capped at kSmoothMoveMaxEvents, yet
  // the last event still lands exactly on the target.
  recorder->pointer = PointerModel{0, 0, 1920, 1080};
  mouse_move_smooth(service.get(), 1900, 1000);
  // Unthinned the walk would take 60708 steps (the y difference), one unit of y each.
  std::vector<MouseEvent> m = recorder->mice();
  ASSERT_EQ(m.size(), static_cast<size_t>(kSmoothMoveMaxEvents));
  EXPECT_EQ(m.back().dy, 60708);
  EXPECT_EQ(m.back().dx, 64869);
  // The 60708 unit steps of the y-driven walk spread over the capped count leave 29 or 30 units of
  // y between sends, and x rises at every send.
  for (size_t i = 1; i < m.size(); ++i) {
    EXPECT_GT(m[i].dx, m[i - 1].dx);
    EXPECT_GE(m[i].dy - m[i - 1].dy, 29);  // 60708 / 2048 steps between sends
    EXPECT_LE(m[i].dy - m[i - 1].dy, 30);
  }
}

class PointerEvents : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    // Device 1 is the controller the messages come from; the pointer model is fixed as in
    // SmoothMove so walks are predictable.
    device = add_device(1);
    recorder->follow_pointer = false;
    recorder->pointer = PointerModel{100, 100, 1920, 1080};
  }
  // seq and prev are the message's sequence number and the one before it, which decide whether a
  // button message is new; action names the button for but messages.
  int apply(const char *event, int32_t seq, int32_t prev, int32_t x, int32_t y, const char *action = nullptr) {
    return mouse_event_apply(device, service.get(), event, seq, prev, x, y, action);
  }
  Controller *device = nullptr;
};

TEST_F(PointerEvents, MotionStoresAndMovesOrCentres) {
  // A motion stores its coordinates and moves the pointer; the return is 1 even for messages that
  // do nothing, as the unknown-event test shows.
  EXPECT_EQ(apply("mot", 1, 0, 3, 4), 1);
  EXPECT_EQ(device->input.mouse.x, 3);
  EXPECT_EQ(device->input.mouse.y, 4);
  EXPECT_FALSE(recorder->mice().empty());

  recorder->clear();
  // 0,0 is no motion: nothing is sent and the stored 3,4 stays.
  apply("mot", 2, 1, 0, 0);
  EXPECT_TRUE(recorder->mice().empty());
  EXPECT_EQ(device->input.mouse.x, 3);

  // -1,-1 asks for centring: one absolute event to the screen's middle, and the stored position
  // becomes 0,0.
  apply("mot", 3, 2, -1, -1);
  EXPECT_EQ(mice(), (Lines{"0x8001 32768 32768"}));
  EXPECT_EQ(device->input.mouse.x, 0);
  EXPECT_EQ(device->input.mouse.y, 0);
}

TEST_F(PointerEvents, MotionWithoutDesktopStateStoresButDoesNotMove) {
  // Without desktop state the coordinates are still stored but nothing is injected.
  service->state.reset();
  apply("mot", 1, 0, 3, 4);
  EXPECT_EQ(device->input.mouse.x, 3);
  EXPECT_TRUE(recorder->mice().empty());
}

struct ButtonEventCase {
  int32_t sequence;
  int32_t previous;
  const char *action;
  Lines events;
};

// Only the exact lowercase names left, right and leftdouble click; other, wrongly cased or null
// actions, and messages whose sequence is not above the previous one, send nothing, yet each
// returns 1.
class PointerButtons : public PointerEvents, public ::testing::WithParamInterface<ButtonEventCase> {};

TEST_P(PointerButtons, ClickOnlyForANewMessage) {
  const ButtonEventCase &c = GetParam();
  EXPECT_EQ(apply("but", c.sequence, c.previous, 0, 0, c.action), 1);
  EXPECT_EQ(mice(), c.events);
}

INSTANTIATE_TEST_SUITE_P(Pointer, PointerButtons,
                         ::testing::Values(ButtonEventCase{5, 4, "left", {"0x2 0 0", "0x4 0 0"}},
                                           ButtonEventCase{5, 4, "right", {"0x8 0 0", "0x10 0 0"}},
                                           ButtonEventCase{5, 4, "leftdouble", {"0x2 0 0", "0x4 0 0", "0x2 0 0", "0x4 0 0"}},
                                           ButtonEventCase{5, 4, "middle", {}},
                                           ButtonEventCase{5, 4, "Left", {}},
                                           ButtonEventCase{5, 4, nullptr, {}},
                                           ButtonEventCase{5, 5, "left", {}},   // a repeat
                                           ButtonEventCase{4, 5, "left", {}}));  // an old one

TEST_F(PointerEvents, DragBeginsMovesAndEndsAfterFiveMotions) {
  // The first drag message begins a drag at its deltas, the second only moves relatively, and
  // drag_countdown is set to kDragCountdown.
  apply("drag", 1, 0, 5, 6);
  apply("drag", 2, 1, -2, 3);
  EXPECT_EQ(mice(), (Lines{"0x3 5 6", "0x1 -2 3"}));
  EXPECT_EQ(device->input.mouse.drag_countdown, kDragCountdown);
  EXPECT_EQ(device->input.mouse.x, -2);
  recorder->clear();
  // Four zero motions send nothing but each lowers the countdown by one, leaving 1; the fifth
  // reaches 0 and sends the release.
  for (int i = 0; i < 4; ++i) apply("mot", 3 + i, 2 + i, 0, 0);
  EXPECT_TRUE(recorder->mice().empty());
  EXPECT_EQ(device->input.mouse.drag_countdown, 1);
  apply("mot", 7, 6, 0, 0);
  EXPECT_EQ(mice(), (Lines{"0x4 0 0"}));
  EXPECT_EQ(device->input.mouse.drag_countdown, 0);
}

TEST_F(PointerEvents, DragNeedsBothCoordinates) {
  // A drag with a zero x or y is ignored entirely, so no drag begins and the countdown stays 0.
  apply("drag", 1, 0, 5, 0);
  apply("drag", 2, 1, 0, 5);
  EXPECT_TRUE(recorder->mice().empty());
  EXPECT_EQ(device->input.mouse.drag_countdown, 0);
}

TEST_F(PointerEvents, ButtonOrEndFinishesADrag) {
  apply("drag", 1, 0, 5, 6);
  recorder->clear();
  // A button during a drag first releases the drag, then clicks, and clears the countdown.
  apply("but", 2, 1, 0, 0, "right");
  EXPECT_EQ(mice(), (Lines{"0x4 0 0", "0x8 0 0", "0x10 0 0"}));
  EXPECT_EQ(device->input.mouse.drag_countdown, 0);

  apply("drag", 3, 2, 5, 6);
  recorder->clear();
  // end releases an open drag; the second end finds none and sends nothing.
  apply("end", 4, 3, 0, 0);
  apply("end", 5, 4, 0, 0);  // nothing left to end
  EXPECT_EQ(mice(), (Lines{"0x4 0 0"}));
}

TEST_F(PointerEvents, UnknownEventsDoNothing) {
  // Event names are case sensitive and wheel is not handled: both messages return 1 and leave the
  // events and the stored x untouched.
  EXPECT_EQ(apply("MOT", 1, 0, 3, 3), 1);
  EXPECT_EQ(apply("wheel", 2, 1, 3, 3), 1);
  EXPECT_TRUE(recorder->events.empty());
  EXPECT_EQ(device->input.mouse.x, 0);
}

}  // namespace
