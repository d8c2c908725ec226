// The adapter's function map: name order without case, registration
// refusals, and lookup of every function both adapters register.
#include "adapters/Adapter.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/GPKIInterface.h"
#include "adapters/WebATMInterface.h"

namespace brix::adapter {
namespace {

struct MapDeleter {
  void operator()(AdapterMap* m) const { freeAdapterMap(m); }
};
using MapPtr = std::unique_ptr<AdapterMap, MapDeleter>;

// Distinct handlers, so that a lookup shows which entry it found.
template <int N>
void handler(const rt::JsonMap*) {}
const AdapterFunction kHandlers[] = {handler<0>, handler<1>, handler<2>, handler<3>};

TEST(AdapterFunctionName, CompareTable) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"GPKI_EnumCerts", "gpki_enumcerts", 0},
      {"abc", "abd", -1},
      {"abd", "ABC", 1},
      {"ab", "abc", -1},  // a prefix sorts first
      {"abc", "ab", 1},
      {"", "", 0},
      {"_", "a", -1},     // '_' (0x5F) sorts before lower-case letters
      {"_", "A", -1},     // ... and before upper-case ones, compared lowered
      {nullptr, "a", 100},
      {"a", nullptr, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareAdapterFunctionName(c.a, c.b), c.want)
        << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");
  }
}

TEST(AdapterMap, RefusesDuplicatesAndCutsLongNames) {
  MapPtr map(createAdapterMap());
  ASSERT_NE(map, nullptr);
  addAdapterFunction(map.get(), "GetVersion", kHandlers[0]);
  addAdapterFunction(map.get(), "GETVERSION", kHandlers[1]);  // same name, other case
  addAdapterFunction(map.get(), nullptr, kHandlers[2]);
  addAdapterFunction(nullptr, "x", kHandlers[2]);
  EXPECT_EQ(map->count, 1);
  EXPECT_EQ(findAdapterFunction(map.get(), "getversion"), kHandlers[0]);

  const std::string longName(200, 'n');
  addAdapterFunction(map.get(), longName.c_str(), kHandlers[1]);
  ASSERT_EQ(map->count, 2);
  EXPECT_EQ(std::string(map->entries[1].name), longName.substr(0, 127));
  sortAdapterMap(map.get());
  EXPECT_EQ(findAdapterFunction(map.get(), longName.substr(0, 127).c_str()), kHandlers[1]);
  // The full name is not the stored one; it finds nothing (and reads nothing
  // past the entries).
  EXPECT_EQ(findAdapterFunction(map.get(), longName.c_str()), nullptr);
}

TEST(AdapterMap, EmptyAndFullMaps) {
  MapPtr map(createAdapterMap());
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(findAdapterFunction(map.get(), "anything"), nullptr);
  EXPECT_EQ(findAdapterFunction(nullptr, "anything"), nullptr);
  EXPECT_EQ(findAdapterFunction(map.get(), nullptr), nullptr);
  for (int i = 0; i < kAdapterMapCapacity + 5; ++i) {
    addAdapterFunction(map.get(), ("f" + std::to_string(i)).c_str(), kHandlers[i % 4]);
  }
  EXPECT_EQ(map->count, kAdapterMapCapacity);
  sortAdapterMap(map.get());
  EXPECT_EQ(findAdapterFunction(map.get(), "F1023"), kHandlers[1023 % 4]);
  EXPECT_EQ(findAdapterFunction(map.get(), "f1024"), nullptr);
}

// Both adapters' registrations: the component methods, then the three system
// functions, sorted; every name is found in any case, names in between not.
TEST(AdapterMap, FindsEveryRegisteredFunction) {
  struct Table {
    const component::Method* rows;
    std::size_t count;
  } tables[] = {{component::kGpkiMethods, component::kGpkiMethodCount},
                {component::kWebAtmMethods, component::kWebAtmMethodCount}};
  for (const auto& t : tables) {
    MapPtr map(createAdapterMap());
    ASSERT_NE(map, nullptr);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < t.count; ++i) names.push_back(t.rows[i].name);
    for (const char* system : {"Lumacrest_GetVersion", "Lumacrest_Release", "Lumacrest_Unlock"}) {
      names.push_back(system);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      addAdapterFunction(map.get(), names[i].c_str(), kHandlers[i % 4]);
    }
    ASSERT_EQ(map->count, static_cast<int>(names.size()));
    sortAdapterMap(map.get());
    for (int i = 1; i < map->count; ++i) {
      EXPECT_LT(compareAdapterFunctionName(map->entries[i - 1].name, map->entries[i].name), 0);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string upper = names[i];
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(findAdapterFunction(map.get(), names[i].c_str()), kHandlers[i % 4]) << names[i];
      EXPECT_EQ(findAdapterFunction(map.get(), upper.c_str()), kHandlers[i % 4]) << upper;
      EXPECT_EQ(findAdapterFunction(map.get(), (names[i] + "x").c_str()), nullptr) << names[i];
      EXPECT_EQ(findAdapterFunction(map.get(), names[i].substr(1).c_str()), nullptr) << names[i];
    }
    EXPECT_EQ(findAdapterFunction(map.get(), ""), nullptr);
  }
}

}  // namespace
}  // namespace brix::adapter
