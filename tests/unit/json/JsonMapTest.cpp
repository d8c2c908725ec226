// The JSON map: parsing, order and search, companion-flag decoding, the
// getters, setting and serialising, and the masked listing in the log.
#include "runtime/Json.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/Tool.h"
#include "tests/unit/json/OpensslCli.h"
#include "tests/unit/runtime/LogTestSupport.h"

namespace brix::rt {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs entries(const JsonMap* map) {
  Pairs out;
  for (int i = 0; i < map->count; ++i)
    out.emplace_back(map->entries[i].key, map->entries[i].text != nullptr ? map->entries[i].text : "<null>");
  return out;
}

std::string str(const Text& t) { return t != nullptr ? std::string(t.get()) : "<null>"; }

std::string manyPairs(int n) {
  std::string json = "{";
  for (int i = 0; i < n; ++i) json += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"v\"";
  return json + "}";
}

TEST(JsonMapParse, Table) {
  const struct {
    const char* name;
    std::string json;
    bool ok;
    Pairs expected;
  } cases[] = {
      {"keys sorted without case", R"({"B":"1","a":"2","c":"3"})", true, {{"a", "2"}, {"B", "1"}, {"c", "3"}}},
      {"escaped quote in value", R"({"k":"say \"hi\""})", true, {{"k", "say \"hi\""}}},
      {"key keeps its escapes", R"({"a\"b":"v"})", true, {{"a\\\"b", "v"}}},
      {"control escapes", R"({"k":"a\r\n\tb\u001bc"})", true, {{"k", "a\r\n\tb\x1b" "c"}}},
      {"escaped backslash stays", R"({"k":"a\\b"})", true, {{"k", "a\\\\b"}}},
      {"primitives as text", R"({"n":12,"t":true,"z":null})", true, {{"n", "12"}, {"t", "true"}, {"z", "null"}}},
      {"empty value", R"({"k":""})", true, {{"k", ""}}},
      {"duplicate keys both kept", R"({"k":"1","K":"2"})", true, {{"k", "1"}, {"K", "2"}}},
      {"equal keys keep their order when moved", R"({"c":"1","B":"2","b":"3","a":"4","C":"5"})", true,
       {{"a", "4"}, {"B", "2"}, {"b", "3"}, {"c", "1"}, {"C", "5"}}},
      {"bytes that are not UTF-8", "{\"k\":\"\xff\xfe\x80\"}", true, {{"k", "\xff\xfe\x80"}}},
      {"array value shifts the pairing", R"({"a":["x","y"],"b":"c"})", true,
       {{"a", "[\"x\",\"y\"]"}, {"b", "c"}, {"x", "y"}}},
      {"unpaired last token is dropped", R"({"a":["x"]})", true, {{"a", "[\"x\"]"}}},
      {"empty object", "{}", false, {}},
      {"not JSON", "not json", false, {}},
      {"array at the top", R"(["a","b"])", false, {}},
      {"unterminated string", R"({"a":"b)", false, {}},
      {"unterminated object", R"({"a":"b")", false, {}},
      {"empty text", "", false, {}},
      {"stray closing brace", R"({"a":"b"}})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMapPtr map(parseJsonMap(c.json.c_str()));
    if (!c.ok) {
      EXPECT_EQ(map, nullptr);
      continue;
    }
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(entries(map.get()), c.expected);
    EXPECT_STREQ(map->source, c.json.c_str());
  }
  EXPECT_EQ(parseJsonMap(nullptr), nullptr);
}

TEST(JsonMapParse, HoldsAtMost128Pairs) {
  JsonMapPtr full(parseJsonMap(manyPairs(128).c_str()));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->count, 128);
  EXPECT_EQ(parseJsonMap(manyPairs(129).c_str()), nullptr);
  EXPECT_EQ(parseJsonMap(manyPairs(1000).c_str()), nullptr);
}

