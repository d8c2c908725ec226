/*
 * Turns a CryptoAPI or Win32 error code into readable words followed by its hex number, looking
 * the code up in a small fixed table.
 */
#include "platform/capi/tools/ErrorWords.h"

#include <cstdio>

#include "platform/capi/Store.h"

namespace brix::capi {
namespace {

struct Words {
  DWORD error;
  const char* words;
};

// Several codes may share the same words, such as the two not-found errors; the hex number
// appended to them still tells them apart.
constexpr Words kWords[] = {
    {ERROR_FILE_NOT_FOUND, "not found"},
    {ERROR_PATH_NOT_FOUND, "its folder is not found"},
    {ERROR_ACCESS_DENIED, "access denied"},
    {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
    {ERROR_INVALID_PARAMETER, "an argument is not valid"},
    {ERROR_CANCELLED, "cancelled"},
    {CRYPT_E_ASN1_BADTAG, "not DER-encoded"},
    {CRYPT_E_EXISTS, "it is there already"},
    {CRYPT_E_NOT_FOUND, "not found"},
    {NTE_BAD_DATA, "the data are not valid"},
    {NTE_BAD_KEY, "the key is not valid"},
    {NTE_BAD_KEYSET, "no such key container"},
    {NTE_EXISTS, "the key container is there already"},
    {NTE_PERM, "not permitted"},
    {NTE_NO_MEMORY, "out of memory"},
    {NTE_FAIL, "the provider failed"},
};

}  // namespace

std::string errorWords(DWORD error) {
  char code[32];
  std::snprintf(code, sizeof code, "error 0x%08X", error);
  for (const Words& w : kWords) {
    // The first matching entry wins; a code missing from the table, say 0x1234, yields only
    // "(error 0x00001234)".
    if (w.error == error) return std::string(w.words) + " (" + code + ")";
  }
  return std::string("(") + code + ")";
}

}  // namespace brix::capi
