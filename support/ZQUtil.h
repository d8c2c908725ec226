#pragma once
// Small checks the components make on their arguments and platform.
#ifdef __cplusplus
extern "C" {
#endif

// 0 when `text` holds neither '/' nor '\\' (a plain file name), else 5005.
int ZQCheckNoPathSeparator(const char* text);

// 2 (the NT family) on this platform; 0. Null `platform` gives -1.
int ZQGetOSPlatform(int* platform);

#ifdef __cplusplus
}
#endif
