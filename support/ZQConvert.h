#pragma once
// Text conversions of the components between code pages and wide text
// (UTF-16). Code pages: 950, 936, 932, 65001 (UTF-8) and 0 for the process
// default page. Results are new buffers owned by the caller and freed with
// free() (BSTRs with SysFreeString); every failure (bad page, empty result,
// no memory) gives null.
#include "platform/ole/Bstr.h"

extern "C" {

// `length` is a byte count, or -1 for a NUL-terminated text (the count then
// includes the terminator). *outLength gets the number of wide characters.
char16_t* ZQMultiByteToWide(int codePage, const char* text, int length, int* outLength);

// `length` is a character count, or -1 for a NUL-terminated text.
// *outLength gets the length of the result without its terminator.
char* ZQWideToMultiByte(int codePage, const char16_t* text, int length, int* outLength);

// `length` is the text's byte count; the BSTR holds exactly the converted
// characters, and an empty text gives an empty BSTR.
brix::ole::BSTR ZQMultiByteToBSTR(int codePage, const char* text, int length);

// The code page a page names for its data: 950 when the name begins with
// "MS950" (any letter case), else 65001 (UTF-8), a missing name included.
int ZQCodePageFromName(const char* name);

}
