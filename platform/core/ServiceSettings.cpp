/*
 * Reads the service's settings from one ini file in the Windows folder, mapping the ini reader's
 * status onto Missing, Set or TooLong, and builds positive-number settings on top of that.
 */
#include "platform/core/ServiceSettings.h"

#include <cerrno>
#include <cstdlib>

#include "platform/core/Folders.h"
#include "platform/core/IniFile.h"

namespace brix::settings {

std::string servicePath() { return folders::windowsDir() + kPathSep + "BrixLumacrest.ini"; }

Value serviceValue(std::string_view key, std::size_t capacity, std::string& out) {
  switch (ini::readValue(servicePath(), "BrixLumacrest", key, capacity, out)) {
    case ini::kOk: return Value::Set;
    case ini::kTooLong: return Value::TooLong;
    default: return Value::Missing;
  }
}

std::uint64_t servicePositive(std::string_view key, std::uint64_t fallback) {
  std::string value;
  // Demanding a leading digit rejects a sign or blank that strtoull would accept, such as "-1",
  // which it would wrap to a huge value.
  if (serviceValue(key, 32, value) != Value::Set || value.empty() || value[0] < '0' || value[0] > '9') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
  if (*end != '\0' || errno == ERANGE || n == 0) return fallback;
  return n;
}

std::uint64_t requestBodyLimit() { return servicePositive("Request Body Limit", kDefaultRequestBodyLimit); }

}  // namespace brix::settings
