// The challenge's settings and texts. The answer is computed by the bank
// server's side in the testkit (OpenSSL directly), not by the component's builder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gpki_component/ServerChallenge.h"
#include "tests/testkit/ReadmeGateDefaults.h"
#include "tests/unit/gpki/BankServer.h"

namespace brix::gpki {
namespace {

// Directory named by BRIX_TEST_RUN_DIR, into which each test writes its settings files.
std::string runDir() { return std::getenv("BRIX_TEST_RUN_DIR"); }

TEST(Challenge, AnswerIsTheNextNumberUnderTheSettingsKey) {
  const std::string ini = runDir() + "/challenge.ini";
  // The salt array below repeats the SaltHex bytes. The source is JoinFormat with Identifier1 and
  // Identifier2 put in place of its two %s, in that order.
  std::ofstream(ini) << "[ServerChallenge]\nIdentifier1=AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\n"
                        "Identifier2=abcdefghijkl\nJoinFormat=<%s/%s>\nSaltHex=F0E1D2C3B4A59687\n";
  const ChallengeSettings s = readChallengeSettings(ini);
  const unsigned char salt[8] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
  const std::string source = "<AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE/abcdefghijkl>";
  std::string challenge;
  std::string expected;
  // Twenty runs show the rules hold for more than one challenge. Each challenge decrypts to a
  // number from 0 to 32767, the expected answer decrypts to that number plus one, and the
  // challenge text is at most 39 characters.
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
  // A SaltHex of only two bytes and an empty Identifier2 are each replaced by the default values.
  // A file that does not exist yields the default join format as well.
  std::ofstream(ini) << "[ServerChallenge]\nSaltHex=0102\nIdentifier2=\n";
  const ChallengeSettings s = readChallengeSettings(ini);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.salt), 8),
            std::string(reinterpret_cast<const char*>(d.salt), 8));
  EXPECT_EQ(s.identifier2, d.identifier2);
  const ChallengeSettings none = readChallengeSettings(runDir() + "/missing.ini");
  EXPECT_EQ(none.joinFormat, d.joinFormat);
}

// The built-in values the README gives for a server without settings.
TEST(Challenge, DefaultsAreTheReadmes) {
  // The settings read from a missing file are compared with the README table row whose label is
  // given here.
  testkit::expectReadmeGateDefaults("| GPKI (`BrixZQGPKICryptATLLMQ.ini`)",
                                    readChallengeSettings(runDir() + "/missing.ini"));
}

TEST(Challenge, JoinFormatIsSubstitutedNotFormatted) {
  struct Case {
    const char* format;
    const char* joined;
  };
  // Only %s sequences are replaced, the first by identifier1 and the second by identifier2. Other
  // conversions such as %d or %n stay as literal text. A format with one or three %s joins to an
  // empty string.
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
  // A join format that joins to nothing makes makeServerChallenge return false. The expected
  // answer, which started as "y", is left empty.
  ChallengeSettings bad = defaultChallengeSettings();
  bad.joinFormat = "%s";
  std::string challenge = "x";
  std::string expected = "y";
  EXPECT_FALSE(makeServerChallenge(bad, challenge, expected));
  EXPECT_TRUE(expected.empty());
}

}  // namespace
}  // namespace brix::gpki
