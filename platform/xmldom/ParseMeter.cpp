#include "platform/xmldom/ParseMeter.h"

#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "platform/xmldom/WorkBudget.h"

namespace brix::xmldom {

struct ParseMeter::State {
  ParseUse& use;
  ParseBounds bounds;
  std::int64_t held = 0;  // may go below 0 when the parse frees older blocks
  std::uint64_t declarations = 0;
  // The parse's own context: an entity's first expansion runs in a context
  // of its own, and stopping that one alone lets the outer parse run on.
  xmlParserCtxtPtr outer;
};

namespace {

thread_local ParseMeter::State* tMeter = nullptr;

// The weight of each callback, in units of work beside the bytes that
// libxml2 allocates in it.
enum class Work { Element, EndElement, Text, Markup, Reference, Declaration, Error };
constexpr std::uint64_t kWeight[] = {
    /* Element */ 32,
    /* EndElement */ 8,
    /* Text: plus each byte copied */ 8,
    /* Markup: comment, processing instruction */ 8,
    /* Reference: an entity looked up */ 64,
    // A declaration: libxml2's work for one looks through the earlier ones
    // of its element, so the k-th declaration weighs k times this.
    /* Declaration */ 64,
    // An error the parser recovers from (an unbound prefix, a second ID):
    // libxml2 formats its message, growing the buffer and formatting again
    // until it fits, and copies it with the names it quotes. Per byte of
    // the message. A document that signs raises none or a few.
    /* Error */ 64,
};

// libxml2's allocator, counted for the metered parse of this thread. No
// header is added, so blocks allocated before the hooks were set free alike.
std::int64_t heldSize(void* block) { return block != nullptr ? static_cast<std::int64_t>(malloc_usable_size(block)) : 0; }

void held(ParseMeter::State& m, std::int64_t change) {
  m.held += change;
  if (m.held > 0) m.use.heldBytes = std::max(m.use.heldBytes, static_cast<std::uint64_t>(m.held));
}

// What a block weighs on the work budget: a block asked for costs its
// allocation and freeing (whatever its size: libxml2 asks for room it may
// not fill, 1 000 bytes for each text the canonicaliser escapes) and the
// bytes written into it; a block grown is copied and filled to its new
// size, a string copied is its length.
constexpr std::uint64_t kBlockWork = 64;
constexpr std::uint64_t kBlockBytesShare = 8;

void* countedMalloc(std::size_t size) {
  void* block = std::malloc(size);
  chargeWork(kBlockWork + size / kBlockBytesShare);
  if (ParseMeter::State* m = tMeter) {
    m->use.work += size;
    held(*m, heldSize(block));
  }
  return block;
}
void* countedRealloc(void* block, std::size_t size) {
  ParseMeter::State* m = tMeter;
  const std::int64_t before = m != nullptr ? heldSize(block) : 0;
  void* grown = std::realloc(block, size);
  chargeWork(size);
  if (m != nullptr && (grown != nullptr || size == 0)) {
    m->use.work += size;
    held(*m, heldSize(grown) - before);
  }
  return grown;
}
char* countedStrdup(const char* text) {
  char* copy = ::strdup(text);
  const std::size_t size = std::strlen(text) + 1;
  chargeWork(kBlockWork + size);
  if (ParseMeter::State* m = tMeter) {
    m->use.work += size;
    held(*m, heldSize(copy));
  }
  return copy;
}
void countedFree(void* block) {
  if (ParseMeter::State* m = tMeter) held(*m, -heldSize(block));
  std::free(block);
}

// After a callback has done its work: stops the parse once it has passed a
// bound (its own, or the work budget of the thread), the context of the
// callback and the parse's own, on every callback from then on.
void charge(void* ctx, Work kind, std::uint64_t units) {
  ParseMeter::State* m = tMeter;
  if (m == nullptr) return;
  if (!m->use.over) {
    m->use.work += kWeight[static_cast<int>(kind)] * units;
    if (m->use.work <= m->bounds.work && m->use.heldBytes <= m->bounds.heldBytes && !workOver()) return;
    m->use.over = true;
  }
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
  if (m->outer != nullptr && m->outer != ctx) xmlStopParser(m->outer);
}

bool stopped() { return tMeter != nullptr && tMeter->use.over; }

// What a callback weighs beyond its kind: the bytes of a text, the place
// of a declaration.
template <Work K, class... A>
std::uint64_t units(const A&... args) {
  if constexpr (K == Work::Text) {
    return 1 + static_cast<std::uint64_t>(std::max(0, std::get<1>(std::tie(args...)))) / kWeight[int(Work::Text)];
  } else if constexpr (K == Work::Declaration) {
    return tMeter != nullptr ? ++tMeter->declarations : 1;
  } else {
    return 1;
  }
}

// One SAX2 callback, then its weight on the meter.
template <auto F, Work K>
struct Metered;
template <class R, class... A, R (*F)(void*, A...), Work K>
struct Metered<F, K> {
  static R call(void* ctx, A... args) {
    if constexpr (std::is_void_v<R>) {
      if constexpr (K == Work::Text) {
        // One text of any length joins into one node: the tree builder's
        // own 10 000 000-byte bound on a text node is lifted for this call
        // only; the meter bounds the text instead.
        auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
        const int options = ctxt->options;
        ctxt->options |= XML_PARSE_HUGE;
        F(ctx, args...);
        ctxt->options = options;
      } else {
        F(ctx, args...);
      }
      charge(ctx, K, units<K>(args...));
    } else {
      R result = F(ctx, args...);
      charge(ctx, K, units<K>(args...));
      return stopped() ? nullptr : result;
    }
  }
};

// The callbacks that libxml2 calls per declaration, element, text run and
// entity reference, with their weights.
struct Callback {
  void (*install)(xmlSAXHandler&);
};
constexpr Callback kCallbacks[] = {
    {[](xmlSAXHandler& s) { s.startElementNs = Metered<xmlSAX2StartElementNs, Work::Element>::call; }},
    {[](xmlSAXHandler& s) { s.endElementNs = Metered<xmlSAX2EndElementNs, Work::EndElement>::call; }},
    {[](xmlSAXHandler& s) { s.characters = Metered<xmlSAX2Characters, Work::Text>::call; }},
    {[](xmlSAXHandler& s) { s.ignorableWhitespace = Metered<xmlSAX2Characters, Work::Text>::call; }},
    {[](xmlSAXHandler& s) { s.cdataBlock = Metered<xmlSAX2CDataBlock, Work::Text>::call; }},
    {[](xmlSAXHandler& s) { s.comment = Metered<xmlSAX2Comment, Work::Markup>::call; }},
    {[](xmlSAXHandler& s) { s.processingInstruction = Metered<xmlSAX2ProcessingInstruction, Work::Markup>::call; }},
    {[](xmlSAXHandler& s) { s.getEntity = Metered<xmlSAX2GetEntity, Work::Reference>::call; }},
    {[](xmlSAXHandler& s) { s.getParameterEntity = Metered<xmlSAX2GetParameterEntity, Work::Reference>::call; }},
    {[](xmlSAXHandler& s) { s.entityDecl = Metered<xmlSAX2EntityDecl, Work::Declaration>::call; }},
    {[](xmlSAXHandler& s) { s.attributeDecl = Metered<xmlSAX2AttributeDecl, Work::Declaration>::call; }},
    {[](xmlSAXHandler& s) { s.elementDecl = Metered<xmlSAX2ElementDecl, Work::Declaration>::call; }},
    {[](xmlSAXHandler& s) { s.notationDecl = Metered<xmlSAX2NotationDecl, Work::Declaration>::call; }},
};

}  // namespace

ParseBounds parseBounds(std::size_t textBytes) {
  const std::uint64_t n = textBytes;
  return {kParseWorkSlack + kParseWorkPerByte * n, std::min(kParseHeldCap, kParseHeldSlack + kParseHeldPerByte * n)};
}

ParseMeter::ParseMeter(const ParseBounds& bounds, xmlParserCtxtPtr outer)
    : state_(new State{use_, bounds, 0, 0, outer}) {
  tMeter = state_;
}

ParseMeter::~ParseMeter() {
  tMeter = nullptr;
  delete state_;
}

void installCountedAllocator() { xmlMemSetup(countedFree, countedMalloc, countedRealloc, countedStrdup); }

void installMeteredCallbacks(xmlSAXHandler& sax) {
  for (const Callback& c : kCallbacks) c.install(sax);
  // The parser's errors come here (and go no further) once formatted.
  sax.serror = [](void* ctx, xmlErrorPtr error) {
    const std::size_t length = error != nullptr && error->message != nullptr ? std::strlen(error->message) : 0;
    charge(ctx, Work::Error, 1 + length);
  };
}

}  // namespace brix::xmldom
