// The engine's allocator pair, alone in its unit so that a test binary can
// link its own pair in its place (to fail the n-th allocation).
#include <cstdlib>

#include "xmldsig/XMLDSigMemory.h"

extern "C" void* XMLDSig_Alloc(std::size_t size) { return std::calloc(size == 0 ? 1 : size, 1); }

extern "C" void XMLDSig_Free(void* buffer) {
  void** slot = static_cast<void**>(buffer);
  if (slot == nullptr || *slot == nullptr) return;
  std::free(*slot);
  *slot = nullptr;
}
