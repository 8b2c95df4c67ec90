// Choosing the input backend by name and by default.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/input_device.h"
#include "scoped_env.h"

namespace {

// Returns true when either of the two usual uinput node paths can be opened for writing by this
// process; the tests that expect uinput to fail skip themselves when it does.
bool uinput_present() { return access("/dev/uinput", W_OK) == 0 || access("/dev/input/uinput", W_OK) == 0; }

TEST(InputDeviceCreate, NoneInjectsNothingButStillKnowsTheLayout) {
  std::string error;
  // The "none" backend still answers layout questions: 'a' gives 0x41, the same value us_key_scan
  // gives. The two empty events only have to be accepted without effect.
  auto device = input_device_create("none", &error);
  ASSERT_TRUE(device);
  EXPECT_STREQ(device->name(), "none");
  EXPECT_EQ(device->key_scan('a'), 0x41);
  device->send_key(KeyEvent{});
  device->send_mouse(MouseEvent{});
}

TEST(InputDeviceCreate, BadNamesAreErrors) {
  // Each of these names must fail and leave a message; "record" with no colon, "record:" with an
  // empty path and a trailing space all count as unknown or unusable.
  for (const char *choice : {"X11", "record", "record:", "wayland", "none "}) {
    std::string error;
    EXPECT_FALSE(input_device_create(choice, &error)) << choice;
    EXPECT_FALSE(error.empty()) << choice;
  }
}

TEST(InputDeviceCreate, RecordToAnUnwritablePlaceIsAnError) {
  std::string error;
  EXPECT_FALSE(input_device_create("record:/nonexistent-dir/x/events", &error));
  // The message has to name the path that could not be opened, so the user can see which file was
  // meant.
  EXPECT_NE(error.find("/nonexistent-dir/x/events"), std::string::npos) << error;
}

TEST(InputDeviceCreate, X11WithoutADisplayIsAnError) {
  // DISPLAY points at a display number the test expects no server to answer, so opening x11 fails.
  ScopedEnv display("DISPLAY", ":97531");
  std::string error;
  EXPECT_FALSE(input_device_create("x11", &error));
  EXPECT_FALSE(error.empty());
}

TEST(InputDeviceCreate, UinputWithoutTheNodeIsAnError) {
  if (uinput_present()) GTEST_SKIP() << "this machine has a uinput node";
  std::string error;
  EXPECT_FALSE(input_device_create("uinput", &error));
  EXPECT_NE(error.find("uinput"), std::string::npos) << error;
}

TEST(InputDeviceCreate, DefaultFallsBackToNone) {
  if (uinput_present()) GTEST_SKIP() << "this machine has a uinput node";
  ScopedEnv display("DISPLAY", nullptr);
  std::string error;
  // An empty name asks for the default order. When every backend in it fails, a "none" device is
  // still returned, and error is filled in anyway. Callers must therefore test the pointer, not
  // the string, to know whether creation worked.
  auto device = input_device_create("", &error);
  ASSERT_TRUE(device);
  EXPECT_STREQ(device->name(), "none");
  // Nothing will be injected: the caller is told why, so the start-up log can say so.
  EXPECT_NE(error.find("no input backend"), std::string::npos) << error;
  EXPECT_NE(error.find("uinput"), std::string::npos) << error;
}

TEST(InputDeviceCreate, DefaultWithAnUnreachableDisplayFallsBackToo) {
  if (uinput_present()) GTEST_SKIP() << "this machine has a uinput node";
  ScopedEnv display("DISPLAY", ":97531");
  std::string error;
  auto device = input_device_create("", &error);
  ASSERT_TRUE(device);
  EXPECT_STREQ(device->name(), "none");
  // x11 was tried first here and failed, so its failure is part of the explanation.
  EXPECT_NE(error.find("x11"), std::string::npos) << error;
}

TEST(InputDefaultPlan, WaylandTakesUinputFirstWhenItCanBeWritten) {
  struct Case {
    InputSession session;
    std::vector<std::string> order;
    bool warns;
  };
  const std::vector<std::string> x11_first{"x11", "uinput"}, uinput_first{"uinput", "x11"};
  // Worked case {true, true, false}: a Wayland session with a DISPLAY but no writable uinput tries
  // x11 first. It warns because the injected input can reach only X11 windows.
  const Case cases[] = {
      // wayland, display, uinput writable
      {{true, true, true}, uinput_first, false},    // Xwayland's DISPLAY does not count
      {{true, false, true}, uinput_first, false},
      {{true, true, false}, x11_first, true},       // works for X11 windows only: say so
      {{true, false, false}, x11_first, false},     // nothing works; the failure says why
      {{false, true, true}, x11_first, false},      // an X11 session keeps XTest
      {{false, false, true}, x11_first, false},     // a console: x11 fails, uinput runs
      {{false, true, false}, x11_first, false},
  };
  for (const Case &c : cases) {
    InputPlan plan = input_default_plan(c.session);
    // Builds a three-digit tag such as "101" from the three session flags, so a failing
    // expectation names its case.
    const std::string what = std::to_string(c.session.wayland) + std::to_string(c.session.display) +
                             std::to_string(c.session.uinput_writable);
    EXPECT_EQ(plan.order, c.order) << what;
    EXPECT_EQ(!plan.warning.empty(), c.warns) << what;
    if (c.warns) {
      // The warning goes into a start-up log, so it must stay on one line.
      EXPECT_EQ(plan.warning.find('\n'), std::string::npos);
      EXPECT_NE(plan.warning.find("only X11"), std::string::npos) << plan.warning;
    }
  }
}

TEST(InputSessionNow, ReadsTheSessionTypeAndTheWaylandSocket) {
  struct Case {
    const char *type, *wayland_display, *display;
    bool wayland, has_display;
  };
  // A session type of "wayland", or no type but a WAYLAND_DISPLAY, both mean Wayland. In the "tty"
  // row, empty DISPLAY and WAYLAND_DISPLAY values count as absent.
  const Case cases[] = {
      {"wayland", nullptr, ":0", true, true},
      {nullptr, "wayland-0", nullptr, true, false},
      {"x11", nullptr, ":0", false, true},
      {"tty", "", "", false, false},
  };
  for (const Case &c : cases) {
    // Each ScopedEnv lives for one loop pass, so every case starts from its own three variables.
    ScopedEnv type("XDG_SESSION_TYPE", c.type);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
    ScopedEnv display("DISPLAY", c.display);
    InputSession s = input_session_now();
    EXPECT_EQ(s.wayland, c.wayland) << (c.type ? c.type : "-");
    EXPECT_EQ(s.display, c.has_display) << (c.type ? c.type : "-");
  }
}

TEST(InputDeviceCreate, AChosenBackendLeavesNoError) {
  std::string error;
  // Unlike the default fallback, a backend named outright that opens leaves error empty.
  auto device = input_device_create("none", &error);
  ASSERT_TRUE(device);
  EXPECT_EQ(error, "");
}

}  // namespace
