#pragma once
// The one way this layer calls into a PKCS#11 module: a missing entry point
// answers CKR_FUNCTION_NOT_SUPPORTED instead of crashing, and every call's
// result is logged at debug level with its call site. Arguments are never
// logged (they carry PINs).
#include <p11-kit/pkcs11.h>

#include "support/ZQLog.h"

namespace brix::token {

template <typename Fn, typename... Args>
CK_RV p11Call(Fn fn, const char* name, const char* file, int line, const char* func, Args... args) {
  const CK_RV rv = fn != nullptr ? fn(args...) : CKR_FUNCTION_NOT_SUPPORTED;
  ZQLogWrite(ZQLOG_DEBUG, "%s %d %s %s %lX", file, line, func, name, static_cast<unsigned long>(rv));
  return rv;
}

}  // namespace brix::token

// ZQXP11_CALL(functionList, C_Login, session, CKU_USER, pin, length)
#define ZQXP11_CALL(list, name, ...) \
  ::brix::token::p11Call((list).name, #name, __FILE_NAME__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
