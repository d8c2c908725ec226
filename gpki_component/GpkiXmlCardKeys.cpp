// The object's XML signing keys from the card layer: a one-shot session
// that logs in with the page's PIN for its signature only, or the object's
// open sign session.
#include <memory>

#include "crypto/ZQCryptLib.h"
#include "gpki_component/GpkiSharedState.h"
#include "gpki_component/GpkiXmlKeys.h"
#include "gpki_component/ZQXGPKICrypt.h"

namespace brix::gpki {
namespace {

class CardXmlKeys final : public XmlSigningKeys {
 public:
  explicit CardXmlKeys(ZQXGPKI_Context& signSession) : signSession_(signSession) {}

  int open(bool useSignSession, const char* pin, std::uint32_t flags, ZQXCryptHandle** certificate) override {
    *certificate = nullptr;
    ctx_ = &signSession_;
    flags_ = flags;
    login_ = false;
    if (!useSignSession) {
      oneShot_ = std::make_unique<ZQXGPKI_Context>();
      ctx_ = oneShot_.get();
      // The certificate is chosen now; the login waits for the signature.
      int rc = ZQGPKI_SignInit(ctx_, nullptr, flags | ZQXGPKI_FLAG_NO_LOGIN);
      if (rc != 0) return rc;
      login_ = (flags & ZQXGPKI_FLAG_NO_LOGIN) == 0;
      if (login_ && (rc = ZQXGPKI_GetPin(pin, flags, pin_)) != 0) return rc;
    }
    return ZQGPKI_SessionCertificate(ctx_, certificate);
  }

  int sign(int signatureId, const SecretBuffer& data, SecretBuffer& signature) override {
    if (ctx_ == nullptr) return ZQXGPKI_NO_CERTIFICATE;
    const TokenStep step;
    if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
    // The PIN was got at open (ZQXGPKI_InitLogin asks for none here).
    int rc = login_ ? (pin_.empty() ? 5909 : ZQXGPKI_InitLogin(ctx_, pin_.c_str(), flags_, nullptr)) : 0;
    ZQXCryptHandle* certificate = nullptr;
    ZQXCryptHandle* key = nullptr;
    if (rc == 0) rc = ZQGPKI_SessionKeys(ctx_, flags_, &certificate, &key);
    if (rc == 0) rc = signXmlWithKey(key, signatureId, data, signature);
    ZQXCrypt_FreeHandle(key);
    ZQXCrypt_FreeHandle(certificate);
    // A one-shot login lasts this step only.
    if (oneShot_ != nullptr) ZQXGPKI_Logout(ctx_);
    return rc;
  }

  void close(bool useSignSession) override {
    pin_.clear();
    ctx_ = nullptr;
    if (useSignSession || oneShot_ == nullptr) return;
    ZQXGPKI_Final(oneShot_.get(), 0);
    oneShot_.reset();
  }

 private:
  ZQXGPKI_Context& signSession_;
  std::unique_ptr<ZQXGPKI_Context> oneShot_;
  ZQXGPKI_Context* ctx_ = nullptr;  // the session of the signature under way
  std::uint32_t flags_ = 0;
  bool login_ = false;
  SecretBuffer pin_;
};

}  // namespace

std::unique_ptr<XmlSigningKeys> makeCardXmlKeys(ZQXGPKI_Context& signSession) {
  return std::make_unique<CardXmlKeys>(signSession);
}

}  // namespace brix::gpki
