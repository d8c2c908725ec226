// getJsonValue: one value of a small flat JSON text (the IPC messages).
#define JSMN_STATIC
#include <jsmn.h>

#include <string>
#include <string_view>

#include "platform/core/AsciiCase.h"
#include "runtime/Tool.h"

namespace brix::rt {

Text getJsonValue(const char* inputJSONObj, const char* key) {
  if (inputJSONObj == nullptr) {
    logNullParameter("inputJSONObj", kToolSource, __LINE__);
    return nullptr;
  }
  const Text lowerKey = toLowerString(key);
  if (lowerKey == nullptr) return nullptr;

  // Parser state and tokens belong to this call: several threads parse at once.
  jsmn_parser parser;
  jsmntok_t tokens[64];
  jsmn_init(&parser);
  const std::string_view json(inputJSONObj);
  const int count = jsmn_parse(&parser, json.data(), json.size(), tokens, 64);
  if (count < 0) return nullptr;

  for (int i = 1; i + 1 < count; i += 2) {
    const jsmntok_t& k = tokens[i];
    const std::string_view keyText = json.substr(k.start, k.end - k.start);
    if (asciiToLower(keyText) != lowerKey.get()) continue;
    const jsmntok_t& v = tokens[i + 1];
    const std::string value(json.substr(v.start, v.end - v.start));
    return replaceString(value.c_str(), "\\\"", "\"");
  }
  return nullptr;
}

}  // namespace brix::rt
