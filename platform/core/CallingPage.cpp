#include "platform/core/CallingPage.h"

#include <utility>

namespace brix {
namespace {

thread_local std::string t_site;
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

CallingPage::CallingPage(const char* site) : previousSite_(std::move(t_site)), previousOpened_(t_opened) {
  t_site = site != nullptr ? site : "";
  t_opened = GateOpened::No;
}

CallingPage::~CallingPage() {
  t_site = std::move(previousSite_);
  t_opened = previousOpened_;
}

}  // namespace brix
