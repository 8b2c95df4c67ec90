// The X11 backend under a private Xvfb: what it injects is seen by an ordinary X
// client as key and button events, and its moves move the X pointer.
// GoogleTest first: Xlib defines macros (None, Bool, ...) that its headers use as names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/x11_input.h"

extern char **environ;

namespace {

constexpr int kWidth = 800, kHeight = 600;

void pause_ms(long ms) {
  timespec t{0, ms * 1000000L};
  nanosleep(&t, nullptr);
}

std::string find_xvfb() {
  for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/Xvfb";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// An Xvfb started by this test on a display number nobody uses, stopped by its pid.
class Xvfb {
 public:
  static std::unique_ptr<Xvfb> start(const std::string &program) {
    // Xvfb picks a free display number itself and writes it to the pipe, so tests
    // running side by side never share a server.
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    std::vector<std::string> args{program, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Close the read end first: it may be descriptor 3 itself.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return nullptr;
    }
    std::unique_ptr<Xvfb> server(new Xvfb(pid, ""));
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) return nullptr;  // it ended without a display
    server->name_ = ":" + number;
    for (int i = 0; i < 500; ++i) {
      if (Display *d = XOpenDisplay(server->name_.c_str())) {
        XCloseDisplay(d);
        return server;
      }
      pause_ms(20);
    }
    return nullptr;
  }

  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  const std::string &name() const { return name_; }

 private:
  Xvfb(pid_t pid, std::string name) : pid_(pid), name_(std::move(name)) {}
  pid_t pid_;
  std::string name_;
};

// A full-screen window that has the keyboard focus and sits under the pointer.
class Watcher {
 public:
  explicit Watcher(const std::string &display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (!display_) return;
    Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, kWidth, kHeight, 0, 0, 0);
    XSelectInput(display_, window_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    for (XEvent ev; XWindowEvent(display_, window_, StructureNotifyMask, &ev), ev.type != MapNotify;) {
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~Watcher() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Key and button events as "press a", "release Shift_R", "button 1", ... until
  // count have come or two seconds have passed.
  std::vector<std::string> take(size_t count) {
    std::vector<std::string> out;
    for (int waited = 0; out.size() < count && waited < 2000;) {
      if (!XPending(display_)) {
        pause_ms(10);
        waited += 10;
        continue;
      }
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        char text[8] = {};
        KeySym sym = 0;
        int n = XLookupString(&ev.xkey, text, sizeof text - 1, &sym, nullptr);
        const char *name = XKeysymToString(sym);
        std::string line = std::string(ev.type == KeyPress ? "press " : "release ") + (name ? name : "?");
        if (ev.type == KeyPress && n == 1 && text[0] >= 0x21 && text[0] < 0x7F) line += std::string(" '") + text[0] + "'";
        out.push_back(line);
      } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        out.push_back(std::string(ev.type == ButtonPress ? "button " : "unbutton ") + std::to_string(ev.xbutton.button));
      }
    }
    return out;
  }

  void pointer(int *x, int *y) {
    Window root_return = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root_return, &child, x, y, &wx, &wy, &mask);
  }

 private:
  Display *display_;
  Window window_ = 0;
};

class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string program = find_xvfb();
    if (program.empty()) return;
    server_ = Xvfb::start(program).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (find_xvfb().empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(server_, nullptr) << "Xvfb did not start";
    watcher = std::make_unique<Watcher>(server_->name());
    ASSERT_TRUE(watcher->ok());
    std::string error;
    device = x11_input_create(server_->name(), &error);
    ASSERT_TRUE(device) << error;
  }
  void TearDown() override {
    device.reset();
    watcher.reset();
  }

  static Xvfb *server_;
  std::unique_ptr<Watcher> watcher;
  std::unique_ptr<InputDevice> device;
};

Xvfb *X11Input::server_ = nullptr;

KeyEvent down(uint16_t vk, uint16_t scan = 0) { return KeyEvent{vk, scan, 0, 0, 0}; }
KeyEvent up(uint16_t vk, uint16_t scan = 0) { return KeyEvent{vk, scan, KEYEVENT_KEYUP, 0, 0}; }

TEST_F(X11Input, KeysArriveAsKeyPressAndKeyRelease) {
  EXPECT_STREQ(device->name(), "x11");
  const KeyEvent typed[] = {down('A', 30),   up('A', 30),         down(VK_SHIFT, 54), down('1'),
                            up('1'),         up(VK_SHIFT, 54),    down(VK_CONTROL, 157), up(VK_CONTROL, 157),
                            down(VK_RETURN), up(VK_RETURN),       down(VK_LEFT, 203), up(VK_LEFT, 203),
                            down(VK_OEM_2),  up(VK_OEM_2)};
  device->send_keys(typed, sizeof typed / sizeof typed[0]);
  EXPECT_EQ(watcher->take(14), (std::vector<std::string>{
                                   "press a 'a'", "release a", "press Shift_R", "press exclam '!'",
                                   "release exclam", "release Shift_R", "press Control_R", "release Control_R",
                                   "press Return", "release Return", "press Left", "release Left",
                                   "press slash '/'", "release slash"}));
}

