#include "gpki_component/ZQXGPKICrypt.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptCoder.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptExtensions.h"
#include "gpki_component/CryptBlobOwner.h"
#include "gpki_component/GpkiSharedState.h"
#include "gpki_component/PinTries.h"
#include "gpki_component/ZQGPKICertFields.h"
#include "platform/core/Folders.h"
#include "platform/core/SecretBuffer.h"
#include "platform/core/Wipe.h"
#include "platform/p11/ModulePath.h"
#include "support/GateAnswerCheck.h"
#include "support/ZQDialogs.h"
#include "support/ZQLog.h"
#include "token/ModuleFolders.h"
#include "token/SCardCall.h"
#include "token/ZQP11Crypt.h"

// The layer's lines and PC/SC calls name its module, not the source file.
#define CARD_LOG(level, ...) ZQLOG_AS("ZQXGPKICrypt", level, __VA_ARGS__)
#define CARD_SCARD_CALL(...) SCARD_CALL_AS("ZQXGPKICrypt", __VA_ARGS__)

namespace {

// ---- process-wide settings --------------------------------------------------------

constexpr std::size_t kSettingMax = 259;
constexpr std::size_t kModuleListMax = 20;
// The login buffer holds 260 bytes with its terminator.
constexpr std::size_t kPinMax = 259;
constexpr char kCert1[] = "cert1";

// The vendor modules looked for when no driver name is set, in this order.
constexpr const char* kBuiltInModules[] = {
    "HiCOSPKCS11_V303.dll", "HiCOSPKCS11_V303_.dll", "HiCOSPKCS11_V302.dll",
    "HiCOSPKCS11_V302_.dll", "HiCOSPKCS11_V301.dll", "HiCOSPKCS11_V219.dll",
    "HiCOSPKCS11_V217.dll", "HiCOSPKCS11_V217_.dll", "HiCOSPKCS11.dll",
};

struct Settings {
  std::string moduleDir;
  std::vector<std::string> modules;
  std::vector<const char*> moduleTexts;
};

Settings& settings() {
  static Settings s;
  return s;
}

// The token choice in force on this thread, if any.
thread_local const ZQXGPKI_TokenChoice* t_tokenChoice = nullptr;

std::string clipped(const char* text) {
  if (text == nullptr) return {};
  return std::string(text, strnlen(text, kSettingMax));
}

// Folder + file, with the folder's separator when it lacks one; the module
// file name of this platform ("X.dll" is "X.so").
std::string withFolder(const std::string& folder, const std::string& name) {
  std::string file = brix::libraryFile(name);
  if (folder.empty()) return file;
  return folder.back() == '/' ? folder + file : folder + '/' + file;
}

// ---- small owners -----------------------------------------------------------------------

using HandlePtr = std::unique_ptr<ZQXCryptHandle, decltype(&ZQXCrypt_FreeHandle)>;
HandlePtr noHandle() { return HandlePtr(nullptr, &ZQXCrypt_FreeHandle); }

// A private-key object read for one operation.
struct KeyObject {
  ZQXP11Object o{};
  KeyObject() = default;
  KeyObject(const KeyObject&) = delete;
  KeyObject& operator=(const KeyObject&) = delete;
  ~KeyObject() { ZQXP11_FreeObject(&o); }
  bool isRsa() const { return o.attributes != nullptr && o.attributes->keyType == ZQXP11_KEY_RSA; }
};

using brix::gpki::TokenStep;

// The certificate object's value as a crypto-library certificate handle.
int decodeCertificate(const ZQXP11Object& object, HandlePtr& out) {
  if (object.attributes == nullptr || object.attributes->value.data == nullptr) return ZQX_E_INVALID_ARG;
  ZQXCryptHandle* h = nullptr;
  const int rc = ZQXCrypt_DecodeObject(&h, ZQX_TYPE_CERT, object.attributes->value.data,
                                       static_cast<int>(object.attributes->value.length), 0, nullptr);
  out.reset(h);
  return rc;
}

int certificatePem(const ZQXP11Object& object, ZQXCryptBlob* pem) {
  if (object.attributes == nullptr || object.attributes->value.data == nullptr) return ZQX_E_INVALID_ARG;
  return ZQXCrypt_Encode(object.attributes->value.data, static_cast<int>(object.attributes->value.length), pem,
                         kZQXLabelCert);
}

void releaseObjects(ZQXP11Object*& objects, std::int32_t& count) {
  ZQXP11_ReleaseObjectList(objects, static_cast<std::uint32_t>(count > 0 ? count : 0));
  objects = nullptr;
  count = 0;
}

// A one-shot operation's context: opened by the caller, always ended.
struct OneShot {
  ZQXGPKI_Context ctx;
  ~OneShot() { ZQXGPKI_Final(&ctx, 0); }
};

// The token's logins are recorded in one place (TokenStep.h): a call uses
// a login, or a key that a login opens, only when its object holds it.
using brix::gpki::mayUseToken;

}  // namespace

// ---- the context ------------------------------------------------------------------------

ZQXGPKI_Context::~ZQXGPKI_Context() { ZQXGPKI_Final(this, 0); }

const ZQXP11Object* ZQXGPKI_Context::chosenCertificate() const {
  if (objects == nullptr || chosen < 0 || chosen >= objectCount) return nullptr;
  return &objects[chosen];
}

// ---- settings ---------------------------------------------------------------------------

void ZQXGPKI_SetModuleDir(const char* folder) {
  const TokenStep step(false);
  settings().moduleDir = clipped(folder);
}

void ZQXGPKI_InitModuleList() {
  const TokenStep step(false);
  Settings& s = settings();
  s.modules.clear();
  for (const char* name : kBuiltInModules) {
    if (s.modules.size() + 2 > kModuleListMax) break;
    s.modules.push_back(withFolder(s.moduleDir, name));
    s.modules.push_back(brix::libraryFile(name));
  }
  s.moduleTexts.clear();
  for (const std::string& m : s.modules) s.moduleTexts.push_back(m.c_str());
}

void ZQXGPKI_UseModuleDir(const char* folder) {
  const TokenStep step(false);
  if (!settings().modules.empty() && settings().moduleDir == clipped(folder)) return;
  ZQXGPKI_SetModuleDir(folder);
  ZQXGPKI_InitModuleList();
}

