#pragma once
// A budget of libxml2's work shared by several operations of one thread,
// such as all the References of one signature: every byte libxml2's
// allocator hands out while the budget lives (which grows with what the
// parser, the writer, the canonicaliser and XPath's string functions build,
// wherever their input came from) and whatever its owner charges beside.
// Once it is over, a metered parse stops, the canonicaliser shows nothing
// more, the stop registered by its user (an XPath evaluation) is called,
// and the owner refuses.
#include <cstdint>

namespace brix::xmldom {

class WorkBudget {
 public:
  // Active on this thread while it lives; one at a time (a second one on
  // the same thread stays inactive).
  explicit WorkBudget(std::uint64_t limit);
  ~WorkBudget();
  WorkBudget(const WorkBudget&) = delete;
  WorkBudget& operator=(const WorkBudget&) = delete;

  // False once over.
  bool charge(std::uint64_t bytes) noexcept;
  bool over() const noexcept { return spent_ > limit_; }
  std::uint64_t spent() const noexcept { return spent_; }
  std::uint64_t limit() const noexcept { return limit_; }

 private:
  friend class StopWhenOver;
  std::uint64_t limit_;
  std::uint64_t spent_ = 0;
  bool active_ = false;
  void (*stop_)(void*) = nullptr;
  void* stopData_ = nullptr;
};

// What one byte of text weighs on a budget each time it is parsed, written
// out or canonicalised, beside the blocks libxml2 allocates for it: a text
// of long runs (an entity's value used many times) takes few blocks for
// many bytes, each escaped, copied and converted.
inline constexpr std::uint64_t kTextByteWork = 64;

// The budget of this thread: charges it (false once over), or tells
// whether it is over; with none active, nothing is charged or over.
bool chargeWork(std::uint64_t bytes) noexcept;
bool workOver() noexcept;
// Whether a budget of this thread counts work at all.
bool workCounted() noexcept;

// Calls `stop(data)` on each charge once the budget of this thread is over
// (at once when it already is), while it lives.
class StopWhenOver {
 public:
  StopWhenOver(void (*stop)(void*), void* data) noexcept;
  ~StopWhenOver();
  StopWhenOver(const StopWhenOver&) = delete;
  StopWhenOver& operator=(const StopWhenOver&) = delete;

 private:
  WorkBudget* budget_;
  void (*stop_)(void*);
  void* data_;
};

}  // namespace brix::xmldom
