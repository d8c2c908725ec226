#pragma once
// The kinds of folder tests/tools/with-small-folder makes, and the cause a
// writer there must name.
namespace brix::testkit {

struct SmallFolderCase {
  const char* kind;   // with-small-folder's argument
  const char* cause;  // the words of the errno a writer meets there
};

inline constexpr SmallFolderCase kSmallFolderCases[] = {{"full", "No space left on device (ENOSPC)"},
                                                        {"read-only", "Read-only file system (EROFS)"}};

}  // namespace brix::testkit
