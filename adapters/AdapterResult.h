#pragma once
// The adapter's one result text: a NUL-terminated UTF-8 text that the adapter
// owns. Each export call frees the previous one first; the caller copies the
// text before its next call into the same adapter and never frees it.
#include <string_view>

namespace brix::adapter {

// Replaces the result text with a copy of `text` (the old one is wiped and
// freed). Returns false, leaving no result text, on exhaustion.
bool setAdapterResultText(std::string_view text);
// Takes a malloc'ed text as the result text (NULL: no result text).
void takeAdapterResultText(char* text);
// Wipes and frees the result text; there is none afterwards.
void freeAdapterResultText();
// The result text, or NULL when there is none.
const char* adapterResultText();
// The result text, creating an empty one when there is none. On exhaustion
// a constant empty text stands in.
const char* finishAdapterResultText();

// Codes an adapter answers with.
inline constexpr const char* kNoFunction = "61005";      // FunctionName missing or unknown
inline constexpr const char* kComponentCallFailed = "61011";
inline constexpr int kKeyMissing = 61016;                // a parameter key missing under the key check
inline constexpr const char* kComponentNotCreated = "61905";

}  // namespace brix::adapter
