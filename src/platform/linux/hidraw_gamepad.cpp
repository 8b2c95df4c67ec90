/*
 * Finds the companion gamepad among the hidraw nodes under root, which is "/" or a test tree. It
 * matches a node by the vendor and product in its sysfs uevent and by the top-level usages of its
 * report descriptor, and it opens two nodes: one whose collection has the write usage and one with
 * the rumble input usage. HidGamepadDevice owns both descriptors, writes each report whole to the
 * first and drains rumble reports from the second without blocking. hid_gamepad_on_fds wraps
 * descriptors made elsewhere, such as pipes, in the same device. Search details go only to the
 * optional log.
 */
#include "platform/linux/hidraw_gamepad.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// The most a uevent file of a HID device is read for its identifiers.
constexpr size_t kUeventMax = 4096;
// Reads of the rumble node per wake-up of the network thread.
constexpr int kRumbleReadsPerWake = 16;
// sizeof kNodePrefix - 1 is the prefix length without its terminating zero, 6.
constexpr const char kNodePrefix[] = "hidraw";

// Up to limit bytes of a file; false when it cannot be read.
bool read_file(const std::filesystem::path &path, size_t limit, std::string *out) {
  out->clear();
  // O_NONBLOCK keeps an unusual node from stalling the search; a read error returns false, with
  // whatever was read so far left in out.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[1024];
  bool ok = true;
  while (out->size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

// "hidraw" and digits only, so the node name is safe to put under the device folder.
long node_number(const char *name) {
  // "hidraw12" gives 12, while "hidraw", "hidraw1a" and "hidraw1234567" give -1; six digits at
  // most keep strtol far from overflow.
  if (std::strncmp(name, kNodePrefix, sizeof kNodePrefix - 1) != 0) return -1;
  const char *digits = name + sizeof kNodePrefix - 1;
  if (!*digits || std::strlen(digits) > 6) return -1;
  for (const char *p = digits; *p; ++p)
    if (*p < '0' || *p > '9') return -1;
  return std::strtol(digits, nullptr, 10);
}

class HidGamepadDevice final : public GamepadDevice {
 public:
  HidGamepadDevice(int write_fd, int input_fd) : write_fd_(write_fd), input_fd_(input_fd) {}
  ~HidGamepadDevice() override {
    if (write_fd_ >= 0) ::close(write_fd_);
    if (input_fd_ >= 0) ::close(input_fd_);
  }
  const char *name() const override { return "hid"; }

  bool write_report(std::span<const uint8_t> report, int *error) override {
    for (;;) {
      // A report goes out in one write and only an interruption is retried; a short write is
      // reported as EIO, since only a whole report counts as sent.
      ssize_t n = ::write(write_fd_, report.data(), report.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == static_cast<ssize_t>(report.size())) return true;
      if (error) *error = n < 0 ? errno : EIO;
      return false;
    }
  }

  int event_fd() const override { return input_fd_; }

  bool read_rumbles(std::vector<GamepadRumble> *out) override {
    uint8_t buf[kRumbleReportSize * 8];
    // At most 16 reads per call, so a flooding device cannot hold the network thread, and an
    // interrupted read uses one up too. Returns true when drained or capped, false when the node
    // ended or failed.
    for (int reads = 0; reads < kRumbleReadsPerWake; ++reads) {
      ssize_t n = ::read(input_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;  // the device went away
      // One report per read from hidraw; a pipe standing in may join several.
      for (size_t at = 0; at + kRumbleReportSize <= static_cast<size_t>(n); at += kRumbleReportSize) {
        // Bytes after the last whole report of a read are dropped: a read of 2.5 reports' worth
        // decodes 2.
        GamepadRumble r;
        if (gamepad_rumble_decode(std::span<const uint8_t>(buf + at, kRumbleReportSize), &r)) out->push_back(r);
      }
    }
    return true;
  }

 private:
  int write_fd_;
  int input_fd_;
};

}  // namespace

bool hid_uevent_ids(const std::string &uevent, uint16_t *vendor, uint16_t *product) {
  constexpr std::string_view kKey = "HID_ID=";
  size_t at = 0;
  while (at < uevent.size()) {
    size_t end = uevent.find('\n', at);
    if (end == std::string::npos) end = uevent.size();
    std::string_view line(uevent.data() + at, end - at);
    at = end + 1;
    // The first HID_ID line decides: "HID_ID=0003:00001234:00005678" gives vendor 0x1234 and
    // product 0x5678. A malformed one returns false, and %n makes any trailing text, such as a
    // carriage return, fail.
    if (line.substr(0, kKey.size()) != kKey) continue;
    unsigned bus = 0, v = 0, p = 0;
    std::string text(line.substr(kKey.size()));
    int used = 0;
    if (std::sscanf(text.c_str(), "%x:%x:%x%n", &bus, &v, &p, &used) != 3 || used != static_cast<int>(text.size()))
      return false;
    if (v > 0xFFFF || p > 0xFFFF) return false;
    *vendor = static_cast<uint16_t>(v);
    *product = static_cast<uint16_t>(p);
    return true;
  }
  return false;
}

namespace {

// The search's detail lines: for a developer asking for them, never for every user.
void search_note(FILE *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void search_note(FILE *log, const char *format, ...) {
  if (!log) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(log, format, args);
  va_end(args);
}

}  // namespace

int hid_gamepad_find(const std::string &root, uint16_t usage, FILE *log, std::string *path) {
  const std::filesystem::path base = std::filesystem::path(root) / "sys/class/hidraw";
  DIR *dir = opendir(base.c_str());
  if (!dir) {
    search_note(log, "SetupDiGetClassDevs failed: %x\n", errno);
    return -1;
  }
  std::vector<std::pair<long, std::string>> nodes;
  while (dirent *entry = readdir(dir)) {
    long number = node_number(entry->d_name);
    if (number >= 0) nodes.emplace_back(number, entry->d_name);
  }
  closedir(dir);
  // Sorting by number puts hidraw2 before hidraw10, which name order would not; the first matching
  // node wins.
  std::sort(nodes.begin(), nodes.end());

  search_note(log, "\n....looking for our HID device (with UP=0x%x and Usage=0x%x)\n", kGamepadUsagePage, usage);
  for (const auto &[number, name] : nodes) {
    const std::filesystem::path device = base / name / "device";
    std::string text;
    uint16_t vendor = 0, product = 0;
    if (!read_file(device / "uevent", kUeventMax, &text) || !hid_uevent_ids(text, &vendor, &product)) {
      search_note(log, "Error: HidD_GetAttributes failed \n");
      continue;
    }
    if (vendor != kGamepadVendor || product != kGamepadProduct) continue;
    // Reading one byte past kHidDescriptorMax keeps an oversized descriptor longer than the
    // maximum instead of cutting it to an allowed size.
    if (!read_file(device / "report_descriptor", kHidDescriptorMax + 1, &text)) {
      search_note(log, "Error: HidD_GetPreparsedData failed \n");
      continue;
    }
    std::vector<HidUsage> usages;
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    if (!hid_top_level_usages(bytes, &usages) || usages.empty()) {
      search_note(log, "Error: HidP_GetCaps failed \n");
      continue;
    }
    bool match = std::any_of(usages.begin(), usages.end(),
                             [&](const HidUsage &u) { return u.page == kGamepadUsagePage && u.usage == usage; });
    if (!match) continue;
    // The node under root/dev has the sysfs entry's name, which node_number limited to "hidraw"
    // and digits.
    const std::filesystem::path node = std::filesystem::path(root) / "dev" / name;
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      search_note(log, "Error: CreateFile failed: %d\n", errno);
      continue;
    }
    search_note(log, "Success: Found my device.. \n");
    if (path) *path = node.string();
    return fd;
  }
  search_note(log, "Failure: Could not find our HID device \n");
  return -1;
}

std::unique_ptr<GamepadDevice> hid_gamepad_open(const std::string &root, FILE *log, std::string *status) {
  std::string write_path, input_path;
  int write_fd = hid_gamepad_find(root, kGamepadUsageWrite, log, &write_path);
  if (write_fd < 0) {
    if (status) *status = "no companion device";
    return nullptr;
  }
  int input_fd = hid_gamepad_find(root, kGamepadUsageInput, log, &input_path);
  // Nothing owns the write descriptor yet, so it is closed here; on success status gets the write
  // node's path.
  if (input_fd < 0) {
    ::close(write_fd);
    if (status) *status = "the companion device has no rumble collection";
    return nullptr;
  }
  if (status) *status = write_path;
  return std::make_unique<HidGamepadDevice>(write_fd, input_fd);
}

std::unique_ptr<GamepadDevice> hid_gamepad_on_fds(int write_fd, int input_fd) {
  return std::make_unique<HidGamepadDevice>(write_fd, input_fd);
}
