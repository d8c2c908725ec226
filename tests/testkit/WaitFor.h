#pragma once
// Waiting for something another thread or process does, with a deadline
// generous enough for a loaded machine; a hang shows as a failed wait.
#include <chrono>
#include <thread>

namespace brix::testkit {

// Polls `pred` until it holds or `limit` passes; whether it held.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace brix::testkit
