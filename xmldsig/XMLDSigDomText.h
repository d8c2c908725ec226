#pragma once
// Small conversions between the engine's 8-bit texts and the DOM's UTF-16,
// and the qualified names of the signature vocabulary.
#include <string>
#include <string_view>

#include "platform/core/Utf16.h"
#include "xmldsig/XMLDSigDOMContext.h"

namespace xmldsig {

// Engine texts outside the document body are UTF-8 (the system's 8-bit page).
inline std::u16string wide(const char* text) { return text != nullptr ? brix::utf8ToUtf16(text) : std::u16string(); }
inline std::string narrow(std::u16string_view text) { return brix::utf16ToUtf8(text); }

// "prefix:Name", or the bare name when the context has no prefix.
inline std::u16string qualifiedName(const XMLDSig_DOMContext* context, std::string_view name) {
  std::string q;
  if (context->prefix != nullptr && context->prefix[0] != '\0') {
    q = context->prefix;
    q += ':';
  }
  q += name;
  return brix::utf8ToUtf16(q);
}

// A new engine buffer holding `text`; null without memory.
char* engineCopy(std::string_view text);

}  // namespace xmldsig
