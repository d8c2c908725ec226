/*
 * Implements the GPKI object's per-call frame, the status bookkeeping after each body, and the
 * bodies that need no token: version, code page, the server challenge check and certificate text
 * fields. A generated method builds a MethodFrame, runs its body only if the frame allows it, then
 * calls finish with the status and the result pointer. The server check is a fixed order of calls:
 * GetServerAuth stores an expected answer, and VerifyServerResponse compares one response against
 * it and sets serverVerified_. Gated methods check serverVerified_ in the frame. Argument and
 * result text pass through codePage_, which SetCodePage changes.
 */
#include "gpki_component/GpkiObject.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/ZQCryptLib.h"
#include "gpki_component/ServerChallenge.h"
#include "gpki_component/ZQGPKICertFields.h"
#include "platform/core/Folders.h"
#include "platform/core/Wipe.h"
#include "platform/ole/Variant.h"
#include "platform/ui/ModuleVersion.h"
#include "support/GateAnswerCheck.h"
#include "support/ZQConvert.h"
#include "support/ZQDialogs.h"
#include "support/ZQFileVersion.h"

namespace brix::gpki {
namespace {

using component::Gate;
using component::Kind;
using component::Method;
using component::Mutex;
using component::Status;

// The longest challenge and answer an object keeps.
constexpr std::size_t kChallengeMax = 39;

// Rows with any other mutex give nullptr, and that is what the call scope receives.
const char* mutexName(Mutex m) {
  switch (m) {
    case Mutex::ZQGPKI: return "ZQGPKI";
    case Mutex::PXGPKI: return "PXGPKI";
    default: return nullptr;
  }
}

// Methods whose integer result is their status.
bool resultIsStatus(const Method& m) {
  // Only integer results can carry the status; BSTR and VARIANT results never do.
  const Kind k = m.result();
  if (k != Kind::LONG && k != Kind::INT) return false;
  if (m.status != Status::Store) return false;
  // The result is taken to be the last parameter, so this reads params[paramCount - 1] and relies
  // on the row having at least one.
  const char* r = m.params[m.paramCount - 1].name;
  const bool statusName =
      std::strcmp(r, "rtn") == 0 || std::strcmp(r, "ret") == 0 || std::strcmp(r, "iRTN") == 0;
  // GPKI_GetCertType's "rtn" is the type number, left unset on failure.
  return statusName && std::strcmp(m.name, "GPKI_GetCertType") != 0;
}

std::string settingsPath() {
  // The challenge settings are read from this file in the Windows directory on every GetServerAuth
  // call.
  return folders::windowsDir() + kPathSep + "BrixZQGPKICryptATLLMQ.ini";
}

// Anything of this module, for its version text.
const void* thisModule() { return ui::moduleContaining(reinterpret_cast<const void*>(&thisModule)); }

}  // namespace

// The worker scope and call scope are entered before any check, so even a refused call runs inside
// them until the frame ends.
GpkiObject::MethodFrame::MethodFrame(GpkiObject& object, const Method& m, Admission admission)
    : object_(object), workerScope_(object.worker_), call_(&object, mutexName(m.mutex), &object.padNext_) {
  // A refused admission wins over everything else: no token choice is made and the gate is not
  // tested.
  if (admission.status != 0) {
    refusal_ = admission.status;
    return;
  }
  // The object's token choice is installed only when a driver or slot was set; otherwise nothing
  // is installed.
  if (!object.driverName_.empty() || object.readerSlot_ != 0) {
    token_ = std::make_unique<ZQXGPKI_TokenChoice>(object.driverName_, object.readerSlot_);
  }
  // The gate is tested after the token choice, and only for rows marked Gate::Yes.
  if (m.gate == Gate::Yes && object.serverVerified_ == 0) {
    ZQLOG(ZQLOG_INFO, "%s: server not verified", m.name);
    refusal_ = kStatusNotVerified;
    return;
  }
  // The previous document is saved in outer_, so a body that calls another method through the
  // interface gets the inner frame's document and then the outer one back.
  if (admission.xml != nullptr) {
    admitted_ = std::move(admission.xml);
    outer_ = object.admitted_;
    object.admitted_ = admitted_.get();
  }
}

// Only a frame that published a document restores the earlier pointer; refused frames leave
// admitted_ alone.
GpkiObject::MethodFrame::~MethodFrame() {
  if (admitted_ != nullptr) object_.admitted_ = outer_;
}

// When no keys are passed, the card layer's keys are made over this object's gpkiContext_.
GpkiObject::GpkiObject(ole::ServerModule& module, std::unique_ptr<XmlSigningKeys> xmlKeys)
    : DispatchObject(module, component::IID_IBrixZQGPKICryptLMQ),
      xmlKeys_(xmlKeys != nullptr ? std::move(xmlKeys) : makeCardXmlKeys(gpkiContext_)) {
  ZQLogInit("CBrixZQGPKICryptLMQ", "ZQLog.ini");
  ZQXCrypt_Init();
  prepareContentWorkers();
  ZQLOG(ZQLOG_DEBUG, "created");
}

GpkiObject::~GpkiObject() {
  // A pending expected answer is wiped before the object goes away.
  secureZero(expected_.data(), expected_.size());
  ZQXCrypt_Cleanup();
  ZQLOG(ZQLOG_DEBUG, "released");
}

// ---- the frame's end ----------------------------------------------------------

void GpkiObject::finish(const Method& m, LONG status) {
  // Rows that do not store their status leave lastError_ as it was.
  if (m.status == Status::Store) lastError_ = status;
}
void GpkiObject::finish(const Method& m, LONG status, LONG* result) {
  finish(m, status);
  // For example, a LONG result named "ret" receives the status, while GPKI_GetCertType's result
  // keeps the type its body wrote.
  if (result != nullptr && resultIsStatus(m)) *result = status;
}
// BSTR and VARIANT results are left exactly as the body set them.
void GpkiObject::finish(const Method& m, LONG status, BSTR*) { finish(m, status); }
void GpkiObject::finish(const Method& m, LONG status, VARIANT*) { finish(m, status); }

bool GpkiObject::argText(BSTR in, std::string& out) const {
  out.clear();
  if (in == nullptr) return false;
  int length = 0;
  char* text = ZQWideToMultiByte(codePage_, in, static_cast<int>(ole::SysStringLen(in)), &length);
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(length));
  // The converted copy is wiped before it is freed, because arguments can be PINs.
  secureZero(text, static_cast<std::size_t>(length));
  std::free(text);
  // A conversion that yields no characters counts as a missing argument.
  return !out.empty();
}