TEST(JsonMapParse, HugeValueIsKeptWhole) {
  const std::string value(1 << 20, 'x');
  JsonMapPtr map(parseJsonMap(("{\"k\":\"" + value + "\"}").c_str()));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(str(getJsonMapValue(map.get(), "K")), value);
}

TEST(JsonMapParse, ThreadsParseAtTheSameTime) {
  // The tokenizer's state belongs to each call: parallel parses of different
  // texts never see each other's tokens.
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      const std::string pairs = manyPairs(10 + 30 * t);
      for (int i = 0; i < 100; ++i) {
        JsonMapPtr map(parseJsonMap(pairs.c_str()));
        if (map == nullptr || map->count != 10 + 30 * t) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(JsonMapSearch, FindsEveryKeyOfAFullMapWithoutCase) {
  JsonMapPtr map(parseJsonMap(manyPairs(128).c_str()));
  ASSERT_NE(map, nullptr);
  for (int i = 1; i < map->count; ++i)
    EXPECT_EQ(compareJsonMapKey(&map->entries[i - 1], &map->entries[i]), -1);
  for (int i = 0; i < 128; ++i) {
    const std::string key = "K" + std::to_string(i);
    EXPECT_EQ(str(BinarySearchLumacrestJsonMap(map.get(), key.c_str(), 0, map->count - 1)), "v") << key;
  }
  for (const char* missing : {"", "a", "k", "k128", "k05", "kz", "zz"})
    EXPECT_EQ(getJsonMapValue(map.get(), missing), nullptr) << missing;
  // Bounds outside the map are kept inside it.
  EXPECT_EQ(str(BinarySearchLumacrestJsonMap(map.get(), "k0", -5, 1000)), "v");
  EXPECT_EQ(BinarySearchLumacrestJsonMap(map.get(), "k0", 10, 2), nullptr);
  // Both ends past the last entry, or both before the first: never a read
  // outside the block.
  EXPECT_EQ(str(BinarySearchLumacrestJsonMap(map.get(), "K99", 1000, 1000)), "v");
  EXPECT_EQ(str(BinarySearchLumacrestJsonMap(map.get(), "K0", -9, -5)), "v");

  JsonMapPtr empty(newJsonMap());
  EXPECT_EQ(getJsonMapValue(empty.get(), "k"), nullptr);
  EXPECT_EQ(getJsonMapValue(nullptr, "k"), nullptr);
  EXPECT_EQ(getJsonMapValue(empty.get(), nullptr), nullptr);
  JsonMapEntry e{};
  EXPECT_EQ(compareJsonMapKey(nullptr, &e), 100);
  EXPECT_EQ(compareJsonMapKey(&e, nullptr), 100);
}

TEST(JsonMapSearch, BinaryValueIsCopiedWithATerminator) {
  JsonMapPtr map(newJsonMap());
  ASSERT_EQ(setJsonMapValue(map.get(), "bin", nullptr), 0);
  map->entries[0].bytes = std::malloc(3);
  std::memcpy(map->entries[0].bytes, "a\0b", 3);
  map->entries[0].length = 3;
  Text copy = BinarySearchLumacrestJsonMap(map.get(), "BIN", 0, 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy.get(), "a\0b\0", 4), 0);
}

// A page's encrypted value: hex of AES-256-CBC under the first 32 bytes of
// the share secret and the request-value IV, made by the openssl CLI.
std::string pageEncrypt(const std::string& secret, const std::string& plain) {
  const brix::test::Bytes key(secret.begin(), secret.begin() + 32);
  const brix::test::Bytes iv(std::begin(kRequestValueIv), std::end(kRequestValueIv));
  return brix::test::toHex(brix::test::runOpenssl(
      {"enc", "-e", "-aes-256-cbc", "-K", brix::test::toHex(key), "-iv", brix::test::toHex(iv)},
      brix::test::Bytes(plain.begin(), plain.end())));
}

TEST(JsonMapDecode, CompanionFlagsTable) {
  const std::string secret = "0123456789abcdef0123456789ABCDEF-and-more";
  const std::string withPrefix = pageEncrypt(secret, std::string("LumacrestAESCBC") + "card 1234" + '\0');
  const std::string bare = pageEncrypt(secret, "plain body");
  const struct {
    const char* name;
    std::string json;
    const char* expected;
  } cases[] = {
      {"no flag", R"({"k":"a*b"})", "a*b"},
      {"backslash flag, any case", R"({"k":"a*b*","k_LumacrestFlag":"TRUE"})", "a\\b\\"},
      {"flag not true", R"({"k":"a*b","k_LumacrestFlag":"false"})", "a*b"},
      {"flag with more than true", R"({"k":"a*b","k_LumacrestFlag":"truex"})", "a*b"},
      {"flag named for another key", R"({"k":"a*b","kk_LumacrestFlag":"true"})", "a*b"},
      {"flag of a key the read key begins with", R"({"k":"a*b","K_LUMACRESTFLAG":"true","k_":"x","k_Lumacrest":"true"})",
       "a\\b"},
      {"flag key shorter than the companion", R"({"k":"a*b","k_Lumacrest":"true","k_LumacrestFla":"true"})", "a*b"},
      {"slash flag", R"({"k":"C:==LumacrestSlash==dir","k_LumacrestSlashFlag":"true"})", "C:\\dir"},
      {"base64 flag with escapes", R"({"k":"Pz8%2B","k_LumacrestBase64Flag":"true"})", "?\?>"},
      {"base64 flag plain", R"({"k":"aGVsbG8=","k_LumacrestBase64Flag":"true"})", "hello"},
      {"backslash flag wins over base64",
       R"({"k":"a*b","k_LumacrestFlag":"true","k_LumacrestBase64Flag":"true"})", "a\\b"},
      {"encrypt flag without secret gives the raw hex",
       R"({"k":"00ff","k_LumacrestEncryptFlag":"true"})", "00ff"},
      {"encrypt flag, prefixed plaintext",
       "{\"k\":\"" + withPrefix + "\",\"k_LumacrestEncryptFlag\":\"true\",\"Lumacrest_share_secret\":\"" +
           secret + "\"}",
       "card 1234"},
      {"encrypt flag, bare plaintext",
       "{\"k\":\"" + bare + "\",\"k_LumacrestEncryptFlag\":\"true\",\"Lumacrest_share_secret\":\"" +
           secret + "\"}",
       "plain body"},
      {"encrypt flag wins over the others",
       "{\"k\":\"" + bare + "\",\"k_LumacrestEncryptFlag\":\"true\",\"k_LumacrestFlag\":\"true\","
       "\"Lumacrest_share_secret\":\"" + secret + "\"}",
       "plain body"},
      {"share secret shorter than a key gives the raw hex",
       "{\"k\":\"" + bare + "\",\"k_LumacrestEncryptFlag\":\"true\",\"Lumacrest_share_secret\":\"short\"}",
       nullptr},
      {"broken hex gives the raw text",
       R"({"k":"zz1","k_LumacrestEncryptFlag":"true","Lumacrest_share_secret":"0123456789abcdef0123456789ABCDEF"})",
       "zz1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonMapPtr map(parseJsonMap(c.json.c_str()));
    ASSERT_NE(map, nullptr);
    const std::string expected = c.expected != nullptr ? c.expected : bare;
    EXPECT_EQ(str(getJsonMapValue(map.get(), "K")), expected);
  }
}

// The flags are worked out when the map is parsed and kept by every change:
// a read after a set or a removal decodes as the map stands then.
TEST(JsonMapDecode, CompanionFlagsFollowChangesToTheMap) {
  JsonMapPtr map(parseJsonMap(R"({"k":"a*b","m":"aGk="})"));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(str(getJsonMapValue(map.get(), "k")), "a*b");
  ASSERT_EQ(setJsonMapValue(map.get(), "K_LumacrestFlag", "true"), 0);  // a new companion
  EXPECT_EQ(str(getJsonMapValue(map.get(), "k")), "a\\b");
  ASSERT_EQ(setJsonMapValue(map.get(), "k_lumacrestflag", "no"), 0);  // the companion's text replaced
  EXPECT_EQ(str(getJsonMapValue(map.get(), "k")), "a*b");
  ASSERT_EQ(setJsonMapValue(map.get(), "k_LumacrestFlag", "true"), 0);
  ASSERT_EQ(setJsonMapValue(map.get(), "m_LumacrestBase64Flag", "true"), 0);
  EXPECT_EQ(str(getJsonMapValue(map.get(), "m")), "hi");
  EXPECT_EQ(removeJsonMapValue(map.get(), "k_LUMACRESTFLAG"), 1);
  EXPECT_EQ(str(getJsonMapValue(map.get(), "k")), "a*b");
  EXPECT_EQ(str(getJsonMapValue(map.get(), "m")), "hi");  // moved, still flagged
  // A key added after its companion, and a raw value of a key not in the map.
  ASSERT_EQ(setJsonMapValue(map.get(), "n_LumacrestSlashFlag", "true"), 0);
  EXPECT_EQ(str(decodeJsonMapValue(map.get(), "n", "C:==LumacrestSlash==d")), "C:\\d");
  ASSERT_EQ(setJsonMapValue(map.get(), "n", "x==LumacrestSlash==y"), 0);
  EXPECT_EQ(str(getJsonMapValue(map.get(), "N")), "x\\y");
}

// A set works out only what it changes. A key added in code finds its
// companion among the keys that begin with it, which may sort between the
// two ("ab0" and "ab-x" come before "ab_..."); a key that merely begins
// with another is no companion of it.
TEST(JsonMapDecode, KeyAddedAmongKeysThatBeginWithItFindsItsCompanion) {
  struct Case {
    const char* name;
    const char* json;   // the map before "ab" is set
    const char* value;  // "ab" as read after "ab" = "x*y" is set, then again after it is replaced
  };
  const Case cases[] = {
      {"companion right after", R"({"ab_LumacrestFlag":"true"})", "x\\y"},
      {"keys between", R"({"ab0":"1","ab-x":"2","ab_LumacrestFlag":"TRUE","abc":"3"})", "x\\y"},
      {"flag not true", R"({"ab0":"1","ab_LumacrestFlag":"no"})", "x*y"},
      {"only longer keys", R"({"ab0":"1","ab_other":"true","abc_LumacrestFlag":"true"})", "x*y"},
      {"another key's flag", R"({"a_LumacrestFlag":"true","b_LumacrestFlag":"true"})", "x*y"},
      {"key already there", R"({"AB":"old","ab_LumacrestFlag":"true"})", "x\\y"},
  };
  for (const Case& c : cases) {
    JsonMapPtr map(parseJsonMap(c.json));
    ASSERT_NE(map, nullptr) << c.name;
    ASSERT_EQ(setJsonMapValue(map.get(), "ab", "x*y"), 0) << c.name;
    EXPECT_EQ(str(getJsonMapValue(map.get(), "ab")), c.value) << c.name;
    ASSERT_EQ(setJsonMapValue(map.get(), "Ab", "x*y"), 0) << c.name;
    EXPECT_EQ(str(getJsonMapValue(map.get(), "ab")), c.value) << c.name << " (replaced)";
  }
  // The same in a map built in code, the companion set first.
  JsonMapPtr built(newJsonMap());
  ASSERT_EQ(setJsonMapValue(built.get(), "ab_LumacrestBase64Flag", "true"), 0);
  ASSERT_EQ(setJsonMapValue(built.get(), "ab1", "x"), 0);
  ASSERT_EQ(setJsonMapValue(built.get(), "ab", "aGk="), 0);
  EXPECT_EQ(str(getJsonMapValue(built.get(), "ab")), "hi");
  EXPECT_EQ(str(getJsonMapValue(built.get(), "ab1")), "x");
}

TEST(JsonMapDecode, NullArgumentsGiveACopyOfTheRawValue) {
  JsonMapPtr map(newJsonMap());
  EXPECT_EQ(str(decodeJsonMapValue(nullptr, "k", "raw")), "raw");
  EXPECT_EQ(str(decodeJsonMapValue(map.get(), nullptr, "raw")), "raw");
  EXPECT_EQ(decodeJsonMapValue(map.get(), "k", nullptr), nullptr);
}

TEST(JsonMapGetters, NumbersAndTruth) {
  JsonMapPtr map(parseJsonMap(
      R"({"f":"False","t":"TRUE","n":"12abc","neg":" -7","big":"99999999999","small":"-99999999999",)"
      R"("word":"abc","LumacrestMode":"1","timeout":"30","num":42})"));
  ASSERT_NE(map, nullptr);
  const std::pair<const char*, int32_t> cases[] = {
      {"missing", 0}, {"f", 0}, {"t", 1}, {"n", 12}, {"neg", -7}, {"big", INT32_MAX},
      {"small", INT32_MIN}, {"word", 0}, {"num", 42}};
  for (const auto& [key, value] : cases) {
    EXPECT_EQ(getJsonMapLong(map.get(), key), value) << key;
    EXPECT_EQ(getJsonMapInt(map.get(), key), value) << key;
  }
  EXPECT_TRUE(isJsonMapTrue(map.get(), "T"));
  EXPECT_FALSE(isJsonMapTrue(map.get(), "f"));
  EXPECT_FALSE(isJsonMapTrue(map.get(), "missing"));
  EXPECT_EQ(getLumacrestMode(map.get()), 1);
  EXPECT_EQ(getJsonMapTimeout(map.get()), 30);
}

// The value of a key copied into a fixed buffer: decoded as a read decodes
// it, cut to the buffer, and nothing of an earlier content left.
TEST(JsonMapGetters, ValueIntoAFixedBuffer) {
  JsonMapPtr map(parseJsonMap(R"({"plain":"abc","b":"aGk=","b_LumacrestBase64Flag":"true","long":"0123456789"})"));
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(setJsonMapValue(map.get(), "added", "in code"), 0);
  const struct {
    const JsonMap* map;
    const char* key;
    std::size_t size;
    const char* expected;
  } cases[] = {
      {map.get(), "PLAIN", 8, "abc"},  {map.get(), "b", 8, "hi"},        {map.get(), "added", 8, "in code"},
      {map.get(), "long", 5, "0123"},  {map.get(), "missing", 8, ""},    {nullptr, "plain", 8, ""},
      {map.get(), nullptr, 8, ""},
  };
  for (const auto& c : cases) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    copyJsonMapValue(c.map, c.key, buf, c.size);
    EXPECT_STREQ(buf, c.expected) << (c.key != nullptr ? c.key : "<null>");
    EXPECT_EQ(std::count(buf, buf + c.size, 'x'), 0) << "the buffer is zeroed first";
  }
}

TEST(JsonMapSet, ReplacesAppendsSortsAndRefusesWhenFull) {
  JsonMapPtr map(newJsonMap());
  EXPECT_EQ(setJsonMapValue(map.get(), "b", "1"), 0);
  EXPECT_EQ(setJsonMapValue(map.get(), "A", "2"), 0);
  EXPECT_EQ(setJsonMapValue(map.get(), "B", "3"), 0);  // same key, other case
  EXPECT_EQ(setJsonMapValue(map.get(), "n", nullptr), 0);
  EXPECT_EQ(setJsonMapResult(map.get(), -61005), 0);
  EXPECT_EQ(entries(map.get()), (Pairs{{"A", "2"}, {"b", "3"}, {"n", "<null>"}, {"result", "-61005"}}));
  EXPECT_EQ(setJsonMapValue(nullptr, "k", "v"), -1);
  EXPECT_EQ(setJsonMapValue(map.get(), nullptr, "v"), -1);

  JsonMapPtr full(parseJsonMap(manyPairs(128).c_str()));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(setJsonMapValue(full.get(), "new", "x"), -1);
  EXPECT_EQ(full->count, 128);
  EXPECT_EQ(getJsonMapValue(full.get(), "new"), nullptr);
  EXPECT_EQ(setJsonMapValue(full.get(), "K7", "changed"), 0);
  EXPECT_EQ(str(getJsonMapValue(full.get(), "k7")), "changed");
}

// A parsed map keeps its texts in its own block; texts set or removed later
// mix with them (ASan checks that nothing of the block is freed alone).
TEST(JsonMapSet, ParsedTextsMixWithTextsSetLater) {
  JsonMapPtr map(parseJsonMap(R"({"b":"1","a":"tab\there","c":"3"})"));
  ASSERT_NE(map, nullptr);
  EXPECT_GT(map->inlineBytes, 0u);
  EXPECT_EQ(std::string(map->source), R"({"b":"1","a":"tab\there","c":"3"})");
  EXPECT_EQ(entries(map.get()), (Pairs{{"a", "tab\there"}, {"b", "1"}, {"c", "3"}}));
  EXPECT_EQ(setJsonMapValue(map.get(), "B", "a longer text than the parsed one"), 0);
  EXPECT_EQ(setJsonMapValue(map.get(), "d", "4"), 0);
  EXPECT_EQ(removeJsonMapValue(map.get(), "a"), 1);
  EXPECT_EQ(map->source, nullptr);
  EXPECT_EQ(removeJsonMapValue(map.get(), "D"), 1);
  EXPECT_EQ(setJsonMapValue(map.get(), "c", nullptr), 0);
  EXPECT_EQ(entries(map.get()), (Pairs{{"b", "a longer text than the parsed one"}, {"c", "<null>"}}));
  EXPECT_EQ(str(getJsonMapValue(map.get(), "b")), "a longer text than the parsed one");
}

// A key added in code holds its first text in its own allocation: the text
// is replaced, cleared and removed with it (ASan checks every release).
TEST(JsonMapSet, TextsOfKeysAddedInCodeChangeHands) {
  JsonMapPtr map(newJsonMap());
  ASSERT_EQ(setJsonMapValue(map.get(), "k", "first"), 0);
  ASSERT_EQ(setJsonMapValue(map.get(), "m", "kept"), 0);
  ASSERT_EQ(setJsonMapValue(map.get(), "K", "second"), 0);
  EXPECT_EQ(entries(map.get()), (Pairs{{"k", "second"}, {"m", "kept"}}));
  ASSERT_EQ(setJsonMapValue(map.get(), "k", nullptr), 0);
  ASSERT_EQ(setJsonMapValue(map.get(), "k", "third"), 0);
  ASSERT_EQ(setJsonMapValue(map.get(), "gone", "soon"), 0);
  EXPECT_EQ(removeJsonMapValue(map.get(), "GONE"), 1);
  EXPECT_EQ(entries(map.get()), (Pairs{{"k", "third"}, {"m", "kept"}}));
  Text answer = serializeJsonMap(map.get());
  EXPECT_EQ(str(answer), R"({"k": "dGhpcmQ=", "m": "a2VwdA=="})");
}

// A program that keeps the blocks of freed maps hands them to the next
// maps: a kept block holds nothing of the map it held (its texts are wiped
// with it), and a map too large for one gets a block of its own (ASan
// checks every write into a kept block).
class JsonMapKeptBlocks : public ::testing::Test {
 protected:
  void SetUp() override { keepJsonMapBlocks(true); }
  void TearDown() override { keepJsonMapBlocks(false); }
};

TEST_F(JsonMapKeptBlocks, NextMapGetsAWipedBlock) {
  JsonMap* first = parseJsonMap(R"({"pin":"123456","user":"alice"})");
  ASSERT_NE(first, nullptr);
  std::vector<std::pair<std::size_t, std::size_t>> texts;  // offset and length of each parsed text
  for (int i = 0; i < first->count; ++i) {
    texts.emplace_back(static_cast<std::size_t>(first->entries[i].text - reinterpret_cast<char*>(first)),
                       std::strlen(first->entries[i].text));
  }
  const void* block = first;
  freeJsonMap(first);
  JsonMapPtr next(newJsonMap());
  ASSERT_EQ(static_cast<const void*>(next.get()), block) << "the freed block is used again";
  EXPECT_EQ(next->count, 0);
  EXPECT_EQ(next->inlineBytes, 0u);
  const char* bytes = reinterpret_cast<const char*>(next.get());
  for (const auto& [offset, length] : texts) {
    EXPECT_EQ(std::count(bytes + offset, bytes + offset + length, '\0'), static_cast<long>(length));
  }
  ASSERT_EQ(setJsonMapValue(next.get(), "k", "v"), 0);
  EXPECT_EQ(entries(next.get()), (Pairs{{"k", "v"}}));
}

TEST_F(JsonMapKeptBlocks, MapsOfEverySizeAroundAKeptBlock) {
  // Parsed text from far below to well above what a kept block holds (1 KiB
  // after the map: the map's own text and both pairs, 4 * length + 22 bytes).
  for (const std::size_t length : {1u, 240u, 249u, 250u, 251u, 252u, 300u, 1000u, 5000u}) {
    freeJsonMap(newJsonMap());  // a block is kept for the parse
    const std::string value(length, 'v');
    JsonMapPtr map(parseJsonMap(("{\"a\":\"" + value + "\",\"b\":\"" + value + "\"}").c_str()));
    ASSERT_NE(map, nullptr) << length;
    EXPECT_EQ(str(getJsonMapValue(map.get(), "a")), value) << length;
    EXPECT_EQ(str(getJsonMapValue(map.get(), "b")), value) << length;
  }
  // Many maps at once, more than are kept, from several threads.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int round = 0; round < 50; ++round) {
        std::vector<JsonMapPtr> maps;
        for (int i = 0; i < 20; ++i) {
          maps.emplace_back(i % 2 == 0 ? newJsonMap() : parseJsonMap(manyPairs(1 + i).c_str()));
          ASSERT_NE(maps.back(), nullptr);
          ASSERT_EQ(setJsonMapValue(maps.back().get(), "t", std::to_string(t).c_str()), 0);
        }
        for (const JsonMapPtr& m : maps) EXPECT_EQ(str(getJsonMapValue(m.get(), "t")), std::to_string(t));
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

TEST(JsonMapSerialize, Base64ValuesInEntryOrder) {
  JsonMapPtr answer(newJsonMap());
  EXPECT_EQ(str(serializeJsonMap(answer.get())), "{}");
  setJsonMapResult(answer.get(), 0);
  setJsonMapValue(answer.get(), "a", "xyz");
  EXPECT_EQ(str(serializeJsonMap(answer.get())), R"({"a": "eHl6", "result": "MA=="})");

  JsonMapPtr noText(newJsonMap());
  setJsonMapValue(noText.get(), "a", nullptr);
  setJsonMapValue(noText.get(), "b", nullptr);
  EXPECT_EQ(str(serializeJsonMap(noText.get())), "{}");
  EXPECT_EQ(serializeJsonMap(nullptr), nullptr);

  // What is written parses back, and each value decodes to the text set.
  JsonMapPtr values(newJsonMap());
  setJsonMapValue(values.get(), "quote", "say \"hi\"\n");
  setJsonMapValue(values.get(), "empty", "");
  setJsonMapValue(values.get(), "utf8", "\xE4\xB8\xAD");
  Text json = serializeJsonMap(values.get());
  JsonMapPtr back(parseJsonMap(json.get()));
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->count, 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(str(decodeEscapedBase64(back->entries[i].text)), values->entries[i].text);
}

class JsonMapLog : public logtest::LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    logtest::writeText(logtest::runDir() + "/temp/BrixLumacrest.ini",
                       "[BrixLumacrest]\nLog File=" + logtest::runDir() + "/temp/json.log\nLog Level=5\n");
    ASSERT_TRUE(setLog("Json"));
  }
  // The text behind "[Json]<kind>" of each line (the switch-on line left out).
  std::vector<std::string> lines(const char* kind = "[Normal] ") const {
    std::vector<std::string> out;
    const std::string tag = std::string("[Json]") + kind;
    for (const auto& l : logtest::logLines(logtest::runDir() + "/temp/json_20220829.log")) {
      const auto at = l.find(tag);
      if (at != std::string::npos && l.find("Log state: ") == std::string::npos)
        out.push_back(l.substr(at + tag.size()));
    }
    return out;
  }
};

