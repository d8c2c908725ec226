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
// A site that answered a component's gate right with values other than the
// built-in ones (a bank's page: its server knows the user's values) is kept
// for that component (AnsweredSites) and is held there only by its own wrong
// answers: no budget, no wait for a place. Its fifth wrong answer in a row
// takes it out of the kept set, and it waits as any other site. A right
// answer to the built-in values, which anyone can compute, changes nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/AnsweredSites.h"
#include "platform/core/Export.h"

namespace brix {

// The components with a gate; each has its own kept set.
enum class GateComponent { Gpki, WebAtm };
inline constexpr std::size_t kGateComponents = 2;

enum class GateAnswer { Wrong, RightToBuiltInValues, Right };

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

  // `budgetBurst` other than kBudgetBurst is for tests that look at the
  // sites' own counts (UINT32_MAX: no budget). `today` gives the day since
  // 1970 by which kept sites age; by default the system clock's.
  explicit GateAnswerLimit(std::uint32_t budgetBurst = kBudgetBurst, std::function<std::int64_t()> today = {});

  // Milliseconds the site still has to wait before an answer of it to the
  // component is compared again; 0 when it may answer now. Times are of a
  // monotonic clock.
  std::int64_t waitMs(GateComponent component, std::string_view site, std::int64_t nowMs) const;
  // The outcome of an answer that was compared.
  void record(GateComponent component, std::string_view site, GateAnswer answer, std::int64_t nowMs);

  // Reads the kept sites of each component from its file in `folder`
  // ("AnsweredSites-GPKI", "AnsweredSites-WebATM") in place of those known;
  // "" keeps them in memory only.
  void keepAnsweredSitesIn(const std::string& folder);
  // Writes the kept sets that changed. Slow (the files are synced): callers
  // hold no lock that pages wait for. False when a file could not be
  // written, with the files and the causes in `failure`.
  bool writeAnsweredSites(std::string* failure = nullptr);
  // The last write of a run: every change not yet in the files, those of
  // writes that failed too.
  bool writeAllAnsweredSites(std::string* failure = nullptr);
  // True when the site is kept for the component.
  bool answeredRight(GateComponent component, std::string_view site) const;
  // True when the site is kept for either component.
  bool answeredRightAnywhere(std::string_view site) const;
  // True when some site is kept for either component.
  bool keepsAnySite() const;

 private:
  struct Count {
    std::uint32_t wrong = 0;
    std::int64_t refusedUntil = 0;
  };
  static void countWrong(Count& c, std::int64_t nowMs);
  bool writeEach(bool (AnsweredSites::*write)(std::string*), std::string* failure);
  // False when every place holds a waiting site.
  bool makeRoom(std::int64_t nowMs);
  // Milliseconds until a place in a full table is free; 0 when there is one.
  std::int64_t roomWaitMs(std::int64_t nowMs) const;
  // Compared wrong answers the never-right sites may still give now.
  std::uint32_t budgetAt(std::int64_t nowMs) const;
  void spendBudget(std::int64_t nowMs);
  AnsweredSites& kept(GateComponent c) { return kept_[static_cast<std::size_t>(c)]; }
  const AnsweredSites& kept(GateComponent c) const { return kept_[static_cast<std::size_t>(c)]; }

  mutable std::mutex lock_;
  std::map<std::string, Count, std::less<>> sites_;
  // Wrong answers of kept sites since their last right one (fewer than
  // kFreeWrongAnswers).
  std::map<std::string, std::uint32_t, std::less<>> keptWrong_;
  AnsweredSites kept_[kGateComponents];
  std::function<std::int64_t()> today_;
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

}  // namespace brix
