// Finding the companion's HID device over a fake sysfs tree, with plain files (and
// pipes) standing in for the hidraw nodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gamepad_device.h"
#include "platform/linux/hidraw_gamepad.h"

namespace fs = std::filesystem;

namespace {

// Per the parser table, kOurs holds both usage 1 and usage 2 on page 0xFF00.
const std::vector<uint8_t> kOurs(gamepad_hid_descriptor().begin(), gamepad_hid_descriptor().end());
// Our vendor page with only the write collection.
const std::vector<uint8_t> kWriteOnly = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0};
const std::vector<uint8_t> kInputOnly = {0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0xC0};
// The same usages on another page.
const std::vector<uint8_t> kOtherPage = {0x06, 0x01, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0,
                                         0x09, 0x02, 0xA1, 0x01, 0xC0};
// The uevent line the search accepts, with vendor 0x90FF and product 0xBACC as read by
// hid_uevent_ids.
const char kOurId[] = "HID_ID=0006:000090FF:0000BACC";

class HidSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so each test gets a fresh root. The sys/class/hidraw
    // and dev folders below it are where the search looks.
    char pattern[] = "/tmp/corvane-hid-XXXXXX";
    root = mkdtemp(pattern);
    fs::create_directories(root / "sys/class/hidraw");
    fs::create_directories(root / "dev");
  }
  void TearDown() override { fs::remove_all(root); }

  // A hidraw entry with its HID device's uevent and descriptor, and a plain file as
  // its node. An empty uevent or descriptor text leaves that file out.
  void add(const std::string &name, const std::string &uevent, const std::vector<uint8_t> &descriptor,
           bool node = true) {
    fs::path device = root / "sys/class/hidraw" / name / "device";
    fs::create_directories(device);
    // The HID_ID line sits between other lines, so the search has to pick it out of a full uevent
    // file.
    if (!uevent.empty()) std::ofstream(device / "uevent") << "DRIVER=hid-generic\n" << uevent << "\nHID_NAME=x\n";
    if (!descriptor.empty())
      std::ofstream(device / "report_descriptor", std::ios::binary)
          .write(reinterpret_cast<const char *>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
    // The node is an empty regular file, so opening it works and each report written grows the
    // file.
    if (node) std::ofstream(root / "dev" / name) << "";
  }

  // Runs the search for usage; returns the node path found ("" for none) and the log.
  std::string find(uint16_t usage, std::string *log) {
    FILE *f = tmpfile();
    std::string path;
    int fd = hid_gamepad_find(root.string(), usage, f, &path);
    if (fd >= 0) {
      // The descriptor the search returns must be non-blocking and open for both reading and
      // writing.
      EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
      close(fd);
    }
    rewind(f);
    log->clear();
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) log->append(buf, n);
    fclose(f);
    // Only the file name is returned, so tests compare names like "hidraw1" rather than full
    // paths.
    return fd >= 0 ? fs::path(path).filename().string() : "";
  }

  fs::path root;
};

// The first log line names the usage being searched for; with kGamepadUsageWrite it reads
// Usage=0x1.
const std::string kLooking1 = "\n....looking for our HID device (with UP=0xff00 and Usage=0x1)\n";

TEST_F(HidSearch, FindsOurDeviceAmongOthers) {
  add("hidraw0", "HID_ID=0003:0000046D:0000C52B", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0});
  add("hidraw1", kOurId, kOurs);
  std::string log;
  EXPECT_EQ(find(kGamepadUsageWrite, &log), "hidraw1");
  EXPECT_EQ(log, kLooking1 + "Success: Found my device.. \n");
  EXPECT_EQ(find(kGamepadUsageInput, &log), "hidraw1");
}

TEST_F(HidSearch, NodesAreTriedInNumberOrder) {
  // hidraw10 is added before hidraw9 but hidraw9 wins, so the order is numeric and not by creation
  // or text. hidrawx has no number and is skipped.
  add("hidraw10", kOurId, kOurs);
  add("hidraw9", kOurId, kOurs);
  add("hidrawx", kOurId, kOurs);  // not a node name
  std::string log;
  EXPECT_EQ(find(kGamepadUsageWrite, &log), "hidraw9");
}

