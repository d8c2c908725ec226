#pragma once
// Text conversions of the components between code pages and wide text
// (UTF-16). Code pages: 950, 936, 932, 65001 (UTF-8) and 0 for the process
// default page. Results are new buffers owned by the caller and freed with
// free(); every failure (bad page, empty result, no memory) gives null.
#ifdef __cplusplus
extern "C" {
#endif

// `length` is a byte count, or -1 for a NUL-terminated text (the count then
// includes the terminator). *outLength gets the number of wide characters.
char16_t* ZQMultiByteToWide(int codePage, const char* text, int length, int* outLength);

// `length` is a character count, or -1 for a NUL-terminated text.
// *outLength gets the length of the result without its terminator.
char* ZQWideToMultiByte(int codePage, const char16_t* text, int length, int* outLength);

#ifdef __cplusplus
}
#endif
