#include "runtime/Json.h"

#include <algorithm>
#include <climits>
#include <malloc.h>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#define JSMN_STATIC
#include <jsmn.h>

#include "platform/core/AsciiCase.h"
#include "platform/core/Wipe.h"
#include "runtime/AES.h"
#include "runtime/JsonText.h"
#include "runtime/ZQLog.h"

namespace brix::rt {

std::atomic<bool> keyCheckMode{false};

namespace {

constexpr char kSource[] = "Json";

char* copyText(const char* s, std::size_t n) {
  auto* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, s, n);
  out[n] = '\0';
  return out;
}
char* copyText(const char* s) { return copyText(s, std::strlen(s)); }

// Frees a text that may hold a secret (PINs, keys, decrypted values).
void dropText(char* s) {
  if (s == nullptr) return;
  secureZero(s, std::strlen(s));
  std::free(s);
}
struct WipingDeleter {
  void operator()(char* s) const noexcept { dropText(s); }
};
using SecretText = std::unique_ptr<char, WipingDeleter>;
SecretText secret(Text t) { return SecretText(t.release()); }

int keyOrder(const char* a, const char* b) {
  return asciiCaseCompare(a != nullptr ? a : "", b != nullptr ? b : "");
}

// The order of an entry's key against the key head + tail, without building
// that key.
int keyOrderJoined(const char* entryKey, std::string_view head, std::string_view tail) {
  const char* e = entryKey != nullptr ? entryKey : "";
  for (const std::string_view part : {head, tail}) {
    for (const char c : part) {
      // The entry's terminator (0) orders before any character left. Keys
      // are mostly spelt alike: equal bytes need no lower-casing.
      if (*e != c) {
        const unsigned char x = asciiLowerByte(*e);
        const unsigned char y = asciiLowerByte(c);
        if (x != y) return x < y ? -1 : 1;
      }
      ++e;
    }
  }
  return *e == '\0' ? 0 : 1;
}

int usedCount(const JsonMap* map) { return std::clamp(map->count, 0, kJsonMapCapacity); }

// Texts and keys parsed with the map live in its block, after the map.
bool isInline(const JsonMap* map, const void* p) {
  const auto begin = reinterpret_cast<std::uintptr_t>(map + 1);
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= begin && at < begin + map->inlineBytes;
}
void freeKey(const JsonMap* map, char* key) {
  if (!isInline(map, key)) std::free(key);
}

// Wipes a text of the map; one of its own is freed as well.
void dropMapText(const JsonMap* map, char* text) {
  if (text == nullptr) return;
  if (isInline(map, text)) secureZero(text, std::strlen(text));
  else dropText(text);
}

// A key added in code and its first text share one allocation, the key's;
// this bit of the entry's flags says so.
constexpr uint32_t kTextInKeyBlock = 1u << 31;

// Drops an entry's text as dropMapText does, except that a text in the
// key's block is only wiped. The key itself is left as it is.
void dropEntryText(const JsonMap* map, JsonMapEntry& e) {
  if ((e.flags & kTextInKeyBlock) != 0) secureZero(e.text, std::strlen(e.text));
  else dropMapText(map, e.text);
  e.text = nullptr;
  e.flags &= ~kTextInKeyBlock;
}

// The index of the entry whose key is head + tail among entries low..high,
// halving as the recursive form does: mid = (low + high) / 2; a miss (-1)
// when low reaches high or the next half would leave the map.
int findEntry(const JsonMap* map, std::string_view head, std::string_view tail, int low, int high) {
  const int count = usedCount(map);
  low = std::clamp(low, 0, std::max(count - 1, 0));
  high = std::clamp(high, 0, std::max(count - 1, 0));
  while (count > 0) {
    const int mid = (low + high) / 2;
    const int c = keyOrderJoined(map->entries[mid].key, head, tail);
    if (c == 0) return mid;
    if (low >= high) break;
    if (c < 0 && mid + 1 < count) low = mid + 1;
    else if (c > 0 && mid - 1 >= 0) high = mid - 1;
    else break;
  }
  return -1;
}

// Stable (equal keys keep their order) and without a scratch block: a map
// holds at most 128 entries.
void sortEntries(JsonMap* map) {
  JsonMapEntry* const begin = map->entries;
  JsonMapEntry* const end = begin + usedCount(map);
  for (JsonMapEntry* next = begin + 1; next < end; ++next) {
    if (keyOrder((next - 1)->key, next->key) <= 0) continue;
    const JsonMapEntry moving = *next;
    JsonMapEntry* hole = next;
    for (; hole > begin && keyOrder((hole - 1)->key, moving.key) > 0; --hole) *hole = *(hole - 1);
    *hole = moving;
  }
}

Text search(const JsonMap* map, const char* key) {
  return BinarySearchLumacrestJsonMap(map, key, 0, usedCount(map) - 1);
}

// A companion flag holds "true" (only its first 7 characters are looked at,
// up to the first zero byte of a binary value). Read in place: neither the
// companion key nor its value is copied.
bool flagIsSet(const JsonMap* map, std::string_view key, std::string_view suffix) {
  const int i = findEntry(map, key, suffix, 0, usedCount(map) - 1);
  if (i < 0) return false;
  const JsonMapEntry& e = map->entries[i];
  std::string_view head;
  if (e.text != nullptr) {
    head = std::string_view(e.text, strnlen(e.text, 7));
  } else if (e.bytes != nullptr) {
    const auto* b = static_cast<const char*>(e.bytes);
    head = std::string_view(b, strnlen(b, std::min<std::size_t>(e.length, 7)));
  }
  return asciiCaseEqual(head, "true");
}

// The decoding companions in the order a read tries them, with their bit in
// an entry's flags.
constexpr uint32_t kEncryptBit = 1;
constexpr uint32_t kBackslashBit = 2;
constexpr uint32_t kSlashBit = 4;
constexpr uint32_t kBase64Bit = 8;
constexpr uint32_t kDecodingBits = kEncryptBit | kBackslashBit | kSlashBit | kBase64Bit;
struct Companion {
  std::string_view suffix;
  uint32_t bit;
};
constexpr Companion kCompanions[] = {{kEncryptFlagSuffix, kEncryptBit},
                                     {kBackslashFlagSuffix, kBackslashBit},
                                     {kSlashFlagSuffix, kSlashBit},
                                     {kBase64FlagSuffix, kBase64Bit}};

uint32_t lookUpFlags(const JsonMap* map, std::string_view key) {
  uint32_t flags = 0;
  for (const Companion& c : kCompanions) {
    if (flagIsSet(map, key, c.suffix)) flags |= c.bit;
  }
  return flags;
}

// Gives every entry whose key is `key` the flags its companions hold now.
void resolveFlags(JsonMap* map, std::string_view key) {
  const int used = usedCount(map);
  const int at = findEntry(map, key, {}, 0, used - 1);
  if (at < 0) return;
  const uint32_t flags = lookUpFlags(map, key);
  // Equal keys lie side by side.
  for (int i = at; i >= 0 && keyOrderJoined(map->entries[i].key, key, {}) == 0; --i) map->entries[i].flags |= flags;
  for (int i = at + 1; i < used && keyOrderJoined(map->entries[i].key, key, {}) == 0; ++i) {
    map->entries[i].flags |= flags;
  }
}

// Works out the flags of every entry after the map was parsed or changed:
// only keys that some companion entry names are looked up, so a map without
// companions costs a pass over its keys.
void resolveAllFlags(JsonMap* map) {
  const int used = usedCount(map);
  for (int i = 0; i < used; ++i) map->entries[i].flags &= kTextInKeyBlock;
  for (int i = 0; i < used; ++i) {
    const std::string_view key = map->entries[i].key != nullptr ? map->entries[i].key : "";
    for (const Companion& c : kCompanions) {
      if (key.size() >= c.suffix.size() && asciiCaseEqual(key.substr(key.size() - c.suffix.size()), c.suffix)) {
        resolveFlags(map, key.substr(0, key.size() - c.suffix.size()));
      }
    }
  }
}

// Whether `key` names a companion flag of some other key.
bool isCompanionKey(std::string_view key) {
  for (const Companion& c : kCompanions) {
    if (key.size() >= c.suffix.size() && asciiCaseEqual(key.substr(key.size() - c.suffix.size()), c.suffix)) {
      return true;
    }
  }
  return false;
}

// Whether a companion of the key at `at` may be in the map. A companion
// begins with the key and goes on with '_': in key order it lies among the
// entries right after the key that begin with it.
bool companionMayFollow(const JsonMap* map, int at, std::string_view key) {
  for (int i = at + 1; i < usedCount(map); ++i) {
    const char* e = map->entries[i].key != nullptr ? map->entries[i].key : "";
    std::size_t n = 0;
    while (n < key.size() && e[n] != '\0' && asciiLowerByte(e[n]) == asciiLowerByte(key[n])) ++n;
    if (n < key.size()) return false;  // past the keys that begin with it
    if (e[n] == '_') return true;
  }
  return false;
}

// The flags after `key` was set at `at` (its entry new or its text
// replaced), as resolveAllFlags would give them: a key's flags depend on
// its companions' texts alone, so only a companion changes other entries.
void resolveFlagsAfterSet(JsonMap* map, int at, std::string_view key, bool added) {
  if (isCompanionKey(key)) {
    resolveAllFlags(map);
  } else if (added && companionMayFollow(map, at, key)) {
    map->entries[at].flags |= lookUpFlags(map, key);
  }
}

// The value of an entry with the encrypt flag: hex of AES-256-CBC ciphertext
// under the first 32 bytes of the share secret. NULL when it can't be
// decrypted; a secret shorter than a key is refused, never read past.
Text decryptRequestValue(const JsonMap* map, const char* raw) {
  displayJsonMapParameter(map);
  logNormal("find key: ", kShareSecretKey);
  SecretText key = secret(search(map, kShareSecretKey));
  if (key == nullptr) return nullptr;
  if (std::strlen(key.get()) < kAesKeySize) {
    logError("Share secret too short: ", "value left encrypted");
    return nullptr;
  }
  const std::size_t len = std::strlen(raw) / 2;
  Text bytes = hexToBytes(raw);
  if (bytes == nullptr) return nullptr;
  Text plain = decryptAESString(reinterpret_cast<const uint8_t*>(bytes.get()), len,
                                reinterpret_cast<const uint8_t*>(key.get()), kRequestValueIv);
  secureZero(bytes.get(), len);
  return plain;
}

// The raw value decoded by the first of `flags` in the companions' order;
// only its decoding applies. A copy of the raw value when none is set or the
// decoding fails.
Text decodeWithFlags(const JsonMap* map, uint32_t flags, const char* raw) {
  Text out;
  if ((flags & kEncryptBit) != 0) out = decryptRequestValue(map, raw);
  else if ((flags & kBackslashBit) != 0) out = replaceString(raw, "*", "\\");
  else if ((flags & kSlashBit) != 0) out = replaceString(raw, "==LumacrestSlash==", "\\");
  else if ((flags & kBase64Bit) != 0) out = decodeEscapedBase64(raw);
  else return Text(copyText(raw));
  if (out == nullptr) {
    logAllocationFailure(kSource, __LINE__);
    return Text(copyText(raw));
  }
  return out;
}

// Leading decimal integer as a C conversion reads it, clamped to 32 bits.
int32_t leadingInt(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = std::min<int64_t>(v * 10 + (*s - '0'), INT64_C(1) << 32);
  return static_cast<int32_t>(std::clamp<int64_t>(negative ? -v : v, INT32_MIN, INT32_MAX));
}

// A key a search missed, logged in key-check mode.
void noteMissingKey(const char* key) {
  if (keyCheckMode.load(std::memory_order_relaxed) && std::strstr(key, "Lumacrest") == nullptr &&
      std::strstr(key, "topui") == nullptr)
    logWarning("Json map key not found: ", key);
}

// Listing a map decodes hide flags, and decoding with the encrypt flag lists
// the map: one listing per thread at a time keeps this from recursing.
thread_local bool listingInProgress = false;

// Blocks of freed maps, kept for the next maps when the program asks for it
// (keepJsonMapBlocks). A map's block (4 KiB and more) is beyond what the
// allocator keeps per thread, so each one made and freed walks its shared
// bins; a request and its answer make two. Only blocks of one size are
// kept, wiped as every freed map is (texts and parsed text), so the next
// map gets no more than pointers of the last.
constexpr std::size_t kKeptBlockBytes = sizeof(JsonMap) + 1024;  // a map and a request's parsed text
constexpr int kKeptBlockCount = 16;
struct KeptBlocks {
  std::atomic<bool> on{false};
  std::mutex lock;
  void* blocks[kKeptBlockCount] = {};
  int count = 0;
};
// Set up before any code runs and never torn down (nothing in it has a
// destructor), so a map may be freed while the program ends; a module
// that is unloaded leaves nothing behind (it never keeps a block).
constinit KeptBlocks g_keptBlocks;
static_assert(std::is_trivially_destructible_v<KeptBlocks>);
KeptBlocks& keptBlocks() { return g_keptBlocks; }

void* allocateMapBlock(std::size_t bytes) {
  KeptBlocks& k = keptBlocks();
  if (bytes > kKeptBlockBytes || !k.on.load(std::memory_order_relaxed)) return std::malloc(bytes);
  {
    std::lock_guard guard(k.lock);
    if (k.count > 0) return k.blocks[--k.count];
  }
  return std::malloc(kKeptBlockBytes);
}

// The block of a wiped map: kept when it is of the kept size and there is
// room, else freed.
void releaseMapBlock(JsonMap* map) {
  KeptBlocks& k = keptBlocks();
  const std::size_t usable = ::malloc_usable_size(map);
  if (k.on.load(std::memory_order_relaxed) && usable >= kKeptBlockBytes && usable < kKeptBlockBytes + 64) {
    std::lock_guard guard(k.lock);
    if (k.count < kKeptBlockCount) {
      k.blocks[k.count++] = map;
      return;
    }
  }
  std::free(map);
}

// Only the header is set: no entry at or beyond `count` is ever read.
JsonMap* initMapHeader(void* block, uint32_t inlineBytes) {
  auto* map = static_cast<JsonMap*>(block);
  map->source = nullptr;
  map->count = 0;
  map->inlineBytes = inlineBytes;
  return map;
}

}  // namespace

