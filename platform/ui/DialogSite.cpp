/*
 * Builds the site name and the labelled site line a dialog window shows, from the calling page's
 * site and origin. The label comes from the innermost SiteLabel on the thread: each one points a
 * thread-local at its label and restores the enclosing one when it ends.
 */
#include "platform/ui/DialogSite.h"

#include "platform/core/CallingPage.h"
#include "platform/core/Utf16.h"

namespace brix::ui {
namespace {

thread_local const std::u16string* t_label = nullptr;

constexpr std::string_view kSchemeEnd = "://";

// "scheme://host" of an origin: the port, after the host (an IPv6 literal
// keeps the colons inside its brackets), left out.
std::string_view withoutPort(std::string_view origin) {
  const std::size_t start = origin.find(kSchemeEnd);
  const std::size_t hostAt = start == std::string_view::npos ? 0 : start + kSchemeEnd.size();
  const std::size_t close = origin.rfind(']');
  const std::size_t colon = origin.rfind(':');
  if (colon == std::string_view::npos || colon < hostAt) return origin;
  if (close != std::string_view::npos && close > colon) return origin;
  return origin.substr(0, colon);
}

}  // namespace

// Scopes must end in reverse order of creation, or the restored pointer is not the enclosing
// label.
SiteLabel::SiteLabel(const std::u16string& label) : outer_(t_label) { t_label = &label; }

SiteLabel::~SiteLabel() { t_label = outer_; }

std::u16string siteName(std::string_view site, std::string_view origin) {
  if (site.empty()) return {};
  const std::size_t scheme = site.find(kSchemeEnd);
  const std::string_view domain = scheme == std::string_view::npos ? site : site.substr(scheme + kSchemeEnd.size());
  const std::string_view page = withoutPort(origin.empty() ? site : origin);
  return utf8ToUtf16(std::string(domain) + " (" + std::string(page) + ")");
}

AskingSite askingSiteOfThread() {
  AskingSite asking;
  asking.name = siteName(callingPageSite(), callingPageOrigin());
  if (asking.named()) {
    asking.line = t_label != nullptr ? *t_label : std::u16string(kDefaultSiteLabel);
    asking.line += asking.name;
  }
  return asking;
}

std::u16string titleNamingSite(std::u16string_view title, const AskingSite& site) {
  if (!site.named()) return std::u16string(title);
  if (title.empty()) return site.name;
  std::u16string shown(title);
  shown += u" - ";
  shown += site.name;
  return shown;
}

}  // namespace brix::ui