TEST_F(X11Input, ClicksArriveAsButtonEvents) {
  device->send_mouse(MouseEvent{32768, 32768, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 0});
  const MouseEvent clicks[] = {{0, 0, 0, MOUSE_LEFTDOWN, 0, 0}, {0, 0, 0, MOUSE_LEFTUP, 0, 0},
                               {0, 0, 0, MOUSE_RIGHTDOWN, 0, 0}, {0, 0, 0, MOUSE_RIGHTUP, 0, 0},
                               {0, 0, 120, MOUSE_WHEEL, 0, 0}};
  device->send_mice(clicks, 5);
  EXPECT_EQ(watcher->take(6), (std::vector<std::string>{"button 1", "unbutton 1", "button 3", "unbutton 3",
                                                        "button 4", "unbutton 4"}));
}

TEST_F(X11Input, MovesMoveTheXPointer) {
  int x = 0, y = 0;
  device->send_mouse(MouseEvent{32768, 32768, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 0});
  watcher->pointer(&x, &y);
  EXPECT_EQ(x, kWidth / 2);
  EXPECT_EQ(y, kHeight / 2);

  device->send_mouse(MouseEvent{15, -20, 0, MOUSE_MOVE, 0, 0});
  watcher->pointer(&x, &y);
  EXPECT_EQ(x, kWidth / 2 + 15);
  EXPECT_EQ(y, kHeight / 2 - 20);

  int32_t cx = 0, cy = 0, w = 0, h = 0;
  EXPECT_TRUE(device->cursor_position(&cx, &cy));
  EXPECT_EQ(cx, x);
  EXPECT_EQ(cy, y);
  device->screen_size(&w, &h);
  EXPECT_EQ(w, kWidth);
  EXPECT_EQ(h, kHeight);

  device->send_mouse(MouseEvent{65535, 0, 0, MOUSE_MOVE | MOUSE_ABSOLUTE, 0, 0});
  watcher->pointer(&x, &y);
  EXPECT_EQ(x, kWidth - 1);
  EXPECT_EQ(y, 0);
}

// A display that goes away must not end the process from inside Xlib: the device
// says it is lost, injects nothing more, and the service winds down in order.
TEST(X11InputLost, AServerThatGoesAwayLeavesTheProcessRunning) {
  std::string program = find_xvfb();
  if (program.empty()) GTEST_SKIP() << "Xvfb is not installed";
  std::unique_ptr<Xvfb> server = Xvfb::start(program);
  ASSERT_TRUE(server) << "Xvfb did not start";
  std::string error;
  std::unique_ptr<InputDevice> device = x11_input_create(server->name(), &error);
  ASSERT_TRUE(device) << error;
  device->send_key(down('A', 30));
  device->send_key(up('A', 30));
  EXPECT_FALSE(device->lost());

  server.reset();  // stops the X server
  device->send_key(down('A', 30));
  EXPECT_TRUE(device->lost());
  // Everything after that is quietly nothing.
  device->send_keys(std::vector<KeyEvent>{down('B'), up('B')}.data(), 2);
  device->send_mouse(MouseEvent{1, 1, 0, MOUSE_MOVE, 0, 0});
  int32_t x = 7, y = 7;
  EXPECT_FALSE(device->cursor_position(&x, &y));
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  int32_t w = 0, h = 0;
  device->screen_size(&w, &h);
  EXPECT_EQ(w, kWidth);
  device.reset();
}

TEST(X11Keysyms, VirtualKeysAndSides) {
  EXPECT_EQ(x11_keysym_for('A', 30), static_cast<unsigned long>(XK_a));
  EXPECT_EQ(x11_keysym_for('7', 0), static_cast<unsigned long>(XK_7));
  EXPECT_EQ(x11_keysym_for(VK_SHIFT, 42), static_cast<unsigned long>(XK_Shift_L));
  EXPECT_EQ(x11_keysym_for(VK_SHIFT, 28), static_cast<unsigned long>(XK_Shift_L));
  EXPECT_EQ(x11_keysym_for(VK_MENU, 184), static_cast<unsigned long>(XK_Alt_R));
  EXPECT_EQ(x11_keysym_for(VK_ESCAPE, 1), static_cast<unsigned long>(XK_Escape));
  EXPECT_EQ(x11_keysym_for(VK_OEM_7, 0), static_cast<unsigned long>(XK_apostrophe));
  EXPECT_EQ(x11_keysym_for(0xFF, 0), 0ul);
}

}  // namespace
