#pragma once
// The CryptoAPI library's failure line: one error-level line through the
// component logger when a CryptoAPI/CNG call or an allocation fails,
//   "<file>:<line>:\n<function>:<what failed>[:<error in hex>]".
// Argument checks return their code without a line.
#include "platform/capi/CapiTypes.h"
#include "support/ZQLog.h"

#define ZQXCAPI_LOG_MALLOC() \
  ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:%s", __FILE_NAME__, __LINE__, __func__, "malloc NULL")
#define ZQXCAPI_LOG_CALL(call, code)                                                     \
  ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:%s:%x", __FILE_NAME__, __LINE__, __func__, (call), \
             static_cast<unsigned>(code))
#define ZQXCAPI_LOG_LASTERROR(call) ZQXCAPI_LOG_CALL(call, ::brix::capi::GetLastError())
