// The component's prompt: its state over the host its dialogs run on, the
// process's dialog host unless a test set another. It sits above both the
// prompt's logic (ZQDetect) and that host (ZQDetectUiHost), which know
// nothing of each other's names beyond the DetectHost interface.
#include <atomic>

#include "token/ZQDetect.h"
#include "token/ZQDetectUiHost.h"

namespace brix::token {
namespace {

std::atomic<DetectHost*> componentHost{nullptr};

DetectHost& defaultDetectHost() {
  static UiDetectHost host(componentDetectState());
  return host;
}

}  // namespace

void setComponentDetectHost(DetectHost* host) { componentHost.store(host); }

}  // namespace brix::token

int ZQCrypto_DetectRemoveAndInsert(const char* provider, const char* name, std::uint32_t times,
                                   std::uint32_t flags) {
  brix::token::DetectHost* host = brix::token::componentHost.load();
  if (host == nullptr) host = &brix::token::defaultDetectHost();
  const int rc = brix::token::detectRemoveAndInsert(brix::token::componentDetectState(), *host, provider, name,
                                                    times, flags);
  // A page's method answers a prompt that could not be shown as any
  // dialog without a display does.
  return rc == -1 ? ZQDETECT_NOT_SHOWN : rc;
}
