// Accelerometer readings to gamepad axes.
#include <gtest/gtest.h>

#include "input/input.h"
#include "input/input_test_support.h"
#include "input/motion.h"

namespace {

// One call to motion_axis_output: the controller type, a reading in g, the deadzone and
// multiplier, and the expected axis value.
struct AxisCase {
  uint8_t type;
  double input;  // in g
  double deadzone;
  double multiplier;
  int output;
};

// motion_axis_output needs no Service, so these cases need no fixture.
class AxisOutput : public ::testing::TestWithParam<AxisCase> {};

TEST_P(AxisOutput, MatchesTheWorkedValue) {
  const AxisCase &c = GetParam();
  EXPECT_EQ(motion_axis_output(c.type, c.input, c.deadzone, c.multiplier), c.output);
}

// For continuous type, the value is (reading minus deadzone, toward zero) × multiplier × 127, cut
// toward zero and kept within ±127. For example, (0.75−0.25)×1×127 = 63.5 gives 63. Simple-only
// gives ±127 once the reading is past the deadzone and 0 at or inside it. The other types give 0.
INSTANTIATE_TEST_SUITE_P(
    Worked, AxisOutput,
    ::testing::Values(AxisCase{CONTROLLER_CONTINUOUS, 0.75, 0.25, 1, 63},     // 63.5
                      AxisCase{CONTROLLER_CONTINUOUS, -1.5, 0.25, 1, -127},   // -158.75, limited
                      AxisCase{CONTROLLER_CONTINUOUS, 0.2, 0.25, 1, 0},
                      AxisCase{CONTROLLER_CONTINUOUS, -0.25, 0.25, 1, 0},     // on the edge
                      AxisCase{CONTROLLER_CONTINUOUS, 0.5, 0, 2, 127},        // 127.0 exactly
                      AxisCase{CONTROLLER_CONTINUOUS, 0.3, 0, 2, 76},         // 76.2
                      AxisCase{CONTROLLER_CONTINUOUS, -63.9 / 127, 0, 1, -63},  // toward zero
                      AxisCase{CONTROLLER_CONTINUOUS, 0.55, 0.05, 0, 0},
                      AxisCase{CONTROLLER_SIMPLE_ONLY, 0.26, 0.25, 1, 127},
                      AxisCase{CONTROLLER_SIMPLE_ONLY, 0.25, 0.25, 1, 0},
                      AxisCase{CONTROLLER_SIMPLE_ONLY, -0.26, 0.25, 5, -127},
                      AxisCase{CONTROLLER_XINPUT, 1.0, 0.25, 1, 0},
                      AxisCase{CONTROLLER_NONE, 1.0, 0.25, 1, 0}));

// Uses device 2 with the gamepad open, so lines end in "n=2".
class Motion : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    device = add_device(2);
    outlet().gamepad_open = true;
  }
  // All three axes get the same deadzone and multiplier; source i feeds output axis x, y or z in
  // that order.
  void configure(uint8_t type, uint8_t x, uint8_t y, uint8_t z, double deadzone, double multiplier) {
    ControllerConfig &c = device->input.config;
    c.type = type;
    uint8_t sources[3] = {x, y, z};
    for (size_t i = 0; i < 3; ++i) c.axes[i] = AxisSetting{sources[i], multiplier, deadzone};
  }
  Controller *device = nullptr;
};

// Readings are divided by 9.8 to get g. x is fed from the y reading: 4.9/9.8 = 0.5, ×2×127 = 127.
// y is fed from x: 2.94/9.8 = 0.3, ×2×127 = 76.2, giving 76. z gives -127. The raw reading is then
// forwarded to the games.
TEST_F(Motion, ContinuousFeedsEachAxisFromItsSourceInOneReport) {
  configure(CONTROLLER_CONTINUOUS, AXIS_ACCEL_Y, AXIS_ACCEL_X, AXIS_ACCEL_Z, 0, 2);
  // 4.9 m/s² is exactly half of the single-precision 9.8.
  motion_apply(device, service.get(), 2.94f, 4.9f, -4.9f);
  EXPECT_EQ(outlet().calls, (Lines{"axes x=127 y=76 z=-127 n=2", "accelerometer 2 2.94 4.9 -4.9"}));
}

// The left-right and up-down sources give 0 here, while y, fed from the x reading of 9.8 (1 g,
// past the 0.25 deadzone), gives 127.
TEST_F(Motion, SimpleOnlyWithASourceThatFeedsNothing) {
  configure(CONTROLLER_SIMPLE_ONLY, AXIS_LEFT_RIGHT, AXIS_ACCEL_X, AXIS_UP_DOWN, 0.25, 1);
  motion_apply(device, service.get(), 9.8f, -9.8f, 9.8f);
  EXPECT_EQ(outlet().starting("axes"), (Lines{"axes x=0 y=127 z=0 n=2"}));
}

TEST_F(Motion, SimpleOnlyWithoutSourcesStillSendsAReport) {
  configure(CONTROLLER_SIMPLE_ONLY, AXIS_NONE, AXIS_NONE, AXIS_NONE, 0.25, 1);
  motion_apply(device, service.get(), 9.8f, 9.8f, 9.8f);
  EXPECT_EQ(outlet().starting("axes"), (Lines{"axes x=0 y=0 z=0 n=2"}));
}

// For these types, or when the gamepad is closed, no axes line is sent; only the raw reading
// reaches the games.
TEST_F(Motion, OtherTypesOrAClosedGamepadOnlyForwardTheReading) {
  for (uint8_t type : {CONTROLLER_NONE, CONTROLLER_XINPUT, CONTROLLER_KEYPAD}) {
    outlet().calls.clear();
    configure(type, AXIS_ACCEL_X, AXIS_ACCEL_Y, AXIS_ACCEL_Z, 0, 1);
    motion_apply(device, service.get(), 1.5f, -2, 3);
    EXPECT_EQ(outlet().calls, (Lines{"accelerometer 2 1.5 -2 3"})) << int{type};
  }
  outlet().calls.clear();
  outlet().gamepad_open = false;
  configure(CONTROLLER_CONTINUOUS, AXIS_ACCEL_X, AXIS_ACCEL_Y, AXIS_ACCEL_Z, 0, 1);
  motion_apply(device, service.get(), 1.5f, -2, 3);
  EXPECT_EQ(outlet().calls, (Lines{"accelerometer 2 1.5 -2 3"}));
}

}  // namespace
