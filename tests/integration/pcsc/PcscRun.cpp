/*
 * Test helpers that work on the smart-card service and the component log directly: waitForCard
 * opens its own context and polls one reader until it holds or lacks a card, startLog points the
 * component log at the run folder at level 5, and logText reads back the logger's current day
 * file.
 */
#include "tests/integration/pcsc/PcscRun.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/core/Folders.h"
#include "platform/pcsc/Pcsc.h"
#include "support/ComponentLogger.h"
#include "support/ZQLog.h"

namespace pcscrun {

bool waitForCard(const char* reader, bool present) {
  namespace pcsc = brix::pcsc;
  pcsc::ContextHandle context = 0;
  if (pcsc::establishContext(&context) != pcsc::kSuccess) return false;
  pcsc::ReaderState state;
  state.reader = reader;
  bool reached = false;
  brix::testkit::waitFor([&] {
    const std::uint32_t rv = pcsc::getStatusChange(context, 1000, &state, 1);
    // An error other than a time-out ends the wait with reached still false.
    if (rv != pcsc::kSuccess && rv != pcsc::kETimeout) return true;
    // When waiting for removal, the present bit must be clear and the empty bit set.
    reached = ((state.eventState & pcsc::kStatePresent) != 0) == present &&
              (state.eventState & (present ? pcsc::kStatePresent : pcsc::kStateEmpty)) != 0;
    // Copying the event state makes the next call wait for a change from what was just seen
    // instead of returning at once.
    state.currentState = state.eventState;
    return reached;
  }, kBound);
  pcsc::releaseContext(context);
  return reached;
}

void startLog() {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  std::filesystem::create_directories(run + "/log");
  // The ini goes where the logger reads it and names the log file in the run folder.
  std::ofstream(brix::folders::windowsDir() + "/ZQLog.ini")
      << "[Pcsc]\nLog File=" << run << "/log/ZQLog.log\nLog Level=5\n";
  ZQLogInit("Pcsc", "ZQLog.ini");
}

std::string logText() {
  std::ifstream in(brix::support::processLogger().dayFile(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pcscrun
