#pragma once
// Waiting for something another thread or process does, with a deadline
// generous enough for a loaded machine; a hang shows as a failed wait.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace brix::testkit {

// How many times its plain deadline a wait may take now, as
// tests/tools/load-factor says: 1 + the whole load average per processor,
// rounded up, and never below BRIX_TEST_TIME_FACTOR.
inline long loadFactor() {
  long floor = 1;
  if (const char* given = std::getenv("BRIX_TEST_TIME_FACTOR")) floor = std::max(1L, std::atol(given));
  const char* file = std::getenv("BRIX_TEST_LOADAVG");
  std::ifstream in(file != nullptr ? file : "/proc/loadavg");
  double load = 0;
  if (!(in >> load) || load < 0) load = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  long cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  if (cpus < 1) cpus = 1;
  const long whole = static_cast<long>(load);
  return std::max(floor, 1 + (whole + cpus - 1) / cpus);
}

// Polls `pred` until it holds or `limit` times the load factor passes (the
// factor read again every second, its highest value kept); whether it held.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto start = std::chrono::steady_clock::now();
  auto checked = start;
  long factor = loadFactor();
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now - checked >= std::chrono::seconds(1)) {
      factor = std::max(factor, loadFactor());
      checked = now;
    }
    if (now - start > limit * factor) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace brix::testkit
