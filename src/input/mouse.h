// Pointer injection: clicks, drags, relative moves and the smoothed move that walks
// the pointer to its target through absolute positions.
#pragma once

#include <cstdint>

struct Service;

// Most absolute positions one smoothed move sends. A longer walk keeps its path and
// end point but sends only evenly spread positions along it, so one pointer
// message from a phone cannot flood the desktop with tens of thousands of events.
inline constexpr int64_t kSmoothMoveMaxEvents = 2048;
// Centre of the primary screen in absolute coordinates.
inline constexpr int32_t kMouseCentre = 32768;

void mouse_click_left(Service *service);
void mouse_click_right(Service *service);
void mouse_double_click_left(Service *service);
void mouse_drag_begin(Service *service, int32_t dx, int32_t dy);
void mouse_move_relative(Service *service, int32_t dx, int32_t dy);
void mouse_drag_end(Service *service);
// Relative move in pixels walked as absolute positions (one relative motion on a
// backend that cannot see the real cursor); (0, 0) centres the pointer.
void mouse_move_smooth(Service *service, int32_t dx, int32_t dy);
