// readIniValue: one value of one section of an ini file, into a caller's buffer.
#include <cstring>
#include <string>

#include "platform/core/IniFile.h"
#include "runtime/ZQLog.h"

namespace brix::rt {

int readIniValue(const char* section, const char* key, char* out, int size, const char* iniPath) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (iniPath == nullptr) return kIniNoFile;
  const std::size_t capacity = (out != nullptr && size > 0) ? static_cast<std::size_t>(size) : 0;
  std::string value;
  const int rc = ini::readValue(iniPath, section != nullptr ? section : "",
                                key != nullptr ? key : "", capacity, value);
  if (capacity != 0 && (rc == kIniOk || rc == kIniTooLong)) {
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = '\0';
  }
  return rc;
}

}  // namespace brix::rt