ZQXGPKI_TokenChoice::ZQXGPKI_TokenChoice(const std::string& driverName, int slotIndex)
    : slotIndex_(slotIndex), previous_(t_tokenChoice) {
  const TokenStep step(false);
  const std::string name = clipped(driverName.c_str());
  if (!name.empty()) {
    modules_.push_back(withFolder(settings().moduleDir, name));
    modules_.push_back(brix::libraryFile(name));
  } else {
    modules_ = settings().modules;
  }
  for (const std::string& m : modules_) moduleTexts_.push_back(m.c_str());
  t_tokenChoice = this;
}

ZQXGPKI_TokenChoice::~ZQXGPKI_TokenChoice() { t_tokenChoice = previous_; }

int ZQXGPKI_GetModuleList(const char* const** entries) {
  const std::vector<const char*>& texts =
      t_tokenChoice != nullptr ? t_tokenChoice->moduleTexts() : settings().moduleTexts;
  if (entries != nullptr) *entries = texts.data();
  return static_cast<int>(texts.size());
}

// ---- session steps ----------------------------------------------------------------------

int CheckReader() {
  brix::pcsc::ContextHandle context = 0;
  std::uint32_t rv = CARD_SCARD_CALL(establishContext, &context);
  if (rv != brix::pcsc::kSuccess) return static_cast<int>(rv);  // 0x8010001D: the service is stopped
  std::string readers;
  rv = CARD_SCARD_CALL(listReaders, context, nullptr, &readers);
  CARD_SCARD_CALL(releaseContext, context);
  if (rv == brix::pcsc::kENoReadersAvailable) return ZQXGPKI_NO_READER;
  if (rv != brix::pcsc::kSuccess) return static_cast<int>(rv);
  // The multi-string of no reader is its closing NUL alone.
  return readers.size() <= 1 ? ZQXGPKI_NO_READER : 0;
}

namespace {

// Loads the first module of the search list that initialises.
int getTokenInfo(ZQXGPKI_Context* ctx) {
  int rc = CheckReader();
  if (rc != 0) return rc;
  // The module folders are read once for the whole list.
  const auto folders = brix::p11::resolveFolders(brix::token::allowedModuleFolders());
  rc = ZQXP11_MODULE_MISSING;
  const std::vector<std::string>& modules =
      t_tokenChoice != nullptr ? t_tokenChoice->modules() : settings().modules;
  for (const std::string& entry : modules) {
    rc = ZQXP11_MTInit(&ctx->module, entry.c_str(), &folders);
    CARD_LOG(ZQLOG_DEBUG, "ZQXP11_MTInit '%s' %d", entry.c_str(), rc);
    if (rc == 0) return 0;
    ZQXP11_Final(&ctx->module);
    if (rc == 9005 || rc == ZQXGPKI_TOKEN_ABSENT) return ZQXGPKI_TOKEN_ABSENT;
  }
  return rc;
}

}  // namespace

int ZQXGPKI_Load(ZQXGPKI_Context* ctx) {
  if (ctx == nullptr) return ZQX_E_INVALID_ARG;
  // Loading a module takes the loader's lock: never within a step, which
  // would hold the token for it (and against a thread that unloads a
  // library and waits for the token).
  assert(!TokenStep::heldHere());
  ZQXGPKI_Final(ctx, 0);
  const brix::gpki::CallScope* call = brix::gpki::CallScope::current();
  ctx->owner = call != nullptr ? call->owner() : nullptr;
  const int rc = getTokenInfo(ctx);
  CARD_LOG(ZQLOG_DEBUG, "getTokenInfo rtn = %d", rc);
  return rc;
}

int ZQXGPKI_Open(ZQXGPKI_Context* ctx) {
  if (ctx == nullptr) return ZQX_E_INVALID_ARG;
  if (!ctx->module.library) return ZQXP11_NO_MODULE;
  const TokenStep step;
  if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
  int rc = 0;
  if (ctx->module.slotCount > 1) {
    rc = ZQXP11_SetCurrentSlot(&ctx->module, t_tokenChoice != nullptr ? t_tokenChoice->slotIndex() : 0);
    CARD_LOG(ZQLOG_DEBUG, "ZQXP11_SetCurrentSlot rtn = %d", rc);
    if (rc != 0) return rc;
  }
  rc = ZQXP11_SessionOpen(&ctx->module, &ctx->session);
  CARD_LOG(ZQLOG_DEBUG, "ZQXP11_SessionOpen rtn = %d", rc);
  return rc;
}

int ZQXGPKI_Init(ZQXGPKI_Context* ctx, std::uint32_t) {
  const int rc = ZQXGPKI_Load(ctx);
  return rc != 0 ? rc : ZQXGPKI_Open(ctx);
}

int ZQXGPKI_GetPin(const char* pin, std::uint32_t flags, ZQXGPKI_Pin& out) {
  out.text.clear();
  out.typed = false;
  if (pin != nullptr && pin[0] != '\0') {
    const std::size_t length = strnlen(pin, kPinMax + 1);
    out.text.assign(pin, length);
    return 0;
  }
  // The object's latch chooses the pad; the dialog library's own latch is
  // never set by this component (it would be every object's).
  const brix::gpki::CallScope* call = brix::gpki::CallScope::current();
  char* asked = nullptr;
  const int rc = call != nullptr && call->takePad() ? UI_PasswdPadDlg(static_cast<int>(flags), &asked)
                                                    : UI_PasswdDlg(static_cast<int>(flags), 2, &asked);
  // What the person answered is theirs, even an empty text: it is tried,
  // and the person is not asked again for it.
  if (rc == 0) out.typed = true;
  if (asked != nullptr) {
    if (rc == 0) out.text.assign(asked, std::strlen(asked));
    brix::secureZero(asked, std::strlen(asked));
    std::free(asked);
  }
  if (rc != 0) CARD_LOG(ZQLOG_DEBUG, "ZQXPasswordDlg rtn = %d", rc);
  return rc;
}

