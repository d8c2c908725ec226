#pragma once
// What the GPKI component's calls share, and the one lock that guards it.
//
// What a call uses belongs to the call or to its session's object: the PIN
// it was given or the user typed for it, the key it signs with and the
// token session it opened (the card layer, ZQXGPKICrypt.h), the document
// and the worker of its XML or PFX work, and, kept in the object, the code
// page, the gate, the token driver and reader slot, the PIN dialog latch and
// the sign session (GpkiObject.h). Calls of different sessions run at once;
// the calls of one session come one after the other (the service runs one
// call of a session at a time).
//
// What stays one per process, and what guards it:
//   - the token as this process reaches it, in one place (TokenStep.h),
//     which alone changes it: the turn by which every use of the token (open
//     a session and choose the certificate; log in with the call's PIN,
//     sign or decrypt, log out; close) is one short step (TokenStep), the
//     calls of the sites waiting served in turn, kept sites first; and the
//     record of each token's login, with the object whose call or sign
//     session made it and the context that logged in. Nothing else signs on
//     a login: another object's private-key call answers ZQXGPKI_TOKEN_BUSY
//     at once while a sign session holds it, and a sign session left unused
//     for kSignSessionIdleMs ends, logged out through its own session. The
//     PKCS#11 modules loaded (platform/p11) lock each module's calls
//     themselves, inside the step; they are loaded before a step and left
//     after it;
//   - the module search list (ZQXGPKICrypt.cpp): written under the token
//     lock when an object is made, and only when the module folder changed;
//   - the dialog library's state (support/: its module, language, PIN pad
//     and the confirmation's text): one dialog at a time, under the dialog
//     turn (platform/ui/DialogTurn.h), taken by each window for as long as
//     it is shown; a CryptoAPI signature's sign text is its thread's until
//     its confirmation takes it under that turn;
//   - the crypto library's set-up, the log and the content workers' places
//     and spare (WorkerPool.h, GpkiWorker.h), each behind its own small
//     lock that no wait and no other lock is taken under.
//
// The token's turn is never held across a wait: the thread that holds it
// shows no dialog and waits for no person, worker, place or worker's start
// (it is a HeldLock: ThreadWait stops a Debug build that tries). A call
// asks for the PIN before its step, and its page-fed work runs in the
// content worker before the step that answers the worker's sign request.
//
// Lock order, which every path follows: the token's turn, then the running
// method's named mutex between processes (ZQGPKI or PXGPKI, as the method's
// row says), then a PKCS#11 module's own lock. The dialog turn and the
// places are waits, taken only while none of these is held.
#include <cstdint>

#include "gpki_component/TokenStep.h"

namespace brix::gpki {

// A sign session's login ends when the session has not used it for this
// long (another page's call, or the session's own next one, ends it).
inline constexpr std::int64_t kSignSessionIdleMs = 60 * 1000;

// The token's clock: the monotonic clock, or the test's own clock file
// named by BRIX_TEST_TOKEN_CLOCK.
std::int64_t tokenClockMs();

// The call this thread runs for an object: whose it is (`owner`, the object),
// the named mutex its method's row names (null: none) and the object's PIN
// dialog latch (the pad for the next PIN asked, else the password box).
class CallScope {
 public:
  CallScope(const void* owner, const char* mutexName, bool* padNext);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  // The innermost scope of this thread; null outside any call.
  static const CallScope* current();
  const void* owner() const { return owner_; }
  const char* mutexName() const { return mutexName_; }
  // Takes the latch: true when the pad was asked for (it is cleared).
  bool takePad() const;

 private:
  const void* owner_;
  const char* mutexName_;
  bool* padNext_;
  const CallScope* outer_;
};

// The wait for a named mutex of the token methods, in ms.
std::uint32_t tokenMutexWaitMs();

}  // namespace brix::gpki
