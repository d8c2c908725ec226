/*
 * prepare() copies the fixture token into the run folder, writes a SoftHSM configuration pointing
 * at the copy, exports it as SOFTHSM2_CONF, writes the component log settings and starts the log.
 * componentLogText() later reads back what that log wrote. prepare() has to run before any token
 * session opens.
 */
#include "TokenRun.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/Folders.h"
#include "support/ComponentLogger.h"
#include "support/ZQLog.h"

namespace fs = std::filesystem;

namespace tokenrun {

std::string runDir() { return std::getenv("BRIX_TEST_RUN_DIR"); }

bool prepare() {
  const char* fixture = std::getenv("BRIX_SOFTHSM_FIXTURE");
  // Returns false before creating anything when the variable is unset or the fixture has no tokens
  // folder.
  if (fixture == nullptr || !fs::exists(std::string(fixture) + "/tokens")) return false;
  const std::string mine = runDir() + "/softhsm";
  fs::create_directories(mine);
  fs::copy(std::string(fixture) + "/tokens", mine + "/tokens", fs::copy_options::recursive);
  std::ofstream(mine + "/softhsm2.conf") << "directories.tokendir = " << mine << "/tokens\n"
                                         << "objectstore.backend = file\nlog.level = ERROR\n";
  ::setenv("SOFTHSM2_CONF", (mine + "/softhsm2.conf").c_str(), 1);

  std::ofstream(brix::folders::windowsDir() + "/ZQLog.ini")
      << "[CBrixZQGPKICryptLMQ]\nLog File=" << runDir() << "/log/ZQLog.log\nLog Level=5\n";
  // The log folder is created before ZQLogInit starts writing there.
  fs::create_directories(runDir() + "/log");
  return ZQLogInit("CBrixZQGPKICryptLMQ", "ZQLog.ini") == 0;
}

std::string componentLogText() {
  std::ifstream in(brix::support::processLogger().dayFile(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tokenrun