namespace {

// The token ctx's session is on, as the tries of PINs are counted.
brix::gpki::TokenName tokenName(const ZQXGPKI_Context& ctx, const CK_TOKEN_INFO& info) {
  brix::gpki::TokenName name;
  if (ctx.module.library) name.module = ctx.module.library->path;
  if (ctx.module.currentSlot < ctx.module.slots.size()) name.slot = ctx.module.slots[ctx.module.currentSlot];
  const auto* serial = reinterpret_cast<const char*>(info.serialNumber);
  name.serial.assign(serial, strnlen(serial, sizeof info.serialNumber));
  return name;
}

// Within a token step: 0 when the token's state lets ctx try `pin`
// (PinTries.h), ZQXGPKI_ASK_THE_PERSON when the person is to type it, or
// the status of a token whose state cannot be read. `token` gets its name.
int mayTryPin(ZQXGPKI_Context& ctx, const ZQXGPKI_Pin& pin, brix::gpki::TokenName& token) {
  CK_TOKEN_INFO info{};
  const int rc = ZQXP11_GetTokenInfo(&ctx.module, &info);
  if (rc != 0) {
    CARD_LOG(ZQLOG_ERROR, "ZQXP11_GetTokenInfo %d: no PIN tried", rc);
    return rc;
  }
  token = tokenName(ctx, info);
  if (pin.typed) return 0;
  const bool seen = brix::gpki::wrongPins().seen(token);
  const bool kept = brix::support::callingSiteKept(brix::GateComponent::Gpki);
  if (brix::gpki::pagePinUse(info.flags, seen, kept) == brix::gpki::PagePinUse::Try) return 0;
  CARD_LOG(ZQLOG_INFO, "the page's PIN is not tried (token flags %lX, wrong PIN seen %d, site kept %d): the person "
           "is asked", static_cast<unsigned long>(info.flags), seen ? 1 : 0, kept ? 1 : 0);
  return ZQXGPKI_ASK_THE_PERSON;
}

// What the token answered to a PIN: a right one resets its count and keeps
// the calling page's site (no page can make the person's PIN); a wrong one
// counts against the token, never against the site.
void notePinAnswer(const brix::gpki::TokenName& token, int status) {
  if (status == 0) {
    brix::gpki::wrongPins().right(token);
    brix::support::keepCallingSiteForRightPin(brix::GateComponent::Gpki);
  } else if (status == ZQXGPKI_PIN_INCORRECT || status == ZQXGPKI_PIN_LOCKED) {
    brix::gpki::wrongPins().wrong(token);
  }
}

// The login of ctx with its PIN, within a token step.
int loginInStep(ZQXGPKI_Context* ctx, const ZQXGPKI_Pin& given, std::int32_t* errorPinCount) {
  const brix::SecretBuffer& pin = given.text;
  if (pin.size() > kPinMax) {
    // Never shortened: a cut PIN would spend one of the token's tries.
    CARD_LOG(ZQLOG_ERROR, "PIN longer than %zu characters", kPinMax);
    return 5909;
  }
  if (const int busy = mayUseToken(*ctx); busy != 0) return busy;
  if (brix::gpki::ownsLogin(*ctx)) {
    // The same object's own login on this token (its sign session's).
    if (errorPinCount != nullptr) *errorPinCount = 0;
    CARD_LOG(ZQLOG_DEBUG, "ZQXP11_Login: the object's own login holds (PIN length %zu)", pin.size());
    return 0;
  }
  // A PIN that nobody gave yet: the person is asked, outside of the step.
  if (pin.empty() && !given.typed) return ZQXGPKI_ASK_THE_PERSON;
  brix::gpki::TokenName token;
  if (const int rc = mayTryPin(*ctx, given, token); rc != 0) return rc;
  int login = ZQXP11_Login(&ctx->session, pin.c_str());
  if (login == ZQXGPKI_ALREADY_LOGGED_IN) {
    // A login that no call of ours holds (the session showed none a moment
    // ago): nobody's to use, and not ours to end.
    CARD_LOG(ZQLOG_INFO, "the token shows a login that no call of ours holds: busy");
    return ZQXGPKI_TOKEN_BUSY;
  }
  std::uint8_t loggedIn = 0;
  if (ZQXP11_GetSessionInfo(&ctx->session, &loggedIn) != 0) {
    CARD_LOG(ZQLOG_ERROR, "ZQXP11_GetSessionInfo failed after login %d", login);
    if (login == 0) ZQXP11_Logout(&ctx->session);
    return ZQXGPKI_NO_SESSION_INFO;
  }
  notePinAnswer(token, login);
  std::int32_t count = 0;
  if (login == 0) {
    brix::gpki::recordLogin(*ctx);
  } else if (login == ZQXGPKI_PIN_INCORRECT) {
    count = std::abs(static_cast<int>(ctx->session.info.ulDeviceError & 0xF) - 3);
  } else if (login == ZQXGPKI_PIN_LOCKED) {
    count = 3;
  }
  if (errorPinCount != nullptr) *errorPinCount = count;
  CARD_LOG(ZQLOG_DEBUG, "ZQXP11_Login %d (PIN length %zu)", login, pin.size());
  return login;
}

// Runs `step` (a token step of its own) with `pin`; where it answers
// ZQXGPKI_ASK_THE_PERSON, the person is asked with nothing held and the
// step runs again with the typed PIN, which is always tried: the person is
// asked at most once.
template <class Step>
int askingThePerson(ZQXGPKI_Pin& pin, std::uint32_t askFlags, Step step) {
  for (;;) {
    const int rc = step();
    if (rc != ZQXGPKI_ASK_THE_PERSON) return rc;
    if (const int asked = ZQXGPKI_GetPin(nullptr, askFlags, pin); asked != 0) return asked;
  }
}

}  // namespace

int ZQXGPKI_InitLogin(ZQXGPKI_Context* ctx, const char* pin, std::uint32_t flags, std::int32_t* errorPinCount) {
  if (ctx == nullptr) return ZQX_E_INVALID_ARG;
  ZQXGPKI_Pin given;
  if (const int rc = ZQXGPKI_GetPin(pin, flags, given); rc != 0) return rc;
  return askingThePerson(given, flags, [&] { return ZQXGPKI_LoginInStep(ctx, given, errorPinCount); });
}

int ZQXGPKI_LoginInStep(ZQXGPKI_Context* ctx, const ZQXGPKI_Pin& pin, std::int32_t* errorPinCount) {
  if (ctx == nullptr) return ZQX_E_INVALID_ARG;
  const TokenStep step;
  if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
  return loginInStep(ctx, pin, errorPinCount);
}

