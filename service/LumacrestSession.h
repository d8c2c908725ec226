#pragma once
// The session store and the request dispatcher of the main program.
//
// 32 session slots, each owning one loaded copy of an adapter library, with
// stamps per slot (service/SessionStamps.h; when all are taken, the order of
// service/SessionOrder.h says which gives way, or that a new session is
// refused), the session folders in the shared data folder, and the
// dispatcher that turns one parsed request into one answer map.
//
// Locking: every function here works on process-wide state. One lock,
// dispatchLock(), covers the session table (slots, stamps, the value store):
// handleLumacrestSession and releaseAllAdapters take it themselves; it is
// recursive, so a caller may hold it around a dispatch. The adapter call of
// a request runs outside of it, its session marked in a call meanwhile
// (service/SessionCalls.h): other pages' requests are served during a call
// that waits for the user. Each request keeps its own request map, answer
// and origin; only the slots are shared.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/Json.h"
#include "service/DispatchLock.h"
#include "service/SessionSlotCount.h"
#include "service/SessionStamps.h"

namespace brix::service {

// The service's own version text.
inline constexpr char kLumacrestVersion[] = "1.0.22.0804";

// The one lock of the session table, the value store and the window
// watcher's start and stop. The servers' threads and the final function
// never change them at the same time; adapter calls run outside of it.
DispatchLock& dispatchLock();

// Start-up: clears the slots and stamps, creates the shared data folder,
// draws the per-run key of the value store, writes the main version file,
// removes old session copies and re-creates "Tempfile/Session_0..31" (0700,
// checked), and keeps the sites that answered a gate right in files there
// (GateAnswerLimit). Call once, after the IPC receivers are started.
void initLumacrestSession();

// Releases one slot: the adapter is told to release itself, the library is
// unloaded and the session copy deleted. -1 and free slots do nothing. The
// caller clears the stamp.
void releaseSession(int index);

// Releases every session, the one created first first, and deletes
// leftover libraries lying directly in the shared data folder. Takes
// dispatchLock(). Calls in progress are waited for up to `callWait`
// (outside the lock); a session whose call is still running then stays
// loaded, as the program ends without it. Called by the final function.
void releaseAllAdapters(std::chrono::milliseconds callWait = std::chrono::milliseconds(0));

// The final function began: no request is dispatched and no call begins
// from now on, not even one that waited for its session or for its turn.
// Takes dispatchLock().
void beginFinal();

class WaitingRequest;

// What the dispatch of a request came to, on the thread that read it.
struct Dispatched {
  enum class Step {
    Answered,  // `answer` is the answer (NULL: none is sent)
    Parked,    // the request waits for its session (WaitingRequests.h)
    Call,      // a component call, for callLumacrestSession on another thread
  };
  Step step = Step::Answered;
  // Answered: the answer; Call: the answer so far (the call adds to it).
  rt::JsonMap* answer = nullptr;
  int index = -1;
  std::uint64_t stamp = kNoStamp;
  // Call: the page's origin, which its dialogs name, and a key of its
  // session (its place and stamp), which tells its dialogs from those of the
  // site's other sessions.
  std::string origin;
  std::string session;
};

// Turns one request into its answer, or parks it, or hands its component
// call on: everything but the component's call runs here (under
// dispatchLock(), which it takes), so only a request that calls a component
// needs another thread. A request naming a session that is busy (a call
// queued or running, or requests of it parked before this one) is parked
// with `waiter`, or answered kResultNoSessionPlace when its site or the
// service has as many parked as it may. `waiter` is the request's own: a
// request woken from its place is dispatched again with it.
Dispatched dispatchLumacrestSession(const rt::JsonMap* request, const char* origin, const std::string& site,
                                    WaitingRequest* waiter);
// The component call a dispatch handed on (`handed`, whose answer it takes
// over); the request and site are the dispatch's. The call waits for its
// component's turn, then begins unless its session gave way meanwhile
// (answered kResultNoSessionPlace) or the final function began (NULL).
rt::JsonMap* callLumacrestSession(const Dispatched& handed, const rt::JsonMap* request, const std::string& site);

// Turns one request into a new answer map that the caller serialises and
// frees (freeJsonMap), all on the calling thread: a request naming a busy
// session waits for it there. NULL for a NULL request or origin, or when the answer
// can't be allocated: then nothing is sent. `origin` is the page's origin as
// the HTTP front worked it out; a session answers only the origin that
// created it (for any other, its id is an unknown one). Takes dispatchLock().
rt::JsonMap* handleLumacrestSession(const rt::JsonMap* request, const char* origin);
// The same with the origin's site worked out by siteOfPage().
rt::JsonMap* handleLumacrestSession(const rt::JsonMap* request, const char* origin, const std::string& site);

// The site of a page's origin (PageOrigin.h), from a bounded cache of the
// origins seen lately: call it before taking dispatchLock().
std::string siteOfPage(const char* origin);

// Writes the sets of sites that answered a gate right, when a request
// changed them; a failure is logged. Slow (the files are synced): call it
// without holding dispatchLock().
void writeAnsweredSites();
// At the service's end: every change of the kept sites not yet written, a
// failed write's too; a failure is logged as an error (the changes are lost).
void writeAllAnsweredSites();

}  // namespace brix::service

#include <string>

namespace brix::service::test {

// The folder in which adapter libraries are looked for ("<folder>/<LibDir>/
// <ComName>.so") from the next initLumacrestSession on; empty: the program
// folder.
void setProgramFolder(const std::string& folder);

struct SessionView {
  bool occupied = false;
  std::string sessionId, adapterName, adapterVersion, installerVersion, libraryPath;
  bool isSessionCopy = false;
  void* module = nullptr;
  int browserMode = 0;
  bool generatedId = false;
  std::uint64_t stamp = kNoStamp;
  std::string site;
};
SessionView sessionView(int index);

}  // namespace brix::service::test
