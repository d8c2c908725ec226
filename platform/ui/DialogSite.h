#pragma once
// The site that asks for a dialog, as its window shows it. Every window a
// person sees names the page's site in its title and in a line of its text
// (the host adds both to whatever the dialog shows), so that a person can
// tell the bank's PIN pad from another page's identical one.
//
// The name is the registrable domain, set apart first, then the scheme and
// host of the page's origin (the port left out):
//   "bank.com.tw (https://www.bank.com.tw)"
// so a host made to look like another site's ("www.bank.com.tw.evil.example")
// still shows the domain it belongs to ("evil.example (https://...)"). The
// service checked the origin's characters (letters, digits, '-', '.', '_',
// '~', an IPv6 literal; international names as punycode), so nothing in it
// can reorder or hide the text.
//
// The line is the dialog library's label in the library's language, then the
// name. A dialog asked for outside of a page's call names no site; a dialog a
// dialog procedure opens (on the dialog's thread) names its parent's.
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::ui {

struct AskingSite {
  std::u16string name;  // empty: no page asks
  std::u16string line;  // the label and the name
  bool named() const { return !name.empty(); }
};

// The label of the site line for the dialogs the thread asks for while it
// lives (the innermost one counts). Not copied: it must outlive the scope.
class BRIX_API SiteLabel {
 public:
  explicit SiteLabel(const std::u16string& label);
  ~SiteLabel();
  SiteLabel(const SiteLabel&) = delete;
  SiteLabel& operator=(const SiteLabel&) = delete;

 private:
  const std::u16string* outer_;
};

// The label without a SiteLabel.
inline constexpr std::u16string_view kDefaultSiteLabel = u"Site asking: ";

// The name of a site ("https://bank.com.tw") and one of its origins
// ("https://www.bank.com.tw:8443"; empty: the site's own).
BRIX_API std::u16string siteName(std::string_view site, std::string_view origin);

// The site of the page whose call the thread serves (CallingPage), with the
// thread's label.
BRIX_API AskingSite askingSiteOfThread();

// The title a window shows: the dialog's own, then the site's name.
BRIX_API std::u16string titleNamingSite(std::u16string_view title, const AskingSite& site);

}  // namespace brix::ui
