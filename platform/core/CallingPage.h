#pragma once
// The page whose request the calling thread serves. The service names the
// page's site around the calls it makes into a session's adapter for that
// page; the components read it to count the page's gate answers, and tell
// the service back whether an answer of the page opened a gate, and with
// which values: the built-in ones are printed in the README, so a gate
// opened with them proves nothing about the page.
//
// It lives in this library because the library is loaded once per process;
// the components and adapters each carry their own copy of everything else.
#include <string>

#include "platform/core/Export.h"

namespace brix {

enum class GateOpened {
  No,
  // Opened with the component's built-in values, which anyone knows.
  WithBuiltInValues,
  // Opened with values the user's settings hold in place of the built-in
  // ones: the page's server knows them.
  WithOwnValues,
};

// The site of the page whose request the calling thread serves; "" outside
// of one.
BRIX_API std::string callingPageSite();
// That page's origin ("scheme://host[:port]"); "" outside of one, or when
// the service named only the site.
BRIX_API std::string callingPageOrigin();
// A key of that page's session (no secret: its place and stamp), which tells
// two sessions of one site apart; "" when the service named none.
BRIX_API std::string callingPageSession();
// Notes that an answer of the calling page opened a gate during the
// innermost CallingPage of the thread.
BRIX_API void noteCallingPageOpenedGate(bool builtInValues);
// What answers opened during the thread's innermost CallingPage so far (the
// own values win when both did).
BRIX_API GateOpened callingPageOpenedGate();

// Names the page's site (and origin and session) for the calls the thread
// makes during its lifetime. The texts are not copied: they must outlive the CallingPage
// (the dispatcher holds them for the whole request).
class BRIX_API CallingPage {
 public:
  explicit CallingPage(const char* site, const char* origin = nullptr, const char* session = nullptr);
  ~CallingPage();
  CallingPage(const CallingPage&) = delete;
  CallingPage& operator=(const CallingPage&) = delete;

 private:
  const char* previousSite_;
  const char* previousOrigin_;
  const char* previousSession_;
  GateOpened previousOpened_ = GateOpened::No;
};

}  // namespace brix