BSTR GpkiObject::resultText(const std::string& text) const {
  return ZQMultiByteToBSTR(codePage_, text.data(), static_cast<int>(text.size()));
}

// ---- bodies -------------------------------------------------------------------

LONG GpkiObject::body_get_lastError(LONG* rtn) {
  if (rtn != nullptr) *rtn = lastError_;
  return lastError_;
}

LONG GpkiObject::body_SetCodePage(INT codePage) {
  codePage_ = codePage;
  return kStatusOk;
}

LONG GpkiObject::body_GetVersion(LONG, BSTR* ver) {
  char version[64];
  // The version text comes from the module that contains this code, using a 64-byte buffer.
  if (ZQGetFileVersion(thisModule(), version, sizeof version) != 0) {
    ZQLOG(ZQLOG_ERROR, "no version text");
    return kStatusFailed;
  }
  if (ver != nullptr) *ver = resultText(version);
  return kStatusOk;
}

LONG GpkiObject::body_GPKI_ReadFile(BSTR, LONG, BSTR*) { return kStatusNotSupported; }

LONG GpkiObject::body_GPKI_GetErrorPINCount(LONG* FailCount) {
  if (FailCount != nullptr) *FailCount = pinErrorCount_;
  return kStatusOk;
}

// These two go through the interface, so the called method's own frame
// (mutex, gate) applies.
LONG GpkiObject::body_GPKI_SignDataInit(BSTR sOptPIN, LONG lFlags, LONG* rtn) {
  // The inner call's own finish has already stored its status in lastError_, so returning it makes
  // this frame store and report the same value.
  GPKI_SignInit(sOptPIN, lFlags, rtn);
  return lastError_;
}
LONG GpkiObject::body_GPKI_SignDataFinal(LONG lFlags, LONG* rtn) {
  GPKI_SignFinal(lFlags, rtn);
  return lastError_;
}

LONG GpkiObject::body_GetServerAuth(BSTR* auth) {
  std::string challenge;
  std::string expected;
  // The old answer is wiped and both strings are cleared first, so if the build fails no challenge
  // is left pending.
  secureZero(expected_.data(), expected_.size());
  expected_.clear();
  challenge_.clear();
  const ChallengeSettings settings = readChallengeSettings(settingsPath());
  if (!makeServerChallenge(settings, challenge, expected)) {
    ZQLOG(ZQLOG_ERROR, "the challenge cannot be built");
    return kStatusFailed;
  }
  // Both texts are cut to 39 characters, and the comparison later uses the cut answer.
  challenge_ = challenge.substr(0, kChallengeMax);
  expected_ = expected.substr(0, kChallengeMax);
  expectedFromBuiltInValues_ = support::sameChallengeValues(settings, defaultChallengeSettings());
  // The local copy of the answer is wiped once it has been stored in expected_.
  secureZero(expected.data(), expected.size());
  if (auth != nullptr) *auth = resultText(challenge_);
  return kStatusOk;
}

