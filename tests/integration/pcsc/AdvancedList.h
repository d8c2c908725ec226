#pragma once
// An advanced-reader list as its sender makes it: encrypted by the openssl
// command line under the key of (id1, id2), then base64.
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "token/ZQDetectAdvanced.h"

namespace pcscrun {

inline std::string shellOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

inline std::string encryptAdvancedList(const std::string& list, const std::string& id1, const std::string& id2) {
  char salt[17];
  for (int i = 0; i < 8; ++i) std::snprintf(salt + 2 * i, 3, "%02X", kZQAdvancedListSalt[i]);
  const std::string password = shellOutput("printf '%s' '" + id1 + kZQAdvancedListInfix + id2 +
                                           "' | openssl dgst -sha1 -binary | openssl base64 -A");
  std::string cipher = shellOutput("printf '%s' '" + list + "' | openssl enc -des-ede3-cbc -pbkdf2 -iter 1 -md sha1 -S " +
                                   salt + " -pass pass:" + password);
  // Some versions of enc write "Salted__" and the salt first; the list carries the ciphertext alone.
  if (cipher.rfind("Salted__", 0) == 0) cipher.erase(0, 16);
  std::string b64(cipher.size() / 3 * 4 + 8, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()));
  b64.resize(static_cast<std::size_t>(n));
  return b64;
}

}  // namespace pcscrun
