#pragma once
// The limit on wrong answers to the components' server challenge.
//
// The challenge number has 15 bits, so a page that may answer as often as it
// likes opens a gate by trying. Answers are therefore counted per page
// origin for the whole process, across sessions and both components: after
// kFreeWrongAnswers wrong answers an origin's answers are refused without
// comparison for kFirstWaitMs, and each further wrong answer doubles the
// wait. Other origins are not affected; a right answer clears the origin's
// count.
//
// A page can bring many origins (wildcard subdomains, each framed), so the
// limit also holds across them: an origin is never forgotten while it waits
// (with the table full of waiting origins, a new origin waits until a place
// is free), and beyond kWrongAnswersPerMinute wrong answers from all origins
// within a minute, origins that have not answered right in this process
// wait until that minute is over. An origin that answered right once (a
// bank's page) is held only by its own wrong answers.
//
// It lives here because this library is loaded once per process; the
// components and adapters each carry their own copy of everything else.
// The components learn the page from callingPageOrigin(), which the service
// sets around the calls it makes for a page's request.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix {

class BRIX_API GateAnswerLimit {
 public:
  static constexpr std::uint32_t kFreeWrongAnswers = 5;
  static constexpr std::int64_t kFirstWaitMs = 60'000;
  // The doubling stops at about a day.
  static constexpr std::int64_t kLongestWaitMs = 24 * 60 * 60'000;
  // Origins remembered at most; when full, those not waiting give way.
  static constexpr std::size_t kOriginsKept = 1024;
  // Wrong answers of all origins together within one minute.
  static constexpr std::uint32_t kWrongAnswersPerMinute = 30;
  static constexpr std::int64_t kBudgetWindowMs = 60'000;
  // Origins remembered for a right answer at most (a desktop user's banks).
  static constexpr std::size_t kRightOriginsKept = 1024;

  // Milliseconds the origin still has to wait before an answer of it is
  // compared again; 0 when it may answer now. Times are of a monotonic clock.
  std::int64_t waitMs(std::string_view origin, std::int64_t nowMs) const;
  // The outcome of an answer that was compared.
  void record(std::string_view origin, bool right, std::int64_t nowMs);

 private:
  struct Origin {
    std::uint32_t wrong = 0;
    std::int64_t refusedUntil = 0;
  };
  // False when every place holds a waiting origin.
  bool makeRoom(std::int64_t nowMs);
  // Milliseconds until a place in a full table is free; 0 when there is one.
  std::int64_t roomWaitMs(std::int64_t nowMs) const;

  mutable std::mutex lock_;
  std::map<std::string, Origin, std::less<>> origins_;
  std::set<std::string, std::less<>> answeredRight_;
  // The minute of the budget: it starts with a wrong answer after the last
  // one ended.
  std::int64_t budgetStart_ = 0;
  std::uint32_t budgetWrong_ = 0;
};

// The process's one limit, on the monotonic clock.
BRIX_API GateAnswerLimit& gateAnswerLimit();
// Milliseconds of the monotonic clock.
BRIX_API std::int64_t monotonicMs();

// The origin of the page whose request the calling thread serves; "" outside
// of one.
BRIX_API std::string callingPageOrigin();

// Names the page for the calls the thread makes during its lifetime.
class BRIX_API CallingPage {
 public:
  explicit CallingPage(const char* origin);
  ~CallingPage();
  CallingPage(const CallingPage&) = delete;
  CallingPage& operator=(const CallingPage&) = delete;

 private:
  std::string previous_;
};

}  // namespace brix
