#pragma once
// Which content worker a call gets: the places for workers at work, shared
// between the sites of the pages that call.
//
// - kSharedWorkerPlaces workers may be at work for any site at once; a site
//   holds at most one of them at a time, so while fewer sites than places
//   are at work a site's call never waits, and a site that loops costly
//   calls from many pages slows only its own.
// - kKeptWorkerPlaces more are the kept sites' (sites kept for a right
//   answer of a gate with the user's own values: the user's banks). A kept
//   site's call takes one of them first (one per site), then a shared one,
//   so no page of another site makes a kept bank's call wait.
// - kCheapWorkerPlaces more are for calls rated cheap (a small document,
//   GpkiXmlCost.h), which run under a tight CPU bound of their own
//   (GpkiWorker.h): one per site, taken before a shared or kept one. A
//   costly call never takes one, so a cheap call waits at most for other
//   cheap calls, each short, however many costly calls hold the rest.
// - A call that finds no place waits in line. A free place goes to the
//   calls it fits (a cheap call's place only to cheap calls): first a
//   call that continues a flow the person is in (WorkerClaim::inFlight),
//   then the site whose last place was given longest ago (or that never
//   had one), then the call that has waited longest. The rating decides
//   only who may take a cheap call's place: for a shared or kept place a
//   cheap call is one site's call like any, so sites that loop cheap calls
//   never keep another site's costly call from the next shared place. A
//   site given a place goes behind every site that was not with its next
//   call, a site with many calls waiting is one site in the line, and a
//   site that comes with its first call goes before the sites that loop
//   theirs. New work waits (and is refused when its wait runs out) before
//   a flow in flight does.
//
// A call takes its place before it takes a worker and leaves it when the
// worker's answer is read (or the worker ended). Waiting for a place is
// bounded and holds nothing: not this module's lock, and no lock of the
// component (a call takes its place before any token step; ThreadWait
// checks it in Debug builds), so the calls at work never need what a
// waiting call holds.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace brix::gpki {

inline constexpr int kSharedWorkerPlaces = 4;
inline constexpr int kKeptWorkerPlaces = 2;
inline constexpr int kCheapWorkerPlaces = 2;

// Who a call is for: the calling page's site ("" outside of a page),
// whether that site is kept, whether the call is rated cheap, and whether
// it continues a flow the person is in (a step whose PIN the person has
// just typed, or that a login of the person's PIN holds for): what no page
// can make for free, and what a refusal would break after the person acted.
struct WorkerClaim {
  std::string site;
  bool kept = false;
  bool cheap = false;
  bool inFlight = false;
};

enum class WorkerPlaceKind { None, Shared, Kept, Cheap };

// What the places hold now: a view for logs and tests.
struct WorkerPlacesView {
  int sharedAtWork = 0;
  int keptAtWork = 0;
  int cheapAtWork = 0;
  int waiting = 0;  // calls waiting for a place
  std::uint64_t granted = 0;  // places given so far
  // Places at work and calls waiting, by site.
  std::map<std::string, int> atWorkBySite;
  std::map<std::string, int> waitingBySite;
};

class WorkerPlaces {
 public:
  WorkerPlaces(int shared, int kept, int cheap = 0);
  WorkerPlaces(const WorkerPlaces&) = delete;
  WorkerPlaces& operator=(const WorkerPlaces&) = delete;

  // A place held until it is destroyed.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    WorkerPlaceKind kind() const noexcept { return kind_; }

   private:
    friend class WorkerPlaces;
    Place(WorkerPlaces* owner, std::string site, WorkerPlaceKind kind)
        : owner_(owner), site_(std::move(site)), kind_(kind) {}
    void leave();
    WorkerPlaces* owner_ = nullptr;
    std::string site_;
    WorkerPlaceKind kind_ = WorkerPlaceKind::None;
  };

  // Waits for a place for the claim's site, at most `wait`, and gives it;
  // a Place of kind None when none came within the wait (the call leaves
  // the line).
  Place enter(const WorkerClaim& claim, std::chrono::milliseconds wait);
  WorkerPlacesView view() const;
  // Waits until `until` holds for the view (taken whenever the places
  // change); for those that follow the places, such as tests.
  void waitUntil(const std::function<bool(const WorkerPlacesView&)>& until) const;

 private:
  struct Waiter {
    bool kept = false;
    bool cheap = false;
    bool inFlight = false;
    std::uint64_t arrived = 0;  // the order of arrival
    WorkerPlaceKind granted = WorkerPlaceKind::None;
  };
  struct Site {
    int shared = 0;
    int kept = 0;
    int cheap = 0;
    std::deque<Waiter*> waiting;  // oldest first
  };

  WorkerPlaceKind placeFor(const Site& site, const Waiter& call) const;
  void take(const std::string& name, Site& site, WorkerPlaceKind kind);
  void give();  // gives the free places to the line, in its order
  void leave(const std::string& site, WorkerPlaceKind kind);
  void forgetIfIdle(const std::string& name);
  std::uint64_t lastServed(const std::string& name) const;
  WorkerPlacesView viewLocked() const;

  const int sharedPlaces_;
  const int keptPlaces_;
  const int cheapPlaces_;
  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  int sharedAtWork_ = 0;
  int keptAtWork_ = 0;
  int cheapAtWork_ = 0;
  std::uint64_t granted_ = 0;
  std::uint64_t arrivals_ = 0;
  std::map<std::string, Site> sites_;  // sites with a place or a call waiting
  // The number of the place each site was given last (granted_ then), for
  // the order of the line; the sites given none for a long while are
  // forgotten, as if never given one.
  std::map<std::string, std::uint64_t> served_;
};

// The process's places for the content workers.
WorkerPlaces& workerPlaces();

}  // namespace brix::gpki
