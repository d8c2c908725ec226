#pragma once
// File functions of the crypto library: read a whole file or its digest, and
// delete a file, with the system's error mapped to the library's file codes
// (5902 file not found, 5903 path not found, 5904 network path not found,
// 5905 logon failure, 5906 access denied, 5006 anything else).
#include <cstdint>

extern "C" {

// fd is an open file descriptor, or -1 when opening failed (errno then holds
// the reason). Digest code (low four bits of flags) non-zero: the digest of
// the file in a 129-byte buffer. Code 0: the whole file in a buffer of its
// size + 1 bytes, zero after the data; an empty file gives 5006. Buffers
// come from ZQXCrypt_Malloc.
int ZQXCrypt_ReadFileAndHash(int fd, std::uint32_t flags, void* ignored, unsigned char** out, int* outLength);
// The name in the ANSI code page, or in UTF-16.
int ZQXCrypt_ReadFileAndHashA(const char* fileName, std::uint32_t flags, void* ignored, unsigned char** out,
                              int* outLength);
int ZQXCrypt_ReadFileAndHashW(const char16_t* fileName, std::uint32_t flags, void* ignored, unsigned char** out,
                              int* outLength);
int ZQXCrypt_DeleteFileA(const char* fileName);
int ZQXCrypt_DeleteFileW(const char16_t* fileName);

}  // extern "C"
