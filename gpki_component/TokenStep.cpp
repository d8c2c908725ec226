#include "gpki_component/TokenStep.h"

#include <algorithm>
#include <utility>

#include "gpki_component/GpkiSharedState.h"
#include "gpki_component/ZQXGPKICrypt.h"
#include "platform/core/CallingPage.h"
#include "platform/core/NamedMutex.h"
#include "platform/core/ThreadWait.h"
#include "support/GateAnswerCheck.h"
#include "support/ZQLog.h"

// The login lines name the card layer, as they always did.
#define LOGIN_LOG(level, ...) ZQLOG_AS("ZQXGPKICrypt", level, __VA_ARGS__)

namespace brix::gpki {
namespace {

// Sites whose longest wait is kept for the view: enough for every site a
// person has open, bounded against a page that makes up new ones.
constexpr std::size_t kPassedSitesMax = 256;

}  // namespace

// ---- the turn -------------------------------------------------------------------

bool TokenTurn::heldHere() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

void TokenTurn::take(const std::string& site, std::thread::id thread) {
  owner_ = thread;
  depth_ = 1;
  ownerSite_ = site;
  ++granted_;
}

void TokenTurn::give() {
  if (depth_ > 0 || line_.empty()) return;
  // The first kept site in the line, else the first site.
  auto next = std::find_if(line_.begin(), line_.end(),
                           [this](const std::string& name) { return sites_[name].waiting.front()->kept; });
  if (next == line_.end()) next = line_.begin();
  const std::string name = *next;
  line_.erase(next);
  Site& site = sites_[name];
  Waiter* w = site.waiting.front();
  site.waiting.pop_front();
  w->granted = true;
  take(name, w->thread);
  // The others waited one more step.
  for (auto& [other, s] : sites_) {
    for (Waiter* o : s.waiting) ++o->passed;
  }
  site.mostPassed = std::max(site.mostPassed, w->passed);
  if (!site.waiting.empty()) line_.push_back(name);
}

bool TokenTurn::enter(const TokenClaim& claim, std::chrono::milliseconds wait) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mutex_);
  if (depth_ > 0 && owner_ == self) {
    ++depth_;
    return true;
  }
  if (depth_ == 0 && line_.empty()) {
    take(claim.site, self);
    changed_.notify_all();
    return true;
  }
  Site& site = sites_[claim.site];
  Waiter me;
  me.kept = claim.kept;
  me.thread = self;
  if (site.waiting.empty()) line_.push_back(claim.site);
  site.waiting.push_back(&me);
  changed_.notify_all();
  if (!changed_.wait_for(lock, wait, [&me] { return me.granted; })) {
    // Not had within the wait: out of the line; the site forgotten when
    // nothing else of it waits.
    std::erase(site.waiting, &me);
    if (site.waiting.empty()) {
      std::erase(line_, claim.site);
      if (site.mostPassed == 0) sites_.erase(claim.site);
    }
    changed_.notify_all();
    return false;
  }
  return true;
}

void TokenTurn::leave() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id() || --depth_ > 0) return;
    owner_ = std::thread::id();
    ownerSite_.clear();
    give();
    // Sites with nothing waiting and nothing to show are forgotten.
    if (sites_.size() > kPassedSitesMax) {
      std::erase_if(sites_, [](const auto& s) { return s.second.waiting.empty(); });
    }
  }
  changed_.notify_all();
}

TokenTurnView TokenTurn::viewLocked() const {
  TokenTurnView v;
  v.held = depth_ > 0;
  v.holderSite = ownerSite_;
  v.granted = granted_;
  for (const auto& [name, site] : sites_) {
    if (!site.waiting.empty()) v.waitingBySite[name] = static_cast<int>(site.waiting.size());
    v.waiting += static_cast<int>(site.waiting.size());
    if (site.mostPassed > 0) v.mostPassedBySite[name] = site.mostPassed;
  }
  return v;
}

TokenTurnView TokenTurn::view() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return viewLocked();
}

void TokenTurn::waitUntil(const std::function<bool(const TokenTurnView&)>& until) const {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return until(viewLocked()); });
}

