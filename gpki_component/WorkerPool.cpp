#include "gpki_component/WorkerPool.h"

#include <tuple>
#include <utility>

#include "platform/core/ThreadWait.h"

namespace brix::gpki {

namespace {

// How many sites' last places the line remembers at most (besides the
// sites with a place or a call waiting).
constexpr std::size_t kRememberedSites = 256;

}  // namespace

WorkerPlaces::WorkerPlaces(int shared, int kept, int cheap)
    : sharedPlaces_(shared), keptPlaces_(kept), cheapPlaces_(cheap) {}

WorkerPlaces::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      site_(std::move(other.site_)),
      kind_(std::exchange(other.kind_, WorkerPlaceKind::None)) {}

WorkerPlaces::Place& WorkerPlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    leave();
    owner_ = std::exchange(other.owner_, nullptr);
    site_ = std::move(other.site_);
    kind_ = std::exchange(other.kind_, WorkerPlaceKind::None);
  }
  return *this;
}

WorkerPlaces::Place::~Place() { leave(); }

void WorkerPlaces::Place::leave() {
  if (owner_ != nullptr && kind_ != WorkerPlaceKind::None) owner_->leave(site_, kind_);
  owner_ = nullptr;
  kind_ = WorkerPlaceKind::None;
}

WorkerPlaceKind WorkerPlaces::placeFor(const Site& site, const Waiter& call) const {
  if (call.cheap && site.cheap == 0 && cheapAtWork_ < cheapPlaces_) return WorkerPlaceKind::Cheap;
  if (call.kept && site.kept == 0 && keptAtWork_ < keptPlaces_) return WorkerPlaceKind::Kept;
  if (site.shared == 0 && sharedAtWork_ < sharedPlaces_) return WorkerPlaceKind::Shared;
  return WorkerPlaceKind::None;
}

std::uint64_t WorkerPlaces::lastServed(const std::string& name) const {
  const auto it = served_.find(name);
  return it != served_.end() ? it->second : 0;
}

void WorkerPlaces::take(const std::string& name, Site& site, WorkerPlaceKind kind) {
  switch (kind) {
    case WorkerPlaceKind::Cheap: ++site.cheap; ++cheapAtWork_; break;
    case WorkerPlaceKind::Kept: ++site.kept; ++keptAtWork_; break;
    default: ++site.shared; ++sharedAtWork_; break;
  }
  served_[name] = ++granted_;
  if (served_.size() <= kRememberedSites) return;
  // The site served longest ago of those with nothing at work or waiting.
  auto oldest = served_.end();
  for (auto it = served_.begin(); it != served_.end(); ++it)
    if (sites_.count(it->first) == 0 && (oldest == served_.end() || it->second < oldest->second)) oldest = it;
  if (oldest != served_.end()) served_.erase(oldest);
}

void WorkerPlaces::give() {
  // Serves the first call of the line that a free place fits, until none
  // does: a flow in flight first, then the site served longest ago, then
  // the call that came first; whatever the calls' rating (placeFor keeps
  // the cheap calls' places theirs).
  for (;;) {
    Waiter* next = nullptr;
    std::map<std::string, Site>::iterator nextSite;
    WorkerPlaceKind nextKind = WorkerPlaceKind::None;
    std::tuple<bool, std::uint64_t, std::uint64_t> nextOrder;
    for (auto it = sites_.begin(); it != sites_.end(); ++it) {
      const std::uint64_t served = it->second.waiting.empty() ? 0 : lastServed(it->first);
      for (Waiter* call : it->second.waiting) {
        const WorkerPlaceKind kind = placeFor(it->second, *call);
        if (kind == WorkerPlaceKind::None) continue;
        const auto order = std::make_tuple(!call->inFlight, served, call->arrived);
        if (next == nullptr || order < nextOrder) {
          next = call;
          nextSite = it;
          nextKind = kind;
          nextOrder = order;
        }
      }
    }
    if (next == nullptr) return;
    take(nextSite->first, nextSite->second, nextKind);
    next->granted = nextKind;
    std::erase(nextSite->second.waiting, next);
  }
}

void WorkerPlaces::forgetIfIdle(const std::string& name) {
  const auto it = sites_.find(name);
  if (it == sites_.end()) return;
  const Site& site = it->second;
  if (site.shared == 0 && site.kept == 0 && site.cheap == 0 && site.waiting.empty()) sites_.erase(it);
}

WorkerPlaces::Place WorkerPlaces::enter(const WorkerClaim& claim, std::chrono::milliseconds wait) {
  const ThreadWait waiting(WaitKind::WorkerPlace);
  std::unique_lock<std::mutex> lock(mutex_);
  Waiter self;
  self.kept = claim.kept;
  self.cheap = claim.cheap;
  self.inFlight = claim.inFlight;
  self.arrived = ++arrivals_;
  // In line; served at once when a free place fits it and no call that
  // goes before it.
  sites_[claim.site].waiting.push_back(&self);
  give();
  changed_.notify_all();
  if (!changed_.wait_for(lock, wait, [&self] { return self.granted != WorkerPlaceKind::None; })) {
    // No place within the wait: out of the line, and the site forgotten
    // when nothing else of it is at work or waiting.
    std::erase(sites_[claim.site].waiting, &self);
    forgetIfIdle(claim.site);
    changed_.notify_all();
    return Place();
  }
  return Place(this, claim.site, self.granted);
}

void WorkerPlaces::leave(const std::string& name, WorkerPlaceKind kind) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = sites_.find(name);
  if (it == sites_.end()) return;
  Site& site = it->second;
  switch (kind) {
    case WorkerPlaceKind::Cheap: --site.cheap; --cheapAtWork_; break;
    case WorkerPlaceKind::Kept: --site.kept; --keptAtWork_; break;
    default: --site.shared; --sharedAtWork_; break;
  }
  give();
  forgetIfIdle(name);
  changed_.notify_all();
}

WorkerPlacesView WorkerPlaces::viewLocked() const {
  WorkerPlacesView v;
  v.sharedAtWork = sharedAtWork_;
  v.keptAtWork = keptAtWork_;
  v.cheapAtWork = cheapAtWork_;
  v.granted = granted_;
  for (const auto& [name, site] : sites_) {
    if (site.shared + site.kept + site.cheap > 0) v.atWorkBySite[name] = site.shared + site.kept + site.cheap;
    if (!site.waiting.empty()) v.waitingBySite[name] = static_cast<int>(site.waiting.size());
    v.waiting += static_cast<int>(site.waiting.size());
  }
  return v;
}

WorkerPlacesView WorkerPlaces::view() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return viewLocked();
}

void WorkerPlaces::waitUntil(const std::function<bool(const WorkerPlacesView&)>& until) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return until(viewLocked()); });
}

WorkerPlaces& workerPlaces() {
  static WorkerPlaces places(kSharedWorkerPlaces, kKeptWorkerPlaces, kCheapWorkerPlaces);
  return places;
}

}  // namespace brix::gpki
