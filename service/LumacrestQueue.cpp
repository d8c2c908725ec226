// The path table and the cleaning of adapter names.
#include "service/LumacrestQueue.h"

#include <cstring>
#include <string_view>

#include "platform/core/AsciiCase.h"
#include "runtime/Tool.h"

namespace brix::service {
namespace {

constexpr const char* kSource = "LumacrestQueue";
// Characters that could take a name out of its folder or mean something to
// a shell: the double quote and $ & * / : ; < > ? \ |.
constexpr std::string_view kDropped = "\"$&*/:;<>?\\|";

}  // namespace

// Compacts in place, reading up to the first NUL or `size` bytes; for example "../" loses its
// slash, leaving exactly "..", which is then cleared to empty.
void sanitizePathName(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return;
  std::size_t out = 0;
  for (std::size_t in = 0; in < size && buffer[in] != '\0'; ++in) {
    if (kDropped.find(buffer[in]) != std::string_view::npos) continue;
    buffer[out++] = buffer[in];
  }
  // Zero-fills everything past the kept characters, so no dropped or stale bytes remain in the
  // buffer.
  std::memset(buffer + out, 0, size - out);
  if (out == 2 && buffer[0] == '.' && buffer[1] == '.') std::memset(buffer, 0, 2);
}

// The first row whose PathID matches (without case) wins; each copy is bounded by kPathNameSize,
// so both buffers must hold at least that many bytes.
void mapPathID(const char* pathId, char* libDir, char* comName) {
  if (pathId == nullptr) return rt::logNullParameter("PathID", kSource, __LINE__);
  if (libDir == nullptr) return rt::logNullParameter("LibDir", kSource, __LINE__);
  if (comName == nullptr) return rt::logNullParameter("ComName", kSource, __LINE__);
  for (const PathTableEntry& row : kPathTable) {
    if (asciiCaseEqual(pathId, row.pathId)) {
      rt::copyToBuffer(libDir, kPathNameSize, row.libDir);
      rt::copyToBuffer(comName, kPathNameSize, row.comName);
      return;
    }
  }
}

// A NULL argument is logged and refused.
bool checkPathTable(const char* libDir, const char* comName) {
  if (libDir == nullptr) {
    rt::logNullParameter("LibDir", kSource, __LINE__);
    return false;
  }
  if (comName == nullptr) {
    rt::logNullParameter("ComName", kSource, __LINE__);
    return false;
  }
  // Each row is logged as it is compared, up to and including the first match.
  for (const PathTableEntry& row : kPathTable) {
    const bool match = asciiCaseEqual(libDir, row.libDir) && asciiCaseEqual(comName, row.comName);
    rt::logWarning("Path table compare: ", match ? "Success" : "Fail");
    rt::logWarning("Lib: ", row.libDir);
    rt::logWarning("Component: ", row.comName);
    if (match) return true;
  }
  return false;
}

}  // namespace brix::service