TEST_F(JsonMapLog, ListingMasksSecretsAndHiddenKeys) {
  JsonMapPtr map(parseJsonMap(
      R"({"Password":"hunter2","userPIN":"1234","Lumacrest_share_secret":"s3cr3t-value",)"
      R"("LumacrestMode":"1","note":"visible","card":"4711","card_LumacrestHide":"true",)"
      R"("apiSecretKey":"abc"})"));
  ASSERT_NE(map, nullptr);
  setJsonMapValue(map.get(), "zeta", nullptr);
  displayJsonMapParameter(map.get());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "= DISPLAY PARAMETER ===== start =====",
                         "apiSecretKey: ***",
                         "card: ****",
                         "card_LumacrestHide: true",
                         "Lumacrest_share_secret: ************",
                         "LumacrestMode: 1",
                         "note: visible",
                         "Password: *******",
                         "userPIN: ****",
                         "zeta: [empty]",
                         "= DISPLAY PARAMETER ===== end =====",
                     }));
}

TEST_F(JsonMapLog, ListingWhileDecodingCannotRecurse) {
  // k's hide flag is itself encrypted, so listing the map decodes it, which
  // would list the map again.
  JsonMapPtr map(parseJsonMap(
      R"({"k":"00","k_LumacrestEncryptFlag":"true","k_LumacrestHide":"00",)"
      R"("k_LumacrestHide_LumacrestEncryptFlag":"true",)"
      R"("Lumacrest_share_secret":"0123456789abcdef0123456789ABCDEF"})"));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(str(getJsonMapValue(map.get(), "k")), "00");
  displayJsonMapParameter(map.get());
  int starts = 0;
  for (const auto& l : lines()) starts += l.find("===== start") != std::string::npos;
  EXPECT_EQ(starts, 2);  // once for the decoding, once for the call
}

TEST_F(JsonMapLog, ParseErrorIsLoggedWithoutTheText) {
  EXPECT_EQ(parseJsonMap(R"({"PIN":"987654")"), nullptr);
  const auto errors = lines("[Error] ");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "jsmn parse error");
  EXPECT_EQ(errors[1], "Error json: 15 bytes");
  EXPECT_EQ(logtest::readFile(logtest::runDir() + "/temp/json_20220829.log").find("987654"),
            std::string::npos);
}

TEST_F(JsonMapLog, KeyCheckModeReportsMissingKeys) {
  JsonMapPtr map(parseJsonMap(R"({"a":"1"})"));
  keyCheckMode = true;
  EXPECT_EQ(getJsonMapValue(map.get(), "sData"), nullptr);
  EXPECT_EQ(getJsonMapValue(map.get(), "x_LumacrestFlag"), nullptr);
  EXPECT_EQ(getJsonMapValue(map.get(), "topuidetect"), nullptr);
  keyCheckMode = false;
  EXPECT_EQ(getJsonMapValue(map.get(), "quiet"), nullptr);
  EXPECT_EQ(lines("[Warning] "), (std::vector<std::string>{"Json map key not found: sData"}));
}

}  // namespace
}  // namespace brix::rt
