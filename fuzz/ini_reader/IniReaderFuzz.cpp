// The ini reader over any file content: the log settings it reads must be
// terminated, never longer than the buffer, and 104 only for a value that
// was cut.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/ZQLog.h"

namespace {

const std::string& iniPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/brix-ini-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) __builtin_trap();
    static std::string folder = dir;
    std::atexit([] {
      ::unlink((folder + "/fuzz.ini").c_str());
      ::rmdir(folder.c_str());
    });
    return dir + "/fuzz.ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(iniPath().c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (const auto& [key, cap] : {std::pair<const char*, int>{"Log File", 128}, {"Log MaxSize", 64}, {"Log Level", 16}}) {
    char buf[128 + 1];
    std::memset(buf, 'Z', sizeof buf);
    const int rc = brix::rt::readIniValue("BrixLumacrest", key, buf, cap, iniPath().c_str());
    if (rc < 0 || (rc > 0 && rc < 101) || rc > 104) __builtin_trap();
    if (buf[cap] != 'Z') __builtin_trap();  // nothing written past the buffer
    const std::size_t len = strnlen(buf, static_cast<std::size_t>(cap));
    if (len >= static_cast<std::size_t>(cap)) __builtin_trap();
    if (rc == 104 && len != static_cast<std::size_t>(cap) - 1) __builtin_trap();
  }
  return 0;
}
