#pragma once
// The reference folders of a GPKI object: the UTF-8 folders in which the XML
// signature engine looks up relative Reference URIs, in list order. The
// page sets the list; every file method appends its file's folder once.
#include <string>
#include <vector>

#include "platform/ole/OleTypes.h"

namespace brix::gpki {

class XmlRefDirs {
 public:
  // The longest folder the page may set (bytes) and the longest folder a
  // file method adds (characters). A longer one is refused (5005), never cut:
  // a cut folder would name another folder.
  static constexpr std::size_t kMaxPageFolder = 1023;
  static constexpr std::size_t kMaxFileFolder = 259;

  // Replaces the list from a comma-separated text: 1 + the number of commas
  // entries; empty pieces are skipped, so the last entries stay empty.
  // 5005 for an empty text or a piece over kMaxPageFolder (list unchanged).
  ole::LONG set(const std::string& text);
  // Appends a file's folder unless it is empty or already listed (exact
  // bytes). 5005 for a folder over kMaxFileFolder characters.
  ole::LONG addFileFolder(const std::string& folder);

  const std::vector<std::string>& entries() const { return entries_; }
  // The list as the engine borrows it; valid until the list changes.
  std::vector<char*> pointers();

 private:
  std::vector<std::string> entries_;
};

// The folder part of a path: up to its last backslash, else its last
// slash; "" when it has neither.
std::string folderOfPath(const std::string& path);

}  // namespace brix::gpki
