#pragma once
// The request and answer map: a flat JSON object of text values in one
// fixed block, entries sorted by key without regard to (ASCII) case and found
// by binary search. The block crosses from the main program into the adapter
// libraries by pointer, so its layout is fixed here for every module.
//
// Every text returned is a new allocation owned by the returned holder. The
// map owns its keys and texts: those parsed with it live in the map's own
// block, a key added later holds its first text in its own allocation, and
// a text set later still is an allocation of its own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/Tool.h"

namespace brix::rt {

inline constexpr int kJsonMapCapacity = 128;
// Tokens of one request: the object and 128 key/value pairs.
inline constexpr int kJsonMapMaxTokens = 2 * kJsonMapCapacity + 1;

struct JsonMapEntry {
  char* key;     // NULL in an unused entry
  char* text;    // NULL when the entry carries no text
  void* bytes;   // binary value, NULL when there is none
  uint32_t length;
  // The decoding companions of this key that hold "true", worked out
  // whenever the map is parsed or changed so that a read looks none of them
  // up, and whether the text shares the key's allocation (bits private to
  // Json.cpp).
  uint32_t flags;
};

struct JsonMap {
  JsonMapEntry entries[kJsonMapCapacity];  // 0 .. count-1 in use, sorted by key
  char* source;                            // the parsed JSON text; NULL when built in code
  int32_t count;
  // A parsed map is one block: the source text and the parsed keys and texts
  // follow the map in these many bytes. Texts set later, and every text of a
  // map built in code (0 here), are allocations of their own.
  uint32_t inlineBytes;
};
static_assert(sizeof(JsonMapEntry) == 32);
static_assert(sizeof(JsonMap) == 32 * kJsonMapCapacity + 16);

// Companion keys formed from a key k ("k" + suffix), each holding "true" or not.
inline constexpr char kEncryptFlagSuffix[] = "_LumacrestEncryptFlag";
inline constexpr char kBackslashFlagSuffix[] = "_LumacrestFlag";
inline constexpr char kSlashFlagSuffix[] = "_LumacrestSlashFlag";
inline constexpr char kBase64FlagSuffix[] = "_LumacrestBase64Flag";
inline constexpr char kHideFlagSuffix[] = "_LumacrestHide";
inline constexpr char kShareSecretKey[] = "Lumacrest_share_secret";

// IV of encrypted request values; the pages that encrypt use the same bytes.
// Public by design (the secret is the share key).
inline constexpr uint8_t kRequestValueIv[16] = {'B', 'r', 'i', 'x', 'L', 'u', 'm', 'a',
                                                'c', 'r', 'e', 's', 't', 'I', 'V', '1'};

// When set, a key the search misses (and whose name contains neither
// "Lumacrest" nor "topui") is logged as a warning. Off at start.
extern std::atomic<bool> keyCheckMode;

// From now on (true) the blocks of freed maps are kept, a few, for the next
// maps this module makes; false frees the kept ones and stops keeping. For
// a program serving many requests; off at start, and never in a module that
// is unloaded (it would leave its kept blocks behind).
void keepJsonMapBlocks(bool on);

// A new, empty map (for answers built in code); NULL on exhaustion.
JsonMap* newJsonMap();
// Releases a map with every text it owns (texts are wiped first). NULL is fine.
void freeJsonMap(JsonMap* map);
struct JsonMapDeleter {
  void operator()(JsonMap* map) const noexcept { freeJsonMap(map); }
};
using JsonMapPtr = std::unique_ptr<JsonMap, JsonMapDeleter>;

// -1, 0, 1 by case-insensitive key order; 100 (logged) for a NULL entry.
int compareJsonMapKey(const JsonMapEntry* a, const JsonMapEntry* b);

// Parses a flat JSON object; NULL (logged) for NULL, malformed or oversized
// text, fewer than two tokens or more than 128 pairs.
JsonMap* parseJsonMap(const char* json);

// Replaces the text of an existing key or adds the key. Returns 0 when the
// map was changed, -1 when nothing was written (NULL map or key, a new key
// in a full map, exhaustion); every refusal is logged.
int setJsonMapValue(JsonMap* map, const char* key, const char* value);
int setJsonMapResult(JsonMap* map, int32_t code);
// Removes every entry whose key equals `key` (ASCII case ignored), wiping
// its text, and drops the source text, which no longer matches the map.
// Returns the number of entries removed.
int removeJsonMapValue(JsonMap* map, const char* key);

// {"key": "<base64 of text>", ...} in entry order, entries without text
// skipped; "{}" when nothing is written; NULL for a NULL map or on failure.
Text serializeJsonMap(const JsonMap* map);

// Copy of the raw value of `key` among entries low..high; NULL when missing.
Text BinarySearchLumacrestJsonMap(const JsonMap* map, const char* key, int low, int high);

// The raw value decoded by the first companion flag of `key` that holds
// "true" (encrypt, backslash, slash, base64); a copy of the raw value when no
// flag is set or the decoding fails.
Text decodeJsonMapValue(const JsonMap* map, const char* key, const char* raw);

// Decoded value of `key`; NULL when missing.
Text getJsonMapValue(const JsonMap* map, const char* key);
// The decoded value of `key` into buf (zeroed first, cut to size - 1
// characters); left empty when the key is missing.
void copyJsonMapValue(const JsonMap* map, const char* key, char* buf, std::size_t size);
bool isJsonMapTrue(const JsonMap* map, const char* key);
// 0 when missing, 1 for "true", 0 for "false", else the leading decimal
// integer (0 when none), clamped to the 32-bit range.
int32_t getJsonMapLong(const JsonMap* map, const char* key);
int32_t getJsonMapInt(const JsonMap* map, const char* key);
int32_t getLumacrestMode(const JsonMap* map);
int32_t getJsonMapTimeout(const JsonMap* map);

// Logs every entry, masking secrets, when logging is on.
void displayJsonMapParameter(const JsonMap* map);
// The same listing with the value of `hiddenKey` (ASCII case ignored)
// masked as well; NULL hides nothing more.
void displayJsonMapParameterHiding(const JsonMap* map, const char* hiddenKey);

}  // namespace brix::rt