int ZQXGPKI_PinToTry(ZQXGPKI_Context* ctx, std::uint32_t flags, ZQXGPKI_Pin& pin) {
  if (ctx == nullptr) return ZQX_E_INVALID_ARG;
  if (pin.typed) return 0;
  {
    const TokenStep step;
    if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
    // A token whose login is another's answers busy before anyone is asked.
    if (const int busy = mayUseToken(*ctx); busy != 0) return busy;
    brix::gpki::TokenName token;
    const int rc = mayTryPin(*ctx, pin, token);
    if (rc != ZQXGPKI_ASK_THE_PERSON) return rc;
  }
  return ZQXGPKI_GetPin(nullptr, flags, pin);
}

bool ZQXGPKI_OwnLoginHolds(ZQXGPKI_Context* ctx) {
  if (ctx == nullptr) return false;
  const TokenStep step(false);
  return step.owned() && mayUseToken(*ctx) == 0 && brix::gpki::ownsLogin(*ctx);
}

void ZQXGPKI_Logout(ZQXGPKI_Context* ctx) {
  if (ctx == nullptr) return;
  const TokenStep step(false);
  brix::gpki::endLogin(*ctx);
}

int ZQXGPKI_Final(ZQXGPKI_Context* ctx, std::uint32_t) {
  if (ctx == nullptr) return ZQX_E_INVALID_ARG;
  // An empty context has nothing on the token: no turn is taken for it.
  if (ctx->objects == nullptr && !ctx->session.library && !ctx->module.library) {
    ctx->chosen = -1;
    ctx->objectCount = 0;
    return 0;
  }
  {
    // Every path ends its context, also one whose named mutex was not had.
    const TokenStep step(false);
    releaseObjects(ctx->objects, ctx->objectCount);
    ctx->chosen = -1;
    if (ctx->session.library) {
      ZQXGPKI_Logout(ctx);
      ZQXP11_SessionClose(&ctx->session);
    }
    ctx->session = ZQXP11Session{};
  }
  // The module is left outside of every step: the last user unloads it.
  if (ctx->module.library) {
    TokenStep::afterStep([module = std::move(ctx->module)]() mutable { ZQXP11_Final(&module); });
  }
  ctx->module = ZQXP11Context{};
  return 0;
}

// ---- certificates -----------------------------------------------------------------------

namespace {

int getCert(ZQXP11Session* session, const char* label, std::int32_t* index, ZQXP11Object** objects,
            std::int32_t* count) {
  *index = -1;
  *objects = nullptr;
  *count = 0;
  auto* one = static_cast<ZQXP11Object*>(std::calloc(1, sizeof(ZQXP11Object)));
  if (one == nullptr) return ZQX_E_NO_MEMORY;
  const int rc = ZQXP11Crypt_ReadObject(session, label, ZQXP11_KIND_CERT, CK_FALSE, one);
  if (rc != 0) {
    ZQXP11_FreeObject(one);
    std::free(one);
    return rc;
  }
  *objects = one;
  *count = 1;
  *index = 0;
  return 0;
}

// Picks among the listed certificates by key usage and validity time.
struct Choice {
  int requiredUsage;
  bool validNow;
  bool stopWithoutKeyEncipherment;
};

int choose(const Choice& how, std::uint32_t flags, ZQXP11Object* objects, std::int32_t count, std::int32_t* index) {
  std::string best;
  *index = -1;
  int rc = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    HandlePtr cert = noHandle();
    rc = decodeCertificate(objects[i], cert);
    CARD_LOG(ZQLOG_DEBUG, "ZQXCrypt_DecodeObject %d", rc);
    if (rc != 0) continue;
    int usage = 0;
    rc = ZQXCrypt_CertGetKeyUsage(cert.get(), &usage);
    CARD_LOG(ZQLOG_DEBUG, "ZQXCrypt_CertGetKeyUsage %d %X", rc, usage);
    if (rc != 0 || (usage & how.requiredUsage) == 0) continue;
    if (how.validNow && (flags & ZQXGPKI_FLAG_VALID_NOW) != 0) {
      rc = ZQXCrypt_ValidateCertificate(cert.get(), nullptr, 0);
      if (rc != 0) continue;
    }
    char when[kZQXTimeTextSize] = {};
    rc = (flags & ZQXGPKI_FLAG_VALIDITY_END) != 0 ? ZQXCrypt_CertGetNotAfter(cert.get(), 0, when)
                                                   : ZQXCrypt_CertGetNotBefore(cert.get(), 0, when);
    if (rc != 0) continue;
    if (std::strcmp(when, best.c_str()) > 0) {
      best = when;
      *index = i;
    }
    if (how.stopWithoutKeyEncipherment && (usage & ZQXGPKI_KU_KEY_ENCIPHERMENT) == 0) break;
  }
  return *index >= 0 ? 0 : rc;
}

}  // namespace

int ZQXGPKI_ListCerts(ZQXP11Session* session, std::uint32_t flags, ZQXP11Object** objects, std::int32_t* count) {
  if (session == nullptr || objects == nullptr || count == nullptr) return ZQX_E_INVALID_ARG;
  *objects = nullptr;
  *count = 0;
  if ((flags & ZQXGPKI_FLAG_CERT1_FIRST) != 0) {
    std::int32_t index = -1;
    if (getCert(session, kCert1, &index, objects, count) == 0) return 0;
  }
  ZQXP11Object filter{};
  filter.kind = ZQXP11_KIND_CERT;
  filter.isPrivate = CK_FALSE;
  std::uint32_t found = 0;
  const int rc = ZQXP11_GetObjectList(session, &filter, objects, &found);
  *count = static_cast<std::int32_t>(found);
  CARD_LOG(ZQLOG_DEBUG, "ZQXGPKI_ListCerts %d count %d", rc, *count);
  return rc;
}

int ZQXGPKI_GetCertKUSign(ZQXP11Session* session, std::uint32_t flags, std::int32_t* index, ZQXP11Object** objects,
                          std::int32_t* count) {
  if (session == nullptr || index == nullptr || objects == nullptr || count == nullptr) return ZQX_E_INVALID_ARG;
  if (getCert(session, kCert1, index, objects, count) == 0) return 0;
  int rc = ZQXGPKI_ListCerts(session, flags, objects, count);
  if (rc != 0) return rc;
  if (*count == 0) return ZQXGPKI_NO_CERTIFICATE;
  return choose({ZQXGPKI_KU_DIGITAL_SIGNATURE, true, true}, flags, *objects, *count, index);
}

