#pragma once
// The work meter of one parse: what libxml2 does for it, counted in units
// that are the same on every machine, however busy or slow. Its bounds are
// read here and nowhere else.
//
// Work is counted in bytes touched: the bytes that libxml2 asks of its
// allocator (a realloc counts its whole new size, which libxml2 scans and
// the C library may copy), the bytes that each text callback copies into
// the tree, and a weight per callback. Memory is what the parse holds at
// once (the blocks it has and has not freed, as the C library sized them),
// which bounds the tree itself whatever its shape: empty elements and
// attributes cost more per byte of text than anything else.
#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>

namespace brix::xmldom {

// Measured in a Release build (bench/gpki/XmlCostBench.cpp prints them),
// in units of work and bytes held per byte of text, near the request body
// limit of 16 MiB (documents of a few KB need more per byte, within the
// slack): a plain order document with attributes and comments 16 and 15, a
// document of many items with a long note 14 and 11, a base64 attachment 4
// and 2, many small elements 29 and 24; hostile shapes of empty elements
// 40 and 30, of elements with 30 empty attributes 33 and 34.
inline constexpr std::uint64_t kParseWorkSlack = 64u << 20;
inline constexpr std::uint64_t kParseWorkPerByte = 64;
inline constexpr std::uint64_t kParseHeldSlack = 32u << 20;
inline constexpr std::uint64_t kParseHeldPerByte = 32;
// What any one parse may hold at once, whatever the text's length and
// shape: the plain order document at the body limit needs 234 MiB, a tree
// of mostly markup at that length twice as much.
inline constexpr std::uint64_t kParseHeldCap = 256u << 20;

struct ParseBounds {
  std::uint64_t work;       // units, see above
  std::uint64_t heldBytes;  // the most the parse holds at once
};
ParseBounds parseBounds(std::size_t textBytes);

// What a parse used, or the bound it passed.
struct ParseUse {
  std::uint64_t work = 0;
  std::uint64_t heldBytes = 0;  // the most held at once
  bool over = false;
};

// Meters the parse run on this thread while it lives: counts libxml2's
// allocations for it and stops the parser (`outer`, the context the parse
// was started with, and whichever context a callback came from) once a
// bound is passed or the thread's work budget (WorkBudget.h) is over.
class ParseMeter {
 public:
  ParseMeter(const ParseBounds& bounds, xmlParserCtxtPtr outer);
  ~ParseMeter();
  ParseMeter(const ParseMeter&) = delete;
  ParseMeter& operator=(const ParseMeter&) = delete;
  const ParseUse& use() const noexcept { return use_; }

  struct State;

 private:
  ParseUse use_;
  State* state_;
};

// libxml2's allocator, counted for the metered parse and the work budget
// of the thread (set once per process, before any parse).
void installCountedAllocator();

// The SAX2 tree builder's callbacks, each followed by its weight on the
// meter of the thread.
void installMeteredCallbacks(xmlSAXHandler& sax);

}  // namespace brix::xmldom
