// The IPC time value, the port test and OS detection.
#include <sys/utsname.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/Ports.h"
#include "runtime/Tool.h"

namespace brix::rt {
namespace {

struct Edition {
  std::uint32_t bit;
  const char* name;
};
// getOSName walks this table in order and takes the first bit that is set, so lower bits win.
constexpr Edition kEditions[] = {
    {0x1, "WindowsXP"},
    {0x2, "WindowsXPx64"},
    {0x4, "WindowsServer2003"},
    {0x8, "WindowsHomeServer"},
    {0x10, "WindowsServer2003R2"},
    {0x20, "WindowsVista"},
    {0x40, "WindowsServer2008"},
    {0x80, "WindowsServer2008R2"},
    {0x100, "Windows7"},
    {0x200, "WindowsServer2012"},
    {0x400, "Windows8"},
    {0x800, "WindowsServer2012R2"},
    {0x1000, "Windows8.1"},
    {0x2000, "WindowsServer2016"},
    {0x4000, "Windows10"},
    {0x8000, "Windows11"},
};

}  // namespace

std::uint64_t timeValueAt(std::int64_t secondsSinceEpoch) {
  const time_t t = static_cast<time_t>(secondsSinceEpoch);
  struct tm tmv{};
  // A time gmtime_r can't convert gives 0.
  if (::gmtime_r(&t, &tmv) == nullptr) return 0;
  const int years = tmv.tm_year;  // counted from 1900
  const std::uint64_t yearLength =
      ((years % 4 == 0 && years % 100 != 0) || years % 400 == 0) ? 31622400u : 31536000u;
  const std::uint64_t inYear =
      (static_cast<std::uint64_t>(tmv.tm_mday) * 1440 + tmv.tm_hour * 60 + tmv.tm_min) * 60 + tmv.tm_sec;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(years) - 115) * yearLength + inYear;
}

std::uint64_t getTimeValue() { return timeValueAt(static_cast<std::int64_t>(::time(nullptr))); }

bool isPortInUse(int port, bool ipv6) { return ports::loopbackPortInUse(port, ipv6); }

bool getKernelVersion(std::uint32_t* major, std::uint32_t* minor, std::uint32_t* build) {
  struct utsname u{};
  if (::uname(&u) != 0) return false;
  unsigned a = 0, b = 0, c = 0;
  // At least two numbers are required. "5.15" gives 5, 15 and a build of 0. The outputs are
  // written only on success.
  if (std::sscanf(u.release, "%u.%u.%u", &a, &b, &c) < 2) return false;
  if (major != nullptr) *major = a;
  if (minor != nullptr) *minor = b;
  if (build != nullptr) *build = c;
  return true;
}

std::uint32_t getOSFlag() {
  // strtoul with base 0 also takes "0x…" and leading-zero octal. The whole text must parse and fit
  // 32 bits, or the override is ignored.
  if (const char* v = std::getenv("BRIX_OS_FLAG"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long flag = std::strtoul(v, &end, 0);
    if (*end == '\0' && flag <= 0xFFFFFFFFul) return static_cast<std::uint32_t>(flag);
  }
  // Without a usable override only the pointer width decides the flag.
  return sizeof(void*) == 8 ? kOs64Bit : kOs32Bit;
}

Text getOSName(std::uint32_t flag) {
  for (const Edition& e : kEditions) {
    // For flag 0x4100 this returns "Windows7", because 0x100 comes before 0x4000 in the table.
    if ((flag & e.bit) != 0) return duplicateString(e.name);
  }
  return duplicateString("UnknowOS");
}

}  // namespace brix::rt
