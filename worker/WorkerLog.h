#pragma once
// The worker's log prefix "LumacrestWorker-<session id>", made at start.
#include <string>

namespace brix::worker {

const std::string& logPrefix();
void setLogPrefix(std::string prefix);

// A command that failed, said on standard error for whoever ran the worker
// ("BrixLumacrestWorker: <text><detail>"); reportFailure logs it as an
// error too.
void tellFailure(const char* text, const char* detail);
void reportFailure(const char* text, const char* detail);

}  // namespace brix::worker
