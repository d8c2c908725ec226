/*
 * Builds a hex text from a seeded choice of cells of a square table of 16-bit values, and wipes
 * such a text afterwards. getZQWhiteboxResult shuffles every cell index with a xorshift stream
 * started from the caller's seed and keeps the first nine tenths. It writes each chosen value,
 * rotated and mixed with its position, as four hex digits into a calloc'd buffer. The random
 * blinding cancels out, so the same table, dimension and seed give the same text.
 * ZQWhiteBoxResultFinal overwrites such a text and clears the caller's pointer, leaving the free
 * to the caller.
 */
#include "service/ZQWhiteBoxUtilCore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/core/Wipe.h"
#include "runtime/Tool.h"

namespace {

constexpr const char* kSourceName = "ZQWhiteBoxUtilCore";

void nullWarning(const char* name, int line) {
  char text[128];
  // snprintf truncates an over-long name to the 128-byte buffer instead of overrunning it.
  std::snprintf(text, sizeof text, "Parameter %s is null at %s %d", name, kSourceName, line);
  std::printf("[Warning] %s\n", text);
}

void allocationFailure(int line) {
  std::printf("Memory allocate fail\n");
  char text[96];
  std::snprintf(text, sizeof text, "Safe at %d lines in %s", line, kSourceName);
  std::printf("[Safe Line] %s\n", text);
}

// The order generator: a 32-bit xorshift stream from the seed (never zero).
struct OrderStream {
  std::uint32_t state;
  explicit OrderStream(std::int32_t seed) : state(static_cast<std::uint32_t>(seed) ^ 0xA5C3E1F7u) {
    // A xorshift state of zero would stay zero forever, so a seed that maps to zero gets a fixed
    // nonzero state.
    if (state == 0) state = 0x6D2B79F5u;
  }
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

std::uint16_t rotateLeft(std::uint16_t v, unsigned n) {
  // Callers pass 1..15, so both shifts stay within the 16 bits.
  return static_cast<std::uint16_t>((v << n) | (v >> (16 - n)));
}

}  // namespace

extern "C" char* getZQWhiteboxResult(const std::uint16_t* const* table, std::int32_t dimension,
                                     std::int32_t seed) {
  if (table == nullptr) {
    nullWarning("table", __LINE__);
    return nullptr;
  }
  if (dimension < 2 || dimension > 64) return nullptr;
  const std::size_t cells = static_cast<std::size_t>(dimension) * dimension;
  // Nine tenths, rounded down: dimension 2 gives 4 cells and 3 picked, and dimension 3 gives 9
  // cells and 8 picked.
  const std::size_t picked = cells * 9 / 10;

  // The cell order: a seeded permutation of all cells, of which the first
  // nine tenths are used.
  std::vector<std::uint32_t> order(cells);
  for (std::size_t i = 0; i < cells; ++i) order[i] = static_cast<std::uint32_t>(i);
  OrderStream stream(seed);
  // A Fisher-Yates shuffle driven by the stream, so each cell index appears exactly once in order.
  for (std::size_t i = cells - 1; i > 0; --i) {
    const std::size_t j = stream.next() % (i + 1);
    std::swap(order[i], order[j]);
  }

  // A blinding table from the system random source: every cell passes
  // through it and back, so the plain cell values never sit in one place.
  std::vector<std::uint16_t> blind(picked);
  std::vector<std::uint16_t> scratch(picked);
  if (!brix::rt::getRandomBytes(blind.data(), blind.size() * sizeof(std::uint16_t))) {
    allocationFailure(__LINE__);
    return nullptr;
  }
  // Four digits per picked cell plus the terminator; calloc leaves that last byte as zero.
  auto* text = static_cast<char*>(std::calloc(picked * 4 + 1, 1));
  if (text == nullptr) {
    allocationFailure(__LINE__);
    return nullptr;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < picked; ++i) {
    const std::uint32_t cell = order[i];
    // Cells are numbered row-major, so the table must hold dimension rows of dimension entries
    // each: cell 7 of dimension 3 is row 2, column 1.
    const std::uint16_t value = table[cell / dimension][cell % dimension];
    scratch[i] = static_cast<std::uint16_t>(value ^ blind[i]);
    // scratch[i] ^ blind[i] gives back the cell value. It is rotated by cell % 15 + 1 bits (cell
    // 17 rotates by 3) and XORed with a term that grows with the position i.
    const std::uint16_t mixed = static_cast<std::uint16_t>(
        rotateLeft(static_cast<std::uint16_t>(scratch[i] ^ blind[i]), (cell % 15) + 1) ^
        static_cast<std::uint16_t>(0x9E37u * (i + 1)));
    // Each 16-bit value becomes four lowercase hex digits, most significant first.
    for (int d = 0; d < 4; ++d) text[i * 4 + d] = kHex[(mixed >> (12 - 4 * d)) & 0xF];
  }
  brix::secureZero(scratch.data(), scratch.size() * sizeof(std::uint16_t));
  brix::secureZero(blind.data(), blind.size() * sizeof(std::uint16_t));
  return text;
}

extern "C" void ZQWhiteBoxResultFinal(char** inputPointer) {
  if (inputPointer == nullptr) {
    nullWarning("inputPointer", __LINE__);
    return;
  }
  if (*inputPointer == nullptr) {
    nullWarning("*inputPointer", __LINE__);
    return;
  }
  const std::size_t len = std::strlen(*inputPointer);
  // Random bytes overwrite the text; if the random source fails, zeros overwrite it instead. The
  // memory itself is not freed here.
  if (len != 0 && !brix::rt::getRandomBytes(*inputPointer, len)) brix::secureZero(*inputPointer, len);
  *inputPointer = nullptr;
}
