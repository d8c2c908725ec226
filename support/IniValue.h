#pragma once
// Reads one value from an ini file, the way the components' settings are read.
#include <cstddef>
#include <string>
#include <string_view>

namespace brix::support {

enum IniResult : int {
  kIniOk = 0,
  kIniNoFile = 101,
  kIniNoSection = 102,
  kIniNoKey = 103,
  kIniTooLong = 104,
};

// Section and key names compare without regard to ASCII case; comment lines
// begin with ';'; a value in matching quotes loses them. `capacity` is the
// caller's buffer size: a value longer than capacity-1 characters is cut to
// capacity-1 and gives kIniTooLong. `out` is emptied first.
int readIniValue(const std::string& path, std::string_view section, std::string_view key,
                 std::size_t capacity, std::string& out);

}  // namespace brix::support
