/*
 * Holds the adapter's single result text in one file-local pointer. Every setter ends in
 * takeAdapterResultText, which wipes and frees the old text before storing the new one, so at most
 * one text is held at a time.
 */
#include "adapters/AdapterResult.h"

#include <cstdlib>
#include <cstring>

#include "platform/core/Wipe.h"
#include "runtime/Tool.h"

namespace brix::adapter {
namespace {

char* g_resultText = nullptr;

}  // namespace

void takeAdapterResultText(char* text) {
  freeAdapterResultText();
  g_resultText = text;
}

bool setAdapterResultText(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) {
    rt::logAllocationFailure("AdapterProject", __LINE__);
    freeAdapterResultText();
    return false;
  }
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  takeAdapterResultText(copy);
  return true;
}

void freeAdapterResultText() {
  // Results can be decrypted data or signatures: wiped before they are freed.
  if (g_resultText != nullptr) {
    secureZero(g_resultText, std::strlen(g_resultText));
    std::free(g_resultText);
    g_resultText = nullptr;
  }
}

const char* adapterResultText() { return g_resultText; }

const char* finishAdapterResultText() {
  // If creating the empty text fails, the pointer stays null and a string literal is returned
  // instead; the caller must never free either.
  if (g_resultText == nullptr && !setAdapterResultText("")) return "";
  return g_resultText;
}

}  // namespace brix::adapter
