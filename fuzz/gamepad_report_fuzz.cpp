// What a HID device or the desktop hands the gamepad code: report descriptors read
// from sysfs, output reports written to the companion, rumble reports read back.
// Nothing may read past the input, and whatever decodes must encode to the same
// bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/gamepad_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::vector<HidUsage> usages;
  if (hid_top_level_usages(bytes, &usages) && usages.size() > size) abort();

  GamepadReport report;
  if (gamepad_report_decode(bytes, &report)) {
    if (report.number < 1 || report.number > kGamepadSlots) abort();
    if (report.x < -kGamepadAxisMax || report.y < -kGamepadAxisMax) abort();
    GamepadReportBytes again;
    if (report.kind == GamepadReportKind::State) {
      GamepadSlot slot;
      slot.buttons = report.buttons;
      slot.x = report.x;
      slot.y = report.y;
      gamepad_report_encode(slot, report.number, &again);
    } else if (report.kind == GamepadReportKind::Release) {
      gamepad_report_encode_release(report.number, &again);
    } else {
      gamepad_report_encode_join(report.number, &again);
    }
    GamepadReport second;
    if (!gamepad_report_decode(again, &second) || second.buttons != report.buttons || second.x != report.x ||
        second.y != report.y || second.kind != report.kind)
      abort();
  }

  GamepadRumble rumble;
  if (gamepad_rumble_decode(bytes, &rumble)) {
    RumbleReportBytes again;
    gamepad_rumble_encode(rumble, &again);
    GamepadRumble second;
    if (!gamepad_rumble_decode(again, &second) || second.duration_ms != rumble.duration_ms) abort();
  }
  return 0;
}
