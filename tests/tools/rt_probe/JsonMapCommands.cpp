// parse-b64 TEXT: decodes a "Parameter" field (base64 with %2B %2F %3D) and
//   parses it; prints the entry count, then "key<TAB>value" per entry in map
//   order (values as stored); exit 1 when it doesn't parse.
// serialize KEY=VALUE...: builds an answer map and prints it serialised.
#include <cstdio>
#include <string>

#include "Probe.h"
#include "runtime/Json.h"
#include "runtime/Tool.h"

namespace {

using namespace brix::rt;

int runParseB64(const probe::Args& args) {
  if (args.size() != 1) return probe::kUsage;
  Text json = decodeEscapedBase64(args[0].c_str());
  JsonMapPtr map(json != nullptr ? parseJsonMap(json.get()) : nullptr);
  if (map == nullptr) {
    std::fprintf(stderr, "rt_probe: not a request map\n");
    return 1;
  }
  std::printf("%d\n", map->count);
  for (int i = 0; i < map->count; ++i) {
    const JsonMapEntry& e = map->entries[i];
    std::printf("%s\t%s\n", e.key, e.text != nullptr ? e.text : "");
  }
  return 0;
}

int runSerialize(const probe::Args& args) {
  JsonMapPtr map(newJsonMap());
  if (map == nullptr) return 1;
  for (const std::string& a : args) {
    const auto eq = a.find('=');
    if (eq == std::string::npos) return probe::kUsage;
    if (setJsonMapValue(map.get(), a.substr(0, eq).c_str(), a.substr(eq + 1).c_str()) != 0)
      return 1;
  }
  Text json = serializeJsonMap(map.get());
  if (json == nullptr) return 1;
  std::printf("%s\n", json.get());
  return 0;
}

const probe::Registration kParseB64{"parse-b64", "parse-b64 TEXT", &runParseB64};
const probe::Registration kSerialize{"serialize", "serialize KEY=VALUE...", &runSerialize};

}  // namespace
