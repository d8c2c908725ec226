#pragma once
// Diagnostic lines of the crypto library: "%s %d %s ..." with the source
// file, the line and the function, at level 5, through the components'
// logger.
#include "crypto/ZQXCryptTypes.h"
#include "support/ZQLog.h"

#define ZQX_LOG_LEVEL ZQLOG_DEBUG
// kZqxSource must name the unit's source file (a constexpr const char*).
#define ZQX_LOG(fmt, ...) \
  ZQLogWrite(ZQX_LOG_LEVEL, "%s %d %s " fmt, kZqxSource, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)

struct ZQXCryptHandle;

// The library's handle check: null handle or object 5005, wrong type 5006,
// each with its log line naming the parameter and the expected type.
int zqxCryptCheckHandle(const ZQXCryptHandle* handle, unsigned int expectedType,
                        const char* paramName, const char* source, int line, const char* function);

#define ZQX_CHECK_HANDLE(handle, type, name)                                                   \
  do {                                                                                         \
    int zqx_check_rc_ = zqxCryptCheckHandle((handle), (type), (name), kZqxSource, __LINE__, __func__); \
    if (zqx_check_rc_ != 0) return zqx_check_rc_;                                              \
  } while (0)
