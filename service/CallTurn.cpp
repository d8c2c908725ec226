#include "service/CallTurn.h"

#include <cstddef>

#include "platform/core/AsciiCase.h"

namespace brix::service {
namespace {

constexpr unsigned kPerson = static_cast<unsigned>(WaitKind::Person);
constexpr unsigned kWorker = static_cast<unsigned>(WaitKind::Worker);

// The components whose calls take turns, and the waits a call passes its
// turn on in (CallTurn.h).
struct TurnRow {
  const char* adapterName;
  unsigned passedIn;
};
constexpr TurnRow kTurns[] = {
    {"BrixZQWebATMLMQAdapter", kPerson},
    {"BrixZQGPKICryptATLLMQAdapter", kPerson | kWorker},
};
constexpr std::size_t kTurnCount = sizeof kTurns / sizeof kTurns[0];

std::mutex g_turns[kTurnCount];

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
    if (asciiCaseEqual(adapterName, kTurns[i].adapterName)) {
      turn_ = &g_turns[i];
      turn_->lock();
      passed_ = std::make_unique<PassedOnWait>(kTurns[i].passedIn, passTurn, turn_);
      return;
    }
  }
}

CallTurn::~CallTurn() {
  if (turn_ == nullptr) return;
  passed_.reset();
  turn_->unlock();
}

}  // namespace brix::service
