#include "gpki_component/WorkerPool.h"

#include <utility>

#include "platform/core/ThreadWait.h"

namespace brix::gpki {

WorkerPlaces::WorkerPlaces(int shared, int kept) : sharedPlaces_(shared), keptPlaces_(kept) {}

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

WorkerPlaceKind WorkerPlaces::placeFor(const Site& site, bool kept) const {
  if (kept && site.kept == 0 && keptAtWork_ < keptPlaces_) return WorkerPlaceKind::Kept;
  if (site.shared == 0 && sharedAtWork_ < sharedPlaces_) return WorkerPlaceKind::Shared;
  return WorkerPlaceKind::None;
}

void WorkerPlaces::take(Site& site, WorkerPlaceKind kind) {
  if (kind == WorkerPlaceKind::Kept) {
    ++site.kept;
    ++keptAtWork_;
  } else {
    ++site.shared;
    ++sharedAtWork_;
  }
  ++granted_;
}

void WorkerPlaces::give() {
  // Passes over the line until nothing more fits: a site given a place
  // goes behind every site that was not, with its next call.
  for (bool gave = true; gave;) {
    gave = false;
    std::deque<std::string> passedOver;
    std::deque<std::string> served;
    for (std::string& name : line_) {
      Site& site = sites_[name];
      Waiter* next = site.waiting.front();
      const WorkerPlaceKind kind = placeFor(site, next->kept);
      if (kind == WorkerPlaceKind::None) {
        passedOver.push_back(std::move(name));
        continue;
      }
      take(site, kind);
      next->granted = kind;
      site.waiting.pop_front();
      gave = true;
      if (!site.waiting.empty()) served.push_back(std::move(name));
    }
    for (std::string& name : served) passedOver.push_back(std::move(name));
    line_ = std::move(passedOver);
  }
}

WorkerPlaces::Place WorkerPlaces::enter(const WorkerClaim& claim, std::chrono::milliseconds wait) {
  const ThreadWait waiting(WaitKind::WorkerPlace);
  std::unique_lock<std::mutex> lock(mutex_);
  Site& site = sites_[claim.site];
  if (site.waiting.empty()) {
    const WorkerPlaceKind kind = placeFor(site, claim.kept);
    if (kind != WorkerPlaceKind::None) {
      take(site, kind);
      changed_.notify_all();
      return Place(this, claim.site, kind);
    }
    line_.push_back(claim.site);
  }
  Waiter self;
  self.kept = claim.kept;
  site.waiting.push_back(&self);
  changed_.notify_all();
  if (!changed_.wait_for(lock, wait, [&self] { return self.granted != WorkerPlaceKind::None; })) {
    // No place within the wait: out of the line, and the site forgotten
    // when nothing else of it is at work or waiting.
    std::erase(site.waiting, &self);
    if (site.waiting.empty()) std::erase(line_, claim.site);
    if (site.shared == 0 && site.kept == 0 && site.waiting.empty()) sites_.erase(claim.site);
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
  if (kind == WorkerPlaceKind::Kept) {
    --site.kept;
    --keptAtWork_;
  } else {
    --site.shared;
    --sharedAtWork_;
  }
  give();
  if (site.shared == 0 && site.kept == 0 && site.waiting.empty()) sites_.erase(it);
  changed_.notify_all();
}

WorkerPlacesView WorkerPlaces::viewLocked() const {
  WorkerPlacesView v;
  v.sharedAtWork = sharedAtWork_;
  v.keptAtWork = keptAtWork_;
  v.granted = granted_;
  for (const auto& [name, site] : sites_) {
    if (site.shared + site.kept > 0) v.atWorkBySite[name] = site.shared + site.kept;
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
  static WorkerPlaces places(kSharedWorkerPlaces, kKeptWorkerPlaces);
  return places;
}

}  // namespace brix::gpki
