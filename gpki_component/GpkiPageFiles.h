#pragma once
// The files a page names in its arguments (a data file, a PFX file, an XML
// document, an output file), opened under the page file rules of
// platform/core/PageFiles.h. A refusal is logged with the rule it broke and
// answered with the file-open codes: 5902 for a file that is not read, 5903
// for an output file that is not created, 5002 for one over the size limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ole/Bstr.h"
#include "platform/ole/OleTypes.h"

namespace brix::gpki {

// The whole file, unhashed, in a new ZQXCAPI_Malloc buffer with a zero byte
// after it (freed with ZQXCAPI_Free). `userChosen`: the path came from the
// component's own file dialog. A file longer than `largest` bytes is not
// read: `overLargest`.
ole::LONG readPageFile(ole::BSTR path, bool userChosen, unsigned char** bytes, int* length,
                       std::uint64_t largest = UINT64_MAX, ole::LONG overLargest = 5002);

// Writes the bytes whole into a new 0600 file at the UTF-8 path; a file
// that is not written whole is removed.
ole::LONG writeNewPageFile(const std::string& path, const void* bytes, std::size_t length);

}  // namespace brix::gpki
