/*
 * Keeps the innermost CallingPage's site, origin, session and gate note in thread-local pointers
 * and state. Each CallingPage saves the values it replaces and puts them back when destroyed, so
 * nested scopes unwind in reverse order and each thread sees only its own page.
 */
#include "platform/core/CallingPage.h"

namespace brix {
namespace {

// The innermost CallingPage's own text: never copied, so naming the page
// around each request allocates nothing.
thread_local const char* t_site = "";
thread_local const char* t_origin = "";
thread_local const char* t_session = "";
thread_local GateOpened t_opened = GateOpened::No;

}  // namespace

std::string callingPageSite() { return t_site; }

std::string callingPageOrigin() { return t_origin; }

std::string callingPageSession() { return t_session; }

// A note with the user's own values always wins. A built-in note only raises No, so WithOwnValues
// is never lowered back to WithBuiltInValues.
void noteCallingPageOpenedGate(bool builtInValues) {
  if (!builtInValues) {
    t_opened = GateOpened::WithOwnValues;
  } else if (t_opened == GateOpened::No) {
    t_opened = GateOpened::WithBuiltInValues;
  }
}

GateOpened callingPageOpenedGate() { return t_opened; }

CallingPage::CallingPage(const char* site, const char* origin, const char* session)
    : previousSite_(t_site), previousOrigin_(t_origin), previousSession_(t_session), previousOpened_(t_opened) {
  t_site = site != nullptr ? site : "";
  t_origin = origin != nullptr ? origin : "";
  t_session = session != nullptr ? session : "";
  // Each scope starts with a fresh gate note. When it ends, the outer scope's note is restored,
  // not merged with this one.
  t_opened = GateOpened::No;
}

CallingPage::~CallingPage() {
  t_site = previousSite_;
  t_origin = previousOrigin_;
  t_session = previousSession_;
  t_opened = previousOpened_;
}

}  // namespace brix
