#pragma once
// The files a page names in its arguments (a data file, a PFX file, an XML
// document, an output file), opened under the page file rules of
// platform/core/PageFiles.h. A refusal is logged with the rule it broke and
// answered with the file-open codes: 5902 for a file that is not read, 5903
// for an output file that is not created, 5002 for one over the size limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/core/PageFiles.h"
#include "platform/ole/Bstr.h"
#include "platform/ole/OleTypes.h"

namespace brix::gpki {

// The whole file, unhashed, in a new ZQXCAPI_Malloc buffer with a zero byte
// after it (freed with ZQXCAPI_Free). `userChosen`: the path came from the
// component's own file dialog. A file longer than `largest` bytes is not
// read: `overLargest`.
ole::LONG readPageFile(ole::BSTR path, bool userChosen, unsigned char** bytes, int* length,
                       std::uint64_t largest = UINT64_MAX, ole::LONG overLargest = 5002);

// An output file the page names: checked and started before the work, so a
// refused path is answered (5903) before any PIN is asked, then written
// whole under its name, or not at all.
class PageOutput {
 public:
  // 0, or the code of the refusal.
  ole::LONG prepare(const std::string& path);
  // Writes the bytes and gives them the name; 0 or the code of the failure.
  ole::LONG write(const void* bytes, std::size_t length);

 private:
  std::string path_;
  pagefiles::NewFile file_;
};

}  // namespace brix::gpki
