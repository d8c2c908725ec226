// OpenSC's pkcs11-spy between us and SoftHSM2 records what we really send:
// the initialisation argument, the search templates in their order, the
// 128-handle searches, the two-call attribute reads and the mechanisms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TokenRun.h"
#include "TokenSession.h"
#include "crypto/ZQCryptLib.h"
#include "token/ZQP11Crypt.h"

using namespace tokenrun;
namespace fs = std::filesystem;

namespace {

// One spy-log entry: the C_ function name from its header line, plus every later line up to the
// next header.
struct Call {
  std::string name;
  std::string text;
  // The attribute names of its template, in order.
  std::vector<std::string> attributes() const {
    std::vector<std::string> out;
    // Template attributes show up as indented lines that start with a CKA_ name; the first such
    // name on each line is kept, in log order.
    static const std::regex line(R"(^\s+(CKA_[A-Z_]+))");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, line)) out.push_back(m[1]);
    }
    return out;
  }
};

// Lines before the first header are dropped because no Call exists yet. A missing log gives an
// empty list, which makes the C_Initialize check fail.
std::vector<Call> parseSpyLog(const std::string& path) {
  std::ifstream in(path);
  std::vector<Call> calls;
  // A header is a decimal counter, a colon, a space and the name, so "12: C_FindObjects" gives the
  // name "C_FindObjects".
  static const std::regex header(R"(^\d+: (C_\w+))");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, header)) {
      calls.push_back({m[1], ""});
    } else if (!calls.empty()) {
      calls.back().text += l + "\n";
    }
  }
  return calls;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Names = std::vector<std::string>;

}  // namespace

TEST(SpyCalls, CallsAndTemplatesAsSent) {
  ZQXCrypt_Init();
  ASSERT_TRUE(prepare()) << "no SoftHSM fixture token";
  const std::string spyLog = runDir() + "/spy/spy.log";
  fs::create_directories(runDir() + "/spy");
  ::setenv("PKCS11SPY", kSoftHsm, 1);
  ::setenv("PKCS11SPY_OUTPUT", spyLog.c_str(), 1);
  {
    // The block ends the TokenSession before ZQXCrypt_Cleanup and before the log is parsed, so the
    // spy log covers the whole session.
    TokenSession t(nullptr, kSpy);
    ASSERT_TRUE(t.ok()) << t.status();
    ZQXP11Object filter{};
    filter.kind = ZQXP11_KIND_CERT;
    ZQXP11Object* list = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(ZQXP11_GetObjectList(t.get(), &filter, &list, &count), 0);
    // The fixture token holds four certificates.
    EXPECT_EQ(count, 4u);
    ZQXP11_ReleaseObjectList(list, count);
    ASSERT_EQ(ZQXP11_Login(t.get(), kUserPin), 0);
    ZQXP11Object key{};
    ASSERT_EQ(ZQXP11Crypt_ReadObject(t.get(), "cert1", ZQXP11_KIND_PRIVATE_KEY, CK_TRUE, &key), 0);
    const unsigned char data[] = "data";
    ZQXCryptBlob text{0, nullptr};
    // The private key was found by its label after login. The test below expects this signature to
    // reach the token as a C_SignInit naming CKM_RSA_PKCS.
    ASSERT_EQ(ZQXP11Crypt_XPureSign(t.get(), key, data, 4, 4 | 0x10000, &text), 0);
    ZQXCrypt_FreeBlob(&text);
    ZQXP11_FreeObject(&key);
    EXPECT_EQ(ZQXP11_Logout(t.get()), 0);
  }
  ZQXCrypt_Cleanup();

  const std::vector<Call> calls = parseSpyLog(spyLog);
  auto init = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.name == "C_Initialize"; });
  ASSERT_NE(init, calls.end());
  // The spy prints a null pointer as (nil), so this checks that the layer calls C_Initialize with
  // no init arguments.
  EXPECT_NE(init->text.find("pInitArgs = (nil)"), std::string::npos) << init->text;

  std::vector<Names> findTemplates;
  int findObjects = 0, slotLists = 0;
  bool rsaSign = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (c.name == "C_GetSlotList") {
      ++slotLists;
      // Each slot listing asks only for slots that have a token present.
      EXPECT_NE(c.text.find("tokenPresent = 0x1"), std::string::npos);
    } else if (c.name == "C_FindObjectsInit") {
      findTemplates.push_back(c.attributes());
    } else if (c.name == "C_FindObjects") {
      ++findObjects;
      // 0x80 is 128 handles per C_FindObjects batch.
      EXPECT_NE(c.text.find("ulMaxObjectCount = 0x80"), std::string::npos) << c.text;
    } else if (c.name == "C_SignInit") {
      rsaSign = rsaSign || c.text.find("CKM_RSA_PKCS ") != std::string::npos;
    } else if (c.name == "C_GetAttributeValue") {
      // Every read is a length query followed by the read with the same template.
      ASSERT_LT(i + 1, calls.size());
      EXPECT_EQ(calls[i + 1].name, "C_GetAttributeValue");
      EXPECT_EQ(calls[i + 1].attributes(), c.attributes());
      // Skips the second call of the pair so pairs never overlap; four reads in a row form two
      // pairs, not three.
      ++i;
    }
  }
  EXPECT_EQ(slotLists, 2);
  EXPECT_TRUE(rsaSign);
  ASSERT_GE(findTemplates.size(), 2u);
  // Equal counts mean exactly one C_FindObjects batch per search, since no search here returns
  // more than 128 handles.
  EXPECT_EQ(findObjects, static_cast<int>(findTemplates.size()));
  // The certificate listing, then the search for the private key by label.
  EXPECT_EQ(findTemplates[0], (Names{"CKA_TOKEN", "CKA_CLASS", "CKA_PRIVATE"}));
  EXPECT_EQ(findTemplates[1], (Names{"CKA_CLASS", "CKA_TOKEN", "CKA_PRIVATE", "CKA_LABEL"}));

  // The PIN went through the spy, and into no file of ours.
  EXPECT_NE(readAll(spyLog).find(kUserPin), std::string::npos);
  const std::string ours = componentLogText();
  EXPECT_NE(ours.find("C_Login"), std::string::npos);
  EXPECT_EQ(ours.find(kUserPin), std::string::npos);
}
