#pragma once
// Resolving a Reference URI through a reference context: the whole
// document, one element of it, or a file inside the reference folders.
#include <cstdint>
#include <string>

#include "platform/core/PageFiles.h"
#include "xmldsig/XMLDSigResult.h"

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

// What resolving a URI through one reference context reads, decided as
// XMLDSig_ResolveURI decides it (which goes by this): the context's
// document, a fragment of it (`rest` is the text after the '#'), a file of
// the reference folders (`rest` is its name), or nothing (`rc`: 5050,
// 5004 or 5006).
struct UriTarget {
  enum Kind { kDocument, kFragment, kFile, kNothing } kind;
  const char* rest;
  int rc;
};
UriTarget uriTarget(const XMLDSig_ReferenceContext* context, const char* uri);

// The whole regular file `name` inside `folder`. The name must be relative
// (no leading separator, scheme, drive, ".." or hidden name) and must not
// leave the folder through a link; anything else, FIFOs, devices and files
// over the page file size limit included, is "not found". 0 or 5902; 5080
// when its size is over the work budget of the thread.
int readFolderFile(const char* folder, const std::string& name, std::string& out);
// The size of the file readFolderFile would read, as it opens it; false
// when it would find none.
bool folderFileSize(const char* folder, const std::string& name, std::uint64_t& size);

// Opens `name` inside `folder` under the rules above (a refused File when
// it would find none): what readFolderFile and folderFileSize read. A
// process that opens no file itself (the content worker) sets an opener
// that asks the process that may; null restores this one.
brix::pagefiles::File openFolderFile(const char* folder, const std::string& name);
using FolderFileOpener = brix::pagefiles::File (*)(const char* folder, const std::string& name);
void setFolderFileOpener(FolderFileOpener opener);

}  // namespace xmldsig
