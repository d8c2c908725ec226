#pragma once
// The components' logger: one line per call, appended to one file per local
// day, off unless the settings file names a "Log Level". Each module that
// links the support library has its own logger state.
//
// Call sites start their format with the source file, the line and the
// function; ZQLOG() does that for them:
//   ZQLOG(ZQLOG_ERROR, "C_Login %lX", rv);
//   -> "2026-12-11 09:05:03 (15) ERROR [4312-4400] ZQP11APIs.cpp 120 login C_Login A0"
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ZQLOG_FATAL = 1,
  ZQLOG_ERROR = 2,
  ZQLOG_WARN = 3,
  ZQLOG_INFO = 4,
  ZQLOG_DEBUG = 5,
};

// Reads "Log File" and "Log Level" of `section` from the settings file: a
// path, or a bare name looked up in the Windows folder and then in the home
// folder. -1 when already configured; 0 when "Log Level" was read; else the
// ini reader's code (101 no file, 102 no section, 103 no key, 104 too long).
int ZQLogInit(const char* section, const char* iniFile);

// 0 written, -2 filtered out by the level (or logging off), -3 the day's
// file cannot be opened.
int ZQLogWrite(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int ZQLogWriteV(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// As ZQLogWrite, with " TimeCost:<ms>" since the last ZQLogStartTimer().
int ZQLogWriteTimeCost(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Starts the one stopwatch of the logger; always 0.
int ZQLogStartTimer(void);

// One line "<title> <length> <HEX>"; always 0.
int ZQLogHex(int level, const char* title, const unsigned char* data, unsigned int length);

#ifdef __cplusplus
}
#endif

#define ZQLOG(level, format, ...) ZQLOG_AS(__FILE_NAME__, level, format __VA_OPT__(, ) __VA_ARGS__)
// As ZQLOG for a module that names itself in place of its source file.
#define ZQLOG_AS(source, level, format, ...) \
  ZQLogWrite((level), "%s %d %s " format, (source), __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