TEST_F(HidSearch, EachUsageFindsItsOwnInterface) {
  // Each usage is matched against each entry's descriptor, so the write usage finds hidraw1 and
  // the input usage finds hidraw0.
  add("hidraw0", kOurId, kInputOnly);
  add("hidraw1", kOurId, kWriteOnly);
  std::string log;
  EXPECT_EQ(find(kGamepadUsageWrite, &log), "hidraw1");
  EXPECT_EQ(find(kGamepadUsageInput, &log), "hidraw0");
}

struct Miss {
  const char *what;
  std::string uevent;
  std::vector<uint8_t> descriptor;
  bool node;
  const char *diagnostic;  // written before the failure line
};

class HidSearchMisses : public HidSearch, public ::testing::WithParamInterface<Miss> {};

TEST_P(HidSearchMisses, FindNothing) {
  const Miss &m = GetParam();
  // With only one entry, each diagnostic belongs to it. A wrong id or missing usage adds no line.
  // A missing or unreadable uevent, a missing descriptor, an unparsable descriptor and a missing
  // node each add their own line; the last one carries errno 2, ENOENT.
  add("hidraw0", m.uevent, m.descriptor, m.node);
  std::string log;
  EXPECT_EQ(find(kGamepadUsageWrite, &log), "") << m.what;
  EXPECT_EQ(log, kLooking1 + m.diagnostic + "Failure: Could not find our HID device \n") << m.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HidSearchMisses,
    ::testing::Values(Miss{"wrong vendor", "HID_ID=0006:000090FE:0000BACC", kOurs, true, ""},
                      Miss{"wrong product", "HID_ID=0006:000090FF:0000BACD", kOurs, true, ""},
                      Miss{"wrong usage page", kOurId, kOtherPage, true, ""},
                      Miss{"usage 1 missing", kOurId, kInputOnly, true, ""},
                      Miss{"no uevent", "", kOurs, true, "Error: HidD_GetAttributes failed \n"},
                      Miss{"unreadable identifiers", "HID_ID=bogus", kOurs, true, "Error: HidD_GetAttributes failed \n"},
                      Miss{"no descriptor", kOurId, {}, true, "Error: HidD_GetPreparsedData failed \n"},
                      Miss{"broken descriptor", kOurId, {0xA1, 0x01}, true, "Error: HidP_GetCaps failed \n"},
                      Miss{"no node", kOurId, kOurs, false, "Error: CreateFile failed: 2\n"}));

TEST_F(HidSearch, WithoutTheClassFolderSaysSo) {
  // Without the class folder, the log has only this one line with errno 2, and not the "looking
  // for" line.
  fs::remove_all(root / "sys");
  std::string log;
  EXPECT_EQ(find(kGamepadUsageWrite, &log), "");
  EXPECT_EQ(log, "SetupDiGetClassDevs failed: 2\n");
}

