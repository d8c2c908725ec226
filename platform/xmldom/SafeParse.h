#pragma once
// The one way XML from outside (a web page) is parsed: as UTF-8 whatever the
// declaration says, internal entities substituted and internal-subset default
// attributes completed, but nothing outside the text is ever read. A
// refusing external-entity loader is installed once per process, so any
// external entity, external DTD subset or network URL fails the parse
// instead of being fetched. XML_PARSE_HUGE is never used, which keeps
// libxml2's depth and entity-amplification limits.
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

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
// element, or tried to load anything from outside.
XmlDocPtr parseUtf8(std::string_view utf8);

}  // namespace brix::xmldom
