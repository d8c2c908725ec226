#include "platform/core/GateAnswerLimit.h"

#include <time.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "platform/core/ErrnoText.h"
#include "platform/core/Publish.h"
#include "platform/core/TextFile.h"

namespace brix {
namespace {

thread_local std::string t_site;
thread_local bool t_openedGate = false;

// What a kept site looks like: "scheme://host", printable, no blank.
bool isSiteLine(std::string_view line) {
  if (line.empty() || line.size() > GateAnswerLimit::kSiteMax || line.find("://") == std::string_view::npos) {
    return false;
  }
  for (const char c : line) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::int64_t GateAnswerLimit::waitMs(std::string_view site, std::int64_t nowMs) const {
  std::lock_guard guard(lock_);
  const auto right = rightSites_.find(site);
  if (right != rightSites_.end()) return std::max<std::int64_t>(0, right->second.count.refusedUntil - nowMs);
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

bool GateAnswerLimit::record(std::string_view site, bool right, std::int64_t nowMs) {
  std::lock_guard guard(lock_);
  if (right) {
    const auto it = sites_.find(site);
    if (it != sites_.end()) sites_.erase(it);
    const auto known = rightSites_.find(site);
    // A right answer clears the site's count; the file changes only when the
    // site is new or was not the last to answer right.
    if (known != rightSites_.end()) {
      known->second.count = Count{};
      if (known->second.lastRight + 1 == rightOrder_) return true;
      known->second.lastRight = rightOrder_++;
    } else {
      rememberRight(site);
    }
    return writeRightSites();
  }
  const auto known = rightSites_.find(site);
  if (known != rightSites_.end()) {
    countWrong(known->second.count, nowMs);
    return true;
  }
  spendBudget(nowMs);
  auto it = sites_.find(site);
  if (it == sites_.end()) {
    // A full table of waiting sites: this answer was compared while a place
    // was free a moment ago; the next one waits for a place.
    if (!makeRoom(nowMs)) return true;
    it = sites_.emplace(std::string(site), Count{}).first;
  }
  countWrong(it->second, nowMs);
  return true;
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

void GateAnswerLimit::rememberRight(std::string_view site) {
  if (rightSites_.size() >= kRightSitesKept) {
    auto oldest = rightSites_.begin();
    for (auto it = rightSites_.begin(); it != rightSites_.end(); ++it) {
      if (it->second.lastRight < oldest->second.lastRight) oldest = it;
    }
    rightSites_.erase(oldest);
  }
  rightSites_.emplace(std::string(site), RightSite{Count{}, rightOrder_++});
}

bool GateAnswerLimit::writeRightSites() const {
  if (rightFile_.empty()) return true;
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  order.reserve(rightSites_.size());
  for (const auto& [name, r] : rightSites_) order.emplace_back(r.lastRight, &name);
  std::sort(order.begin(), order.end());
  std::string text;
  for (const auto& [n, name] : order) text += *name + "\n";
  const int err = publish::replaceFile(rightFile_, text, 0600);
  if (err != 0) writeFailure_ = rightFile_ + ": " + errnoText(err);
  return err == 0;
}

std::string GateAnswerLimit::writeFailure() const {
  std::lock_guard guard(lock_);
  return writeFailure_;
}

void GateAnswerLimit::keepRightSitesIn(const std::string& path) {
  // The last lines are the newest; those before the last kRightSitesKept
  // would give way at once.
  std::deque<std::string> lines;
  textfile::LineReader reader;
  if (!path.empty() && reader.open(path)) {
    std::string line;
    while (reader.next(line)) {
      if (!isSiteLine(line)) continue;
      lines.push_back(line);
      if (lines.size() > kRightSitesKept) lines.pop_front();
    }
  }
  std::lock_guard guard(lock_);
  rightFile_ = path;
  rightSites_.clear();
  rightOrder_ = 0;
  // Later lines answered right later: a repeated site takes its last place.
  for (const std::string& site : lines) {
    const auto known = rightSites_.find(site);
    if (known != rightSites_.end()) {
      known->second.lastRight = rightOrder_++;
    } else {
      rememberRight(site);
    }
  }
}

bool GateAnswerLimit::answeredRight(std::string_view site) const {
  std::lock_guard guard(lock_);
  return rightSites_.find(site) != rightSites_.end();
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

std::string callingPageSite() { return t_site; }

void noteCallingPageOpenedGate() { t_openedGate = true; }

bool callingPageOpenedGate() { return t_openedGate; }

CallingPage::CallingPage(const char* site) : previousSite_(std::move(t_site)), previousOpened_(t_openedGate) {
  t_site = site != nullptr ? site : "";
  t_openedGate = false;
}

CallingPage::~CallingPage() {
  t_site = std::move(previousSite_);
  t_openedGate = previousOpened_;
}

}  // namespace brix
