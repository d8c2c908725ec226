/*
 * Keeps a fixed-capacity array of name-to-handler entries, which addAdapterFunction appends in
 * registration order. sortAdapterMap must run before findAdapterFunction, because its binary
 * search assumes the names are in case-insensitive ascending order. Every access bounds the entry
 * count through usedCount, and names longer than 127 characters are cut when stored and in key
 * comparisons.
 */
#include "adapters/Adapter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/core/AsciiCase.h"
#include "runtime/Tool.h"

namespace brix::adapter {
namespace {

constexpr char kSource[] = "Adapter";

// Clamps a damaged count into 0..1024, so a count of -5 reads no entries and 2000 reads at most
// the whole array.
int usedCount(const AdapterMap* map) { return std::clamp(map->count, 0, kAdapterMapCapacity); }

// Reduced to exactly -1, 0 or 1 because the binary search tests c == -1 and c == 1.
int compareNames(std::string_view a, std::string_view b) {
  const int c = asciiCaseCompare(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Cuts the name to the same 127 characters that snprintf keeps in a 128-byte name field.
std::string_view storedForm(const char* name) {
  const std::string_view s(name);
  return s.substr(0, kAdapterNameSize - 1);
}

}  // namespace

AdapterMap* createAdapterMap() {
  auto* map = static_cast<AdapterMap*>(std::calloc(1, sizeof(AdapterMap)));
  if (map == nullptr) rt::logAllocationFailure(kSource, __LINE__);
  return map;
}

void freeAdapterMap(AdapterMap* map) {
  if (map == nullptr) return;
  map->count = 0;
  std::free(map);
}

int compareAdapterFunctionName(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) {
    rt::logNullParameter(a == nullptr ? "inputA" : "inputB", kSource, __LINE__);
    return 100;
  }
  return compareNames(a, b);
}

int compareAdapterMapKey(const AdapterMapEntry* entry, const char* name) {
  if (entry == nullptr || name == nullptr) {
    rt::logNullParameter(entry == nullptr ? "inputA" : "inputB", kSource, __LINE__);
    return 100;
  }
  return compareNames(entry->name, storedForm(name));
}

void addAdapterFunction(AdapterMap* map, const char* name, AdapterFunction handler) {
  if (map == nullptr || name == nullptr) {
    rt::logNullParameter(map == nullptr ? "inputAdapterMap" : "inputFunctionName", kSource,
                         __LINE__);
    return;
  }
  const int count = usedCount(map);
  for (int i = 0; i < count; ++i) {
    if (asciiCaseEqual(map->entries[i].name, name)) {
      rt::logWarning("Function name already exist: ", name);
      return;
    }
  }
  // The duplicate check runs first, so a name already present in a full map gets the duplicate
  // warning. New entries are appended unsorted.
  if (count >= kAdapterMapCapacity) {
    rt::logWarning("Function map is full: ", name);
    return;
  }
  std::snprintf(map->entries[count].name, kAdapterNameSize, "%s", name);
  map->entries[count].handler = handler;
  map->count = count + 1;
  rt::logNormal("Enable adapter func: ", name);
}

void sortAdapterMap(AdapterMap* map) {
  if (map == nullptr) return;
  std::stable_sort(map->entries, map->entries + usedCount(map),
                   [](const AdapterMapEntry& a, const AdapterMapEntry& b) {
                     return compareNames(a.name, b.name) < 0;
                   });
}

AdapterFunction findAdapterFunction(const AdapterMap* map, const char* name) {
  if (map == nullptr || name == nullptr) {
    rt::logNullParameter(map == nullptr ? "inputLumacrestJson" : "inputTargetKey", kSource,
                         __LINE__);
    return nullptr;
  }
  // An empty map gives the range 0..-1, which finds nothing.
  return BinarySearchLumacrestAdapterMap(map, name, 0, usedCount(map) - 1);
}

AdapterFunction BinarySearchLumacrestAdapterMap(const AdapterMap* map, const char* name, int low,
                                                int high) {
  if (map == nullptr || name == nullptr) return nullptr;
  const int count = usedCount(map);
  // Halving as the recursive form does; an empty map or a range outside the
  // entries in use finds nothing instead of reading past them.
  low = std::max(low, 0);
  high = std::min(high, count - 1);
  // For sorted entries a, b, c: looking for c, mid 1 holds b, which sorts before c (c == -1), so
  // low becomes 2 and mid 2 matches. Looking for d, the same step leaves low = high = 2; c does
  // not match, and the low >= high test ends the search.
  while (count > 0 && low <= high) {
    const int mid = (low + high) >> 1;
    const AdapterMapEntry& entry = map->entries[mid];
    if (asciiCaseEqual(entry.name, name)) return entry.handler;
    if (low >= high) return nullptr;
    const int c = compareAdapterMapKey(&entry, name);
    if (c == -1) {
      if (mid + 1 >= count) return nullptr;
      low = mid + 1;
    } else if (c == 1) {
      if (mid - 1 < 0) return nullptr;
      high = mid - 1;
    } else {
      // The comparison can be 0 without a match when the cut, stored form of name equals the entry
      // although the full name differs, as with a name longer than 127 characters.
      rt::logWarning("BinarySearchLumacrestAdapterMap Compare_Same!", "");
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace brix::adapter
