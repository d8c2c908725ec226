#include "platform/xmldom/SafeParse.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The work of the parse that runs on this thread, while one runs.
struct ParseWork {
  std::uint64_t allocated = 0;  // bytes asked of libxml2's allocator
  std::uint64_t allocationBound = 0;
  std::uint64_t cpuStartNs = 0;
  std::uint64_t cpuBoundNs = 0;
  unsigned callbacks = 0;
  bool over = false;
};
thread_local ParseWork* tWork = nullptr;

// libxml2's allocator, counted for the parse of this thread. No header is
// added, so blocks allocated before the hooks were set free alike.
void* countedMalloc(std::size_t size) {
  if (tWork != nullptr) tWork->allocated += size;
  return std::malloc(size);
}
void* countedRealloc(void* block, std::size_t size) {
  if (tWork != nullptr) tWork->allocated += size;
  return std::realloc(block, size);
}
char* countedStrdup(const char* text) {
  if (tWork != nullptr) tWork->allocated += std::strlen(text) + 1;
  return ::strdup(text);
}

std::uint64_t threadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The thread's CPU clock is a system call (some microseconds), so it is
// read once the callbacks since the last reading weigh kCpuEvery: element
// and text callbacks weigh 1, entity references kReferenceWeight and
// declarations, where libxml2's own work per call can grow with the
// earlier ones, kDeclarationWeight.
constexpr unsigned kCpuEvery = 1024;
constexpr unsigned kContentWeight = 1;
constexpr unsigned kReferenceWeight = 16;
constexpr unsigned kDeclarationWeight = 64;

// After a callback has done its work: stops the parse once its work has
// passed a bound.
void checkWork(void* ctx, unsigned weight) {
  ParseWork* w = tWork;
  if (w == nullptr || w->over) return;
  bool over = w->allocated > w->allocationBound;
  w->callbacks += weight;
  if (!over && w->callbacks >= kCpuEvery) {
    w->callbacks = 0;
    over = threadCpuNs() - w->cpuStartNs > w->cpuBoundNs;
  }
  if (!over) return;
  w->over = true;
  tRefused = true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

// Each callback that libxml2 calls per declaration, element, text run and
// entity reference runs the SAX2 tree builder and then checks the work.
void onStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int nbNamespaces,
                    const xmlChar** namespaces, int nbAttributes, int nbDefaulted, const xmlChar** attributes) {
  xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                        attributes);
  checkWork(ctx, kContentWeight);
}
void onEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
  xmlSAX2EndElementNs(ctx, localname, prefix, uri);
  checkWork(ctx, kContentWeight);
}
void onCharacters(void* ctx, const xmlChar* text, int length) {
  xmlSAX2Characters(ctx, text, length);
  checkWork(ctx, kContentWeight);
}
void onCdata(void* ctx, const xmlChar* text, int length) {
  xmlSAX2CDataBlock(ctx, text, length);
  checkWork(ctx, kContentWeight);
}
void onComment(void* ctx, const xmlChar* text) {
  xmlSAX2Comment(ctx, text);
  checkWork(ctx, kContentWeight);
}
void onProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
  xmlSAX2ProcessingInstruction(ctx, target, data);
  checkWork(ctx, kContentWeight);
}
xmlEntityPtr onGetEntity(void* ctx, const xmlChar* name) {
  xmlEntityPtr entity = xmlSAX2GetEntity(ctx, name);
  checkWork(ctx, kReferenceWeight);
  return tWork != nullptr && tWork->over ? nullptr : entity;
}
xmlEntityPtr onGetParameterEntity(void* ctx, const xmlChar* name) {
  xmlEntityPtr entity = xmlSAX2GetParameterEntity(ctx, name);
  checkWork(ctx, kReferenceWeight);
  return tWork != nullptr && tWork->over ? nullptr : entity;
}
void onEntityDecl(void* ctx, const xmlChar* name, int type, const xmlChar* publicId, const xmlChar* systemId,
                  xmlChar* content) {
  xmlSAX2EntityDecl(ctx, name, type, publicId, systemId, content);
  checkWork(ctx, kDeclarationWeight);
}
void onAttributeDecl(void* ctx, const xmlChar* element, const xmlChar* name, int type, int def,
                     const xmlChar* defaultValue, xmlEnumerationPtr tree) {
  xmlSAX2AttributeDecl(ctx, element, name, type, def, defaultValue, tree);
  checkWork(ctx, kDeclarationWeight);
}
void onElementDecl(void* ctx, const xmlChar* name, int type, xmlElementContentPtr content) {
  xmlSAX2ElementDecl(ctx, name, type, content);
  checkWork(ctx, kDeclarationWeight);
}
void onNotationDecl(void* ctx, const xmlChar* name, const xmlChar* publicId, const xmlChar* systemId) {
  xmlSAX2NotationDecl(ctx, name, publicId, systemId);
  checkWork(ctx, kDeclarationWeight);
}

struct ParserCtxtFree {
  void operator()(xmlParserCtxtPtr ctxt) const noexcept { xmlFreeParserCtxt(ctxt); }
};

// Sets this thread's parse work for its lifetime.
class WorkScope {
 public:
  explicit WorkScope(ParseWork& work) { tWork = &work; }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;
  ~WorkScope() { tWork = nullptr; }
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

ParseBounds parseBounds(std::size_t textBytes) {
  return {kParseAllocationSlack + kParseAllocationPerByte * textBytes,
          kParseCpuSlackNs + kParseCpuPerMiBNs * textBytes / (1u << 20)};
}

void initXml() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlMemSetup(std::free, countedMalloc, countedRealloc, countedStrdup);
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

XmlDocPtr parseUtf8(std::string_view utf8, const ParseBounds& bounds) {
  initXml();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  const std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
  if (ctxt == nullptr || ctxt->sax == nullptr) return nullptr;
  xmlSAXHandler& sax = *ctxt->sax;
  sax.startElementNs = onStartElement;
  sax.endElementNs = onEndElement;
  sax.characters = onCharacters;
  sax.ignorableWhitespace = onCharacters;
  sax.cdataBlock = onCdata;
  sax.comment = onComment;
  sax.processingInstruction = onProcessingInstruction;
  sax.getEntity = onGetEntity;
  sax.getParameterEntity = onGetParameterEntity;
  sax.entityDecl = onEntityDecl;
  sax.attributeDecl = onAttributeDecl;
  sax.elementDecl = onElementDecl;
  sax.notationDecl = onNotationDecl;

  ParseWork work;
  work.allocationBound = bounds.allocatedBytes;
  work.cpuBoundNs = bounds.cpuNs;
  work.cpuStartNs = threadCpuNs();
  tRefused = false;
  // A byte-order mark is no part of the text, as the parser takes it when
  // it holds the whole input at once.
  if (utf8.compare(0, 3, "\xef\xbb\xbf") == 0) utf8.remove_prefix(3);
  Pieces in{utf8.data(), utf8.size()};
  XmlDocPtr doc;
  {
    const WorkScope scope(work);
    doc.reset(xmlCtxtReadIO(ctxt.get(), readPiece, nullptr, &in, nullptr, "UTF-8", kOptions));
  }
  const bool refused = tRefused;
  tRefused = false;
  if (refused || doc == nullptr || xmlDocGetRootElement(doc.get()) == nullptr) return nullptr;
  return doc;
}

}  // namespace brix::xmldom
