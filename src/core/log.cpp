/*
 * Filters lines against one process-wide level and writes each to standard error.
 */
#include "core/log.h"

#include <stdio.h>

#include <atomic>

namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
}

void log_set_level(LogLevel level) { g_level.store(static_cast<int>(level)); }

bool log_enabled(LogLevel level) {
  // Lower numbers are more severe: at Info, Error and Info lines pass and Debug lines do not.
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void log_line(LogLevel level, const char *format, ...) {
  if (!log_enabled(level)) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write per line so lines of different threads never interleave.
  fprintf(stderr, "corvane: %s\n", text);
}