int ZQXGPKI_GetCertKUDecrypt(ZQXP11Session* session, std::uint32_t flags, std::int32_t* index,
                             ZQXP11Object** objects, std::int32_t* count) {
  if (session == nullptr || index == nullptr || objects == nullptr || count == nullptr) return ZQX_E_INVALID_ARG;
  *index = -1;
  // No "cert1" shortcut, but flag 0x80 limits the list to "cert1" when the
  // token has it, as for every listing.
  int rc = ZQXGPKI_ListCerts(session, flags, objects, count);
  if (rc != 0) return rc;
  if (*count == 0) return ZQXGPKI_NO_CERTIFICATE;
  return choose({ZQXGPKI_KU_DATA_ENCIPHERMENT, false, false}, flags, *objects, *count, index);
}

namespace {

// The private key whose CKA_ID is the certificate object's, for ctx's own
// use: refused while another object's sign session holds the login (the
// key would be reached through that login). Within a token step.
int readKeyObject(ZQXGPKI_Context& ctx, const ZQXP11Object& certificate, KeyObject& key) {
  if (const int busy = mayUseToken(ctx); busy != 0) return busy;
  const ZQXP11Attributes* ca = certificate.attributes;
  if (ca == nullptr || ca->id.data == nullptr || ca->id.length == 0) return ZQXP11_NO_OBJECT;
  auto* a = static_cast<ZQXP11Attributes*>(std::calloc(1, sizeof(ZQXP11Attributes)));
  if (a == nullptr) return ZQX_E_NO_MEMORY;
  a->id.data = static_cast<unsigned char*>(std::malloc(ca->id.length));
  if (a->id.data == nullptr) {
    std::free(a);
    return ZQX_E_NO_MEMORY;
  }
  std::memcpy(a->id.data, ca->id.data, ca->id.length);
  a->id.length = ca->id.length;
  key.o = ZQXP11Object{};
  key.o.kind = ZQXP11_KIND_PRIVATE_KEY;
  key.o.isPrivate = CK_TRUE;
  key.o.attributes = a;
  const int rc = ZQXP11_ReadObject(&ctx.session, &key.o);
  CARD_LOG(ZQLOG_DEBUG, "ZQXP11_ReadObject %d", rc);
  return rc;
}

// Opens the session of a loaded one-shot context and chooses the
// certificate the operation needs (none for Which::Session), within a step.
enum class Which { Session, Sign, Decrypt };
int openIn(OneShot& op, Which which, std::uint32_t flags) {
  ZQXGPKI_Context& ctx = op.ctx;
  int rc = ZQXGPKI_Open(&ctx);
  if (rc != 0 || which == Which::Session) return rc;
  rc = which == Which::Sign
           ? ZQXGPKI_GetCertKUSign(&ctx.session, flags, &ctx.chosen, &ctx.objects, &ctx.objectCount)
           : ZQXGPKI_GetCertKUDecrypt(&ctx.session, flags, &ctx.chosen, &ctx.objects, &ctx.objectCount);
  if (ctx.chosenCertificate() == nullptr) {
    CARD_LOG(ZQLOG_DEBUG, "certificate choice %d: no certificate", rc);
    return ZQXGPKI_NO_CERTIFICATE;
  }
  return 0;
}

// Opens a one-shot session with the certificate the operation needs, in
// one step (the module loaded before it).
int openWith(OneShot& op, Which which, std::uint32_t flags) {
  if (const int rc = ZQXGPKI_Load(&op.ctx); rc != 0) return rc;
  const TokenStep step;
  if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
  return openIn(op, which, flags);
}

// The step in which a one-shot operation logs in (unless `login` is
// false), uses its key and logs out: the PIN was got before it, so nothing
// is waited for while it holds the token.
class KeyStep {
 public:
  KeyStep(OneShot& op, const ZQXGPKI_Pin* pin, std::int32_t* errorPinCount = nullptr) : ctx_(op.ctx) {
    if (!step_.owned()) {
      status_ = ZQXGPKI_TOKEN_LOCK;
    } else if (pin != nullptr) {
      status_ = loginInStep(&ctx_, *pin, errorPinCount);
    }
  }
  ~KeyStep() {
    if (step_.owned()) ZQXGPKI_Logout(&ctx_);
  }
  KeyStep(const KeyStep&) = delete;
  KeyStep& operator=(const KeyStep&) = delete;
  int status() const { return status_; }

 private:
  ZQXGPKI_Context& ctx_;
  TokenStep step_;
  int status_ = 0;
};

// One turn of a one-shot operation: its module loaded before the step (a
// load is no step's), then within the step its session opened (with the
// certificate `which` names) and `work` done. The context ends within the
// same step and its module is left after it, so the operation waits for
// the token once; only where `work` answers ZQXGPKI_ASK_THE_PERSON does the
// context stay open, for the turn that tries what the person typed (asked
// with no step held).
template <class Work>
int oneShotTurn(OneShot& op, Which which, std::uint32_t flags, Work work) {
  ZQXGPKI_Context& ctx = op.ctx;
  if (!ctx.module.library) {
    if (const int rc = ZQXGPKI_Load(&ctx); rc != 0) return rc;
  }
  const TokenStep step;
  if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
  int rc = ctx.session.library ? 0 : openIn(op, which, flags);
  if (rc == 0) rc = work();
  if (rc != ZQXGPKI_ASK_THE_PERSON) ZQXGPKI_Final(&ctx, 0);
  return rc;
}

// A one-shot private-key operation in one turn: the session opened with
// the certificate it needs, then `work` in the step that logs in and out
// around it. A PIN that nobody gave, or a page's that the token's state
// does not let be tried, is asked of the person between two turns, with
// nothing held. No PIN is got (nor tried) with flag 0x1000 where
// `skippable`, nor where a sign session of the same object holds the
// token's login: the operation uses that login. `pinTyped`: the person
// typed `pin` (the caller asked before any token work).
template <class Work>
int inKeyStep(OneShot& op, Which which, const char* pin, bool pinTyped, std::uint32_t flags, bool skippable,
              Work work) {
  const bool mayLogin = !skippable || (flags & ZQXGPKI_FLAG_NO_LOGIN) == 0;
  ZQXGPKI_Pin given;
  if (mayLogin && pin != nullptr && pin[0] != '\0') {
    if (const int rc = ZQXGPKI_GetPin(pin, flags, given); rc != 0) return rc;
    given.typed = pinTyped;
  }
  return askingThePerson(given, flags, [&] {
    return oneShotTurn(op, which, flags, [&] {
      // Another object's login answers busy before anyone is asked.
      if (const int busy = mayUseToken(op.ctx); busy != 0) return busy;
      const bool login = mayLogin && !brix::gpki::ownsLogin(op.ctx);
      const KeyStep keyStep(op, login ? &given : nullptr);
      return keyStep.status() != 0 ? keyStep.status() : work();
    });
  });
}

bool wantsPss(std::uint32_t hashFlag) { return (hashFlag & 0xF0) == 0x80; }

// PKCS#7 signing with the context's chosen certificate, within a step.
int signWith(ZQXGPKI_Context& ctx, const unsigned char* data, int length, std::uint32_t flags,
             std::uint32_t hashFlag, ZQXCryptBlob* signature) {
  const ZQXP11Object* certificate = ctx.chosenCertificate();
  if (certificate == nullptr) return ZQXGPKI_NO_CERTIFICATE;
  KeyObject key;
  int rc = readKeyObject(ctx, *certificate, key);
  if (rc != 0) return rc;
  // RSASSA-PSS exists only for RSA keys.
  if (wantsPss(hashFlag) && !key.isRsa()) return ZQXGPKI_KEY_TYPE;
  HandlePtr cert = noHandle();
  rc = decodeCertificate(*certificate, cert);
  if (rc != 0) return rc;
  rc = ZQXP11Crypt_XSignData(&ctx.session, cert.get(), key.o, data, length, flags, hashFlag, signature);
  CARD_LOG(ZQLOG_DEBUG, "ZQXP11Crypt_XSignData %d", rc);
  return rc;
}

}  // namespace

