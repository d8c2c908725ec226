#pragma once
// What an XML document may cost before it is parsed. The check reads the
// very text the engine's loader will parse (the DOCTYPE stripped, converted
// to UTF-8) by the XML grammar (xmldsig/XMLDSigMarkup.h), and bounds what
// drives libxml2's and the canonicaliser's work: it compares every
// attribute of an element with the earlier ones and looks up each prefix
// among the namespace declarations in scope, so attributes and in-scope
// declarations multiply per element. Attribute defaults of the internal
// subset, which the parser adds to their elements, count as attributes,
// and their values as bytes that the parse copies: at most the request
// body limit over the whole document.
//
// The internal subset is bounded too: libxml2 looks through an element's
// declared attributes for a second ID at each ID declaration and compares
// each enumerated value with the earlier ones, so their cost grows with
// the square of their number. A general entity referenced in an attribute
// value or default is copied at every use, with no bound of libxml2's, so
// such references are refused outright (character references and the
// five predefined entities stay allowed).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/ole/OleTypes.h"

namespace brix::gpki {

inline constexpr std::size_t kMaxXmlAttributes = 1000;         // on one element, defaults included
inline constexpr std::size_t kMaxXmlNamespaces = 1000;         // declarations in scope at one element
inline constexpr std::size_t kMaxXmlDepth = 256;               // libxml2's own limit without XML_PARSE_HUGE
inline constexpr std::uint64_t kMaxXmlWork = 100 * 1000 * 1000;  // sum over elements, see xmlElementWork
// The internal subset: besides these, one ID attribute declared per element
// (a second is a validity error anyway).
inline constexpr std::size_t kMaxXmlDeclarations = 1000;    // attribute definitions and <!ENTITY, <!ELEMENT, <!NOTATION
inline constexpr std::size_t kMaxXmlDeclaredValues = 1000;  // enumerated values of all attribute definitions
inline constexpr ole::LONG kXmlTooCostly = 5080;

// The work one element adds: the parser compares its attributes with one
// another and looks their prefixes up among the declarations in scope, and
// the canonicaliser sorts and compares the namespace nodes of every element
// with those of its ancestors, so the work grows with the square of the
// attributes and declarations together. At about 10 ns a unit in a Release
// build, the bound allows some 1 s of loading and canonicalising.
inline std::uint64_t xmlElementWork(std::size_t attributes, std::size_t namespacesInScope) {
  const std::uint64_t n = 1 + static_cast<std::uint64_t>(attributes) + namespacesInScope;
  return n * n;
}

// 0, or 5080 before any parse for a document (bytes in the code page its
// prolog declares, as an XML method holds it) that is longer than the
// request body limit, that the parser would refuse, that hides markup in
// entities, or that goes over one of the bounds above. A document whose
// code page is unknown or that does not convert is left to the method,
// which answers for it before anything is parsed.
ole::LONG xmlDocumentCost(std::string_view bytes);

// A document rated cheap: one that xmlDocumentCost lets through, of at most
// kCheapXmlBytes and kCheapXmlWork units (some 10 ms of parsing). Its call
// runs in a cheap call's place under a tight CPU bound (WorkerPool.h,
// GpkiWorker.h); what its references and transforms cost is not modelled,
// so a cheap call that runs long was mis-rated and ends with 5080.
inline constexpr std::size_t kCheapXmlBytes = std::size_t{16} << 10;
inline constexpr std::uint64_t kCheapXmlWork = 1000 * 1000;
bool xmlRatedCheap(std::string_view bytes);

}  // namespace brix::gpki
