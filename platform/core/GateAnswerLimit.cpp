#include "platform/core/GateAnswerLimit.h"

#include <time.h>

#include <algorithm>

namespace brix {
namespace {

constexpr const char* kKeptFileNames[kGateComponents] = {"AnsweredSites-GPKI", "AnsweredSites-WebATM"};

std::int64_t systemToday() { return static_cast<std::int64_t>(::time(nullptr)) / 86'400; }

}  // namespace

GateAnswerLimit::GateAnswerLimit(std::uint32_t budgetBurst, std::function<std::int64_t()> today)
    : today_(today ? std::move(today) : std::function<std::int64_t()>(systemToday)),
      budgetBurst_(budgetBurst),
      budget_(budgetBurst) {}

std::int64_t GateAnswerLimit::waitMs(GateComponent component, std::string_view site, std::int64_t nowMs) const {
  const std::int64_t today = today_();
  std::lock_guard guard(lock_);
  // A kept site leaves the set before its own wrong answers make it wait.
  if (kept(component).contains(site, today)) return 0;
  std::int64_t wait = 0;
  const auto it = sites_.find(site);
  if (it != sites_.end()) {
    wait = std::max<std::int64_t>(0, it->second.refusedUntil - nowMs);
  } else {
    wait = roomWaitMs(nowMs);
  }
  if (budgetAt(nowMs) == 0) wait = std::max(wait, refillFrom_ + kBudgetRefillMs - nowMs);
  return wait;
}

void GateAnswerLimit::record(GateComponent component, std::string_view site, GateAnswer answer, std::int64_t nowMs) {
  const std::int64_t today = today_();
  std::lock_guard guard(lock_);
  // Anyone can compute a right answer to the built-in values: it tells
  // nothing of the page, and changes no count.
  if (answer == GateAnswer::RightToBuiltInValues) return;
  AnsweredSites& set = kept(component);
  if (answer == GateAnswer::Right) {
    if (set.add(site, today)) {
      const auto it = sites_.find(site);
      if (it != sites_.end()) sites_.erase(it);
      const auto wrong = keptWrong_.find(site);
      if (wrong != keptWrong_.end()) keptWrong_.erase(wrong);
    } else {
      // Every place taken: the site is not kept, but its count is cleared.
      const auto it = sites_.find(site);
      if (it != sites_.end()) it->second = Count{};
    }
    return;
  }
  if (set.contains(site, today)) {
    auto wrong = keptWrong_.try_emplace(std::string(site), 0).first;
    if (++wrong->second < kFreeWrongAnswers) return;
    // Its own wrong answers take the site out of the kept sets; from now on
    // it waits as a never-right site, with the wait its count gives.
    keptWrong_.erase(wrong);
    for (AnsweredSites& s : kept_) s.remove(site);
    Count& c = sites_[std::string(site)];
    c.wrong = kFreeWrongAnswers - 1;
    countWrong(c, nowMs);
    return;
  }
  spendBudget(nowMs);
  auto it = sites_.find(site);
  if (it == sites_.end()) {
    // A full table of waiting sites: this answer was compared while a place
    // was free a moment ago; the next one waits for a place.
    if (!makeRoom(nowMs)) return;
    it = sites_.emplace(std::string(site), Count{}).first;
  }
  countWrong(it->second, nowMs);
}

void GateAnswerLimit::countWrong(Count& c, std::int64_t nowMs) {
  if (c.wrong < UINT32_MAX) ++c.wrong;
  if (c.wrong < kFreeWrongAnswers) return;
  // 60 s for the fifth wrong answer, doubled for each one after it.
  std::int64_t wait = kFirstWaitMs;
  for (std::uint32_t n = kFreeWrongAnswers; n < c.wrong && wait < kLongestWaitMs; ++n) wait *= 2;
  c.refusedUntil = nowMs + std::min(wait, kLongestWaitMs);
}

bool GateAnswerLimit::makeRoom(std::int64_t nowMs) {
  if (sites_.size() < kSitesKept) return true;
  for (auto it = sites_.begin(); it != sites_.end();) {
    it = it->second.refusedUntil <= nowMs ? sites_.erase(it) : std::next(it);
  }
  return sites_.size() < kSitesKept;
}

std::int64_t GateAnswerLimit::roomWaitMs(std::int64_t nowMs) const {
  if (sites_.size() < kSitesKept) return 0;
  std::int64_t first = INT64_MAX;
  for (const auto& [name, c] : sites_) {
    if (c.refusedUntil <= nowMs) return 0;
    first = std::min(first, c.refusedUntil);
  }
  return first - nowMs;
}

std::uint32_t GateAnswerLimit::budgetAt(std::int64_t nowMs) const {
  if (budget_ >= budgetBurst_) return budgetBurst_;
  const std::int64_t gained = std::max<std::int64_t>(0, nowMs - refillFrom_) / kBudgetRefillMs;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(budgetBurst_, budget_ + gained));
}

void GateAnswerLimit::spendBudget(std::int64_t nowMs) {
  budget_ = budgetAt(nowMs);
  if (budget_ < budgetBurst_) {
    refillFrom_ += (std::max<std::int64_t>(0, nowMs - refillFrom_) / kBudgetRefillMs) * kBudgetRefillMs;
  } else {
    // A full budget starts filling again from its first spending.
    refillFrom_ = nowMs;
  }
  if (budget_ > 0) --budget_;
}

void GateAnswerLimit::keepAnsweredSitesIn(const std::string& folder) {
  const std::int64_t today = today_();
  std::lock_guard guard(lock_);
  keptWrong_.clear();
  for (std::size_t i = 0; i < kGateComponents; ++i) {
    kept_[i].load(folder.empty() ? std::string() : folder + "/" + kKeptFileNames[i], today);
  }
}

bool GateAnswerLimit::writeAnsweredSites(std::string* failure) {
  return writeEach(&AnsweredSites::writeIfChanged, failure);
}

bool GateAnswerLimit::writeAllAnsweredSites(std::string* failure) {
  return writeEach(&AnsweredSites::writeUnwritten, failure);
}

bool GateAnswerLimit::writeEach(bool (AnsweredSites::*write)(std::string*), std::string* failure) {
  bool ok = true;
  for (AnsweredSites& s : kept_) {
    std::string why;
    if ((s.*write)(&why)) continue;
    ok = false;
    if (failure != nullptr) *failure += (failure->empty() ? "" : "; ") + why;
  }
  return ok;
}

bool GateAnswerLimit::answeredRight(GateComponent component, std::string_view site) const {
  return kept(component).contains(site, today_());
}

bool GateAnswerLimit::answeredRightAnywhere(std::string_view site) const {
  const std::int64_t today = today_();
  for (const AnsweredSites& s : kept_) {
    if (s.contains(site, today)) return true;
  }
  return false;
}

bool GateAnswerLimit::keepsAnySite() const {
  const std::int64_t today = today_();
  for (const AnsweredSites& s : kept_) {
    if (s.holdsAny(today)) return true;
  }
  return false;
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

}  // namespace brix