TokenTurn& tokenTurn() {
  static TokenTurn turn;
  return turn;
}

// ---- the step -----------------------------------------------------------------------

namespace {

thread_local int t_steps = 0;  // this thread's steps, nested
// Work waiting for the thread's outermost step to end. A plain pointer: a
// thread_local with a destructor would tie the thread to this library,
// which the host unloads.
thread_local std::vector<std::function<void()>>* t_after = nullptr;

void runAfterSteps() {
  if (t_steps > 0 || t_after == nullptr) return;
  std::unique_ptr<std::vector<std::function<void()>>> work(std::exchange(t_after, nullptr));
  for (auto& w : *work) w();
}

// The turn for this thread's step, given back with the thread's work that
// waited for its last step to end.
void leaveTurn() {
  --t_steps;
  tokenTurn().leave();
  runAfterSteps();
}

}  // namespace

struct TokenStep::Held {
  HeldLock lock{"the GPKI token lock"};
};

TokenStep::TokenStep(bool crossProcess) {
  TokenClaim claim;
  if (t_steps == 0) {
    // Worked out before any wait: the gate's record has a lock of its own.
    claim.site = callingPageSite();
    claim.kept = support::callingSiteKept(GateComponent::Gpki);
  }
  if (!tokenTurn().enter(claim, std::chrono::milliseconds(tokenMutexWaitMs()))) {
    ZQLOG(ZQLOG_ERROR, "the token's turn not had within its wait");
    return;
  }
  ++t_steps;
  const CallScope* scope = CallScope::current();
  const char* name = crossProcess && scope != nullptr ? scope->mutexName() : nullptr;
  if (name != nullptr) {
    // The user's own mutex: another user cannot open its lock file, so
    // cannot hold back this user's token work (the token's own stack keeps
    // two users' processes apart on one card). Taken within the turn, so
    // that the turn alone decides which of this process's calls goes next.
    // Taken for every token step, and watched by nobody.
    named_ = NamedMutex::open(name, NamedMutex::Notice::Quiet);
    namedOwned_ = named_ != nullptr && named_->acquire(tokenMutexWaitMs()) == NamedMutex::Acquire::Owned;
    if (!namedOwned_) {
      ZQLOG(ZQLOG_ERROR, "mutex %s not owned%s", name, named_ == nullptr ? " (its lock file cannot be opened)" : "");
      leaveTurn();
      return;
    }
  }
  held_ = std::make_unique<Held>();
  owned_ = true;
}

TokenStep::~TokenStep() {
  if (!owned_) return;
  held_.reset();
  if (namedOwned_) named_->release();
  leaveTurn();
}

bool TokenStep::heldHere() { return t_steps > 0; }

void TokenStep::afterStep(std::function<void()> work) {
  if (t_steps == 0) {
    work();
    return;
  }
  if (t_after == nullptr) t_after = new std::vector<std::function<void()>>();
  t_after->push_back(std::move(work));
}

// ---- the logins ---------------------------------------------------------------------