void keepJsonMapBlocks(bool on) {
  KeptBlocks& k = keptBlocks();
  k.on.store(on);
  if (on) return;
  std::lock_guard guard(k.lock);
  while (k.count > 0) std::free(k.blocks[--k.count]);
}

JsonMap* newJsonMap() {
  void* block = allocateMapBlock(sizeof(JsonMap));
  if (block == nullptr) {
    logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  return initMapHeader(block, 0);
}

void freeJsonMap(JsonMap* map) {
  if (map == nullptr) return;
  for (int i = 0; i < usedCount(map); ++i) {
    JsonMapEntry& e = map->entries[i];
    if (!isInline(map, e.text)) dropEntryText(map, e);  // an inline one goes with the block below
    freeKey(map, e.key);
    if (e.bytes != nullptr) {
      secureZero(e.bytes, e.length);
      std::free(e.bytes);
    }
  }
  if (!isInline(map, map->source)) dropText(map->source);
  secureZero(map + 1, map->inlineBytes);  // the parsed texts, secrets among them
  releaseMapBlock(map);
}

int compareJsonMapKey(const JsonMapEntry* a, const JsonMapEntry* b) {
  if (a == nullptr) {
    logNullParameter("inputA", kSource, __LINE__);
    return 100;
  }
  if (b == nullptr) {
    logNullParameter("inputB", kSource, __LINE__);
    return 100;
  }
  const int c = keyOrder(a->key, b->key);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

JsonMap* parseJsonMap(const char* json) {
  if (json == nullptr) {
    logNullParameter("inputJsonStr", kSource, __LINE__);
    return nullptr;
  }
  const std::size_t len = std::strlen(json);
  int r = JSMN_ERROR_INVAL;
  jsmntok_t tokens[kJsonMapMaxTokens];
  if (len < INT_MAX) {  // token offsets are ints
    jsmn_parser parser;
    jsmn_init(&parser);
    r = jsmn_parse(&parser, json, len, tokens, kJsonMapMaxTokens);
  }
  // The first token must be the object itself.
  if (r < 2 || tokens[0].type != JSMN_OBJECT) {
    // The text may carry PINs and secrets: only its size is logged.
    logError("jsmn parse error", "");
    logError("Error json: ", (std::to_string(len) + " bytes").c_str());
    return nullptr;
  }
  // One block: the map, then the source text, then each key and its
  // decoded text (decoding never makes a text longer).
  const int pairs = std::min((r - 1) / 2, kJsonMapCapacity);
  std::size_t inlineBytes = len + 1;
  for (int p = 0; p < pairs; ++p) {
    const jsmntok_t& k = tokens[1 + 2 * p];
    const jsmntok_t& v = tokens[2 + 2 * p];
    inlineBytes += static_cast<std::size_t>(k.end - k.start) + static_cast<std::size_t>(v.end - v.start) + 2;
  }
  if (inlineBytes > UINT32_MAX) {
    logError("Error json: ", (std::to_string(len) + " bytes, too large").c_str());
    return nullptr;
  }
  void* block = allocateMapBlock(sizeof(JsonMap) + inlineBytes);
  if (block == nullptr) {
    logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  JsonMapPtr map(initMapHeader(block, static_cast<uint32_t>(inlineBytes)));
  char* out = reinterpret_cast<char*>(map.get() + 1);
  map->source = out;
  std::memcpy(out, json, len + 1);
  out += len + 1;
  // Tokens after the object come in pairs; a last key without a value is dropped.
  for (int p = 0; p < pairs; ++p) {
    const jsmntok_t& k = tokens[1 + 2 * p];
    const jsmntok_t& v = tokens[2 + 2 * p];
    JsonMapEntry& e = map->entries[p];
    e = JsonMapEntry{out, nullptr, nullptr, 0, 0};
    std::memcpy(out, json + k.start, static_cast<std::size_t>(k.end - k.start));
    out += k.end - k.start;
    *out++ = '\0';
    e.text = out;
    out += unescapeJsonTextInto(std::string_view(json + v.start, static_cast<std::size_t>(v.end - v.start)), out) + 1;
  }
  map->count = pairs;
  sortEntries(map.get());
  resolveAllFlags(map.get());
  return map.release();
}

int setJsonMapValue(JsonMap* map, const char* key, const char* value) {
  if (map == nullptr) {
    logNullParameter("inputLumacrestJson", kSource, __LINE__);
    return -1;
  }
  if (key == nullptr) {
    logNullParameter("Key", kSource, __LINE__);
    return -1;
  }
  for (int i = 0; i < usedCount(map); ++i) {
    JsonMapEntry& e = map->entries[i];
    if (asciiCaseEqual(e.key != nullptr ? e.key : "", key)) {
      SecretText text;
      if (value != nullptr && (text.reset(copyText(value)), text == nullptr)) {
        logAllocationFailure(kSource, __LINE__);
        return -1;
      }
      dropEntryText(map, e);
      e.text = text.release();
      resolveFlagsAfterSet(map, i, key, false);
      return 0;
    }
  }
  if (usedCount(map) >= kJsonMapCapacity) {
    logError("Json map full, key refused: ", key);
    return -1;
  }
  // A new key and its text in one allocation: "key\0text\0".
  const std::size_t keyLength = std::strlen(key);
  const std::size_t textSize = value != nullptr ? std::strlen(value) + 1 : 0;
  auto* keyCopy = static_cast<char*>(std::malloc(keyLength + 1 + textSize));
  if (keyCopy == nullptr) {
    logAllocationFailure(kSource, __LINE__);
    return -1;
  }
  std::memcpy(keyCopy, key, keyLength + 1);
  char* text = nullptr;
  if (value != nullptr) {
    text = keyCopy + keyLength + 1;
    std::memcpy(text, value, textSize);
  }
  // The entries are in order: the new one goes after the keys equal to or
  // before it, where a stable sort would put it.
  JsonMapEntry* begin = map->entries;
  JsonMapEntry* end = begin + map->count;
  *end = JsonMapEntry{keyCopy, text, nullptr, 0, text != nullptr ? kTextInKeyBlock : 0};
  JsonMapEntry* at = std::upper_bound(begin, end, *end, [](const JsonMapEntry& a, const JsonMapEntry& b) {
    return keyOrder(a.key, b.key) < 0;
  });
  std::rotate(at, end, end + 1);
  ++map->count;
  resolveFlagsAfterSet(map, static_cast<int>(at - begin), std::string_view(keyCopy, keyLength), true);
  return 0;
}

int removeJsonMapValue(JsonMap* map, const char* key) {
  if (map == nullptr || key == nullptr) return 0;
  int kept = 0;
  int removed = 0;
  const int used = usedCount(map);
  for (int i = 0; i < used; ++i) {
    JsonMapEntry& e = map->entries[i];
    if (asciiCaseEqual(e.key != nullptr ? e.key : "", key)) {
      dropEntryText(map, e);
      freeKey(map, e.key);
      if (e.bytes != nullptr) {
        secureZero(e.bytes, e.length);
        std::free(e.bytes);
      }
      ++removed;
      continue;
    }
    map->entries[kept++] = e;
  }
  for (int i = kept; i < used; ++i) map->entries[i] = JsonMapEntry{};
  map->count = kept;
  if (removed > 0) {
    dropMapText(map, map->source);  // the text no longer matches the map
    map->source = nullptr;
    resolveAllFlags(map);
  }
  return removed;
}

int setJsonMapResult(JsonMap* map, int32_t code) {
  return setJsonMapValue(map, "result", std::to_string(code).c_str());
}

Text serializeJsonMap(const JsonMap* map) {
  if (map == nullptr) {
    logNullParameter("inputLumacrestJson", kSource, __LINE__);
    return nullptr;
  }
  // The answer may carry decrypted data: it is written straight into one
  // block sized in advance, so no copy of a value is left anywhere else.
  // {"k1": "b64", "k2": "b64"}: the braces, 6 characters around each key
  // and value, and a separator of 2 before every pair but the first. Each
  // key and text is measured once, for the size and for the writing.
  const int used = usedCount(map);
  std::size_t keyLength[kJsonMapCapacity];
  std::size_t textLength[kJsonMapCapacity];
  std::size_t size = 2;
  int pairs = 0;
  for (int i = 0; i < used; ++i) {
    const JsonMapEntry& e = map->entries[i];
    if (e.text == nullptr) continue;
    keyLength[i] = e.key != nullptr ? std::strlen(e.key) : 0;
    textLength[i] = std::strlen(e.text);
    size += (pairs++ == 0 ? 6 : 8) + keyLength[i] + base64EncodedSize(textLength[i]);
  }
  // Every byte up to the terminator is written below.
  Text text(static_cast<char*>(std::malloc(size + 1)));
  if (text == nullptr) {
    logAllocationFailure(kSource, __LINE__);
    return nullptr;
  }
  char* o = text.get();
  auto put = [&o](const char* s, std::size_t n) {
    std::memcpy(o, s, n);
    o += n;
  };
  *o++ = '{';
  bool first = true;
  for (int i = 0; i < used; ++i) {
    const JsonMapEntry& e = map->entries[i];
    if (e.text == nullptr) continue;
    if (!first) put(", ", 2);
    first = false;
    *o++ = '"';
    if (keyLength[i] != 0) put(e.key, keyLength[i]);
    put("\": \"", 4);
    o += base64EncodeInto(reinterpret_cast<const unsigned char*>(e.text), textLength[i], o);
    *o++ = '"';
  }
  *o++ = '}';
  *o = '\0';
  return text;
}

Text BinarySearchLumacrestJsonMap(const JsonMap* map, const char* key, int low, int high) {
  if (map == nullptr || key == nullptr) return nullptr;
  const int found = findEntry(map, key, {}, low, high);
  if (found < 0) {
    noteMissingKey(key);
    return nullptr;
  }
  const JsonMapEntry& e = map->entries[found];
  char* copy = nullptr;
  if (e.text != nullptr) copy = copyText(e.text);
  else if (e.bytes != nullptr) copy = copyText(static_cast<const char*>(e.bytes), e.length);
  else return nullptr;
  if (copy == nullptr) logAllocationFailure(kSource, __LINE__);
  return Text(copy);
}

Text decodeJsonMapValue(const JsonMap* map, const char* key, const char* raw) {
  if (map == nullptr || key == nullptr || raw == nullptr) {
    logNullParameter(map == nullptr ? "inputLumacrestJson"
                                    : (key == nullptr ? "inputKey" : "inputValue"),
                     kSource, __LINE__);
    return Text(raw != nullptr ? copyText(raw) : nullptr);
  }
  const int found = findEntry(map, key, {}, 0, usedCount(map) - 1);
  return decodeWithFlags(map, found >= 0 ? map->entries[found].flags : lookUpFlags(map, key), raw);
}

Text getJsonMapValue(const JsonMap* map, const char* key) {
  if (map == nullptr) {
    logNullParameter("inputLumacrestJson", kSource, __LINE__);
    return nullptr;
  }
  if (key == nullptr) {
    logNullParameter("inputKey", kSource, __LINE__);
    return nullptr;
  }
  // A text value is decoded from where it lies; a binary one is first made
  // a zero-terminated text.
  const int found = findEntry(map, key, {}, 0, usedCount(map) - 1);
  if (found < 0) {
    noteMissingKey(key);
    return nullptr;
  }
  const JsonMapEntry& e = map->entries[found];
  if (e.text != nullptr) return decodeWithFlags(map, e.flags, e.text);
  SecretText raw = secret(search(map, key));
  if (raw == nullptr) return nullptr;
  return decodeWithFlags(map, e.flags, raw.get());
}

void copyJsonMapValue(const JsonMap* map, const char* key, char* buf, std::size_t size) {
  if (buf == nullptr || size == 0) return;
  std::memset(buf, 0, size);
  if (map == nullptr || key == nullptr) return;
  // A plain text is copied from where it lies; any other goes through the
  // decoding read, and its copy is wiped.
  const int found = findEntry(map, key, {}, 0, usedCount(map) - 1);
  if (found >= 0 && map->entries[found].text != nullptr && (map->entries[found].flags & kDecodingBits) == 0) {
    copyToBuffer(buf, size, map->entries[found].text);
    return;
  }
  takeToBuffer(buf, size, getJsonMapValue(map, key));
}

bool isJsonMapTrue(const JsonMap* map, const char* key) {
  SecretText v = secret(getJsonMapValue(map, key));
  return v != nullptr && asciiCaseEqual(v.get(), "true");
}

int32_t getJsonMapLong(const JsonMap* map, const char* key) {
  SecretText v = secret(getJsonMapValue(map, key));
  if (v == nullptr) return 0;
  if (asciiCaseEqual(v.get(), "true")) return 1;
  if (asciiCaseEqual(v.get(), "false")) return 0;
  return leadingInt(v.get());
}

int32_t getJsonMapInt(const JsonMap* map, const char* key) { return getJsonMapLong(map, key); }
int32_t getLumacrestMode(const JsonMap* map) { return getJsonMapInt(map, "LumacrestMode"); }
int32_t getJsonMapTimeout(const JsonMap* map) { return getJsonMapLong(map, "timeout"); }

void displayJsonMapParameter(const JsonMap* map) { displayJsonMapParameterHiding(map, nullptr); }

void displayJsonMapParameterHiding(const JsonMap* map, const char* hiddenKey) {
  if (!isLogOn() || listingInProgress) return;
  if (map == nullptr) {
    logNullParameter("inputLumacrestJson", kSource, __LINE__);
    return;
  }
  listingInProgress = true;
  logNormal("= DISPLAY PARAMETER", " ===== start =====");
  for (int i = 0; i < usedCount(map); ++i) {
    const JsonMapEntry& e = map->entries[i];
    const char* key = e.key != nullptr ? e.key : "";
    const std::string message = std::string(key) + ": ";
    if (e.text == nullptr) {
      logNormal(message.c_str(), e.bytes != nullptr ? "[binary_value]" : "[empty]");
      continue;
    }
    // Secrets are masked before the exemption of the service's own keys.
    const LogKeyKind kind = classifyLogKey(key);
    const bool mask =
        kind == LogKeyKind::Secret || (hiddenKey != nullptr && asciiCaseEqual(key, hiddenKey)) ||
        (kind == LogKeyKind::Plain &&
         isJsonMapTrue(map, (std::string(key) + kHideFlagSuffix).c_str()));
    if (mask) logNormal(message.c_str(), maskLogValue(e.text).c_str());
    else logNormal(message.c_str(), e.text);
  }
  logNormal("= DISPLAY PARAMETER", " ===== end =====");
  listingInProgress = false;
}

}  // namespace brix::rt
