#pragma once
// Memory, string and code-page utilities for engine buffers. Every buffer
// that crosses the engine's boundary is allocated with XMLDSig_Alloc and
// freed with XMLDSig_Free, on both sides.
#include <cstddef>

extern "C" {

// Zero-filled block; null when none.
void* XMLDSig_Alloc(std::size_t size);
// Frees *buffer when it is not null and sets it to null.
void XMLDSig_Free(void* buffer);

void XMLDSig_CopyBytes(void* destination, const void* source, int count);
// 0 when equal, else the signed difference of the first differing bytes; a
// null argument gives 1 when only the second is null, else -1.
int XMLDSig_CompareBytes(const void* a, const void* b, int count);
// -1 for null.
int XMLDSig_StrLen(const char* text);
// Copies at most count characters, stopping at the source's NUL, and ends
// the copy with a NUL when fewer than count were copied.
void XMLDSig_StrCopyN(char* destination, const char* source, int count);
int XMLDSig_StrCompareN(const char* a, const char* b, int count);
// A copy in a new engine buffer; null for null or without memory.
char* XMLDSig_StrDup(const char* text);

// 8-bit text of a code page (65001, 950, 936, 0 = the system's ANSI page)
// to UTF-16 in a new engine buffer (always NUL-terminated). length -1 means
// NUL-terminated, and the count returned then includes the terminator.
// Returns the UTF-16 units written; 0 on failure with *out null.
int XMLDSig_MultiByteToWide(int codePage, const char* text, int length, char16_t** out);
// The reverse; returns the bytes written, same conventions.
int XMLDSig_WideToMultiByte(int codePage, const char16_t* text, int length, char** out);
int XMLDSig_UTF8ToWide(const char* text, int length, char16_t** out);
int XMLDSig_WideToUTF8(const char16_t* text, int length, char** out);

}  // extern "C"
