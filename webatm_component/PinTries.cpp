#include "webatm_component/PinTries.h"

#include <map>

namespace brix::webatm {
namespace {

std::mutex gPinSteps;
// By reader: the card there refused a PIN since it last took the right one.
// A card put in its place inherits the mark: only a right PIN clears it.
std::map<std::string, bool>& refusedByReader() {
  static std::map<std::string, bool> refused;
  return refused;
}

}  // namespace

PinStep::PinStep(const std::string& reader) : lock_(gPinSteps), refusedOne_(refusedByReader()[reader]) {}

bool PinStep::mayGo(PinFrom from, bool forAPage, bool siteKept, const std::function<int()>& triesLeft) const {
  if (from == PinFrom::Person || !forAPage || !refusedOne_) return true;
  return siteKept && triesLeft() > 1;
}

void PinStep::answered(PinAnswer answer) {
  if (answer == PinAnswer::Right) refusedOne_ = false;
  if (answer == PinAnswer::Wrong) refusedOne_ = true;
}

}  // namespace brix::webatm