LONG GpkiObject::body_VerifyServerResponse(BSTR bResponse, INT*) {
  std::string response;
  // A missing response returns before expected_ is cleared, so the pending challenge still stands.
  if (!argText(bResponse, response)) return kStatusMissingArgument;
  if (expected_.empty()) {
    ZQLOG(ZQLOG_INFO, "no challenge pending");
    return kStatusWrongAnswer;
  }
  // One answer per challenge, right or wrong: a page cannot try the
  // collected challenge texts one after another against the same one.
  const bool compared = support::mayCompareAnswer(GateComponent::Gpki);
  // Lengths are checked before the fixed-time compare. When mayCompareAnswer refuses, equal is
  // false whatever the response is.
  const bool equal = compared && response.size() == expected_.size() &&
                     CRYPTO_memcmp(response.data(), expected_.data(), expected_.size()) == 0;
  // The expected answer is consumed whether or not it matched.
  secureZero(expected_.data(), expected_.size());
  expected_.clear();
  // Only compared answers are recorded, together with whether the challenge used the built-in
  // values.
  if (compared) support::recordAnswer(GateComponent::Gpki, equal, expectedFromBuiltInValues_);
  if (!equal) {
    ZQLOG(ZQLOG_INFO, "wrong answer");
    return kStatusWrongAnswer;
  }
  serverVerified_ = 1;
  ZQLOG(ZQLOG_INFO, "server verified");
  return kStatusOk;
}

LONG GpkiObject::body_VerifyURL(BSTR, INT, INT*) {
  // The URL is not examined; this only reports whether the server check has passed.
  return serverVerified_ != 0 ? kStatusOk : kStatusWrongAnswer;
}

// Before the server check nothing changes, the last status included, and
// the result is not set (the caller's own 0 stands). Afterwards the status
// is stored and returned: 5004 for an unknown name, 5005 for a missing one.
LONG GpkiObject::body_CAPISetLanguage(BSTR bLanguage, INT* ret) {
  if (serverVerified_ == 0) return lastError_;
  std::string name;
  const bool given = argText(bLanguage, name);
  // A missing name is passed as nullptr, and the language call decides what status that gives.
  lastError_ = UI_SetLanguage(given ? name.c_str() : nullptr, 0);
  if (ret != nullptr) *ret = lastError_;
  return lastError_;
}

LONG GpkiObject::certField(FieldReader reader, BSTR strCert, LONG iFlags, BSTR* out) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  char* value = nullptr;
  const int rc = reader(cert.c_str(), static_cast<std::uint32_t>(iFlags), &value);
  // A reader failure is returned as the status as it stands, and *out is left unset.
  if (rc != 0) return rc;
  if (out != nullptr) *out = resultText(value);
  // The reader's text is freed through the certificate library only after it has been copied into
  // the BSTR.
  ZQGPKI_CertFreeText(value);
  return kStatusOk;
}

LONG GpkiObject::body_GPKI_GetTailOfCitizenID(BSTR strCert, LONG iFlags, BSTR* rtn) {
  return certField(ZQGPKI_CertGetTailOfCitizenID, strCert, iFlags, rtn);
}
LONG GpkiObject::body_GPKI_GetOrganizationID(BSTR strCert, LONG iFlags, BSTR* rtn) {
  return certField(ZQGPKI_CertGetOrganizationID, strCert, iFlags, rtn);
}
LONG GpkiObject::body_GPKI_GetCardHolderRank(BSTR strCert, LONG iFlags, BSTR* rtn) {
  return certField(ZQGPKI_CertGetCardHolderRank, strCert, iFlags, rtn);
}
LONG GpkiObject::body_GPKI_GetCertTypeOID(BSTR strCert, LONG iFlags, BSTR* oid) {
  return certField(ZQGPKI_CertGetTypeOID, strCert, iFlags, oid);
}
LONG GpkiObject::body_GPKI_GetEntityOID(BSTR cert, LONG iFlags, BSTR* oid) {
  return certField(ZQGPKI_CertGetEntityOID, cert, iFlags, oid);
}

// The type is written only when it was found.
LONG GpkiObject::body_GPKI_GetCertType(BSTR strCert, LONG iFlags, LONG* rtn) {
  std::string cert;
  if (!argText(strCert, cert)) return kStatusMissingArgument;
  // The -1 never reaches the caller, because rtn is written only when rc is 0.
  int type = -1;
  const int rc = ZQGPKI_CertGetType(cert.c_str(), static_cast<std::uint32_t>(iFlags), &type);
  if (rc == 0 && rtn != nullptr) *rtn = type;
  return rc;
}

}  // namespace brix::gpki
