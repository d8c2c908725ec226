#include "platform/core/GateAnswerLimit.h"

#include <time.h>

#include <algorithm>

namespace brix {
namespace {

thread_local std::string t_callingPage;

}  // namespace

std::int64_t GateAnswerLimit::waitMs(std::string_view origin, std::int64_t nowMs) const {
  std::lock_guard guard(lock_);
  std::int64_t wait = 0;
  const auto it = origins_.find(origin);
  if (it != origins_.end()) {
    wait = std::max<std::int64_t>(0, it->second.refusedUntil - nowMs);
  } else {
    wait = roomWaitMs(nowMs);
  }
  const std::int64_t budgetEnd = budgetStart_ + kBudgetWindowMs;
  if (budgetWrong_ >= kWrongAnswersPerMinute && nowMs < budgetEnd && answeredRight_.count(origin) == 0) {
    wait = std::max(wait, budgetEnd - nowMs);
  }
  return wait;
}

void GateAnswerLimit::record(std::string_view origin, bool right, std::int64_t nowMs) {
  std::lock_guard guard(lock_);
  auto it = origins_.find(origin);
  if (right) {
    if (it != origins_.end()) origins_.erase(it);
    if (answeredRight_.size() < kRightOriginsKept) answeredRight_.emplace(origin);
    return;
  }
  if (nowMs >= budgetStart_ + kBudgetWindowMs || budgetWrong_ == 0) {
    budgetStart_ = nowMs;
    budgetWrong_ = 0;
  }
  if (budgetWrong_ < UINT32_MAX) ++budgetWrong_;
  if (it == origins_.end()) {
    // A full table of waiting origins: this answer was compared while a
    // place was free a moment ago; the next one waits for a place.
    if (!makeRoom(nowMs)) return;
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

bool GateAnswerLimit::makeRoom(std::int64_t nowMs) {
  if (origins_.size() < kOriginsKept) return true;
  for (auto it = origins_.begin(); it != origins_.end();) {
    it = it->second.refusedUntil <= nowMs ? origins_.erase(it) : std::next(it);
  }
  return origins_.size() < kOriginsKept;
}

std::int64_t GateAnswerLimit::roomWaitMs(std::int64_t nowMs) const {
  if (origins_.size() < kOriginsKept) return 0;
  std::int64_t first = INT64_MAX;
  for (const auto& [name, o] : origins_) {
    if (o.refusedUntil <= nowMs) return 0;
    first = std::min(first, o.refusedUntil);
  }
  return first - nowMs;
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
