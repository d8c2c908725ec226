#pragma once
// What an XML document may cost before it is parsed. libxml2 checks each
// attribute of an element against all the earlier ones, so an element with
// a great many attributes takes quadratic time while the token
// mutex is held; a document over the service's request body limit is
// refused as well. The check is one linear scan of the markup, made before
// any parse.
#include <cstddef>
#include <string_view>

#include "platform/ole/OleTypes.h"

namespace brix::gpki {

inline constexpr std::size_t kMaxXmlAttributes = 1000;
inline constexpr ole::LONG kXmlTooCostly = 5080;

// 0, or 5080 when one element has more than kMaxXmlAttributes attributes or
// the document is longer than the request body limit. The text forms count
// code units, the byte form bytes; only ASCII markup characters are looked
// at, so any ASCII-compatible 8-bit encoding (UTF-8, Big5, GB2312) works.
ole::LONG xmlDocumentCost(std::string_view bytes);
ole::LONG xmlDocumentCost(std::u16string_view text);

}  // namespace brix::gpki
