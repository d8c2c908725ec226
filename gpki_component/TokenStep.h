#pragma once
// The token's one place in the process: who uses it now (the turn), which
// call waiting for it gets it next, and whose login each token holds. Only
// this unit changes them.
//
// The turn goes by site, as the content workers' places and the dialogs do:
// - the calls of one site wait one behind the other, so a site has one
//   step at the head of the line however many of its pages loop;
// - when the token comes free, the turn goes to the first kept site in the
//   line (kept for the component: a right gate answer with the user's own
//   values, or the right PIN), else to the first site; a site served goes
//   to the back of the line with its next step. So a step of a bank that
//   is not kept waits at most one step of each other site with a step
//   waiting, and a kept bank's at most the one at work;
// - the turn is handed to that one waiter, never to whichever thread wakes
//   first; a waiter gives up after its bound (tokenMutexWaitMs) and the
//   call answers 5001 with the token untouched.
// A thread may take a step inside its own step. A step holds the token only
// for its own PKCS#11 calls: modules are loaded before a step
// (ZQXGPKI_Load) and left after it (TokenStep::afterStep), and no step runs
// under the loader's lock (the adapters release their component objects
// before the service unloads them).
//
// PKCS#11 keeps one login per token and application, seen by every session
// of that token (PKCS#11 v2.40 section 5.6): a login is recorded with the
// token it is on (the loaded module and the slot), the object that made it
// and the context whose session logged in. A sign session's login left
// unused for kSignSessionIdleMs is ended through a session on that token
// (its holder's while the holder lives), and its record goes only once the
// logout is done. A token whose session shows a login that no record names
// is busy for every call.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

struct ZQXGPKI_Context;

namespace brix {
class NamedMutex;
}

namespace brix::gpki {

// Who a step is for: the calling page's site ("" outside of a page) and
// whether the site is kept for this component.
struct TokenClaim {
  std::string site;
  bool kept = false;
};

// What the turn holds now: a view for logs and tests.
struct TokenTurnView {
  bool held = false;
  std::string holderSite;
  int waiting = 0;
  std::uint64_t granted = 0;  // turns given so far (a nested step is no turn)
  std::map<std::string, int> waitingBySite;
  // The most turns given to other steps while one step of the site waited.
  std::map<std::string, int> mostPassedBySite;
};

class TokenTurn {
 public:
  TokenTurn() = default;
  TokenTurn(const TokenTurn&) = delete;
  TokenTurn& operator=(const TokenTurn&) = delete;

  // Takes the turn for the claim's site, waiting in line at most `wait`;
  // false when it did not come (the waiter left the line). The thread that
  // holds the turn takes it again at once.
  bool enter(const TokenClaim& claim, std::chrono::milliseconds wait);
  // Gives back one enter(); the last one hands the turn to the next waiter.
  void leave();
  // Whether the calling thread holds the turn.
  bool heldHere() const;
  TokenTurnView view() const;
  // Waits until `until` holds for the view (taken whenever the turn
  // changes); for those that follow the turn, such as tests.
  void waitUntil(const std::function<bool(const TokenTurnView&)>& until) const;

 private:
  struct Waiter {
    bool kept = false;
    std::thread::id thread;
    bool granted = false;
    int passed = 0;  // turns given to others while it waited
  };
  struct Site {
    std::deque<Waiter*> waiting;  // oldest first
    int mostPassed = 0;
  };
  void give();  // the turn to the next waiter, when there is one
  void take(const std::string& site, std::thread::id thread);
  TokenTurnView viewLocked() const;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  std::thread::id owner_;
  int depth_ = 0;
  std::string ownerSite_;
  std::uint64_t granted_ = 0;
  std::map<std::string, Site> sites_;
  std::deque<std::string> line_;  // sites with a step waiting, next first (kept ones go before)
};

// The process's token turn.
TokenTurn& tokenTurn();

// One short use of the token: the turn, then the running call's named mutex
// between processes (when `crossProcess` and its method's row names one;
// both waited for up to tokenMutexWaitMs). A thread may take a step inside
// its own step.
class TokenStep {
 public:
  explicit TokenStep(bool crossProcess = true);
  ~TokenStep();
  TokenStep(const TokenStep&) = delete;
  TokenStep& operator=(const TokenStep&) = delete;
  // False when a lock was not had within its wait: nothing may touch the
  // token (the caller answers 5001).
  bool owned() const { return owned_; }

  // Whether the calling thread is inside a step.
  static bool heldHere();
  // Runs `work` once the calling thread is outside of every step: now, or
  // when its outermost step ends (leaving a module is no token work).
  static void afterStep(std::function<void()> work);

 private:
  std::unique_ptr<NamedMutex> named_;
  bool namedOwned_ = false;
  bool owned_ = false;
  struct Held;
  std::unique_ptr<Held> held_;
};

// ---- the token's logins (within a step) -----------------------------------

// ctx's session has just logged in: the login is ctx's owner's, held by ctx.
void recordLogin(ZQXGPKI_Context& ctx);
// Ends ctx's login when ctx holds one: logged out through its session, and
// the record dropped once the token says it is logged out.
void endLogin(ZQXGPKI_Context& ctx);
// Whether ctx may use its token's login or keys now: first every sign
// session's login left unused past its bound is ended; then 0 when ctx's
// owner holds the token's login (its use is noted) or the token has none,
// ZQXGPKI_TOKEN_BUSY when another object holds it or the session shows a
// login that no record names, or the status of a session state that could
// not be read.
int mayUseToken(ZQXGPKI_Context& ctx);
// Whether ctx's owner holds the login of ctx's token.
bool ownsLogin(const ZQXGPKI_Context& ctx);

}  // namespace brix::gpki
