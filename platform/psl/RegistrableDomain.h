#pragma once
// The registrable domain of a host name: the public suffix that the Public
// Suffix List names for it plus one more label ("a.b.bank.com.tw" ->
// "bank.com.tw", "x.github.io" -> "x.github.io"). The list is the
// distribution's (libpsl reads the newer of its packaged file and the copy
// built into the library), loaded once per process.
#include <optional>
#include <string>
#include <string_view>

namespace brix::psl {

// `host` is a DNS name in lower case, international labels in their
// punycode form ("xn--..."), as a serialised origin carries it. None when
// the host is itself a public suffix ("github.io", "com"), has one label
// only, or no list could be loaded.
std::optional<std::string> registrableDomain(std::string_view host);

}  // namespace brix::psl