// Without a log (every start-up but a debug one) the search is silent and finds the
// same device; a miss is still a miss.
TEST_F(HidSearch, WithoutALogTheSearchIsQuietAndFindsTheSame) {
  std::string path;
  // An empty tree already gives -1. On a hit, path gets the full node path under root.
  EXPECT_EQ(hid_gamepad_find(root.string(), kGamepadUsageWrite, nullptr, &path), -1);
  add("hidraw0", kOurId, kOurs);
  int fd = hid_gamepad_find(root.string(), kGamepadUsageWrite, nullptr, &path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(path, (root / "dev/hidraw0").string());
  fs::remove_all(root / "sys");
  EXPECT_EQ(hid_gamepad_find(root.string(), kGamepadUsageWrite, nullptr, &path), -1);
}

TEST_F(HidSearch, TheBackendNeedsBothUsages) {
  // Opening needs both interfaces: with only the write one, it returns nullptr and the status
  // names the missing rumble collection. Once hidraw1 adds the input usage, it succeeds, and the
  // status is the write node's path.
  add("hidraw0", kOurId, kWriteOnly);
  FILE *log = tmpfile();
  std::string status;
  EXPECT_EQ(hid_gamepad_open(root.string(), log, &status), nullptr);
  fclose(log);
  EXPECT_EQ(status, "the companion device has no rumble collection");

  add("hidraw1", kOurId, kInputOnly);
  log = tmpfile();
  auto device = hid_gamepad_open(root.string(), log, &status);
  fclose(log);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(status, (root / "dev/hidraw0").string());
  EXPECT_STREQ(device->name(), "hid");
}

TEST_F(HidSearch, OpenWritesReportsToTheNodeAndChoosesHidFirst) {
  add("hidraw0", kOurId, kOurs);
  std::string status;
  // An empty choice tries the hid backend first; the status names the backend and its node.
  auto device = gamepad_device_open("", root.string(), &status);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(status, "hid (" + (root / "dev/hidraw0").string() + ")");
  GamepadReportBytes report;
  gamepad_report_encode(GamepadSlot{}, 2, &report);
  int error = 0;
  ASSERT_TRUE(device->write_report(report, &error));
  ASSERT_TRUE(device->write_report(report, &error));
  // Each write appends exactly one full report to the node file.
  EXPECT_EQ(fs::file_size(root / "dev/hidraw0"), 2 * kGamepadReportSize);
}

TEST_F(HidSearch, WithoutCompanionOrUinputTheStatusSaysWhy) {
  std::string status;
  // An empty choice falls back to uinput at root/dev/uinput, and the status carries both reasons
  // with the system's error text. "hid" reports only the companion, and "none" reports that it was
  // switched off.
  EXPECT_EQ(gamepad_device_open("", root.string(), &status), nullptr);
  EXPECT_EQ(status, "none (no companion device; uinput: cannot open " + (root / "dev/uinput").string() +
                        ": No such file or directory)");
  EXPECT_EQ(gamepad_device_open("hid", root.string(), &status), nullptr);
  EXPECT_EQ(status, "none (no companion device)");
  EXPECT_EQ(gamepad_device_open("none", root.string(), &status), nullptr);
  EXPECT_EQ(status, "none (switched off)");

  // A node the user may not open is named as such.
  std::ofstream(root / "dev/uinput") << "";
  // Mode 0 stops a non-root user from opening the node; root skips permission checks, so the check
  // runs only when not root.
  chmod((root / "dev/uinput").c_str(), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(gamepad_device_open("uinput", root.string(), &status), nullptr);
    EXPECT_EQ(status, "none (uinput: cannot open " + (root / "dev/uinput").string() + ": Permission denied)");
  }
}

TEST(HidUevent, ReadsVendorAndProduct) {
  uint16_t v = 0, p = 0;
  // The HID_ID line is bus, vendor and product, each as 8 hex digits, with vendor and product kept
  // as 16 bits.
  EXPECT_TRUE(hid_uevent_ids("DRIVER=x\nHID_ID=0003:000090FF:0000BACC\n", &v, &p));
  EXPECT_EQ(v, 0x90FF);
  EXPECT_EQ(p, 0xBACC);
  EXPECT_FALSE(hid_uevent_ids("HID_ID=0003:000090FF\n", &v, &p));
  // The rows are refused for, in turn, a value over 16 bits, trailing characters, and a key that
  // does not start the line.
  EXPECT_FALSE(hid_uevent_ids("HID_ID=0003:000190FF:0000BACC\n", &v, &p));
  EXPECT_FALSE(hid_uevent_ids("HID_ID=0003:000090FF:0000BACCzz\n", &v, &p));
  EXPECT_FALSE(hid_uevent_ids("XHID_ID=0003:000090FF:0000BACC\n", &v, &p));
}

// The hid backend on pipes: reports out, rumble reports in.
TEST(HidBackend, ReadsRumbleReportsAndStopsWhenTheSourceEnds) {
  // The device writes reports to out[1] and reads rumble reports from in[0], which is also its
  // event descriptor for polling.
  signal(SIGPIPE, SIG_IGN);  // the closed pipe below must fail the write, not end the test
  int out[2], in[2];
  ASSERT_EQ(pipe2(out, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(in, O_NONBLOCK | O_CLOEXEC), 0);
  auto device = hid_gamepad_on_fds(out[1], in[0]);
  EXPECT_EQ(device->event_fd(), in[0]);

  std::vector<GamepadRumble> rumbles;
  // An empty non-blocking pipe is not an error: the read returns true and adds nothing.
  EXPECT_TRUE(device->read_rumbles(&rumbles));  // nothing yet
  EXPECT_TRUE(rumbles.empty());

  RumbleReportBytes a, b;
  gamepad_rumble_encode(GamepadRumble{1, 300, 255}, &a);
  gamepad_rumble_encode(GamepadRumble{4, 50, 1}, &b);
  // Slot 9 fails to decode and is dropped, while the valid reports on either side are kept in
  // order.
  const uint8_t junk[kRumbleReportSize] = {0x41, 9, 1, 0, 1, 0, 0, 0};  // no such slot
  ASSERT_EQ(write(in[1], a.data(), a.size()), 8);
  ASSERT_EQ(write(in[1], junk, sizeof junk), 8);
  ASSERT_EQ(write(in[1], b.data(), b.size()), 8);
  EXPECT_TRUE(device->read_rumbles(&rumbles));
  ASSERT_EQ(rumbles.size(), 2u);
  EXPECT_EQ(rumbles[0].number, 1);
  EXPECT_EQ(rumbles[0].duration_ms, 300);
  EXPECT_EQ(rumbles[1].number, 4);

  close(in[1]);
  // Once the writing end is closed, the read hits end of file and returns false.
  EXPECT_FALSE(device->read_rumbles(&rumbles));

  // Writes that do not go through are reported with their reason.
  GamepadReportBytes report;
  gamepad_report_encode(GamepadSlot{}, 1, &report);
  int error = 0;
  EXPECT_TRUE(device->write_report(report, &error));
  close(out[0]);
  // With SIGPIPE ignored, writing into a pipe whose reading end is closed fails with EPIPE, and
  // that value is placed in error.
  EXPECT_FALSE(device->write_report(report, &error));
  EXPECT_EQ(error, EPIPE);
}

TEST(RecordBackend, WritesOneHexLinePerReport) {
  char pattern[] = "/tmp/corvane-rec-XXXXXX";
  fs::path dir = mkdtemp(pattern);
  std::string status;
  auto device = gamepad_device_open("record:" + (dir / "pad.rec").string(), "/", &status);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(status, "record (" + (dir / "pad.rec").string() + ")");
  GamepadSlot s;
  s.buttons = 0x0102;
  s.x = -1;
  GamepadReportBytes report;
  gamepad_report_encode(s, 3, &report);
  int error = 0;
  ASSERT_TRUE(device->write_report(report, &error));
  std::ifstream in(dir / "pad.rec");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // The line is the whole 65-byte report in hex: 11 bytes shown, then 54 zero bytes as 108 zeros.
  // x = -1 is ff at byte 4, and buttons 0x0102 are 02 01.
  EXPECT_EQ(line, "40090300ff000000000201" + std::string(108, '0'));
  EXPECT_FALSE(std::getline(in, line));
  device.reset();
  // A record path in a folder that does not exist fails to open; the status is checked by prefix
  // with rfind at position 0.
  EXPECT_EQ(gamepad_device_open("record:" + (dir / "no/such/dir").string(), "/", &status), nullptr);
  EXPECT_EQ(status.rfind("none (record: cannot open ", 0), 0u) << status;
  fs::remove_all(dir);
}

}  // namespace
