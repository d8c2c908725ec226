#pragma once
// Text forms of bytes: base64 (RFC 4648, 64-character lines), PEM armour and
// hexadecimal; the DER length reader and the PEM block reader.

#include "crypto/ZQCryptLib.h"

#include <cstddef>
#include <cstdint>

// Longest PEM label the coder accepts.
inline constexpr size_t kZQXCryptMaxPemLabel = 110;
// zqxCryptReadPEMBlock's answer for a block of its label that cannot be read.
inline constexpr int kZQXCryptPemSetAside = 1;

extern "C" {

// Base64 text of the bytes, in PEM armour with the label when it is not empty.
int ZQXCrypt_Encode(const unsigned char* bytes, int length, ZQXCryptBlob* out, const char* label);

// Bytes of base64 text, optionally inside PEM armour with one of the labels of
// the ';'-separated list.
int ZQXCrypt_Decode(const char* text, int length, ZQXCryptBlob* out, const char* labels);

// Base64 in one line without line feeds.
int zqxCryptBase64EncodeNoWrap(const unsigned char* bytes, int length, ZQXCryptBlob* out);

// Hexadecimal into plain buffers from ZQXCrypt_Malloc (a zero byte follows).
int zqxCryptHexDecode(const char* text, int length, unsigned char** out, int* outLength);
int zqxCryptHexEncode(const unsigned char* bytes, int length, char** out, int* outLength);

// Reads DER length octets at *cursor; `available` counts from the first
// length octet. Returns 1 and advances the cursor, or 0.
int zqxCrypt_ASN1_getLength(const unsigned char** cursor, int* indefinite, uint32_t* length,
                            long available);

// Reads the next PEM block with one of the ';'-separated labels from
// *cursor (text up to end, which must be zero-terminated), as RFC 7468
// sections 2 and 3 describe: a boundary is a line of its own (ended by CR,
// LF or CR LF), and text outside the blocks of the labels (explanatory text,
// a byte-order mark, blocks of other labels, a boundary inside a line) is
// passed over. Answers
// - 0: a block was read; the bytes (free with ZQXCrypt_Free) and the cursor
//   just past its END line;
// - kZQXCryptPemSetAside: a block of a label that cannot be read (no END
//   line before the next BEGIN line, an END line without its BEGIN line or
//   naming another label than its BEGIN line, no base64 or base64 that does
//   not decode); the cursor is past it, at the next BEGIN line where that
//   ended it;
// - -1: no further block of the labels; the cursor stays where it was.
// Each answer other than -1 moves the cursor on.
int zqxCryptReadPEMBlock(const char** cursor, const char* end, const char* labels,
                         unsigned char** out, int* outLength);

}  // extern "C"
