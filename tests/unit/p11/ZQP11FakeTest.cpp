/*
 * Drives the ZQXP11_* token API end to end against a fake PKCS#11 module whose results can be
 * forced per function and whose calls are counted. The suite first writes a settings file that
 * names the tools folder as a module folder, plus the log configuration. Each test then resets the
 * fake through a handle of its own. Contexts come from ZQXP11_MTInit and end with ZQXP11_Final,
 * and sessions come from ZQXP11_SessionOpen and end with ZQXP11_SessionClose. The module registry
 * counts each as a user, so TearDown fails any test that leaves one behind. Several checks read
 * the component log for call sites and return values.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/core/Folders.h"
#include "platform/p11/ModuleRegistry.h"
#include "support/ComponentLogger.h"
#include "support/ZQLog.h"
#include "token/ZQP11APIs.h"

namespace fs = std::filesystem;

namespace {

std::string run() { return std::getenv("BRIX_TEST_RUN_DIR"); }
std::string fakes() { return std::string(std::getenv("BRIX_TEST_TOOLS")) + "/fake_p11"; }
// The canonical path, as the registry and the context record it for the loaded module.
std::string fakePath() { return fs::canonical(fakes() + "/libfake_p11.so").string(); }

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string componentLog() {
  std::ifstream in(brix::support::processLogger().dayFile(), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fake module's controls, reached through our own handle on it (which
// also keeps its counters alive across loads by the registry).
struct FakeControls {
  void* handle = nullptr;
  // setRv forces the named function's return value, setSlots changes how many slots the fake
  // reports, calls tells how often a function ran since the last reset, and reset clears both.
  void (*setRv)(const char*, unsigned long) = nullptr;
  void (*setSlots)(unsigned long) = nullptr;
  int (*calls)(const char*) = nullptr;
  void (*reset)() = nullptr;
};

FakeControls& fake() {
  // Opened once per process; on failure the pointers stay null, and SetUp stops on the null handle
  // before reset is called.
  static FakeControls f = [] {
    FakeControls c;
    c.handle = ::dlopen(fakePath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (c.handle == nullptr) return c;
    c.setRv = reinterpret_cast<void (*)(const char*, unsigned long)>(::dlsym(c.handle, "fake_p11_set_rv"));
    c.setSlots = reinterpret_cast<void (*)(unsigned long)>(::dlsym(c.handle, "fake_p11_set_slots"));
    c.calls = reinterpret_cast<int (*)(const char*)>(::dlsym(c.handle, "fake_p11_calls"));
    c.reset = reinterpret_cast<void (*)()>(::dlsym(c.handle, "fake_p11_reset"));
    return c;
  }();
  return f;
}

// How many contexts and sessions the registry counts as holding the module.
int users() { return brix::p11::ModuleRegistry::instance().users(fakePath()); }

class FakeModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string windows = brix::folders::windowsDir();
    // ModuleFolders lets the bare name libfake_p11.so resolve from the tools folder.
    writeFile(windows + "/BrixZQGPKICryptATLLMQ.ini", "[PKCS11]\nModuleFolders=" + fakes() + "\n");
    writeFile(windows + "/ZQLog.ini", "[Test]\nLog File=" + run() + "/zq.log\nLog Level=5\n");
    ASSERT_EQ(ZQLogInit("Test", "ZQLog.ini"), 0);
  }
  void SetUp() override {
    ASSERT_NE(fake().handle, nullptr) << ::dlerror();
    fake().reset();
  }
  void TearDown() override { EXPECT_EQ(users(), 0) << "a test left the module loaded"; }
};

}  // namespace

TEST_F(FakeModule, CheckLibrary) {
  const std::string modules = brix::folders::moduleDir();
  fs::copy_file(fakes() + "/libfake_p11.so", modules + "/vendor.so");
  writeFile(modules + "/text.so", "not a module\n");
  fs::create_directories(run() + "/outside");
  fs::copy_file(fakes() + "/libfake_p11.so", run() + "/outside/libfake_p11.so");

  struct {
    const char* name;
    int status;
  } cases[] = {
      {"libfake_p11.so", 0},              // found through the machine setting's folder
      {"vendor.so", 0},                   // found in the module folder
      {"libfake_p11_nosignupdate.so", 9006},
      {"libfake_p11_nolist.so", 9006},
      {"text.so", 9110},
      {"missing.so", 9110},
      {nullptr, 9110},
  };
  // 0 means accepted, 9006 a module lacking a required export, and 9110 a name that cannot be
  // found, checked or read, including null.
  for (const auto& c : cases) EXPECT_EQ(ZQXP11_CheckLibrary(c.name), c.status) << (c.name ? c.name : "null");
  // An absolute path is accepted only inside an allowed folder: the copy outside is refused, the
  // one in the module folder is not.
  EXPECT_EQ(ZQXP11_CheckLibrary((run() + "/outside/libfake_p11.so").c_str()), 9110);
  EXPECT_EQ(ZQXP11_CheckLibrary((modules + "/vendor.so").c_str()), 0);

  const std::string log = componentLog();
  // The log names refused modules by their canonical path.
  EXPECT_NE(log.find("Wrong library '" + fs::canonical(fakes() + "/libfake_p11_nosignupdate.so").string()),
            std::string::npos);
  EXPECT_NE(log.find("LoadLibrary '" + run() + "/outside/libfake_p11.so' refused: outside the allowed"),
            std::string::npos);
  // Nothing was loaded, so nothing was initialised.
  EXPECT_EQ(fake().calls("C_GetFunctionList"), 0);
  EXPECT_EQ(fake().calls("C_Initialize"), 0);

  // A module that fails the checks is never loaded by MTInit either.
  ZQXP11Context context;
  EXPECT_EQ(ZQXP11_MTInit(&context, "libfake_p11_nosignupdate.so"), 9006);
  // A failed MTInit leaves the context without a library record.
  EXPECT_FALSE(context.library);
}

TEST_F(FakeModule, SlotsTokenSessionsLoginAndPin) {
  ZQXP11Context context;
  ASSERT_EQ(ZQXP11_MTInit(&context, "libfake_p11.so"), 0);
  // The fake reports two slots, and the current slot starts at 0.
  EXPECT_EQ(context.slotCount, 2u);
  EXPECT_STREQ(context.library->path, fakePath().c_str());

  CK_SLOT_INFO* slots = nullptr;
  EXPECT_EQ(ZQXP11_GetSlotInfo(&context, &slots), 0);
  ASSERT_NE(slots, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(slots[1].slotDescription), "Fake reader 1");
  // Trailing blank padding comes back as NULs: 9 characters plus 23 NULs in the 32-byte
  // manufacturer field.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slots[0].manufacturerID), 32),
            std::string("Brix test") + std::string(23, '\0'));
  // The slot array belongs to the caller, who releases it with free.
  std::free(slots);

  // Index 2 with two slots, and -1, are both out of range: each gives 9112 and leaves the current
  // slot unchanged.
  EXPECT_EQ(ZQXP11_SetCurrentSlot(&context, 2), 9112);
  EXPECT_EQ(ZQXP11_SetCurrentSlot(&context, -1), 9112);
  EXPECT_EQ(context.currentSlot, 0u);
  EXPECT_EQ(ZQXP11_SetCurrentSlot(&context, 1), 0);
  EXPECT_EQ(context.currentSlot, 1u);

  CK_TOKEN_INFO token;
  EXPECT_EQ(ZQXP11_GetTokenInfo(&context, &token), 0);
  EXPECT_EQ(token.label[0], 0);  // all blanks -> empty
  // Serial, model and time are fixed-width fields; shorter values end in NULs, here 4 serial
  // digits then 12 NULs.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token.serialNumber), 16), std::string("1234") + std::string(12, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token.model), 4), "Fake");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(token.utcTime), 16),
            std::string("20261211090503") + std::string(2, '\0'));

  ZQXP11Session session;
  ASSERT_EQ(ZQXP11_SessionOpen(&context, &session), 0);
  EXPECT_EQ(session.handle, 77u);
  // Preset to 9 so the check shows that the call really wrote 0.
  std::uint8_t loggedIn = 9;
  EXPECT_EQ(ZQXP11_GetSessionInfo(&session, &loggedIn), 0);
  EXPECT_EQ(loggedIn, 0);

  const char* canary = "Qz7canary";
  const char* wrong = "Wx9wrong";
  // A wrong PIN gives 9039, the status listed for 0xA0, which the log below records as C_Login A0.
  EXPECT_EQ(ZQXP11_Login(&session, wrong), 9039);
  EXPECT_EQ(ZQXP11_Login(&session, "1234"), 0);
  EXPECT_EQ(ZQXP11_GetSessionInfo(&session, &loggedIn), 0);
  EXPECT_EQ(loggedIn, 1);
  EXPECT_EQ(session.info.state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS));
  // The fake keeps the new PIN: the wrong old PIN is refused next, and after logout the login
  // below succeeds with the new one.
  EXPECT_EQ(ZQXP11_ChangePin(&session, "1234", 4, canary, std::strlen(canary)), 0);
  EXPECT_EQ(ZQXP11_ChangePin(&session, wrong, std::strlen(wrong), canary, std::strlen(canary)), 9039);
  EXPECT_EQ(ZQXP11_Logout(&session), 0);
  EXPECT_EQ(session.info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
  EXPECT_EQ(ZQXP11_Login(&session, canary), 0);
  EXPECT_EQ(ZQXP11_Logout(&session), 0);
  EXPECT_EQ(ZQXP11_SessionClose(&session), 0);
  // Closing the session drops its library reference.
  EXPECT_FALSE(session.library);

  EXPECT_EQ(ZQXP11_Final(&context), 0);
  EXPECT_EQ(fake().calls("C_Finalize"), 1);
  // Final on a context that has already ended reports 9111, the status every call gives without a
  // module.
  EXPECT_EQ(ZQXP11_Final(&context), 9111);

  // Every module call is logged with its call site; PINs never are.
  const std::string log = componentLog();
  // Log lines end with the caller, the module call and its return value in hex; a PIN appears only
  // as its length, 8 for the wrong one.
  EXPECT_NE(log.find(" ZQXP11_Login C_Login A0\r\n"), std::string::npos);
  EXPECT_NE(log.find("C_Login A0 (PIN length 8)"), std::string::npos);
  EXPECT_NE(log.find(" ZQXP11_SessionOpenEx C_OpenSession 0\r\n"), std::string::npos);
  EXPECT_EQ(log.find(canary), std::string::npos);
  EXPECT_EQ(log.find(wrong), std::string::npos);
}

TEST_F(FakeModule, ModuleErrorsAreMapped) {
  struct {
    const char* function;
    unsigned long rv;
    int mtInit;  // expected status of ZQXP11_MTInit
    int finalizeCalls;
  } initCases[] = {
      {"C_Initialize", CKR_DEVICE_ERROR, 9016, 0},           // no C_Finalize after a failed start
      {"C_GetFunctionList", CKR_GENERAL_ERROR, 9005, 0},     // the function-list step fails as a whole
      {"C_GetSlotList", CKR_DEVICE_REMOVED, 9018, 1},
      {"C_GetSlotList", 0x80000005ul, static_cast<int>(0x80000005u), 1},
  };
  // Each init failure must leave no library and no registry user, and C_Finalize runs only when
  // C_Initialize had succeeded; a value with the top bit set comes back unchanged.
  for (const auto& c : initCases) {
    fake().reset();
    fake().setRv(c.function, c.rv);
    ZQXP11Context context;
    EXPECT_EQ(ZQXP11_MTInit(&context, "libfake_p11.so"), c.mtInit) << c.function;
    EXPECT_FALSE(context.library) << c.function;
    EXPECT_EQ(fake().calls("C_Finalize"), c.finalizeCalls) << c.function;
    EXPECT_EQ(users(), 0) << c.function;
    // A failed context is empty, so Final reports 9111.
    EXPECT_EQ(ZQXP11_Final(&context), 9111);
  }

  // No token in any slot.
  fake().reset();
  fake().setSlots(0);
  ZQXP11Context empty;
  // 9056 is the status listed for 0xE0; the module is finalised again since it had started.
  EXPECT_EQ(ZQXP11_MTInit(&empty, "libfake_p11.so"), 9056);
  EXPECT_EQ(fake().calls("C_Finalize"), 1);

  struct {
    const char* function;
    unsigned long rv;
    int status;
  } sessionCases[] = {
      {"C_OpenSession", CKR_SESSION_COUNT, 9045},
      {"C_GetSessionInfo", CKR_DEVICE_ERROR, 9016},
      {"C_Login", CKR_PIN_LOCKED, 9043},
      {"C_Logout", CKR_USER_NOT_LOGGED_IN, 9063},
      {"C_SetPIN", CKR_PIN_LEN_RANGE, 9041},
      {"C_CloseSession", 0x1234, 9999},
  };
  for (const auto& c : sessionCases) {
    fake().reset();
    ZQXP11Context context;
    ASSERT_EQ(ZQXP11_MTInit(&context, "libfake_p11.so"), 0);
    // The failure is forced only after MTInit, so it hits just the session call under test.
    fake().setRv(c.function, c.rv);
    ZQXP11Session session;
    // status holds the open's result, replaced by the tested call's result when the open
    // succeeded.
    int status = ZQXP11_SessionOpen(&context, &session);
    if (status == 0) {
      if (std::strcmp(c.function, "C_Login") == 0) status = ZQXP11_Login(&session, "1234");
      if (std::strcmp(c.function, "C_Logout") == 0) status = ZQXP11_Logout(&session);
      if (std::strcmp(c.function, "C_SetPIN") == 0) status = ZQXP11_ChangePin(&session, "1234", 4, "1", 1);
      if (std::strcmp(c.function, "C_CloseSession") == 0) status = ZQXP11_SessionClose(&session);
    }
    EXPECT_EQ(status, c.status) << c.function;
    if (std::strcmp(c.function, "C_GetSessionInfo") == 0) {
      EXPECT_EQ(fake().calls("C_CloseSession"), 1);  // the half-open session is closed again
    }
    session = ZQXP11Session{};
    EXPECT_EQ(ZQXP11_Final(&context), 0) << c.function;
  }
  // An unlisted value is logged in hex with the calling function before it becomes 9999.
  EXPECT_NE(componentLog().find("ZQXP11_ErrorCode ZQXP11_SessionClose ulErr 1234"), std::string::npos);
}

TEST_F(FakeModule, AlreadyInitialisedModuleIsUsedButNotFinalised) {
  // The module reports that it is already initialised; MTInit accepts that, and since this context
  // did not start it, Final never calls C_Finalize.
  fake().setRv("C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED);
  ZQXP11Context context;
  ASSERT_EQ(ZQXP11_MTInit(&context, "libfake_p11.so"), 0);
  ZQXP11Session session;
  EXPECT_EQ(ZQXP11_SessionOpen(&context, &session), 0);
  EXPECT_EQ(ZQXP11_SessionClose(&session), 0);
  EXPECT_EQ(ZQXP11_Final(&context), 0);
  EXPECT_EQ(fake().calls("C_Finalize"), 0);
}

TEST_F(FakeModule, InitialisationIsCountedPerModule) {
  ZQXP11Context longLived;
  ZQXP11Context oneShot;
  ASSERT_EQ(ZQXP11_MTInit(&longLived, "libfake_p11.so"), 0);
  ZQXP11Session session;
  ASSERT_EQ(ZQXP11_SessionOpen(&longLived, &session), 0);
  ASSERT_EQ(ZQXP11_Login(&session, "1234"), 0);

  // A one-shot user comes and goes: the module stays initialised.
  ASSERT_EQ(ZQXP11_MTInit(&oneShot, "libfake_p11.so"), 0);
  // The second MTInit reuses the started module: C_Initialize runs once and the registry counts
  // two users.
  EXPECT_EQ(fake().calls("C_Initialize"), 1);
  EXPECT_EQ(users(), 2);
  EXPECT_EQ(ZQXP11_Final(&oneShot), 0);
  EXPECT_EQ(fake().calls("C_Finalize"), 0);
  std::uint8_t loggedIn = 0;
  // The long-lived session is still logged in after the one-shot context ends.
  EXPECT_EQ(ZQXP11_GetSessionInfo(&session, &loggedIn), 0);
  EXPECT_EQ(loggedIn, 1);

  // The context leaves while its session is still open: the session keeps
  // the module until it closes.
  EXPECT_EQ(ZQXP11_Final(&longLived), 0);
  EXPECT_EQ(fake().calls("C_Finalize"), 0);
  EXPECT_EQ(ZQXP11_Logout(&session), 0);
  EXPECT_EQ(ZQXP11_SessionClose(&session), 0);
  // Only the last user's release finalises the module.
  EXPECT_EQ(fake().calls("C_Finalize"), 1);
}

TEST_F(FakeModule, NoModuleAndFunctionListStep) {
  ZQXP11Context context;
  ZQXP11Session session;
  CK_TOKEN_INFO token;
  CK_SLOT_INFO* slots = nullptr;
  std::uint8_t loggedIn = 0;
  // With nothing loaded every call returns 9111, except SetCurrentSlot, which reports 9112 as it
  // does for a bad index.
  EXPECT_EQ(ZQXP11_Final(&context), 9111);
  EXPECT_EQ(ZQXP11_SetCurrentSlot(&context, 0), 9112);
  EXPECT_EQ(ZQXP11_GetSlotInfo(&context, &slots), 9111);
  EXPECT_EQ(ZQXP11_GetTokenInfo(&context, &token), 9111);
  EXPECT_EQ(ZQXP11_SessionOpen(&context, &session), 9111);
  EXPECT_EQ(ZQXP11_Login(&session, "1234"), 9111);
  EXPECT_EQ(ZQXP11_Logout(&session), 9111);
  EXPECT_EQ(ZQXP11_ChangePin(&session, "1", 1, "2", 1), 9111);
  EXPECT_EQ(ZQXP11_GetSessionInfo(&session, &loggedIn), 9111);
  EXPECT_EQ(ZQXP11_SessionClose(&session), 9111);

  void* nolist = ::dlopen((fakes() + "/libfake_p11_nolist.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nolist, nullptr);
  ZQXP11Library record;
  // LoadLibraryProcessByFuncList returns raw PKCS#11 values, not mapped statuses; the nolist
  // module lacks C_GetFunctionList.
  EXPECT_EQ(ZQXP11_LoadLibraryProcessByFuncList(nolist, &record), 0x54);
  ::dlclose(nolist);
  EXPECT_EQ(ZQXP11_LoadLibraryProcessByFuncList(fake().handle, &record), 0);
  EXPECT_NE(record.functions, nullptr);
  // The fake has none of the vendor entry points: each is a stub.
  EXPECT_EQ(record.vendor.loginBegin(), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  EXPECT_EQ(record.vendor.extSetUserInfo(), static_cast<CK_RV>(CKR_FUNCTION_NOT_SUPPORTED));
  fake().setRv("C_GetFunctionList", CKR_HOST_MEMORY);
  // Any failure of C_GetFunctionList comes back as 0x6, whatever the module returned, and
  // ErrorCode maps that to 9005 as in the init cases.
  EXPECT_EQ(ZQXP11_LoadLibraryProcessByFuncList(fake().handle, &record), 0x6);
}
