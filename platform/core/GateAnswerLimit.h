#pragma once
// The limit on wrong answers to the components' server challenge.
//
// The challenge number has 15 bits, so a page that may answer as often as it
// likes opens a gate by trying. Answers are therefore counted per site (the
// scheme plus the registrable domain, which the service works out from the
// page's origin: a page's subdomains are one site) for the whole process,
// across sessions and both components: after kFreeWrongAnswers wrong
// answers a site's answers are refused without comparison for kFirstWaitMs,
// and each further wrong answer doubles the wait.
//
// A page can still bring many sites, so the sites that have never answered
// right share one budget of compared wrong answers: kBudgetBurst at once,
// then one more each kBudgetRefillMs. In any day they get at most
// kWrongAnswersPerDay compared, whatever their number; each is a guess with
// one chance in 32768, so a gate stays shut to them for a day with a
// probability above 99 % (a new process starts with a full budget; the
// counts live in memory only). A never-right site is never forgotten while
// it waits (with the table full of waiting sites, a new one waits until a
// place is free).
//
// A site that answered right once (a bank's page) is held only by its own
// wrong answers: no budget, no wait for a place, no table size. The set of
// such sites is kept apart, up to kRightSitesKept (the one answered right
// longest ago gives way), and, once keepRightSitesIn() named a file, kept
// there across runs.
//
// It lives here because this library is loaded once per process; the
// components and adapters each carry their own copy of everything else.
// The components learn the page from callingPageSite(), which the service
// sets around the calls it makes for a page's request.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix {

class BRIX_API GateAnswerLimit {
 public:
  static constexpr std::uint32_t kFreeWrongAnswers = 5;
  static constexpr std::int64_t kFirstWaitMs = 60'000;
  static constexpr std::int64_t kDayMs = 24 * 60 * 60'000;
  // The doubling stops at a day.
  static constexpr std::int64_t kLongestWaitMs = kDayMs;
  // Never-right sites remembered at most; when full, those not waiting give
  // way.
  static constexpr std::size_t kSitesKept = 1024;
  // The budget of the never-right sites together.
  static constexpr std::uint32_t kBudgetBurst = 10;
  static constexpr std::int64_t kBudgetRefillMs = 6 * 60'000;
  static constexpr std::uint32_t kWrongAnswersPerDay =
      kBudgetBurst + static_cast<std::uint32_t>(kDayMs / kBudgetRefillMs);
  // Sites remembered for a right answer at most (a desktop user's banks).
  static constexpr std::size_t kRightSitesKept = 1024;
  // Longer lines of the file are no site of ours and are skipped.
  static constexpr std::size_t kSiteMax = 512;

  // `budgetBurst` other than kBudgetBurst is for tests that look at the
  // sites' own counts (UINT32_MAX: no budget).
  explicit GateAnswerLimit(std::uint32_t budgetBurst = kBudgetBurst)
      : budgetBurst_(budgetBurst), budget_(budgetBurst) {}

  // Milliseconds the site still has to wait before an answer of it is
  // compared again; 0 when it may answer now. Times are of a monotonic clock.
  std::int64_t waitMs(std::string_view site, std::int64_t nowMs) const;
  // The outcome of an answer that was compared. False when a right answer
  // changed the kept sites and their file could not be written (they are
  // kept in memory all the same).
  bool record(std::string_view site, bool right, std::int64_t nowMs);
  // The file and the cause of the last failed write of the kept sites.
  std::string writeFailure() const;

  // Reads the right-answered sites from `path` (one a line, the one
  // answered right longest ago first; a missing file holds none) in place
  // of those known, and from now on writes them there whole, mode 0600,
  // whenever they change. An empty path keeps them in memory only.
  void keepRightSitesIn(const std::string& path);
  // True when the site answered right, in this run or a kept earlier one.
  bool answeredRight(std::string_view site) const;

 private:
  struct Count {
    std::uint32_t wrong = 0;
    std::int64_t refusedUntil = 0;
  };
  struct RightSite {
    Count count;
    std::uint64_t lastRight = 0;  // order of the right answers
  };
  static void countWrong(Count& c, std::int64_t nowMs);
  // False when every place holds a waiting site.
  bool makeRoom(std::int64_t nowMs);
  // Milliseconds until a place in a full table is free; 0 when there is one.
  std::int64_t roomWaitMs(std::int64_t nowMs) const;
  // Compared wrong answers the never-right sites may still give now.
  std::uint32_t budgetAt(std::int64_t nowMs) const;
  void spendBudget(std::int64_t nowMs);
  void rememberRight(std::string_view site);
  bool writeRightSites() const;

  mutable std::mutex lock_;
  std::map<std::string, Count, std::less<>> sites_;
  std::map<std::string, RightSite, std::less<>> rightSites_;
  std::uint64_t rightOrder_ = 0;
  std::string rightFile_;
  mutable std::string writeFailure_;
  // The budget: its size, what is left, and since when it fills again (it
  // stands still while full).
  const std::uint32_t budgetBurst_;
  std::uint32_t budget_;
  std::int64_t refillFrom_ = 0;
};

// The process's one limit, on the monotonic clock.
BRIX_API GateAnswerLimit& gateAnswerLimit();
// Milliseconds of the monotonic clock.
BRIX_API std::int64_t monotonicMs();

// The site of the page whose request the calling thread serves; "" outside
// of one.
BRIX_API std::string callingPageSite();
// Notes that an answer of the calling page opened a gate during the
// innermost CallingPage of the thread (the service keeps such sessions).
BRIX_API void noteCallingPageOpenedGate();
// True when an answer opened a gate during the thread's innermost
// CallingPage so far.
BRIX_API bool callingPageOpenedGate();

// Names the page's site for the calls the thread makes during its lifetime.
class BRIX_API CallingPage {
 public:
  explicit CallingPage(const char* site);
  ~CallingPage();
  CallingPage(const CallingPage&) = delete;
  CallingPage& operator=(const CallingPage&) = delete;

 private:
  std::string previousSite_;
  bool previousOpened_ = false;
};

}  // namespace brix
