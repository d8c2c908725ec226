#pragma once
// Reads one value of one section of an ini file, as both the programs' log
// ini and the components' settings files are read. Whole lines are read, so
// a value is never cut into something else: one longer than the caller's
// room is reported as too long.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::ini {

enum Result : int {
  kOk = 0,
  kNoFile = 101,
  kNoSection = 102,
  kNoKey = 103,
  kTooLong = 104,
};

// Section and key names compare ASCII case-insensitively; lines starting
// with ';' are comments; a value in matching quotes loses them; a line ends
// at a NUL byte, as it would in a C string. `capacity` is the caller's
// buffer size with its terminating NUL: a value longer than capacity-1
// characters is cut to that in `out` and gives kTooLong. `out` is emptied
// first. The file is opened without following a symbolic link.
BRIX_API int readValue(const std::string& path, std::string_view section, std::string_view key,
                       std::size_t capacity, std::string& out);

}  // namespace brix::ini
