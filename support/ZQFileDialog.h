#pragma once
// The components' open-file dialog.
#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

// Shows an open-file dialog whose type list is "<filterCaption>(*.<extension>)"
// with the pattern "*.<extension>" (an extension holding '*', such as
// "*.cer;*.crt", is used unchanged in both places), followed by an entry for
// all files. `title` and `initialFolder` may be null. The chosen path is
// written NUL-terminated into fileBuffer, which holds fileBufferChars
// characters. 0 when a file was chosen, 5070 when the user cancelled, 5001
// when the dialog failed: no dialog could be shown, bad arguments, a type
// list longer than 128 characters or a path that does not fit the buffer.
int ZQOpenFileDlg(std::uint64_t owner, const char16_t* title, const char16_t* initialFolder,
                  char16_t* fileBuffer, int fileBufferChars, const char16_t* extension,
                  const char16_t* filterCaption);

#ifdef __cplusplus
}
#endif
