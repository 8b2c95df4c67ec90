#include "platform/recording_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

std::string input_event_line(const KeyEvent &event) {
  char line[128];
  std::snprintf(line, sizeof line, "key vk=0x%02x scan=0x%02x up=%d time=%" PRIu32 " extra=0x%" PRIxPTR,
                unsigned{event.vk}, unsigned{event.scan}, (event.flags & KEYEVENT_KEYUP) ? 1 : 0, event.time,
                event.extra);
  return line;
}

std::string input_event_line(const MouseEvent &event) {
  char line[160];
  std::snprintf(line, sizeof line,
                "mouse flags=0x%04" PRIx32 " dx=%" PRId32 " dy=%" PRId32 " data=%" PRIu32 " time=%" PRIu32
                " extra=0x%" PRIxPTR,
                event.flags, event.dx, event.dy, event.data, event.time, event.extra);
  return line;
}

void RecordingInputDevice::keep_key(const KeyEvent &event) {
  RecordedInput r;
  r.kind = RecordedInput::KEY;
  r.key = event;
  r.batch = batches;
  events.push_back(r);
}

void RecordingInputDevice::keep_mouse(const MouseEvent &event) {
  RecordedInput r;
  r.kind = RecordedInput::MOUSE;
  r.mouse = event;
  r.batch = batches;
  events.push_back(r);
  if (follow_pointer) pointer.apply(event);
}

void RecordingInputDevice::send_key(const KeyEvent &event) { send_keys(&event, 1); }
void RecordingInputDevice::send_mouse(const MouseEvent &event) { send_mice(&event, 1); }

void RecordingInputDevice::send_keys(const KeyEvent *list, size_t count) {
  ++batches;
  for (size_t i = 0; i < count; ++i) keep_key(list[i]);
}

void RecordingInputDevice::send_mice(const MouseEvent *list, size_t count) {
  ++batches;
  for (size_t i = 0; i < count; ++i) keep_mouse(list[i]);
}

bool RecordingInputDevice::cursor_position(int32_t *x, int32_t *y) const {
  *x = pointer.x;
  *y = pointer.y;
  return true;
}

void RecordingInputDevice::screen_size(int32_t *width, int32_t *height) const {
  *width = pointer.width;
  *height = pointer.height;
}

std::vector<KeyEvent> RecordingInputDevice::keys() const {
  std::vector<KeyEvent> out;
  for (const RecordedInput &r : events)
    if (r.kind == RecordedInput::KEY) out.push_back(r.key);
  return out;
}

std::vector<MouseEvent> RecordingInputDevice::mice() const {
  std::vector<MouseEvent> out;
  for (const RecordedInput &r : events)
    if (r.kind == RecordedInput::MOUSE) out.push_back(r.mouse);
  return out;
}

std::vector<std::string> RecordingInputDevice::lines() const {
  std::vector<std::string> out;
  for (const RecordedInput &r : events)
    out.push_back(r.kind == RecordedInput::KEY ? input_event_line(r.key) : input_event_line(r.mouse));
  return out;
}

void RecordingInputDevice::clear() {
  events.clear();
  batches = 0;
}

namespace {

class FileRecordingInputDevice final : public InputDevice {
 public:
  explicit FileRecordingInputDevice(int fd) : fd_(fd) {
    pointer_.x = pointer_.width / 2;
    pointer_.y = pointer_.height / 2;
  }
  ~FileRecordingInputDevice() override { ::close(fd_); }

  const char *name() const override { return "record"; }
  void send_key(const KeyEvent &event) override { send_keys(&event, 1); }
  void send_mouse(const MouseEvent &event) override { send_mice(&event, 1); }

  void send_keys(const KeyEvent *list, size_t count) override {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += input_event_line(list[i]) + "\n";
    append(text);
  }

  void send_mice(const MouseEvent *list, size_t count) override {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      text += input_event_line(list[i]) + "\n";
      pointer_.apply(list[i]);
    }
    append(text);
  }

  bool cursor_position(int32_t *x, int32_t *y) const override {
    *x = pointer_.x;
    *y = pointer_.y;
    return true;
  }

  void screen_size(int32_t *width, int32_t *height) const override {
    *width = pointer_.width;
    *height = pointer_.height;
  }

 private:
  // One write per injection call, so a reader never sees half a batch of a line.
  void append(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // injection failures are not reported, as with the system call
      done += static_cast<size_t>(n);
    }
  }

  int fd_;
  PointerModel pointer_;
};

}  // namespace

std::unique_ptr<InputDevice> record_file_create(const std::string &path, std::string *error) {
  if (path.empty()) {
    if (error) *error = "record: needs a file name (record:FILE)";
    return nullptr;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = "record: cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FileRecordingInputDevice>(fd);
}
