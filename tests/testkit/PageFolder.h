#pragma once
// Tests that hand a component paths of their own run folder make that
// folder the page file folder in the service's settings (which the
// components read on every call).
#include <cstdlib>
#include <fstream>
#include <string>

namespace brix::testkit {

inline void usePageFolder(const std::string& folder) {
  std::ofstream(std::string(std::getenv("BRIX_WINDOWS_DIR")) + "/BrixLumacrest.ini")
      << "[BrixLumacrest]\nPage File Folders=" << folder << "\n";
}

}  // namespace brix::testkit
