#pragma once
// URIs of CRL distribution points in the form they compare in (RFC 5280
// section 7.4, RFC 3986 sections 6.2.2 and 6.2.3).

#include <string>
#include <string_view>

// The normal form of a URI: percent-encoded unreserved characters decoded
// and the other escapes' hex digits upper-cased (so "%2F" stays apart from
// "/"), scheme and host lower-cased, an empty port or the scheme's default
// port dropped, dot segments removed from the path and an empty path of an
// http or https URI made "/". Two URIs name the same resource when their
// normal forms are equal octet for octet. Text that is not a URI with a
// scheme gets the escape normalization only.
std::string zqxCryptUriNormal(std::string_view uri);

// Whether two URIs have the same normal form. URIs already in it (the
// common case: lower-case scheme and host, no port, no escapes, no dot
// segments) compare without being copied.
bool zqxCryptUriSame(std::string_view a, std::string_view b);
