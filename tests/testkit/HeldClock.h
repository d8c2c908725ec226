#pragma once
// A product clock a test holds (platform/core/TestClockFile.h): a file in
// the test's run folder holding milliseconds, named to the product by an
// environment variable, that stands still until the test moves it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace brix::testkit {

inline std::string heldClockFile(const char* name) {
  const char* run = std::getenv("BRIX_TEST_RUN_DIR");
  return std::string(run != nullptr ? run : ".") + "/" + name;
}

// Moves the clock in `file` to `ms`; the file is replaced whole, never read
// half written.
inline bool setHeldClock(const std::string& file, std::int64_t ms) {
  {
    std::ofstream out(file + ".new", std::ios::trunc);
    out << ms << '\n';
    if (!out.flush()) return false;
  }
  return std::rename((file + ".new").c_str(), file.c_str()) == 0;
}

// Sets the clock `name` of the run folder at 0 and names it in this
// process's environment as `variable`: call it before the product first
// reads that clock, or before starting a program that does.
inline bool holdClock(const char* variable, const char* name) {
  const std::string file = heldClockFile(name);
  return setHeldClock(file, 0) && ::setenv(variable, file.c_str(), 1) == 0;
}

}  // namespace brix::testkit
