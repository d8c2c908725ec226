#pragma once
// The origin of the page behind a request, in its serialised form
// (RFC 6454 section 6.1): "scheme://host" or "scheme://host:port", the
// scheme and host in lower case, the scheme's default port left out. Two
// spellings of one origin give one text, and a text that is no origin gives
// none: a session answers the origin that created it.
//
// The site of an origin is what browsers take for one: the scheme plus the
// registrable domain of the host by the Public Suffix List, the port left
// out ("https://a.b.bank.com.tw:8443" -> "https://bank.com.tw"). An IP
// literal, a single-label host and a host that is itself a public suffix
// ("github.io") are each their own site. A host written with the root's
// final dot keeps it ("https://bank.com.tw." -> "https://bank.com.tw."). Session shares and the limit on
// wrong gate answers are counted per site, so that a page's subdomains
// spend only their own site's share.
#include <optional>
#include <string>
#include <string_view>

namespace brix::service {

// The origin an Origin header names: the whole value must be
// scheme://host[:port].
std::optional<std::string> originOfOriginHeader(std::string_view value);
// The origin of the page a Referer header names: scheme://host[:port]
// followed by the end, a path, a query or a fragment (no user name).
std::optional<std::string> originOfReferer(std::string_view value);
// The site of a serialised origin; a text that is no origin is its own.
std::string siteOfOrigin(std::string_view origin);

}  // namespace brix::service
