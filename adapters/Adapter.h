#pragma once
// The adapter's function map: every function an adapter offers, by name,
// sorted without regard to (ASCII) case and found by binary search.
#include <cstdint>

#include "runtime/Json.h"

namespace brix::adapter {

// A function of the map: reads the request map, leaves its answer in the
// adapter's result text.
using AdapterFunction = void (*)(const rt::JsonMap* map);

inline constexpr int kAdapterNameSize = 128;   // names are cut to 127 characters
inline constexpr int kAdapterMapCapacity = 1024;

struct AdapterMapEntry {
  char name[kAdapterNameSize];
  AdapterFunction handler;
};

struct AdapterMap {
  AdapterMapEntry entries[kAdapterMapCapacity];  // 0 .. count-1 in use
  int32_t count;
};

// A zero-filled map; NULL (logged) on exhaustion.
AdapterMap* createAdapterMap();
void freeAdapterMap(AdapterMap* map);

// -1, 0 or 1 comparing the names after ASCII lower-casing, the shorter of
// two names where one is a prefix of the other first; 100 (logged) for NULL.
int compareAdapterFunctionName(const char* a, const char* b);
// compareAdapterFunctionName of the entry's name and `name` cut to 127
// characters, as it would be stored.
int compareAdapterMapKey(const AdapterMapEntry* entry, const char* name);

// Adds `name` (cut to 127 characters) with its handler; a name already there
// (any case) or a full map is refused with a warning.
void addAdapterFunction(AdapterMap* map, const char* name, AdapterFunction handler);
// Sorts entries 0 .. count-1 by compareAdapterFunctionName.
void sortAdapterMap(AdapterMap* map);

// The handler registered under `name` (any case), or NULL.
AdapterFunction findAdapterFunction(const AdapterMap* map, const char* name);
// Binary search among entries low .. high of a sorted map.
AdapterFunction BinarySearchLumacrestAdapterMap(const AdapterMap* map, const char* name, int low,
                                                int high);

}  // namespace brix::adapter