// ---- one-shot operations ----------------------------------------------------------------

int ZQGPKI_EnumCerts(std::uint32_t flags, ZQXCryptBlob** blobs, std::int32_t* count) {
  if (blobs == nullptr || count == nullptr) return ZQX_E_INVALID_ARG;
  *blobs = nullptr;
  *count = 0;
  OneShot op;
  return oneShotTurn(op, Which::Session, 0, [&]() -> int {
    ZQXGPKI_Context& ctx = op.ctx;
    std::int32_t capacity = 10;
    auto* out = static_cast<ZQXCryptBlob*>(ZQXCrypt_Malloc(sizeof(ZQXCryptBlob) * capacity));
    if (out == nullptr) return ZQX_E_NO_MEMORY;
    std::int32_t used = 0;
    auto dropAll = [&] {
      for (std::int32_t i = 0; i < used; ++i) ZQXCrypt_FreeBlob(&out[i]);
      ZQXCrypt_Free(out);
    };
    int rc = ZQXGPKI_ListCerts(&ctx.session, flags, &ctx.objects, &ctx.objectCount);
    if (rc != 0) {
      dropAll();
      return rc;
    }
    for (std::int32_t i = 0; i < ctx.objectCount; ++i) {
      if (flags != 0) {
        HandlePtr cert = noHandle();
        if (decodeCertificate(ctx.objects[i], cert) != 0) continue;
        int usage = 0;
        if (ZQXCrypt_CertGetKeyUsage(cert.get(), &usage) != 0) continue;
        if ((static_cast<std::uint32_t>(usage) & flags) != flags) continue;
      }
      if (used == capacity) {
        auto* bigger = static_cast<ZQXCryptBlob*>(ZQXCrypt_Malloc(sizeof(ZQXCryptBlob) * capacity * 2));
        if (bigger == nullptr) {
          dropAll();
          return ZQX_E_NO_MEMORY;
        }
        std::memcpy(bigger, out, sizeof(ZQXCryptBlob) * used);
        ZQXCrypt_Free(out);
        out = bigger;
        capacity *= 2;
      }
      out[used] = ZQXCryptBlob{0, nullptr};
      rc = certificatePem(ctx.objects[i], &out[used]);
      if (rc != 0) {
        dropAll();
        return rc;
      }
      ++used;
    }
    *blobs = out;
    *count = used;
    return 0;
  });
}

int ZQGPKI_Sign(const unsigned char* data, int length, const char* pin, std::uint32_t flags, std::uint32_t hashFlag,
                ZQXCryptBlob* signature, bool pinTyped) {
  CARD_LOG(ZQLOG_DEBUG, "ZQGPKI_Sign -----Begin-----");
  if (data == nullptr || length <= 0 || signature == nullptr) return ZQX_E_INVALID_ARG;
  OneShot op;
  const int rc = inKeyStep(op, Which::Sign, pin, pinTyped, flags, true,
                           [&] { return signWith(op.ctx, data, length, flags, hashFlag, signature); });
  CARD_LOG(ZQLOG_DEBUG, "ZQGPKI_Sign -----End----- %d", rc);
  return rc;
}

int ZQGPKI_PureSign(const unsigned char* data, int length, const char* pin, std::uint32_t flags,
                    std::uint32_t hashFlag, ZQXCryptBlob* signature) {
  CARD_LOG(ZQLOG_DEBUG, "ZQGPKI_PureSign -----Begin-----");
  if (data == nullptr || length <= 0 || signature == nullptr) return ZQX_E_INVALID_ARG;
  OneShot op;
  const int rc = inKeyStep(op, Which::Sign, pin, false, flags, true, [&] {
    KeyObject key;
    int r = readKeyObject(op.ctx, *op.ctx.chosenCertificate(), key);
    if (r == 0) {
      r = ZQXP11Crypt_XPureSign(&op.ctx.session, key.o, data, length, hashFlag, signature);
      CARD_LOG(ZQLOG_DEBUG, "ZQXP11Crypt_XPureSign %d", r);
    }
    return r;
  });
  CARD_LOG(ZQLOG_DEBUG, "ZQGPKI_PureSign -----End----- %d", rc);
  return rc;
}

int ZQGPKI_Decrypt(const char* text, int length, const char* pin, std::uint32_t flags, ZQXCryptBlob* clear) {
  if (text == nullptr || length <= 0 || clear == nullptr) return ZQX_E_INVALID_ARG;
  OneShot op;
  return inKeyStep(op, Which::Decrypt, pin, false, flags, false, [&] {
    const ZQXP11Object& certificate = *op.ctx.chosenCertificate();
    KeyObject key;
    int rc = readKeyObject(op.ctx, certificate, key);
    if (rc != 0) return rc;
    // Key transport to the token key: RSA only.
    if (!key.isRsa()) return static_cast<int>(ZQXGPKI_KEY_TYPE);
    HandlePtr cert = noHandle();
    rc = decodeCertificate(certificate, cert);
    if (rc != 0) return rc;
    rc = ZQXP11Crypt_XDecrypt(&op.ctx.session, cert.get(), key.o, text, length, 0, clear);
    CARD_LOG(ZQLOG_DEBUG, "ZQXP11Crypt_XDecrypt %d", rc);
    return rc;
  });
}

