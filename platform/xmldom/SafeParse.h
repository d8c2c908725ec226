#pragma once
// The one way XML from outside (a web page) is parsed: as UTF-8 whatever the
// declaration says, internal entities substituted and internal-subset default
// attributes completed, but nothing outside the text is ever read. A
// refusing external-entity loader is installed once per process, so any
// external entity, external DTD subset or network URL fails the parse
// instead of being fetched. XML_PARSE_HUGE is never used, which keeps
// libxml2's depth and entity-amplification limits.
//
// The parse also stops itself once its own work passes a bound, whatever
// the document declares: the bytes that libxml2 allocates for it (its
// allocator is counted per thread) and the CPU time of its thread, checked
// from the callbacks that libxml2 calls per declaration, element, text run
// and entity reference. The admission check of a document (what its markup
// may cost) comes first; this is the bound for whatever that misses.
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace brix::xmldom {

struct XmlDocFree {
  void operator()(xmlDocPtr doc) const noexcept { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// Installs the refusing loader and initialises libxml2 (once; safe to call
// from anywhere). Never followed by xmlCleanupParser: we live in libraries.
void initXml();

// Keeps libxml2's error lines off stderr on this thread while it lives;
// failures are reported through results instead.
class QuietErrors {
 public:
  QuietErrors();
  ~QuietErrors();
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  xmlGenericErrorFunc generic_;
  void* genericContext_;
  xmlStructuredErrorFunc structured_;
  void* structuredContext_;
};

// The bounds of one parse, linear in the text's length. Measured in a
// Release build on a plain order document just under the request body
// limit of 16 MiB: libxml2 allocates some 17 bytes per byte of text (33 for
// a text of nothing but empty elements) and parses 1 MiB in about 0.03 s of
// CPU (0.3 s for the empty elements), far below either bound.
inline constexpr std::uint64_t kParseAllocationSlack = 16u << 20;
inline constexpr std::uint64_t kParseAllocationPerByte = 48;
inline constexpr std::uint64_t kParseCpuSlackNs = 2000000000u;
inline constexpr std::uint64_t kParseCpuPerMiBNs = 1000000000u;

struct ParseBounds {
  std::uint64_t allocatedBytes;  // asked of libxml2's allocator, freed or not
  std::uint64_t cpuNs;           // the parsing thread's CPU time
};
ParseBounds parseBounds(std::size_t textBytes);

// Parses UTF-8 text. Null when the text is not well-formed, has no root
// element, tried to load anything from outside, or its parse passed its
// bounds (parseBounds of its length unless given).
XmlDocPtr parseUtf8(std::string_view utf8);
XmlDocPtr parseUtf8(std::string_view utf8, const ParseBounds& bounds);

}  // namespace brix::xmldom
