/*
 * Keeps the object's reference folders as owned strings; the list set by the page is later
 * extended with each file method's folder, and pointers() lends the strings in place to the flows.
 */
#include "gpki_component/GpkiXmlRefDirs.h"

#include <algorithm>

#include "gpki_component/GpkiStatus.h"
#include "support/ZQLog.h"

namespace brix::gpki {
namespace {

// UTF-8 characters: every byte that does not continue a sequence.
std::size_t characterCount(const std::string& text) {
  // Counts lead bytes only: "é" as C3 A9 counts once, since A9 & 0xC0 is 0x80.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

ole::LONG XmlRefDirs::set(const std::string& text) {
  if (text.empty()) return kStatusMissingArgument;
  // Example: "a,,b" makes three slots, fills "a" and "b", and leaves the third empty.
  const std::size_t count = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
  std::vector<std::string> list(count);
  std::size_t filled = 0;
  std::size_t start = 0;
  // The <= runs the piece after the last comma; for "a," start reaches 2, which is empty, so it
  // adds nothing.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) {
      if (comma - start > kMaxPageFolder) {
        ZQLOG(ZQLOG_ERROR, "reference folder of %zu bytes refused", comma - start);
        return kStatusMissingArgument;
      }
      list[filled++].assign(text, start, comma - start);
    }
    start = comma + 1;
  }
  // Replaced only after every piece passes, so a refused piece leaves the old list.
  entries_ = std::move(list);
  return kStatusOk;
}

ole::LONG XmlRefDirs::addFileFolder(const std::string& folder) {
  if (folder.empty()) return kStatusOk;
  if (characterCount(folder) > kMaxFileFolder) {
    ZQLOG(ZQLOG_ERROR, "file folder of %zu bytes refused", folder.size());
    return kStatusMissingArgument;
  }
  if (std::find(entries_.begin(), entries_.end(), folder) == entries_.end()) entries_.push_back(folder);
  return kStatusOk;
}

std::vector<char*> XmlRefDirs::pointers() {
  std::vector<char*> out;
  out.reserve(entries_.size());
  for (std::string& e : entries_) out.push_back(e.data());
  return out;
}

std::string folderOfPath(const std::string& path) {
  std::size_t cut = path.rfind('\\');
  // A backslash wins: "C:\x/y\z.xml" gives "C:\x/y".
  if (cut == std::string::npos) cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

}  // namespace brix::gpki
