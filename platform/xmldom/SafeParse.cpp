#include "platform/xmldom/SafeParse.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <mutex>

namespace brix::xmldom {
namespace {

// Set by the loader while a parse of this thread runs; any refusal fails it.
thread_local bool tRefused = false;

xmlParserInputPtr refuseExternal(const char* /*url*/, const char* /*id*/, xmlParserCtxtPtr ctxt) {
  tRefused = true;
  if (ctxt != nullptr) xmlStopParser(ctxt);
  return nullptr;
}

// Substitute internal entities (XML_PARSE_NOENT) and complete default
// attributes from the internal subset (XML_PARSE_DTDATTR), as canonical XML
// needs; XML_PARSE_DTDATTR also asks for the external subset, which then
// reaches the refusing loader. Never DTDLOAD, never HUGE.
constexpr int kOptions = XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NONET |
                         XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

void ignoreGeneric(void*, const char*, ...) {}

}  // namespace

void initXml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuseExternal);
  });
}

QuietErrors::QuietErrors()
    : generic_(xmlGenericError),
      genericContext_(xmlGenericErrorContext),
      structured_(xmlStructuredError),
      structuredContext_(xmlStructuredErrorContext) {
  xmlSetGenericErrorFunc(nullptr, ignoreGeneric);
  xmlSetStructuredErrorFunc(nullptr, [](void*, xmlErrorPtr) {});
}

QuietErrors::~QuietErrors() {
  xmlSetGenericErrorFunc(genericContext_, generic_);
  xmlSetStructuredErrorFunc(structuredContext_, structured_);
}

XmlDocPtr parseUtf8(std::string_view utf8) {
  initXml();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  tRefused = false;
  XmlDocPtr doc(xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", kOptions));
  const bool refused = tRefused;
  tRefused = false;
  if (refused || doc == nullptr || xmlDocGetRootElement(doc.get()) == nullptr) return nullptr;
  return doc;
}

}  // namespace brix::xmldom
