#pragma once
// The version text of a component's module.
#ifdef __cplusplus
extern "C" {
#endif

// Copies the module's "FileVersion" text with its terminator into `out`
// when `outSize` bytes hold it: 0. -1 when the module has no version text or
// the buffer is too small (nothing is written then). `module` is the
// module's load address (brix::ui::moduleContaining).
int ZQGetFileVersion(const void* module, char* out, unsigned int outSize);

#ifdef __cplusplus
}
#endif
