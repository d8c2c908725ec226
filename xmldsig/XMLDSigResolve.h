#pragma once
// Resolving a Reference URI through a reference context: the whole
// document, one element of it, or a file inside the reference folders.
#include <cstdint>
#include <string>

#include "xmldsig/XMLDSigTypes.h"

extern "C" {

// On success *text points at bytes owned by the context (its document text
// or its resolved text) and *length, when given, receives their count.
// 5006 bad context, 5050 nothing to resolve, 5902 no such file in any
// reference folder, 5004 for fetching contexts (kind 3; not supported).
int XMLDSig_ResolveURI(XMLDSig_ReferenceContext* context, const char* uri, char** text, int* length);
// The serialised element with that Id (else id), or the first node an
// xpointer(...) expression selects (xpointer(/): the whole document); 5050
// when nothing matches or the expression is refused.
int XMLDSig_ResolveFragment(XMLDSig_ReferenceContext* context, const char* fragment, char** text);

}  // extern "C"

namespace xmldsig {

// The whole regular file `name` inside `folder`. The name must be relative
// (no leading separator, scheme, drive, ".." or hidden name) and must not
// leave the folder through a link; anything else, FIFOs, devices and files
// over the page file size limit included, is "not found". 0 or 5902.
int readFolderFile(const char* folder, const std::string& name, std::string& out);
// The size of the file readFolderFile would read, as it opens it; false
// when it would find none.
bool folderFileSize(const char* folder, const std::string& name, std::uint64_t& size);

}  // namespace xmldsig
