// Recording backends: every event is kept (in memory, for tests) or appended as one
// readable line to a file ("record:FILE", for end-to-end tests and for users who
// want to see what their bindings send without touching their desktop).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/input_device.h"
#include "platform/pointer_model.h"

// The line recorded for an event, without the newline:
//   key vk=0x20 scan=0x39 up=0 time=1100 extra=0x0
//   mouse flags=0x0001 dx=5 dy=-3 data=0 time=0 extra=0x0
std::string input_event_line(const KeyEvent &event);
std::string input_event_line(const MouseEvent &event);

struct RecordedInput {
  enum Kind { KEY, MOUSE };
  Kind kind = KEY;
  KeyEvent key;
  MouseEvent mouse;
  uint32_t batch = 0;  // the injection call that delivered it, counted from 1
};

// Keeps every event in order. Clock, cursor, screen and extra information are
// set by the test; the cursor follows the moves unless follow_pointer is false.
class RecordingInputDevice : public InputDevice {
 public:
  std::vector<RecordedInput> events;
  uint32_t batches = 0;
  PointerModel pointer;
  bool follow_pointer = true;
  uint32_t tick = 0;
  uintptr_t extra = 0;
  bool system_repeat = false;  // what repeats_held_keys answers
  bool gone = false;           // what lost answers
  bool relative = false;       // what moves_relative answers

  const char *name() const override { return "record"; }
  void send_key(const KeyEvent &event) override;
  void send_mouse(const MouseEvent &event) override;
  void send_keys(const KeyEvent *events, size_t count) override;
  void send_mice(const MouseEvent *events, size_t count) override;
  bool cursor_position(int32_t *x, int32_t *y) const override;
  void screen_size(int32_t *width, int32_t *height) const override;
  uintptr_t extra_info() const override { return extra; }
  uint32_t tick_count() const override { return tick; }
  bool repeats_held_keys() const override { return system_repeat; }
  bool lost() const override { return gone; }
  bool moves_relative() const override { return relative; }

  std::vector<KeyEvent> keys() const;
  std::vector<MouseEvent> mice() const;
  std::vector<std::string> lines() const;
  void clear();

 private:
  void keep_key(const KeyEvent &event);
  void keep_mouse(const MouseEvent &event);
};

// "record:FILE": appends each event as one line to path (created if missing). The
// screen is taken as 1920 x 1080 and the cursor follows the moves from its centre.
std::unique_ptr<InputDevice> record_file_create(const std::string &path, std::string *error);
