/*
 * Keeps a per-thread pointer to the first live WorkBudget, so the free functions charge and test
 * the active budget without it being passed around. StopWhenOver swaps its stop into that budget
 * for its lifetime and then puts the previous stop back, so these objects nest and must end in
 * reverse order.
 */
#include "platform/xmldom/WorkBudget.h"

namespace brix::xmldom {
namespace {

thread_local WorkBudget* tBudget = nullptr;

}  // namespace

WorkBudget::WorkBudget(std::uint64_t limit) : limit_(limit) {
  // A second budget on the same thread leaves active_ false, so its destructor does not clear the
  // first one's pointer.
  if (tBudget != nullptr) return;
  tBudget = this;
  active_ = true;
}

WorkBudget::~WorkBudget() {
  if (active_) tBudget = nullptr;
}

bool WorkBudget::charge(std::uint64_t bytes) noexcept {
  // Saturates instead of wrapping, so a huge charge can never turn a large total into a small one.
  spent_ = bytes > UINT64_MAX - spent_ ? UINT64_MAX : spent_ + bytes;
  if (!over()) return true;
  if (stop_ != nullptr) stop_(stopData_);
  return false;
}

bool chargeWork(std::uint64_t bytes) noexcept { return tBudget == nullptr || tBudget->charge(bytes); }

bool workOver() noexcept { return tBudget != nullptr && tBudget->over(); }

bool workCounted() noexcept { return tBudget != nullptr; }

StopWhenOver::StopWhenOver(void (*stop)(void*), void* data) noexcept : budget_(tBudget), stop_(nullptr), data_(nullptr) {
  if (budget_ == nullptr) return;
  stop_ = budget_->stop_;
  data_ = budget_->stopData_;
  budget_->stop_ = stop;
  budget_->stopData_ = data;
  // Firing at once covers a budget that went over before this stop was registered.
  if (budget_->over()) stop(data);
}

StopWhenOver::~StopWhenOver() {
  if (budget_ == nullptr) return;
  budget_->stop_ = stop_;
  budget_->stopData_ = data_;
}

}  // namespace brix::xmldom
