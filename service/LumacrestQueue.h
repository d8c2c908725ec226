#pragma once
// The path table: the adapter libraries a page may name, by PathID or by the
// pair LibDir/ComName, and the cleaning of the names a page sends.
#include <cstddef>

namespace brix::service {

struct PathTableEntry {
  const char* pathId;  // 32 upper-case hex digits
  const char* libDir;
  const char* comName;
};

inline constexpr PathTableEntry kPathTable[] = {
    {"712ABD3EF76D4A82B64EA429DC13076C", "Brix", "BrixZQGPKICryptATLLMQAdapter"},
    {"FEA8DF8D50064380BF60E9EA0ADF4B30", "Brix", "BrixZQWebATMLMQAdapter"},
};

// Size of the LibDir and ComName buffers, and of the InstallerName buffer.
inline constexpr std::size_t kPathNameSize = 64;
inline constexpr std::size_t kInstallerNameSize = 512;

// Cleans a name in place: drops '"' and $ & * / : ; < > ? \ |, moves the
// rest left, zero-fills the buffer up to `size`; exactly ".." becomes empty.
void sanitizePathName(char* buffer, std::size_t size);

// A known PathID (any case) overwrites the two 64-byte buffers with its row;
// an unknown one leaves them as they are.
void mapPathID(const char* pathId, char* libDir, char* comName);

// True when the pair equals a row of the table (each compared without case).
bool checkPathTable(const char* libDir, const char* comName);

}  // namespace brix::service
