#pragma once
// The key-hiding routine of the server key: builds, at run time, the hex text
// of the AES key that enciphers the server's private key at rest, from a
// table and a seed kept in the program. The two functions are the program's
// only dynamic exports (C names, so that the export list names them plainly).
#include <cstdint>

#define BRIX_PROGRAM_EXPORT __attribute__((visibility("default")))

extern "C" {

// A new text of hex digits built from `dimension` x `dimension` table cells,
// picked in an order the seed decides (each cell at most once, nine tenths
// of them). NULL for a NULL table, a dimension outside 2..64 or exhaustion.
// Wipe it with ZQWhiteBoxResultFinal, then free() it.
BRIX_PROGRAM_EXPORT char* getZQWhiteboxResult(const std::uint16_t* const* table, std::int32_t dimension,
                                              std::int32_t seed);

// Overwrites the text with random bytes over its length and sets the pointer
// to NULL; the caller frees the memory it kept. A NULL pointer, or a pointer
// to NULL, writes a warning line to the standard output and does nothing.
BRIX_PROGRAM_EXPORT void ZQWhiteBoxResultFinal(char** inputPointer);

}
