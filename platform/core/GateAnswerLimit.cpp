#include "platform/core/GateAnswerLimit.h"

#include <time.h>

#include <algorithm>

namespace brix {
namespace {

thread_local std::string t_callingPage;

}  // namespace

std::int64_t GateAnswerLimit::waitMs(std::string_view origin, std::int64_t nowMs) const {
  std::lock_guard guard(lock_);
  const auto it = origins_.find(origin);
  if (it == origins_.end() || it->second.refusedUntil <= nowMs) return 0;
  return it->second.refusedUntil - nowMs;
}

void GateAnswerLimit::record(std::string_view origin, bool right, std::int64_t nowMs) {
  std::lock_guard guard(lock_);
  auto it = origins_.find(origin);
  if (right) {
    if (it != origins_.end()) origins_.erase(it);
    return;
  }
  if (it == origins_.end()) {
    makeRoom(nowMs);
    it = origins_.emplace(std::string(origin), Origin{}).first;
  }
  Origin& o = it->second;
  if (o.wrong < UINT32_MAX) ++o.wrong;
  if (o.wrong < kFreeWrongAnswers) return;
  // 60 s for the fifth wrong answer, doubled for each one after it.
  std::int64_t wait = kFirstWaitMs;
  for (std::uint32_t n = kFreeWrongAnswers; n < o.wrong && wait < kLongestWaitMs; ++n) wait *= 2;
  o.refusedUntil = nowMs + std::min(wait, kLongestWaitMs);
}

void GateAnswerLimit::makeRoom(std::int64_t nowMs) {
  if (origins_.size() < kOriginsKept) return;
  for (auto it = origins_.begin(); it != origins_.end();) {
    it = it->second.refusedUntil <= nowMs ? origins_.erase(it) : std::next(it);
  }
  if (origins_.size() < kOriginsKept) return;
  // Every one is waiting: the one whose wait ends first goes.
  origins_.erase(std::min_element(origins_.begin(), origins_.end(), [](const auto& a, const auto& b) {
    return a.second.refusedUntil < b.second.refusedUntil;
  }));
}

GateAnswerLimit& gateAnswerLimit() {
  static GateAnswerLimit limit;
  return limit;
}

std::int64_t monotonicMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::string callingPageOrigin() { return t_callingPage; }

CallingPage::CallingPage(const char* origin) : previous_(std::move(t_callingPage)) {
  t_callingPage = origin != nullptr ? origin : "";
}

CallingPage::~CallingPage() { t_callingPage = std::move(previous_); }

}  // namespace brix
