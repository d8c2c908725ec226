#pragma once
// The one way XML from outside (a web page) is parsed: as UTF-8 whatever the
// declaration says, internal entities substituted and internal-subset default
// attributes completed, but nothing outside the text is ever read. A
// refusing external-entity loader is installed once per process, so any
// external entity, external DTD subset or network URL fails the parse
// instead of being fetched. XML_PARSE_HUGE is never used, which keeps
// libxml2's depth, name-length and entity-amplification limits; only the
// tree builder's bound on one text node is lifted, so that one text (a
// base64 attachment) may be as long as the document.
//
// The parse also stops itself once its own work passes a bound, whatever
// the document declares: counts of libxml2's work for it and of what it
// holds (platform/xmldom/ParseMeter.h), the same on every machine. The
// admission check of a document (what its markup may cost) comes first;
// this is the bound for whatever that misses.
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "platform/xmldom/ParseMeter.h"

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

// Parses UTF-8 text. Null when the text is not well-formed, has no root
// element, tried to load anything from outside, or its parse passed its
// bounds (parseBounds of its length unless given); `use`, when given, is
// what the parse used.
XmlDocPtr parseUtf8(std::string_view utf8);
XmlDocPtr parseUtf8(std::string_view utf8, const ParseBounds& bounds, ParseUse* use = nullptr);

}  // namespace brix::xmldom
