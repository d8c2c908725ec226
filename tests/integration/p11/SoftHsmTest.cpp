/*
 * Integration tests that drive the token layer's C API against the SoftHSM2 fixture token prepared
 * by tokenrun::prepare(). They cover loading the module, reading slot and token info, sessions,
 * login and PIN changes, and the rule that only modules inside the module folder are loaded. Each
 * test builds a ZQXP11Context with ZQXP11_MTInit, opens sessions on it and ends with ZQXP11_Final.
 * Results are checked against the layer's numeric status codes, and a second call after close or
 * final is expected to fail. The last test checks that finalising one context leaves another
 * context's logged-in session alone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "TokenRun.h"
#include "platform/core/Folders.h"
#include "token/ZQP11APIs.h"

namespace fs = std::filesystem;
using tokenrun::kSoftHsm;
using tokenrun::kUserPin;

namespace {

// Stops at the first NUL or after size bytes, so a field filled to its full width with no
// terminator is still read within bounds; blanks are kept, not trimmed.
std::string text(const unsigned char* field, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(field), ::strnlen(reinterpret_cast<const char*>(field), size));
}

class SoftHsm : public ::testing::Test {
 protected:
  // Runs once for the suite; every test here needs the fixture token that prepare() sets up.
  static void SetUpTestSuite() { ASSERT_TRUE(tokenrun::prepare()) << "no SoftHSM fixture token"; }
};

}  // namespace

TEST_F(SoftHsm, LoadSlotsSessionsLoginAndPinChange) {
  ZQXP11Context context;
  ASSERT_EQ(ZQXP11_MTInit(&context, kSoftHsm), 0);
  // The initialised token first, then SoftHSM's free slot.
  ASSERT_EQ(context.slotCount, 2u);

  CK_SLOT_INFO* slots = nullptr;
  // The call allocates the slot array and the caller releases it with std::free.
  EXPECT_EQ(ZQXP11_GetSlotInfo(&context, &slots), 0);
  ASSERT_NE(slots, nullptr);
  EXPECT_NE(slots[0].flags & CKF_TOKEN_PRESENT, 0u);
  EXPECT_EQ(text(slots[0].manufacturerID, 32), "SoftHSM project");
  std::free(slots);

  CK_TOKEN_INFO token;
  ASSERT_EQ(ZQXP11_GetTokenInfo(&context, &token), 0);
  EXPECT_EQ(text(token.label, 32), "gpki");
  EXPECT_EQ(text(token.model, 16), "SoftHSM v2");
  EXPECT_FALSE(text(token.serialNumber, 16).empty());
  // Since text() keeps blanks, this checks that no padding blanks survive in the 16-byte serial
  // the layer hands back.
  EXPECT_EQ(text(token.serialNumber, 16).find(' '), std::string::npos);
  EXPECT_NE(token.flags & CKF_USER_PIN_INITIALIZED, 0u);

  // With two slots, index 2 is out of range; the call fails with 9112 and the current slot stays
  // at 0 instead of moving.
  EXPECT_EQ(ZQXP11_SetCurrentSlot(&context, 2), 9112);
  EXPECT_EQ(context.currentSlot, 0u);

  ZQXP11Session session;
  ASSERT_EQ(ZQXP11_SessionOpen(&context, &session), 0);
  EXPECT_EQ(session.info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
  // Seeded with 9, so the check below shows that GetSessionInfo really wrote 0.
  std::uint8_t loggedIn = 9;
  EXPECT_EQ(ZQXP11_GetSessionInfo(&session, &loggedIn), 0);
  EXPECT_EQ(loggedIn, 0);

  EXPECT_EQ(ZQXP11_Login(&session, "000000"), 9039);  // CKR_PIN_INCORRECT
  ASSERT_EQ(ZQXP11_Login(&session, kUserPin), 0);
  EXPECT_EQ(session.info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
  EXPECT_EQ(ZQXP11_Login(&session, kUserPin), 9062);  // CKR_USER_ALREADY_LOGGED_IN

  const char* next = "654321";
  // The old and new PINs take explicit lengths. A wrong old PIN gives the same 9039 as a wrong
  // login, and neither failed call changes the PIN, since the next change still accepts kUserPin
  // as the old one.
  EXPECT_EQ(ZQXP11_ChangePin(&session, "000000", 6, next, 6), 9039);
  EXPECT_EQ(ZQXP11_ChangePin(&session, kUserPin, 6, "12", 2), 9041);  // CKR_PIN_LEN_RANGE
  ASSERT_EQ(ZQXP11_ChangePin(&session, kUserPin, 6, next, 6), 0);
  EXPECT_EQ(ZQXP11_Logout(&session), 0);
  EXPECT_EQ(session.info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
  // After the change the old PIN is refused. The next lines restore kUserPin, so later tests on
  // the same token can still log in with it.
  EXPECT_EQ(ZQXP11_Login(&session, kUserPin), 9039);
  EXPECT_EQ(ZQXP11_Login(&session, next), 0);
  EXPECT_EQ(ZQXP11_ChangePin(&session, next, 6, kUserPin, 6), 0);
  EXPECT_EQ(ZQXP11_Logout(&session), 0);

  EXPECT_EQ(ZQXP11_SessionClose(&session), 0);
  // A second close or final returns 9111, and so does opening a session on a context that was
  // already finalised.
  EXPECT_EQ(ZQXP11_SessionClose(&session), 9111);
  EXPECT_EQ(ZQXP11_Final(&context), 0);
  EXPECT_EQ(ZQXP11_Final(&context), 9111);
  EXPECT_EQ(ZQXP11_SessionOpen(&context, &session), 9111);
}

TEST_F(SoftHsm, ModuleFolderNamesAndRefusedPaths) {
  // The module folder holds a vendor name that links to the real module.
  const std::string modules = brix::folders::moduleDir();
  // MTInit takes a bare file name and looks for it in moduleDir(); here that name is a symlink to
  // the SoftHSM module.
  fs::create_symlink(kSoftHsm, modules + "/vendor-pkcs11.so");
  ZQXP11Context context;
  ASSERT_EQ(ZQXP11_MTInit(&context, "vendor-pkcs11.so"), 0);
  EXPECT_EQ(ZQXP11_Final(&context), 0);

  // A module file that passed its checks and is then rewritten in place is
  // checked again: a library without the module's exports is refused.
  const std::string rewritten = modules + "/rewritten-pkcs11.so";
  // canonical() follows kSoftHsm's links, so a real library file is copied rather than a link.
  fs::copy_file(fs::canonical(kSoftHsm), rewritten);
  ASSERT_EQ(ZQXP11_MTInit(&context, "rewritten-pkcs11.so"), 0);
  EXPECT_EQ(ZQXP11_Final(&context), 0);
  // Same name, now holding libz, which lacks the PKCS#11 exports. The load fails, logs "Wrong
  // library" and leaves context.library null.
  fs::copy_file(fs::canonical("/lib/x86_64-linux-gnu/libz.so.1"), rewritten, fs::copy_options::overwrite_existing);
  EXPECT_NE(ZQXP11_MTInit(&context, "rewritten-pkcs11.so"), 0);
  EXPECT_FALSE(context.library);
  EXPECT_NE(tokenrun::componentLogText().find("Wrong library"), std::string::npos);

  // A copy somewhere else is refused before it is loaded.
  fs::create_directories(tokenrun::runDir() + "/downloads");
  const std::string copy = tokenrun::runDir() + "/downloads/libsofthsm2.so";
  fs::copy_file(fs::canonical(kSoftHsm), copy);
  // A full path outside moduleDir is refused with 9110 even though the file is a copy of SoftHSM.
  // A name that is not found in the folder gets the same code.
  EXPECT_EQ(ZQXP11_MTInit(&context, copy.c_str()), 9110);
  EXPECT_EQ(ZQXP11_MTInit(&context, "libnothing-pkcs11.so"), 9110);
  EXPECT_FALSE(context.library);
  EXPECT_NE(tokenrun::componentLogText().find("LoadLibrary '" + copy + "' refused"), std::string::npos);
}

// Two contexts load the same module in one process. Finalising the one-shot context must not end
// the signer's session or its login.
TEST_F(SoftHsm, OneShotUserLeavesOpenSessionAlone) {
  ZQXP11Context signer;
  ASSERT_EQ(ZQXP11_MTInit(&signer, kSoftHsm), 0);
  ZQXP11Session session;
  ASSERT_EQ(ZQXP11_SessionOpen(&signer, &session), 0);
  ASSERT_EQ(ZQXP11_Login(&session, kUserPin), 0);

  // Another caller lists the slots and leaves.
  ZQXP11Context oneShot;
  ASSERT_EQ(ZQXP11_MTInit(&oneShot, kSoftHsm), 0);
  CK_TOKEN_INFO token;
  EXPECT_EQ(ZQXP11_GetTokenInfo(&oneShot, &token), 0);
  EXPECT_EQ(ZQXP11_Final(&oneShot), 0);

  // The signer's session is still there and still logged in.
  std::uint8_t loggedIn = 0;
  EXPECT_EQ(ZQXP11_GetSessionInfo(&session, &loggedIn), 0);
  EXPECT_EQ(loggedIn, 1);
  EXPECT_EQ(ZQXP11_Logout(&session), 0);
  EXPECT_EQ(ZQXP11_SessionClose(&session), 0);
  EXPECT_EQ(ZQXP11_Final(&signer), 0);
}
