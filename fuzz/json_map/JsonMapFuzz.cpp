// The request map from the decoded "Parameter" text: parse, then read every
// key through the companion-flag decoding and the getters, change the map
// and serialise it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/Json.h"

using namespace brix::rt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JsonMapPtr map(parseJsonMap(text.c_str()));
  if (map == nullptr) return 0;
  for (int i = 0; i < map->count; ++i) {
    const char* key = map->entries[i].key;
    Text value = getJsonMapValue(map.get(), key);
    (void)isJsonMapTrue(map.get(), key);
    (void)getJsonMapLong(map.get(), key);
  }
  setJsonMapResult(map.get(), 0);
  setJsonMapValue(map.get(), "SessionID", text.c_str());
  Text json = serializeJsonMap(map.get());
  if (json != nullptr) JsonMapPtr again(parseJsonMap(json.get()));
  return 0;
}
