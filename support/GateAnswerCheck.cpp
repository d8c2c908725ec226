#include "support/GateAnswerCheck.h"

#include "platform/core/GateAnswerLimit.h"
#include "support/ZQLog.h"

namespace brix::support {

bool mayCompareAnswer() {
  const std::string origin = callingPageOrigin();
  if (origin.empty()) return true;
  const std::int64_t wait = gateAnswerLimit().waitMs(origin, monotonicMs());
  if (wait == 0) return true;
  ZQLOG(ZQLOG_WARN, "answer refused without comparison: too many wrong answers from '%s', %lld s left",
        origin.c_str(), static_cast<long long>((wait + 999) / 1000));
  return false;
}

void recordAnswer(bool right) {
  const std::string origin = callingPageOrigin();
  if (!origin.empty()) gateAnswerLimit().record(origin, right, monotonicMs());
}

}  // namespace brix::support
