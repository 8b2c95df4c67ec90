// Reading the "native" object of a profile into a controller's configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "input/config.h"
#include "value/json.h"

namespace {

// Expected axis values as plain numbers, so table rows can give sources as integers.
struct Axis {
  int source;
  double multiplier;
  double deadzone;
};

struct Expected {
  int type;
  int32_t suppress_tilt;
  Axis axes[AXIS_COUNT];
};

// A configuration a controller may hold before the profile is read.
ControllerConfig earlier() {
  // Every field is set away from both its zero and its default, so each case shows what reading
  // overwrites and what it keeps.
  ControllerConfig c;
  c.type = CONTROLLER_XINPUT;
  c.suppress_tilt = 9;
  for (size_t i = 0; i < AXIS_COUNT; ++i) c.axes[i] = AxisSetting{AXIS_ACCEL_Z, 3.0, 0.5};
  return c;
}

// In the expected rows the first three axes (x, y, z) default to a 0.25 dead zone, and the three
// rotation axes default to 0.0.
constexpr Axis kTiltDefault{0, 1.0, 0.25};
constexpr Axis kRotationDefault{0, 1.0, 0.0};
constexpr Axis kEarlier{AXIS_ACCEL_Z, 3.0, 0.5};

struct ConfigCase {
  const char *native;
  Expected expected;
};

class ConfigRead : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigRead, GivesTheRecord) {
  const ConfigCase &c = GetParam();
  Value *v = nullptr;
  ASSERT_EQ(json_parse(c.native, std::strlen(c.native), &v), VALUE_OK) << c.native;
  ValueRef native(v);
  // Reading starts from earlier(), not from a fresh record. An unchanged 9 or a kEarlier entry
  // therefore proves the field was left alone.
  ControllerConfig config = earlier();
  config_read(native.get(), config);
  EXPECT_EQ(config.type, c.expected.type);
  EXPECT_EQ(config.suppress_tilt, c.expected.suppress_tilt);
  for (size_t i = 0; i < AXIS_COUNT; ++i) {
    // Labels any failure with the axis key, since the six axes share one loop.
    SCOPED_TRACE(config_axis_key(i));
    EXPECT_EQ(config.axes[i].source, c.expected.axes[i].source);
    EXPECT_DOUBLE_EQ(config.axes[i].multiplier, c.expected.axes[i].multiplier);
    EXPECT_DOUBLE_EQ(config.axes[i].deadzone, c.expected.axes[i].deadzone);
  }
}

// From these rows: simpleonly is type 1, continuous 2, xinput 3 and keypad 4, and the match is
// case-sensitive. The source words give accelx 1, accely 2, accelz 3, leftright 7 and updown 8,
// and unknown words give 0. A dead zone inside 0 to 1, ends included, is kept; one outside becomes
// 0.0. A multiplier of zero is kept, while a negative one becomes 1.0.
INSTANTIATE_TEST_SUITE_P(
    Native, ConfigRead,
    ::testing::Values(
        // The worked reading.
        ConfigCase{R"({"type":"continuous","xaxis":{"use":"accely","multiplier":2,"deadzone":0.1}})",
                   {2, 9, {{2, 2.0, 0.1}, kTiltDefault, kTiltDefault, kRotationDefault, kRotationDefault, kRotationDefault}}},
        // Without a string "type" nothing at all changes.
        ConfigCase{R"({"xaxis":{"use":"accelx"}})", {3, 9, {kEarlier, kEarlier, kEarlier, kEarlier, kEarlier, kEarlier}}},
        ConfigCase{R"({"type":2,"xaxis":{"use":"accelx"}})", {3, 9, {kEarlier, kEarlier, kEarlier, kEarlier, kEarlier, kEarlier}}},
        ConfigCase{R"([{"type":"keypad"}])", {3, 9, {kEarlier, kEarlier, kEarlier, kEarlier, kEarlier, kEarlier}}},
        // Out-of-range dead zones and negative gains fall back.
        ConfigCase{R"({"type":"simpleonly","yaxis":{"deadzone":1.5}})",
                   {1, 9, {kTiltDefault, {0, 1.0, 0.0}, kTiltDefault, kRotationDefault, kRotationDefault, kRotationDefault}}},
        ConfigCase{R"({"type":"keypad","xrot":{"deadzone":-0.1},"yrot":{"deadzone":1},"zrot":{"deadzone":0}})",
                   {4, 9, {kTiltDefault, kTiltDefault, kTiltDefault, {0, 1.0, 0.0}, {0, 1.0, 1.0}, {0, 1.0, 0.0}}}},
        ConfigCase{R"({"type":"continuous","zaxis":{"multiplier":-3},"xaxis":{"multiplier":0}})",
                   {2, 9, {{0, 0.0, 0.25}, kTiltDefault, {0, 1.0, 0.25}, kRotationDefault, kRotationDefault, kRotationDefault}}},
        // Numbers in quotes are not numbers; "use" takes strings only.
        ConfigCase{R"({"type":"xinput","xaxis":{"use":1,"multiplier":"2","deadzone":"0.5"}})",
                   {3, 9, {kTiltDefault, kTiltDefault, kTiltDefault, kRotationDefault, kRotationDefault, kRotationDefault}}},
        // Each source word, and an unknown one.
        ConfigCase{R"({"type":"continuous","xaxis":{"use":"accelx"},"yaxis":{"use":"accelz"},"zaxis":{"use":"leftright"},
                       "xrot":{"use":"updown","multiplier":0.5},"yrot":{"use":"tilt"},"zrot":{"use":"accely"}})",
                   {2, 9, {{1, 1.0, 0.25}, {3, 1.0, 0.25}, {7, 1.0, 0.25}, {8, 0.5, 0.0}, {0, 1.0, 0.0}, {2, 1.0, 0.0}}}},
        // An unknown type word keeps the type but the axes are reset and read.
        ConfigCase{R"({"type":"Continuous","xaxis":{"use":"accelz"}})",
                   {3, 9, {{3, 1.0, 0.25}, kTiltDefault, kTiltDefault, kRotationDefault, kRotationDefault, kRotationDefault}}},
        ConfigCase{R"({"type":"continuousX"})",
                   {3, 9, {kTiltDefault, kTiltDefault, kTiltDefault, kRotationDefault, kRotationDefault, kRotationDefault}}},
        // Only integers set suppress-tilt.
        ConfigCase{R"({"type":"simpleonly","suppresstilt":true})",
                   {1, 9, {kTiltDefault, kTiltDefault, kTiltDefault, kRotationDefault, kRotationDefault, kRotationDefault}}},
        ConfigCase{R"({"type":"simpleonly","suppresstilt":1.0})",
                   {1, 9, {kTiltDefault, kTiltDefault, kTiltDefault, kRotationDefault, kRotationDefault, kRotationDefault}}},
        ConfigCase{R"({"type":"simpleonly","suppresstilt":-4})",
                   {1, -4, {kTiltDefault, kTiltDefault, kTiltDefault, kRotationDefault, kRotationDefault, kRotationDefault}}},
        // An axis that is not an object is still reset.
        ConfigCase{R"({"type":"continuous","xaxis":"accelx","yaxis":[1]})",
                   {2, 9, {kTiltDefault, kTiltDefault, kTiltDefault, kRotationDefault, kRotationDefault, kRotationDefault}}}));

