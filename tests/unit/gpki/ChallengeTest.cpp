// The challenge's settings and texts. The answer is computed by the bank
// server's side in the testkit (OpenSSL directly), not by the component's builder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gpki_component/ServerChallenge.h"
#include "tests/testkit/ServerAnswer.h"

namespace brix::gpki {
namespace {

std::string runDir() { return std::getenv("BRIX_TEST_RUN_DIR"); }

std::vector<unsigned char> unbase64(const std::string& text) {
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
long serverDecrypt(const std::string& source, const unsigned char (&salt)[8], const std::string& c) {
  const std::vector<unsigned char> cipher = unbase64(c);
  const std::string text =
      testkit::serverCrypt(source, salt, false, std::string(cipher.begin(), cipher.end()));
  return text.find_first_not_of("0123456789") == std::string::npos && !text.empty()
             ? std::strtol(text.c_str(), nullptr, 10)
             : -1;
}

TEST(Challenge, AnswerIsTheNextNumberUnderTheSettingsKey) {
  const std::string ini = runDir() + "/challenge.ini";
  std::ofstream(ini) << "[ServerChallenge]\nIdentifier1=AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\n"
                        "Identifier2=abcdefghijkl\nJoinFormat=<%s/%s>\nSaltHex=F0E1D2C3B4A59687\n";
  const ChallengeSettings s = readChallengeSettings(ini);
  const unsigned char salt[8] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
  const std::string source = "<AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE/abcdefghijkl>";
  std::string challenge;
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(makeServerChallenge(s, challenge, expected));
    const long n = serverDecrypt(source, salt, challenge);
    ASSERT_GE(n, 0);
    EXPECT_LE(n, 32767);
    EXPECT_EQ(serverDecrypt(source, salt, expected), n + 1);
    EXPECT_LE(challenge.size(), 39u);
  }
}

TEST(Challenge, SettingsFallBackToDefaults) {
  const ChallengeSettings d = defaultChallengeSettings();
  EXPECT_EQ(d.identifier1.size(), 36u);
  EXPECT_EQ(d.identifier2.size(), 12u);
  const std::string ini = runDir() + "/bad.ini";
  std::ofstream(ini) << "[ServerChallenge]\nSaltHex=0102\nIdentifier2=\n";
  const ChallengeSettings s = readChallengeSettings(ini);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.salt), 8),
            std::string(reinterpret_cast<const char*>(d.salt), 8));
  EXPECT_EQ(s.identifier2, d.identifier2);
  const ChallengeSettings none = readChallengeSettings(runDir() + "/missing.ini");
  EXPECT_EQ(none.joinFormat, d.joinFormat);
}

TEST(Challenge, JoinFormatIsSubstitutedNotFormatted) {
  struct Case {
    const char* format;
    const char* joined;
  };
  const Case cases[] = {
      {"%s%s", "ID1ID2"},
      {"[%s]%d[%s]", "[ID1]%d[ID2]"},  // other conversions stay as they are
      {"%s", ""},                      // one identifier: refused
      {"%s%s%s", ""},                  // three: refused
      {"%n%s%s", "%nID1ID2"},
  };
  for (const Case& c : cases) {
    ChallengeSettings s = defaultChallengeSettings();
    s.identifier1 = "ID1";
    s.identifier2 = "ID2";
    s.joinFormat = c.format;
    EXPECT_EQ(joinIdentifiers(s), c.joined) << c.format;
  }
  ChallengeSettings bad = defaultChallengeSettings();
  bad.joinFormat = "%s";
  std::string challenge = "x";
  std::string expected = "y";
  EXPECT_FALSE(makeServerChallenge(bad, challenge, expected));
  EXPECT_TRUE(expected.empty());
}

}  // namespace
}  // namespace brix::gpki