int ZQGPKI_RSADecrypt(const char* text, int length, const char* pin, std::uint32_t flags, unsigned char* output,
                      std::int32_t* outputLength) {
  if (text == nullptr || length <= 0 || output == nullptr || outputLength == nullptr) return ZQX_E_INVALID_ARG;
  OneShot op;
  return inKeyStep(op, Which::Decrypt, pin, false, flags, false, [&] {
    KeyObject key;
    int rc = readKeyObject(op.ctx, *op.ctx.chosenCertificate(), key);
    if (rc != 0) return rc;
    if (!key.isRsa()) return static_cast<int>(ZQXGPKI_KEY_TYPE);
    // The clear block is never longer than the modulus.
    if (static_cast<CK_ULONG>(*outputLength) < key.o.attributes->modulus.length) {
      return static_cast<int>(ZQX_E_BUFFER_TOO_SMALL);
    }
    brix::gpki::CryptBlobOwner cipher;
    rc = ZQXCrypt_Decode(text, length, &cipher.b, nullptr);
    if (rc != 0) return rc;
    CK_ULONG outLength = static_cast<CK_ULONG>(*outputLength);
    rc = ZQXP11_Decrypt(&op.ctx.session, &key.o, cipher.b.bytes, static_cast<CK_ULONG>(cipher.b.length), output,
                        &outLength);
    CARD_LOG(ZQLOG_DEBUG, "ZQXP11_Decrypt %d", rc);
    if (rc == 0) *outputLength = static_cast<std::int32_t>(outLength);
    return rc;
  });
}

int ZQGPKI_VerifyPIN(const char* pin, std::uint32_t flags, std::int32_t* errorPinCount) {
  OneShot op;
  ZQXGPKI_Pin given;
  if (pin != nullptr && pin[0] != '\0') {
    if (const int rc = ZQXGPKI_GetPin(pin, flags, given); rc != 0) return rc;
  }
  return askingThePerson(given, flags, [&] {
    return oneShotTurn(op, Which::Session, flags, [&] { return KeyStep(op, &given, errorPinCount).status(); });
  });
}

int ZQGPKI_ChangePIN(const char* oldPin, const char* newPin, std::uint32_t flags) {
  if (oldPin == nullptr || newPin == nullptr) return ZQX_E_INVALID_ARG;
  OneShot op;
  ZQXGPKI_Pin old;
  old.text.assign(oldPin, std::strlen(oldPin));
  // The old PIN is tried as a login's is; the person types it without the
  // new-PIN rule.
  const std::uint32_t askFlags = flags & ~static_cast<std::uint32_t>(ZQ_PIN_NEW_RULE);
  return askingThePerson(old, askFlags, [&] {
    return oneShotTurn(op, Which::Session, flags, [&] {
      // In a session that another object's login makes a user session the
      // token would change the PIN without a login of this call's: refused.
      if (const int busy = mayUseToken(op.ctx); busy != 0) return busy;
      brix::gpki::TokenName token;
      int changed = mayTryPin(op.ctx, old, token);
      if (changed != 0) return changed;
      changed = ZQXP11_ChangePin(&op.ctx.session, old.text.c_str(), old.text.size(), newPin, std::strlen(newPin));
      CARD_LOG(ZQLOG_DEBUG, "ZQXP11_ChangePin %d", changed);
      notePinAnswer(token, changed);
      return changed;
    });
  });
}

int ZQGPKI_GetSerialNumber(char* output) {
  if (output == nullptr) return ZQX_E_INVALID_ARG;
  OneShot op;
  return oneShotTurn(op, Which::Session, 0, [&]() -> int {
    CK_TOKEN_INFO info{};
    const int rc = ZQXP11_GetTokenInfo(&op.ctx.module, &info);
    if (rc != 0) return rc;
    std::size_t n = sizeof info.serialNumber;
    while (n > 0 && (info.serialNumber[n - 1] == 0x00 || info.serialNumber[n - 1] == ' ' ||
                     info.serialNumber[n - 1] == 0xFF)) {
      --n;
    }
    std::memcpy(output, info.serialNumber, n);
    return 0;
  });
}

int ZQGPKI_GetSlotList(char** descriptions, std::int32_t* count) {
  if (count == nullptr) return ZQX_E_INVALID_ARG;
  if (descriptions != nullptr) *descriptions = nullptr;
  OneShot op;
  return oneShotTurn(op, Which::Session, 0, [&]() -> int {
    const std::uint32_t slots = op.ctx.module.slotCount;
    if (descriptions != nullptr) {
      CK_SLOT_INFO* info = nullptr;
      const int rc = ZQXP11_GetSlotInfo(&op.ctx.module, &info);
      std::unique_ptr<CK_SLOT_INFO, decltype(&std::free)> owned(info, &std::free);
      if (rc != 0) return rc;
      std::string joined;
      for (std::uint32_t i = 0; i < slots; ++i) {
        const auto* d = reinterpret_cast<const char*>(info[i].slotDescription);
        joined.append(d, strnlen(d, sizeof info[i].slotDescription));
        joined.push_back('\0');
      }
      joined.push_back('\0');
      auto* out = static_cast<char*>(ZQXCrypt_Malloc(joined.size()));
      if (out == nullptr) return ZQX_E_NO_MEMORY;
      std::memcpy(out, joined.data(), joined.size());
      *descriptions = out;
    }
    *count = static_cast<std::int32_t>(slots);
    return 0;
  });
}

int ZQGPKI_DetectCard(std::uint32_t flags, std::int32_t* cardType) {
  if (cardType == nullptr) return ZQX_E_INVALID_ARG;
  OneShot op;
  int rc = openWith(op, Which::Sign, flags);
  if (rc != 0) return rc;
  brix::gpki::CryptBlobOwner pem;
  rc = certificatePem(*op.ctx.chosenCertificate(), &pem.b);
  if (rc != 0) return rc;
  int type = -1;
  rc = ZQGPKI_CertGetType(reinterpret_cast<const char*>(pem.b.bytes), 0, &type);
  if (rc == 0) *cardType = type;
  return rc;
}

