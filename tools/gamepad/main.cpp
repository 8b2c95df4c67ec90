// corvane-gamepad: creates the HID device the desktop writes its gamepad reports to
// (through uhid), and drives up to four game controllers from them (through uinput).
// A game's rumble on a pad goes back to the desktop, which vibrates the phone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane_version.h"
#include "platform/linux/uhid_gamepad.h"
#include "platform/linux/uinput_gamepad.h"

namespace {

// uhid events handled before the pads and signals get their turn.
constexpr int kUhidEventsPerWake = 64;

const char kUsage[] =
    "Usage: corvane-gamepad [--uhid PATH] [--uinput PATH]\n"
    "Gives Corvane Desktop its virtual gamepad device and turns what the desktop\n"
    "writes to it into up to four game controllers (\"Corvane Pad 1\" ...).\n\n"
    "  --uhid PATH    the uhid node (default /dev/uhid)\n"
    "  --uinput PATH  the uinput node (default /dev/uinput)\n"
    "  --version      print the version and exit\n"
    "  --help         show this help\n"
    "Both nodes must be writable by the user: the udev rule\n"
    "70-corvane-gamepad.rules gives them to the user at the seat.\n";

struct Options {
  std::string uhid = "/dev/uhid";
  std::string uinput = "/dev/uinput";
};

// --help and --version print and exit with status 0 at once, even between other options. --uhid
// and --uinput take the next argument as their path. Anything else, or either option missing its
// value, prints the usage and gives false, and main returns 2.
bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg == "--version") {
      std::printf("corvane-gamepad %s\n", kCorvaneVersion);
      std::exit(0);
    }
    if ((arg == "--uhid" || arg == "--uinput") && i + 1 < argc) {
      (arg == "--uhid" ? o->uhid : o->uinput) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "corvane-gamepad: unknown or incomplete option %s\n%s", arg.c_str(), kUsage);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  if (!parse(argc, argv, &options)) return 2;

  // SIGINT and SIGTERM are blocked so they queue on signal_fd instead of ending the process,
  // letting the loop break and the cleanup below run. If signalfd fails it returns -1, and poll
  // ignores a negative descriptor.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);

  std::string error;
  // uinput is checked before uhid is opened, so a missing or unwritable uinput node fails before
  // any device is created.
  if (!uinput_pad_probe(options.uinput, &error)) {
    std::fprintf(stderr, "corvane-gamepad: %s\n", error.c_str());
    return 1;
  }
  // O_NONBLOCK lets the drain loop below stop on Empty instead of blocking in read.
  int uhid = ::open(options.uhid.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (uhid < 0) {
    std::fprintf(stderr, "corvane-gamepad: uhid: cannot open %s: %s\n", options.uhid.c_str(), std::strerror(errno));
    return 1;
  }
  auto pads = GamepadPads::create(uinput_pad_opener(options.uinput), &error);
  // On failure, the uhid descriptor opened above is closed before returning.
  if (!pads || !uhid_gamepad_create(uhid, &error)) {
    std::fprintf(stderr, "corvane-gamepad: %s\n", error.c_str());
    ::close(uhid);
    return 1;
  }
  std::fprintf(stderr, "corvane-gamepad: \"%s\" created; pads appear as controllers use them\n", kUhidDeviceName);

  int status = 0;
  std::vector<GamepadRumble> rumbles;
  for (bool running = true; running;) {
    pollfd fds[3] = {{uhid, POLLIN, 0}, {pads->event_fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
    // A signal interrupting poll is retried. Any other poll error ends the loop with status 1.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "corvane-gamepad: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    // A pending SIGINT or SIGTERM ends the loop before any waiting uhid data is handled, and the
    // program exits with status 0.
    if (fds[2].revents) break;
    if (fds[0].revents) {
      // At most kUhidEventsPerWake uhid events are handled per wake, so a steady stream of reports
      // cannot starve the pads' rumble events or the signals.
      for (int i = 0; i < kUhidEventsPerWake; ++i) {
        UhidRead r = uhid_gamepad_read(uhid, pads.get());
        if (r == UhidRead::Empty) break;
        if (r == UhidRead::Closed) {
          std::fprintf(stderr, "corvane-gamepad: the uhid node closed\n");
          status = 1;
          running = false;
          break;
        }
      }
    }
    if (fds[1].revents) {
      // The vector is reused each wake, so it is cleared before the pads append new rumbles, each
      // sent back through uhid.
      rumbles.clear();
      pads->read_events(&rumbles);
      for (const GamepadRumble &r : rumbles) uhid_gamepad_send_rumble(uhid, r);
    }
  }
  pads.reset();  // the pads go before the device
  uhid_gamepad_destroy(uhid);
  ::close(uhid);
  if (signal_fd >= 0) ::close(signal_fd);
  return status;
}
