/*
 * Keeps the last error per thread, so each thread reads only codes its own calls set, and hands
 * formatted log lines to one process-wide sink when one is set.
 */
#include <cstdarg>
#include <cstdio>

#include "platform/capi/CapiTypes.h"

namespace brix::capi {

namespace {
thread_local DWORD t_lastError = 0;
LogSink g_sink = nullptr;
}  // namespace

DWORD GetLastError() noexcept { return t_lastError; }
void SetLastError(DWORD code) noexcept { t_lastError = code; }

void setLogSink(LogSink sink) noexcept { g_sink = sink; }

void logLine(const char* format, ...) {
  LogSink sink = g_sink;
  if (sink == nullptr) return;
  char line[512];
  va_list args;
  va_start(args, format);
  // Lines over 511 characters are cut short; vsnprintf always ends them with a terminator.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink(line);
}

}  // namespace brix::capi
