/*
 * Presents the gamepad as a HID device through a uhid node. uhid_gamepad_create writes one CREATE2
 * event with the report descriptor and the device identity. After that, each uhid_gamepad_read
 * call takes one kernel event: output reports, sent plain or as SET_REPORT, go to GamepadPads, and
 * GET_REPORT is refused. uhid_gamepad_send_rumble encodes a rumble as an INPUT2 report. Every
 * event goes out through write_event.
 */
#include "platform/linux/uhid_gamepad.h"

#include <linux/uhid.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// uhid takes one whole uhid_event per write. A short write is not resumed; it counts as failure,
// so the result is true only when all sizeof ev bytes went.
bool write_event(int fd, const uhid_event &ev) {
  for (;;) {
    ssize_t n = ::write(fd, &ev, sizeof ev);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof ev);
  }
}

}  // namespace

bool uhid_gamepad_create(int fd, std::string *error) {
  uhid_event ev{};
  ev.type = UHID_CREATE2;
  // snprintf truncates the name to the field and always terminates it.
  std::snprintf(reinterpret_cast<char *>(ev.u.create2.name), sizeof ev.u.create2.name, "%s", kUhidDeviceName);
  std::snprintf(reinterpret_cast<char *>(ev.u.create2.phys), sizeof ev.u.create2.phys, "corvane-gamepad");
  auto descriptor = gamepad_hid_descriptor();
  std::memcpy(ev.u.create2.rd_data, descriptor.data(), descriptor.size());
  // rd_size tells the kernel how many bytes of rd_data are the descriptor.
  ev.u.create2.rd_size = static_cast<uint16_t>(descriptor.size());
  ev.u.create2.bus = BUS_VIRTUAL;
  ev.u.create2.vendor = kGamepadVendor;
  ev.u.create2.product = kGamepadProduct;
  ev.u.create2.version = kUhidDeviceVersion;
  if (write_event(fd, ev)) return true;
  if (error) *error = std::string("uhid: cannot create the device: ") + std::strerror(errno);
  return false;
}

void uhid_gamepad_destroy(int fd) {
  uhid_event ev{};
  ev.type = UHID_DESTROY;
  write_event(fd, ev);
}

UhidRead uhid_gamepad_read(int fd, GamepadPads *pads) {
  uhid_event ev{};
  ssize_t n;
  do n = ::read(fd, &ev, sizeof ev);
  while (n < 0 && errno == EINTR);
  // EAGAIN means nothing is queued on a non-blocking descriptor, so the caller can wait and call
  // again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return UhidRead::Empty;
  if (n <= 0) return UhidRead::Closed;
  // A read too short to hold the type cannot be dispatched, but it is consumed as Handled so the
  // caller keeps reading.
  if (static_cast<size_t>(n) < sizeof ev.type) return UhidRead::Handled;

  switch (ev.type) {
    case UHID_OUTPUT:
      // The size guard keeps the span inside ev.u.output.data. Feature or other report types are
      // dropped.
      if (ev.u.output.rtype == UHID_OUTPUT_REPORT && ev.u.output.size <= UHID_DATA_MAX)
        pads->apply(std::span<const uint8_t>(ev.u.output.data, ev.u.output.size));
      break;
    case UHID_GET_REPORT: {
      // Nothing is kept to be read back.
      uhid_event reply{};
      reply.type = UHID_GET_REPORT_REPLY;
      // The reply echoes the request id so the kernel can match it to the waiting request.
      reply.u.get_report_reply.id = ev.u.get_report.id;
      reply.u.get_report_reply.err = EIO;
      write_event(fd, reply);
      break;
    }
    case UHID_SET_REPORT: {
      // Some paths write an output report as a request; take it the same way.
      bool taken = ev.u.set_report.rtype == UHID_OUTPUT_REPORT && ev.u.set_report.size <= UHID_DATA_MAX &&
                   pads->apply(std::span<const uint8_t>(ev.u.set_report.data, ev.u.set_report.size));
      uhid_event reply{};
      reply.type = UHID_SET_REPORT_REPLY;
      reply.u.set_report_reply.id = ev.u.set_report.id;
      // 0 acknowledges an output report the pads took. A feature report, or one apply rejects,
      // gets EIO.
      reply.u.set_report_reply.err = taken ? 0 : EIO;
      write_event(fd, reply);
      break;
    }
    default:
      break;  // start, stop, open, close: nothing to do
  }
  return UhidRead::Handled;
}

bool uhid_gamepad_send_rumble(int fd, const GamepadRumble &rumble) {
  RumbleReportBytes report;
  gamepad_rumble_encode(rumble, &report);
  uhid_event ev{};
  ev.type = UHID_INPUT2;
  std::memcpy(ev.u.input2.data, report.data(), report.size());
  ev.u.input2.size = static_cast<uint16_t>(report.size());
  return write_event(fd, ev);
}
