// The advanced-reader list: encrypted by the openssl command line as the
// list's sender would, checked against vpcd's readers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/integration/pcsc/AdvancedList.h"
#include "tests/integration/pcsc/PcscRun.h"
#include "tests/tools/pcsc/VirtualCard.h"
#include "token/ZQDetectAdvanced.h"

namespace {

// The defaults of encryptList are this pair, which every ZQCrypto_CheckFlag and DecryptMessage
// call below is given, so a list made under other ids cannot be read back by them.
constexpr char kId1[] = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}";
constexpr char kId2[] = "ZQGPKICrypt";

// base64 of the list encrypted under the key of (id1, id2).
std::string encryptList(const std::string& list, const std::string& id1 = kId1, const std::string& id2 = kId2) {
  return pcscrun::encryptAdvancedList(list, id1, id2);
}

}  // namespace

TEST(AdvancedList, ClearsTheFlagsOnlyForAReaderInUse) {
  brix::test::VirtualCard card;  // in "Virtual PCD 00 00"; "00 01" stays empty
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(pcscrun::waitForCard(pcscrun::kReader0, true));
  // One byte pads to one 8-byte 3DES block, whose base64 is 12 characters; if openssl fails, the
  // result is empty, its size is 0, and the test stops here.
  ASSERT_EQ(encryptList("x").size(), 12u) << "openssl enc failed";

  // Expected flags come from this start and the 0x40 passed in: without a match 0x38001 becomes
  // 0x38041, and with a match it becomes 0x41, dropping the 0x38000 bits and keeping 0x1.
  const std::uint32_t before = 0x38000 | 0x1;
  // With a null reader only a reader holding a card matches; a named reader matches an entry that
  // begins its name even while it is empty; failing cases return their code and leave the flags as
  // with no match.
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
    // Each case starts from the same flags, so no case sees another's result.
    std::uint32_t flags = before;
    EXPECT_EQ(ZQCrypto_CheckFlag(kId1, kId2, 0x40, c.reader, c.list.c_str(), &flags), c.result);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST(AdvancedList, DecryptsWhatOpensslEncrypted) {
  // The 25 characters of names plus 40 more make 65 bytes, so the decryption spans several 8-byte
  // blocks and must remove the padding to give the list back exactly.
  const std::string list = "CASTLES EZ710;ACS ACR39U;" + std::string(40, 'R');
  const std::string b64 = encryptList(list);
  // DecryptMessage takes raw ciphertext, so the base64 is undone by openssl's own decoder and not
  // by the code under test.
  const std::string der = pcscrun::shellOutput("printf '%s' '" + b64 + "' | openssl base64 -d -A");
  char* plain = nullptr;
  ASSERT_EQ(DecryptMessage(kId1, kId2, reinterpret_cast<const unsigned char*>(der.data()),
                           static_cast<std::uint32_t>(der.size()), &plain), 0);
  // plain comes back NUL-terminated and is released with std::free.
  EXPECT_EQ(std::string(plain), list);
  std::free(plain);
}
