// Diagnostic lines on standard error. The user never reads these; a developer turns
// on the debug level (--log-level debug) to see, among others, why the link dropped
// a message.
#pragma once

#include <cstdarg>

enum class LogLevel { Error = 0, Info = 1, Debug = 2 };

void log_set_level(LogLevel level);
bool log_enabled(LogLevel level);
// One line, "corvane: " first; a line feed is added.
void log_line(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Formats nothing unless debug lines are wanted: drops happen on the hot path.
#define LOG_DEBUG(...)                                                   \
  do {                                                                   \
    if (log_enabled(LogLevel::Debug)) log_line(LogLevel::Debug, __VA_ARGS__); \
  } while (0)
