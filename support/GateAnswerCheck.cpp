/*
 * Ties the components' challenge checks to the gate answer limit, keyed by the site of the page
 * the calling thread serves. When no site is known, each function returns early: comparison is
 * allowed, nothing is counted, and the site counts as not kept. Waits and records are timed by
 * gateClockMs, so tests can hold the clock still.
 */
#include "support/GateAnswerCheck.h"

#include "platform/core/CallingPage.h"
#include "support/GateClock.h"
#include "support/ZQLog.h"

namespace brix::support {

bool mayCompareAnswer(GateComponent component) {
  const std::string site = callingPageSite();
  if (site.empty()) return true;
  const std::int64_t wait = gateAnswerLimit().waitMs(component, site, gateClockMs());
  if (wait == 0) return true;
  ZQLOG(ZQLOG_WARN, "answer refused without comparison: too many wrong answers from '%s', %lld s left",
        site.c_str(), static_cast<long long>((wait + 999) / 1000));
  return false;
}

void recordAnswer(GateComponent component, bool right, bool builtInValues) {
  // The service hears of a right answer even when no site is known, since this comes before the
  // site check.
  if (right) noteCallingPageOpenedGate(builtInValues);
  const std::string site = callingPageSite();
  if (site.empty()) return;
  // A wrong answer counts as Wrong whatever values were used; a right one is split by whether the
  // built-in values answered it.
  const GateAnswer answer =
      !right ? GateAnswer::Wrong : (builtInValues ? GateAnswer::RightToBuiltInValues : GateAnswer::Right);
  gateAnswerLimit().record(component, site, answer, gateClockMs());
}

void keepCallingSiteForRightPin(GateComponent component) {
  const std::string site = callingPageSite();
  if (site.empty()) return;
  gateAnswerLimit().record(component, site, GateAnswer::Right, gateClockMs());
}

bool callingSiteKept(GateComponent component) {
  const std::string site = callingPageSite();
  return !site.empty() && gateAnswerLimit().answeredRight(component, site);
}

}  // namespace brix::support