namespace {

// A token as this process reaches it: the loaded module and the slot.
struct TokenId {
  const void* module = nullptr;
  CK_SLOT_ID slot = 0;
  bool operator==(const TokenId&) const = default;
};

struct LoginRecord {
  TokenId token;
  const void* owner;
  // The context whose session logged in; null once it ended without
  // reaching the logout (the login is then ended through another session
  // on the token).
  ZQXGPKI_Context* holder;
  std::int64_t lastUseMs;
};

std::vector<LoginRecord>& records() {
  static std::vector<LoginRecord> r;
  return r;
}

// The status of a logout that the token did not do: it was done, or there
// was no login (CKR_USER_NOT_LOGGED_IN).
constexpr int kNotLoggedIn = 9063;

const void* ownerOf(const ZQXGPKI_Context& ctx) { return ctx.owner != nullptr ? ctx.owner : &ctx; }

bool tokenOf(const ZQXGPKI_Context& ctx, TokenId* id) {
  const ZQXP11Context& m = ctx.module;
  if (!m.library || !ctx.session.library || m.currentSlot >= m.slots.size()) return false;
  *id = TokenId{&m.library->lease->module(), m.slots[m.currentSlot]};
  return true;
}

LoginRecord* find(const TokenId& token) {
  for (LoginRecord& r : records()) {
    if (r.token == token) return &r;
  }
  return nullptr;
}

// Logs out through `session`: true once the token has no login.
bool loggedOut(ZQXP11Session& session) {
  if (!session.library) return false;
  const int rc = ZQXP11_Logout(&session);
  return rc == 0 || rc == kNotLoggedIn;
}

// Ends the sign sessions' logins left unused past their bound, each through
// its holder's session (or, when the holder is gone, through ctx's session
// on that same token).
void endLeftLogins(ZQXGPKI_Context& ctx) {
  const std::int64_t now = tokenClockMs();
  TokenId mine;
  const bool hasToken = tokenOf(ctx, &mine);
  auto& all = records();
  for (auto it = all.begin(); it != all.end();) {
    if (now - it->lastUseMs < kSignSessionIdleMs) {
      ++it;
      continue;
    }
    ZQXP11Session* via = it->holder != nullptr ? &it->holder->session
                                               : (hasToken && it->token == mine ? &ctx.session : nullptr);
    if (via == nullptr || !loggedOut(*via)) {
      if (via != nullptr) LOGIN_LOG(ZQLOG_ERROR, "a sign session's left login could not be ended: the token stays busy");
      ++it;
      continue;
    }
    LOGIN_LOG(ZQLOG_INFO, "a sign session left unused for %lld s ended, logged out",
              static_cast<long long>(kSignSessionIdleMs / 1000));
    it = all.erase(it);
  }
}

}  // namespace

void recordLogin(ZQXGPKI_Context& ctx) {
  TokenId token;
  if (!tokenOf(ctx, &token)) return;
  std::erase_if(records(), [&](const LoginRecord& r) { return r.token == token; });
  records().push_back(LoginRecord{token, ownerOf(ctx), &ctx, tokenClockMs()});
}

void endLogin(ZQXGPKI_Context& ctx) {
  auto& all = records();
  const auto it = std::find_if(all.begin(), all.end(), [&](const LoginRecord& r) { return r.holder == &ctx; });
  if (it == all.end()) return;
  if (loggedOut(ctx.session)) {
    all.erase(it);
    return;
  }
  // The token may still be logged in: busy for everyone until a session on
  // it ends the login, which the next step on it tries at once.
  LOGIN_LOG(ZQLOG_ERROR, "a login's logout failed: the token stays busy until it is logged out");
  it->holder = nullptr;
  it->owner = nullptr;
  it->lastUseMs = tokenClockMs() - kSignSessionIdleMs;
}

int mayUseToken(ZQXGPKI_Context& ctx) {
  endLeftLogins(ctx);
  TokenId token;
  if (!tokenOf(ctx, &token)) return 0;
  if (LoginRecord* r = find(token); r != nullptr) {
    if (r->holder != nullptr && r->owner == ownerOf(ctx)) {
      r->lastUseMs = tokenClockMs();
      return 0;
    }
    LOGIN_LOG(ZQLOG_INFO, "the token's login is another page's sign session's: busy");
    return ZQXGPKI_TOKEN_BUSY;
  }
  // No login of ours: the session must show none either, or a login that
  // no call of ours holds would open the token's keys to this one.
  std::uint8_t loggedIn = 0;
  if (const int rc = ZQXP11_GetSessionInfo(&ctx.session, &loggedIn); rc != 0) return rc;
  if (loggedIn != 0) {
    LOGIN_LOG(ZQLOG_INFO, "the token shows a login that no call of ours holds: busy");
    return ZQXGPKI_TOKEN_BUSY;
  }
  return 0;
}

bool ownsLogin(const ZQXGPKI_Context& ctx) {
  TokenId token;
  if (!tokenOf(ctx, &token)) return false;
  const LoginRecord* r = find(token);
  return r != nullptr && r->holder != nullptr && r->owner == ownerOf(ctx);
}

}  // namespace brix::gpki
