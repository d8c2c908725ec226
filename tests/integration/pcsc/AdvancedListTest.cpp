// The advanced-reader list: encrypted by the openssl command line as the
// list's sender would, checked against vpcd's readers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/integration/pcsc/PcscRun.h"
#include "tests/tools/pcsc/VirtualCard.h"
#include "token/ZQDetectAdvanced.h"

namespace {

constexpr char kId1[] = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
constexpr char kId2[] = "ZQGPKICrypt";

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// base64 of the list encrypted under the key of (id1, id2).
std::string encryptList(const std::string& list, const std::string& id1 = kId1, const std::string& id2 = kId2) {
  char salt[17];
  for (int i = 0; i < 8; ++i) std::snprintf(salt + 2 * i, 3, "%02X", kZQAdvancedListSalt[i]);
  const std::string password = shell("printf '%s' '" + id1 + kZQAdvancedListInfix + id2 +
                                     "' | openssl dgst -sha1 -binary | openssl base64 -A");
  std::string cipher = shell("printf '%s' '" + list + "' | openssl enc -des-ede3-cbc -pbkdf2 -iter 1 -md sha1 -S " +
                             salt + " -pass pass:" + password);
  // Some versions of enc write "Salted__" and the salt first; the list carries the ciphertext alone.
  if (cipher.rfind("Salted__", 0) == 0) cipher.erase(0, 16);
  std::string b64(cipher.size() / 3 * 4 + 8, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()));
  b64.resize(static_cast<std::size_t>(n));
  return b64;
}

}  // namespace

TEST(AdvancedList, ClearsTheFlagsOnlyForAReaderInUse) {
  brix::test::VirtualCard card;  // in "Virtual PCD 00 00"; "00 01" stays empty
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(pcscrun::waitForCard(pcscrun::kReader0, true));
  ASSERT_EQ(encryptList("x").size(), 12u) << "openssl enc failed";

  const std::uint32_t before = 0x38000 | 0x1;
  const struct {
    const char* what;
    const char* reader;
    std::string list;
    std::uint32_t flags;
    int result;
  } cases[] = {
      {"no list", nullptr, "", before | 0x40, 0},
      {"card in a listed reader", nullptr, encryptList("Other;Virtual PCD 00 00"), 0x41, 0},
      {"listed reader without card", nullptr, encryptList("Virtual PCD 00 01"), before | 0x40, 0},
      // The entry is inside the name, not at its start: the whole name is checked.
      {"entry inside a name", nullptr, encryptList("PCD 00 00"), 0x41, 0},
      {"named reader with card", "Virtual PCD 00 00", encryptList("Virtual PCD"), 0x41, 0},
      {"named empty reader that begins with an entry", "Virtual PCD 00 01", encryptList("Virtual PCD 00 01"), 0x41, 0},
      {"named reader not listed", "Virtual PCD 00 00", encryptList("ACS ACR39"), before | 0x40, 0},
      {"empty list inside", nullptr, encryptList(""), before | 0x40, 0},
      {"bad base64", nullptr, "QQ=", before | 0x40, ZQADV_BAD_BASE64},
      {"other key", nullptr, encryptList("Virtual PCD 00 00", "{00000000-0000-0000-0000-000000000000}"),
       before | 0x40, ZQADV_DECRYPT_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t flags = before;
    EXPECT_EQ(ZQCrypto_CheckFlag(kId1, kId2, 0x40, c.reader, c.list.c_str(), &flags), c.result);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(AdvancedList, DecryptsWhatOpensslEncrypted) {
  const std::string list = "CASTLES EZ710;ACS ACR39U;" + std::string(40, 'R');
  const std::string b64 = encryptList(list);
  const std::string der = shell("printf '%s' '" + b64 + "' | openssl base64 -d -A");
  char* plain = nullptr;
  ASSERT_EQ(DecryptMessage(kId1, kId2, reinterpret_cast<const unsigned char*>(der.data()),
                           static_cast<std::uint32_t>(der.size()), &plain), 0);
  EXPECT_EQ(std::string(plain), list);
  std::free(plain);
}
