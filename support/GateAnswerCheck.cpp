#include "support/GateAnswerCheck.h"

#include "platform/core/GateAnswerLimit.h"
#include "support/ZQLog.h"

namespace brix::support {

bool mayCompareAnswer() {
  const std::string site = callingPageSite();
  if (site.empty()) return true;
  const std::int64_t wait = gateAnswerLimit().waitMs(site, monotonicMs());
  if (wait == 0) return true;
  ZQLOG(ZQLOG_WARN, "answer refused without comparison: too many wrong answers from '%s', %lld s left",
        site.c_str(), static_cast<long long>((wait + 999) / 1000));
  return false;
}

void recordAnswer(bool right) {
  if (right) noteCallingPageOpenedGate();
  const std::string site = callingPageSite();
  if (site.empty()) return;
  if (!gateAnswerLimit().record(site, right, monotonicMs())) {
    ZQLOG(ZQLOG_WARN, "the sites that answered right could not be written (%s); '%s' is kept for this run only",
          gateAnswerLimit().writeFailure().c_str(), site.c_str());
  }
}

}  // namespace brix::support
