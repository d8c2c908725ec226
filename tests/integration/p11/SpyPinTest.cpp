#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "TokenRun.h"
#include "token/ZQP11APIs.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// With the spy module between us and the token, every PIN we hand over is
// visible in the spy's own log; none may appear in ours.
TEST(SpyPins, NoPinReachesOurLogs) {
  ASSERT_TRUE(tokenrun::prepare()) << "no SoftHSM fixture token";
  const std::string spyLog = tokenrun::runDir() + "/spy/spy.log";
  fs::create_directories(tokenrun::runDir() + "/spy");
  ::setenv("PKCS11SPY", tokenrun::kSoftHsm, 1);
  ::setenv("PKCS11SPY_OUTPUT", spyLog.c_str(), 1);

  const char* canary = "Kq7pinCanary";
  const char* wrong = "Zv3wrongCanary";
  const char* next = "Hx5nextCanary";

  ZQXP11Context context;
  ASSERT_EQ(ZQXP11_MTInit(&context, tokenrun::kSpy), 0);
  ZQXP11Session session;
  ASSERT_EQ(ZQXP11_SessionOpen(&context, &session), 0);
  ASSERT_EQ(ZQXP11_Login(&session, tokenrun::kUserPin), 0);
  ASSERT_EQ(ZQXP11_ChangePin(&session, tokenrun::kUserPin, 6, canary, std::strlen(canary)), 0);
  EXPECT_EQ(ZQXP11_Logout(&session), 0);
  EXPECT_EQ(ZQXP11_Login(&session, wrong), 9039);
  ASSERT_EQ(ZQXP11_Login(&session, canary), 0);
  EXPECT_EQ(ZQXP11_ChangePin(&session, wrong, std::strlen(wrong), next, std::strlen(next)), 9039);
  EXPECT_EQ(ZQXP11_ChangePin(&session, canary, std::strlen(canary), next, std::strlen(next)), 0);
  EXPECT_EQ(ZQXP11_Logout(&session), 0);
  EXPECT_EQ(ZQXP11_SessionClose(&session), 0);
  EXPECT_EQ(ZQXP11_Final(&context), 0);

  // The canaries did go through the spy...
  const std::string spy = readAll(spyLog);
  for (const char* pin : {canary, wrong, next}) EXPECT_NE(spy.find(pin), std::string::npos) << pin;

  // ...and appear in no file of ours, at log level 5.
  const std::string ours = tokenrun::componentLogText();
  EXPECT_NE(ours.find("C_Login"), std::string::npos);
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tokenrun::runDir())) {
    if (!entry.is_regular_file() || entry.path() == spyLog) continue;
    if (entry.path().string().find("/softhsm/tokens/") != std::string::npos) continue;  // the token itself
    ++files;
    const std::string content = readAll(entry.path());
    for (const char* pin : {canary, wrong, next}) {
      EXPECT_EQ(content.find(pin), std::string::npos) << pin << " in " << entry.path();
    }
  }
  EXPECT_GT(files, 0);
}
