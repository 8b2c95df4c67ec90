// Events the desktop sends to the games connected on the game API. Each returns at
// once when no game is connected.
#pragma once

#include <cstdint>
#include <string_view>

struct Service;
struct Controller;

void game_event_connect(Service *service, int32_t cid, Controller *device);
void game_event_disconnect(Service *service, int32_t cid);
void game_event_background(Service *service, int32_t cid);
void game_event_paddismiss(Service *service, int32_t cid);
void game_event_padstatus(Service *service, int32_t cid, std::string_view control,
                          std::string_view state);
void game_event_gyroscope(Service *service, int32_t cid, float x, float y, float z);
void game_event_accelerometer(Service *service, int32_t cid, float x, float y, float z);
void game_event_touch(Service *service, int32_t cid, Controller *device,
                      std::string_view event, std::string_view tid, int32_t x, int32_t y,
                      const char *action);
// The same for a message with its sequence number and the highest one seen before
// it: a repeated button message (sequence not above previous) gives no click.
void game_event_touch(Service *service, int32_t cid, Controller *device,
                      std::string_view event, std::string_view tid, int32_t x, int32_t y,
                      const char *action, int32_t sequence, int32_t previous_sequence);
void game_event_text(Service *service, int32_t cid, std::string_view text);
void game_event_dialog_response(Service *service, int32_t cid, std::string_view key,
                                const char *action, bool cancel);
void game_event_option(Service *service, int32_t cid, std::string_view choice);
