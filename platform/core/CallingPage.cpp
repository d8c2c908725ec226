#include "platform/core/CallingPage.h"

namespace brix {
namespace {

// The innermost CallingPage's own text: never copied, so naming the page
// around each request allocates nothing.
thread_local const char* t_site = "";
thread_local GateOpened t_opened = GateOpened::No;

}  // namespace

std::string callingPageSite() { return t_site; }

void noteCallingPageOpenedGate(bool builtInValues) {
  if (!builtInValues) {
    t_opened = GateOpened::WithOwnValues;
  } else if (t_opened == GateOpened::No) {
    t_opened = GateOpened::WithBuiltInValues;
  }
}

GateOpened callingPageOpenedGate() { return t_opened; }

CallingPage::CallingPage(const char* site) : previousSite_(t_site), previousOpened_(t_opened) {
  t_site = site != nullptr ? site : "";
  t_opened = GateOpened::No;
}

CallingPage::~CallingPage() {
  t_site = previousSite_;
  t_opened = previousOpened_;
}

}  // namespace brix