// Neither a null value nor an integer value changes anything, so the earlier type and axis sources
// survive.
TEST(ConfigRead, ANativeValueThatIsNoObjectChangesNothing) {
  ControllerConfig config = earlier();
  config_read(nullptr, config);
  ValueRef number(value_new_integer(2));
  config_read(number.get(), config);
  EXPECT_EQ(config.type, CONTROLLER_XINPUT);
  EXPECT_EQ(config.axes[AXIS_X].source, AXIS_ACCEL_Z);
}

// Each read resets every axis before reading it. The second profile has no "xaxis", so x returns
// to no source, gain 1.0 and dead zone 0.25 instead of keeping accely, 2 and 0.1.
TEST(ConfigRead, ReapplyingWithoutAnAxisResetsIt) {
  ControllerConfig config;
  const char *first = R"({"type":"continuous","xaxis":{"use":"accely","multiplier":2,"deadzone":0.1}})";
  const char *second = R"({"type":"continuous"})";
  for (const char *text : {first, second}) {
    Value *v = nullptr;
    ASSERT_EQ(json_parse(text, std::strlen(text), &v), VALUE_OK);
    ValueRef native(v);
    config_read(native.get(), config);
  }
  EXPECT_EQ(config.axes[AXIS_X].source, AXIS_NONE);
  EXPECT_DOUBLE_EQ(config.axes[AXIS_X].multiplier, 1.0);
  EXPECT_DOUBLE_EQ(config.axes[AXIS_X].deadzone, 0.25);
}

// config_clear zeroes the type, each axis source and suppress_tilt, but leaves every axis at the
// earlier gain 3.0 and dead zone 0.5.
TEST(ConfigClear, ZeroesTypeSourcesAndSuppressionButKeepsGainsAndDeadZones) {
  ControllerConfig config = earlier();
  config_clear(config);
  EXPECT_EQ(config.type, CONTROLLER_NONE);
  EXPECT_EQ(config.suppress_tilt, 0);
  for (const AxisSetting &a : config.axes) {
    EXPECT_EQ(a.source, AXIS_NONE);
    EXPECT_DOUBLE_EQ(a.multiplier, 3.0);
    EXPECT_DOUBLE_EQ(a.deadzone, 0.5);
  }
}

// A fresh record has a zero multiplier on every axis. This differs from the 1.0 gain that
// config_read sets when it resets an axis.
TEST(ConfigRecord, ANewControllerStartsAllZero) {
  ControllerConfig config;
  EXPECT_EQ(config.type, 0);
  EXPECT_EQ(config.suppress_tilt, 0);
  for (const AxisSetting &a : config.axes) {
    EXPECT_EQ(a.source, 0);
    EXPECT_EQ(a.multiplier, 0.0);
    EXPECT_EQ(a.deadzone, 0.0);
  }
}

}  // namespace
