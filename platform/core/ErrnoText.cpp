/*
 * Formats an errno value as its glibc description and symbolic name, or as "error N" when glibc
 * lacks either.
 */
#include "platform/core/ErrnoText.h"

#include <cstring>

namespace brix {

std::string errnoText(int error) {
  const char* description = ::strerrordesc_np(error);
  const char* name = ::strerrorname_np(error);
  if (description == nullptr || name == nullptr) return "error " + std::to_string(error);
  return std::string(description) + " (" + name + ")";
}

}  // namespace brix
