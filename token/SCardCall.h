#pragma once
// The one way this layer calls the smart-card service: every call's result
// is logged at debug level with its call site. Arguments are never logged
// (commands can carry PINs; sendRawAPDU logs them masked).
#include <cstdint>

#include "platform/pcsc/Pcsc.h"
#include "support/ZQLog.h"

namespace brix::token {

template <typename Fn, typename... Args>
std::uint32_t scardCall(Fn fn, const char* name, const char* file, int line, const char* func,
                        Args&&... args) {
  const std::uint32_t rv = fn(static_cast<Args&&>(args)...);
  ZQLogWrite(ZQLOG_DEBUG, "%s %d %s %s %X", file, line, func, name, rv);
  return rv;
}

}  // namespace brix::token

// SCARD_CALL(transmit, card, pci, command, length, response, &responseLength)
#define SCARD_CALL(name, ...) SCARD_CALL_AS(__FILE_NAME__, name __VA_OPT__(, ) __VA_ARGS__)
// As SCARD_CALL for a module that names itself in place of its source file.
#define SCARD_CALL_AS(source, name, ...)                                                  \
  ::brix::token::scardCall(::brix::pcsc::name, "SCard_" #name, (source), __LINE__, __func__ \
                           __VA_OPT__(, ) __VA_ARGS__)
