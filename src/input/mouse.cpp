#include "input/mouse.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/service.h"
#include "input/input.h"
#include "input/controller.h"
#include "input/input_state.h"
#include "input/pointer_gesture.h"
#include "platform/input_device.h"

namespace {

// Sends events as one injection, each with time 0 and the current extra information.
void send(Service *service, std::initializer_list<MouseEvent> list) {
  InputDevice *input = service && service->input ? service->input->device.get() : nullptr;
  if (!input) return;
  std::vector<MouseEvent> events(list);
  for (MouseEvent &e : events) e.extra = input->extra_info();
  input->send_mice(events.data(), events.size());
}

MouseEvent event(uint32_t flags, int32_t dx = 0, int32_t dy = 0) {
  MouseEvent e;
  e.flags = flags;
  e.dx = dx;
  e.dy = dy;
  return e;
}

}  // namespace

void mouse_click_left(Service *service) { send(service, {event(MOUSE_LEFTDOWN), event(MOUSE_LEFTUP)}); }

void mouse_click_right(Service *service) { send(service, {event(MOUSE_RIGHTDOWN), event(MOUSE_RIGHTUP)}); }

void mouse_double_click_left(Service *service) {
  send(service, {event(MOUSE_LEFTDOWN), event(MOUSE_LEFTUP), event(MOUSE_LEFTDOWN), event(MOUSE_LEFTUP)});
}

void mouse_drag_begin(Service *service, int32_t dx, int32_t dy) {
  send(service, {event(MOUSE_MOVE | MOUSE_LEFTDOWN, dx, dy)});
}

void mouse_move_relative(Service *service, int32_t dx, int32_t dy) { send(service, {event(MOUSE_MOVE, dx, dy)}); }

void mouse_drag_end(Service *service) { send(service, {event(MOUSE_LEFTUP)}); }

void mouse_move_smooth(Service *service, int32_t dx, int32_t dy) {
  InputDevice *input = service && service->input ? service->input->device.get() : nullptr;
  if (!input) return;
  const uint32_t absolute = MOUSE_MOVE | MOUSE_ABSOLUTE;
  if (dx == 0 && dy == 0) {
    send(service, {event(absolute, kMouseCentre, kMouseCentre)});
    return;
  }
  // A backend that cannot see the real cursor must not walk from where it thinks
  // the cursor is: once the user has touched the real mouse, that would jump it back.
  if (input->moves_relative()) {
    send(service, {event(MOUSE_MOVE, dx, dy)});
    return;
  }

  int32_t x = 0, y = 0, width = 0, height = 0;
  input->cursor_position(&x, &y);
  input->screen_size(&width, &height);
  if (width <= 0 || height <= 0) return;
  const double fx = kMouseAbsoluteMax / (width - 1 + 0.5);
  const double fy = kMouseAbsoluteMax / (height - 1 + 0.5);
  const double start_x = x * fx, start_y = y * fy;
  const double target_x = std::clamp<int64_t>(int64_t{x} + dx, 0, width) * fx;
  const double target_y = std::clamp<int64_t>(int64_t{y} + dy, 0, height) * fy;
  const int64_t diff_x = static_cast<int64_t>(target_x - start_x);
  const int64_t diff_y = static_cast<int64_t>(target_y - start_y);
  const int64_t a = std::llabs(diff_x), b = std::llabs(diff_y);
  const double sign_x = diff_x < 0 ? -1.0 : 1.0, sign_y = diff_y < 0 ? -1.0 : 1.0;

  // The walk takes one unit along the shorter difference per step. A move along
  // one axis only has no shorter side: it steps one unit along the axis it has,
  // so horizontal and vertical swipes move the pointer too.
  int64_t steps = 0;
  double step_x = 0, step_y = 0;
  if (a > 0 && b > 0) {
    steps = std::min(a, b);
    step_x = a > b ? static_cast<double>(a) / static_cast<double>(b) : 1.0;
    step_y = a > b ? 1.0 : static_cast<double>(b) / static_cast<double>(a);
  } else if (a > 0) {
    steps = a;
    step_x = 1.0;
  } else if (b > 0) {
    steps = b;
    step_y = 1.0;
  }
  if (steps == 0) return;

  const int64_t sent = std::min(steps, kSmoothMoveMaxEvents);
  std::vector<MouseEvent> events;
  events.reserve(static_cast<size_t>(sent));
  double px = start_x, py = start_y;
  const uintptr_t extra = input->extra_info();
  for (int64_t i = 1; i <= steps; ++i) {
    px += sign_x * step_x;
    py += sign_y * step_y;
    // Step i is sent when it starts a new share of the walk; the last step always does.
    if (i * sent / steps == (i - 1) * sent / steps) continue;
    MouseEvent e = event(absolute, static_cast<int32_t>(px), static_cast<int32_t>(py));
    e.extra = extra;
    events.push_back(e);
  }
  input->send_mice(events.data(), events.size());
}

int mouse_event_apply(Controller *device, Service *service, std::string_view event_name, int32_t sequence,
                      int32_t previous_sequence, int32_t x, int32_t y, const char *action) {
  if (!device) return 1;
  MouseState &m = device->input.mouse;
  PointerGestures gestures =
      pointer_gestures(m.drag_countdown, event_name, x, y, action, sequence > previous_sequence);
  for (size_t i = 0; i < gestures.count; ++i) {
    const PointerGesture &g = gestures.items[i];
    switch (g.kind) {
      case PointerGestureKind::Move:
        m.x = g.x;
        m.y = g.y;
        if (service && service->state) mouse_move_smooth(service, g.x, g.y);
        break;
      case PointerGestureKind::LeftClick: mouse_click_left(service); break;
      case PointerGestureKind::DoubleClick: mouse_double_click_left(service); break;
      case PointerGestureKind::RightClick: mouse_click_right(service); break;
      case PointerGestureKind::DragBegin:
        m.x = g.x;
        m.y = g.y;
        mouse_drag_begin(service, g.x, g.y);
        break;
      case PointerGestureKind::DragUpdate:
        m.x = g.x;
        m.y = g.y;
        mouse_move_relative(service, g.x, g.y);
        break;
      case PointerGestureKind::DragEnd: mouse_drag_end(service); break;
    }
  }
  return 1;
}
