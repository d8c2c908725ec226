#pragma once
// The WebATM component's remove/re-insert prompt: the shared prompt with
// this component's device table (45 rows), its own texts, and one dialog
// template (30010) for every language. Installed when the module loads;
// callers then use ZQCrypto_DetectRemoveAndInsert (token/ZQDetect.h):
//
//   int ZQCrypto_DetectRemoveAndInsert(const char* provider, const char* reader,
//                                      std::uint32_t times, std::uint32_t flags);
//
// provider "" or null; reader the card's reader (the one the calling object
// connected to); times: low byte the countdown in seconds (60 in the
// transaction methods), next byte the wait dialog's seconds; flags 0x20000 or 0x30000. Results: 0 the
// card was pulled and put back, 5070 cancelled, 5073 time-out, 5074 the
// smart-card service is stopped, 5001 no dialog could be shown. The prompt
// does not look at which card came back: callers that must have the same
// card compare its serial afterwards.
#include <span>

#include "token/ZQDetect.h"

namespace brix::webatm {

std::span<const ZQTokenDevice> webAtmTokenDevices();
const ZQDetectTexts& webAtmDetectTexts();
brix::token::DetectConfig webAtmDetectConfig();

// Makes this component's tables the ones of its prompt.
void installReplugPrompt();

}  // namespace brix::webatm
