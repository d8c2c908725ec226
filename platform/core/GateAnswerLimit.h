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
// It lives here because this library is loaded once per process; the
// components and adapters each carry their own copy of everything else.
// The components learn the page from callingPageOrigin(), which the service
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
  // The doubling stops at about a day.
  static constexpr std::int64_t kLongestWaitMs = 24 * 60 * 60'000;
  // Origins remembered at most; when full, those not waiting go first.
  static constexpr std::size_t kOriginsKept = 1024;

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
  void makeRoom(std::int64_t nowMs);

  mutable std::mutex lock_;
  std::map<std::string, Origin, std::less<>> origins_;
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
