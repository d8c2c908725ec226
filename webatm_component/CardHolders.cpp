/*
 * Keeps one process-wide map of holds keyed by holder address; each change takes lock_, which
 * makeWayFor also holds while holders give way.
 */
#include "webatm_component/CardHolders.h"

namespace brix::webatm {

CardHolders& CardHolders::process() {
  static CardHolders holders;
  return holders;
}

void CardHolders::held(CardHolder& holder, const std::string& reader, const std::string& site, std::int64_t nowMs) {
  std::lock_guard lock(lock_);
  // A second held call for the same holder replaces its earlier hold.
  holds_[&holder] = Hold{reader, site, nowMs};
}

void CardHolders::used(CardHolder& holder, std::int64_t nowMs) {
  std::lock_guard lock(lock_);
  // A holder with no hold is ignored.
  if (const auto it = holds_.find(&holder); it != holds_.end()) it->second.lastUseMs = nowMs;
}

void CardHolders::released(CardHolder& holder) {
  std::lock_guard lock(lock_);
  holds_.erase(&holder);
}

}  // namespace brix::webatm
