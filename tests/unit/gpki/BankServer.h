#pragma once
// What the bank's server does with a challenge of a component: decrypt it to
// its number, with the test kit's server side (not the component's builder).
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/testkit/ServerAnswer.h"

namespace brix::gpki {

inline std::vector<unsigned char> unbase64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// What the bank's server does: decrypt the challenge to its number.
inline long serverDecrypt(const std::string& source, const unsigned char (&salt)[8], const std::string& c) {
  const std::vector<unsigned char> cipher = unbase64(c);
  const std::string text =
      testkit::serverCrypt(source, salt, false, std::string(cipher.begin(), cipher.end()));
  return text.find_first_not_of("0123456789") == std::string::npos && !text.empty()
             ? std::strtol(text.c_str(), nullptr, 10)
             : -1;
}

}  // namespace brix::gpki
