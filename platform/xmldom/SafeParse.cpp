#include "platform/xmldom/SafeParse.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/xmldom/InlineText.h"
#include "platform/xmldom/WorkBudget.h"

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

struct ParserCtxtFree {
  void operator()(xmlParserCtxtPtr ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};

// The text handed to the parser piece by piece. A text held in memory as one
// input (xmlReadMemory) is looked ahead into from its first byte, and
// libxml2 without XML_PARSE_HUGE refuses a lookahead beyond 10 000 000
// bytes: a longer document then fails near its end, depending on what
// stands there. Read in pieces, the parser lets go of what it has read and
// its lookahead stays small, whatever the document's length.
struct Pieces {
  const char* next;
  std::size_t left;
};

int readPiece(void* context, char* buffer, int length) {
  auto* in = static_cast<Pieces*>(context);
  const std::size_t n = length > 0 ? std::min(in->left, static_cast<std::size_t>(length)) : 0;
  if (n == 0) return 0;
  std::memcpy(buffer, in->next, n);
  in->next += n;
  in->left -= n;
  return static_cast<int>(n);
}

}  // namespace

void initXml() {
  static std::once_flag once;
  std::call_once(once, [] {
    installCountedAllocator();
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

XmlDocPtr parseUtf8(std::string_view utf8) { return parseUtf8(utf8, parseBounds(utf8.size())); }

XmlDocPtr parseUtf8(std::string_view utf8, const ParseBounds& bounds, ParseUse* use) {
  initXml();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  // Each byte read counts on the work budget of the thread, if any.
  if (!chargeWork(kTextByteWork * utf8.size())) return nullptr;
  const std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
  if (ctxt == nullptr || ctxt->sax == nullptr) return nullptr;
  installMeteredCallbacks(*ctxt->sax);
  const InlineText inlineText(*ctxt->sax);
  tRefused = false;
  // A byte-order mark is no part of the text, as the parser takes it when
  // it holds the whole input at once.
  if (utf8.compare(0, 3, "\xef\xbb\xbf") == 0) utf8.remove_prefix(3);
  Pieces in{utf8.data(), utf8.size()};
  XmlDocPtr doc;
  bool over = false;
  {
    const ParseMeter meter(bounds, ctxt.get());
    doc.reset(xmlCtxtReadIO(ctxt.get(), readPiece, nullptr, &in, nullptr, "UTF-8", kOptions));
    over = meter.use().over;
    if (use != nullptr) *use = meter.use();
  }
  const bool refused = tRefused || over;
  tRefused = false;
  if (refused || doc == nullptr || xmlDocGetRootElement(doc.get()) == nullptr) return nullptr;
  return doc;
}

}  // namespace brix::xmldom
