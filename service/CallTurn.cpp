/*
 * Gives each listed component one process-wide mutex. A CallTurn whose name matches one, ignoring
 * ASCII case, locks that mutex for its whole life and registers passTurn with a HeldLock. Any
 * other name takes nothing.
 */
#include "service/CallTurn.h"

#include <cstddef>

#include "platform/core/AsciiCase.h"

namespace brix::service {
namespace {

// The components whose calls take turns (CallTurn.h).
constexpr const char* kTurns[] = {"BrixZQWebATMLMQAdapter"};
constexpr std::size_t kTurnCount = sizeof kTurns / sizeof kTurns[0];

std::mutex g_turns[kTurnCount];

// With waiting true the turn is released; otherwise it is taken again.
void passTurn(void* turn, bool waiting) {
  auto* mutex = static_cast<std::mutex*>(turn);
  if (waiting) {
    mutex->unlock();
  } else {
    mutex->lock();
  }
}

}  // namespace

CallTurn::CallTurn(std::string_view adapterName) {
  for (std::size_t i = 0; i < kTurnCount; ++i) {
    if (asciiCaseEqual(adapterName, kTurns[i])) {
      turn_ = &g_turns[i];
      turn_->lock();
      held_ = std::make_unique<HeldLock>("the WebATM call turn", passTurn, turn_);
      return;
    }
  }
}

CallTurn::~CallTurn() {
  if (turn_ == nullptr) return;
  held_.reset();
  turn_->unlock();
}

}  // namespace brix::service
