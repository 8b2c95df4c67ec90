/*
 * Opens the backend that takes the virtual gamepad's reports, picked at start-up by a choice
 * string. An empty choice tries the HID device first and then uinput pads, while a named choice
 * tries only that backend. Every path fills *status with the start-up line, whether or not a
 * device opened. The record backend owns a file descriptor and appends each report to it as one
 * hex line.
 */
#include "platform/gamepad_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/linux/hidraw_gamepad.h"
#include "platform/linux/uinput_gamepad.h"

namespace {

constexpr const char kRecordPrefix[] = "record:";

class RecordGamepadDevice final : public GamepadDevice {
 public:
  explicit RecordGamepadDevice(int fd) : fd_(fd) {}
  ~RecordGamepadDevice() override { ::close(fd_); }
  const char *name() const override { return "record"; }
  bool write_report(std::span<const uint8_t> report, int *error) override {
    std::string line = gamepad_report_line(report) + "\n";
    // One write per line, so a reader never sees half a report.
    ssize_t n;
    do n = ::write(fd_, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    // A partial write sets no errno, so it is reported as EIO. Only a write interrupted before it
    // wrote anything is retried.
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (error) *error = n < 0 ? errno : EIO;
    return false;
  }

 private:
  int fd_;
};

// root stands for "/", so a root of "/" gives "/dev/uinput".
std::string uinput_node(const std::string &root) { return (std::filesystem::path(root) / "dev/uinput").string(); }

std::unique_ptr<GamepadDevice> open_uinput(const std::string &root, std::string *error) {
  const std::string node = uinput_node(root);
  // When the probe fails, no pad is created and *error carries the probe's reason.
  if (!uinput_pad_probe(node, error)) return nullptr;
  return uinput_gamepad_create(uinput_pad_opener(node), error);
}

}  // namespace

std::string gamepad_report_line(std::span<const uint8_t> report) {
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  // Each byte becomes two digits, high nibble first, so the bytes 0x40 0x09 give "4009".
  line.reserve(report.size() * 2);
  for (uint8_t b : report) {
    line.push_back(kHex[b >> 4]);
    line.push_back(kHex[b & 15]);
  }
  return line;
}

std::unique_ptr<GamepadDevice> gamepad_record_create(const std::string &path, std::string *error) {
  // O_APPEND keeps lines from earlier runs, and the mode 0644 only matters when the file is
  // created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = "record: cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<RecordGamepadDevice>(fd);
}

std::unique_ptr<GamepadDevice> gamepad_device_open(const std::string &choice, const std::string &root,
                                                   std::string *status, FILE *search_log) {
  std::string why;
  if (choice == "none") {
    *status = "none (switched off)";
    return nullptr;
  }
  if (choice.rfind(kRecordPrefix, 0) == 0) {
    // sizeof counts the prefix's terminating null, hence the - 1, so "record:/tmp/pad.log" gives
    // the path "/tmp/pad.log".
    auto device = gamepad_record_create(choice.substr(sizeof kRecordPrefix - 1), &why);
    *status = device ? "record (" + choice.substr(sizeof kRecordPrefix - 1) + ")" : "none (" + why + ")";
    return device;
  }
  if (choice == "hid" || choice.empty()) {
    auto device = hid_gamepad_open(root, search_log, &why);
    if (device) {
      *status = "hid (" + why + ")";
      return device;
    }
    // An explicit "hid" stops at its failure, while an empty choice goes on to uinput.
    if (choice == "hid") {
      *status = "none (" + why + ")";
      return nullptr;
    }
  }
  if (choice == "uinput" || choice.empty()) {
    // The HID reason is kept because open_uinput overwrites why. An empty choice then reports
    // both, as "uinput (HID reason)" or "none (HID reason; uinput reason)".
    const std::string companion = why;
    auto device = open_uinput(root, &why);
    if (device) *status = choice.empty() ? "uinput (" + companion + ")" : "uinput";
    else *status = choice.empty() ? "none (" + companion + "; " + why + ")" : "none (" + why + ")";
    return device;
  }
  *status = "none (unknown backend \"" + choice + "\": hid, uinput, record:FILE or none)";
  return nullptr;
}
