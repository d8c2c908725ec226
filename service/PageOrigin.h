#pragma once
// The origin of the page behind a request, in its serialised form
// (RFC 6454 section 6.1): "scheme://host" or "scheme://host:port", the
// scheme and host in lower case, the scheme's default port left out. Two
// spellings of one origin give one text, and a text that is no origin gives
// none: sessions and the limit on wrong gate answers are keyed by it.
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

}  // namespace brix::service
