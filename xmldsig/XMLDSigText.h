#pragma once
// Text-level helpers around a document: the code page its declaration
// names, taking a DOCTYPE out before signing and putting it back after, and
// base64 (RFC 4648 section 4 alphabet) on engine buffers.
#include <cstddef>
#include <string_view>

extern "C" {

// 65001, 950 or 936 (any other named encoding gives 950); 65001 when the
// text does not begin with "<?xml " or names no encoding; -1 when it cannot
// be determined (null text, prolog of 128 characters or more, empty value).
int XMLDSig_DetectEncoding(const char* text);
int XMLDSig_DetectEncodingW(const char16_t* text);

// The text from its "<?xml " on, without the DOCTYPE-like declaration that
// its prolog opens with (and the line ends that follow it), read by the XML
// grammar (XMLDSigMarkup.h): nothing is taken when a comment comes first,
// or when the declaration does not end. Output from malloc (free it with
// free()). 0, or 5002 without memory.
int XMLDSig_StripDoctype(const char* text, int length, char** out);
// Puts the declaration that StripDoctype took out of `source` back into the
// engine's `signedText`, right after the same prolog; a plain copy of the
// signed text when there is nothing to put back. Output from malloc.
int XMLDSig_RestoreDoctype(const char* source, int sourceLength, const char* signedText, char** out);

// New NUL-terminated engine buffer; null without memory. In line mode 1 a
// line feed follows every 64 characters of full groups and ends the text.
char* XMLDSig_Base64Encode(const unsigned char* bytes, int length, int lineMode, int* outLength);
// New engine buffer of length + 1 bytes with the decoded bytes and a zero
// byte; null for a misplaced pad character or without memory. In space
// mode 1 a blank stands for '+'.
unsigned char* XMLDSig_Base64Decode(const char* text, int length, int spaceMode, int* outLength);

}  // extern "C"

namespace xmldsig {

// True when XMLDSig_StripDoctype takes a declaration out of the text.
bool takesDoctype(std::string_view text);

}  // namespace xmldsig
