#pragma once
// The worker's log prefix "LumacrestWorker-<session id>", made at start.
#include <string>

namespace brix::worker {

const std::string& logPrefix();
void setLogPrefix(std::string prefix);

}  // namespace brix::worker