// ---- the sign session -------------------------------------------------------------------

int ZQGPKI_SignInit(ZQXGPKI_Context* ctx, const char* pin, std::uint32_t flags) {
  if (ctx == nullptr) return ZQX_E_INVALID_ARG;
  int rc = ZQXGPKI_Load(ctx);
  if (rc != 0) return rc;
  {
    const TokenStep step;
    if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
    rc = ZQXGPKI_Open(ctx);
    if (rc != 0) return rc;
    rc = ZQXGPKI_GetCertKUSign(&ctx->session, flags, &ctx->chosen, &ctx->objects, &ctx->objectCount);
  }
  // Whatever stopped the choice (an empty list, only expired certificates),
  // the caller learns that there is no certificate to sign with.
  if (ctx->chosenCertificate() == nullptr) {
    CARD_LOG(ZQLOG_DEBUG, "ZQXGPKI_GetCertKUSign %d: no certificate", rc);
    return ZQXGPKI_NO_CERTIFICATE;
  }
  if ((flags & ZQXGPKI_FLAG_NO_LOGIN) != 0) return 0;
  return ZQXGPKI_InitLogin(ctx, pin, flags, nullptr);
}

int ZQGPKI_SignInitLogin(ZQXGPKI_Context* ctx, const char* pin, std::uint32_t flags) {
  if (ctx == nullptr) return ZQX_E_INVALID_ARG;
  return ZQXGPKI_InitLogin(ctx, pin, flags, nullptr);
}

int ZQGPKI_SignUpdate(ZQXGPKI_Context* ctx, const unsigned char* data, int length, std::uint32_t flags,
                      std::uint32_t hashFlag, ZQXCryptBlob* signature) {
  if (ctx == nullptr || data == nullptr || length <= 0 || signature == nullptr) return ZQX_E_INVALID_ARG;
  if (!ctx->session.library) return ZQXP11_NO_MODULE;
  const TokenStep step;
  if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
  const int rc = signWith(*ctx, data, length, flags, hashFlag, signature);
  CARD_LOG(ZQLOG_DEBUG, "%d", rc);
  return rc;
}

int ZQGPKI_SessionSign(ZQXGPKI_Context* ctx, const unsigned char* data, int length, std::uint32_t flags,
                       ZQXCryptBlob* signature) {
  if (ctx == nullptr || data == nullptr || length <= 0 || signature == nullptr) return ZQX_E_INVALID_ARG;
  if (!ctx->session.library) return ZQXP11_NO_MODULE;
  const ZQXP11Object* certificate = ctx->chosenCertificate();
  if (certificate == nullptr) return ZQXGPKI_NO_CERTIFICATE;
  const TokenStep step;
  if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
  KeyObject key;
  int rc = readKeyObject(*ctx, *certificate, key);
  if (rc != 0) return rc;
  brix::gpki::CryptBlobOwner text;
  rc = ZQXP11Crypt_XPureSign(&ctx->session, key.o, data, length, flags, &text.b);
  if (rc != 0) return rc;
  return ZQXCrypt_Decode(reinterpret_cast<const char*>(text.b.bytes), text.b.length, signature, nullptr);
}

int ZQGPKI_SessionKeys(ZQXGPKI_Context* ctx, std::uint32_t flags, ZQXCryptHandle** certificate,
                       ZQXCryptHandle** key) {
  if (ctx == nullptr || certificate == nullptr || key == nullptr) return ZQX_E_INVALID_ARG;
  *certificate = nullptr;
  *key = nullptr;
  if (!ctx->session.library) return ZQXP11_NO_MODULE;
  const ZQXP11Object* chosen = ctx->chosenCertificate();
  if (chosen == nullptr) return ZQXGPKI_NO_CERTIFICATE;
  const TokenStep step;
  if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
  KeyObject keyObject;
  int rc = readKeyObject(*ctx, *chosen, keyObject);
  if (rc != 0) return rc;
  HandlePtr cert = noHandle();
  rc = decodeCertificate(*chosen, cert);
  if (rc != 0) return rc;
  rc = ZQXP11Crypt_P11ToKeyHandle(&ctx->session, &keyObject.o, flags, key);
  if (rc != 0) return rc;
  *certificate = cert.release();
  return 0;
}

int ZQGPKI_SessionCertificate(ZQXGPKI_Context* ctx, ZQXCryptHandle** certificate) {
  if (ctx == nullptr || certificate == nullptr) return ZQX_E_INVALID_ARG;
  *certificate = nullptr;
  if (!ctx->session.library) return ZQXP11_NO_MODULE;
  const ZQXP11Object* chosen = ctx->chosenCertificate();
  if (chosen == nullptr) return ZQXGPKI_NO_CERTIFICATE;
  HandlePtr cert = noHandle();
  const int rc = decodeCertificate(*chosen, cert);
  if (rc == 0) *certificate = cert.release();
  return rc;
}

int ZQGPKI_SessionKeyType(ZQXGPKI_Context* ctx, std::uint32_t* keyType) {
  if (ctx == nullptr || keyType == nullptr) return ZQX_E_INVALID_ARG;
  if (!ctx->session.library) return ZQXP11_NO_MODULE;
  const ZQXP11Object* certificate = ctx->chosenCertificate();
  if (certificate == nullptr) return ZQXGPKI_NO_CERTIFICATE;
  const TokenStep step;
  if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
  KeyObject key;
  const int rc = readKeyObject(*ctx, *certificate, key);
  if (rc == 0) *keyType = key.o.attributes->keyType;
  return rc;
}

int ZQGPKI_GetCachedCert(ZQXGPKI_Context* ctx, char** pem) {
  if (ctx == nullptr || pem == nullptr) return ZQX_E_INVALID_ARG;
  *pem = nullptr;
  if (!ctx->module.library || !ctx->session.library) return ZQXP11_NO_MODULE;
  const ZQXP11Object* certificate = ctx->chosenCertificate();
  if (certificate == nullptr) return ZQXGPKI_NO_CERTIFICATE;
  ZQXCryptBlob text{0, nullptr};
  const int rc = certificatePem(*certificate, &text);
  if (rc == 0) *pem = reinterpret_cast<char*>(text.bytes);
  return rc;
}

int ZQGPKI_SignFinal(ZQXGPKI_Context* ctx, std::uint32_t flags) { return ZQXGPKI_Final(ctx, flags); }
