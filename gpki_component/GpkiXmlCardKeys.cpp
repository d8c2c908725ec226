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

// A page's PIN not tried within the signature's step (try again).
constexpr int kPinNotTried = 5001;

class CardXmlKeys final : public XmlSigningKeys {
 public:
  explicit CardXmlKeys(ZQXGPKI_Context& signSession) : signSession_(signSession) {}

  int open(bool useSignSession, const char* pin, std::uint32_t flags, ZQXCryptHandle** certificate) override {
    *certificate = nullptr;
    ctx_ = &signSession_;
    flags_ = flags;
    login_ = false;
    personIn_ = false;
    if (!useSignSession) {
      oneShot_ = std::make_unique<ZQXGPKI_Context>();
      ctx_ = oneShot_.get();
      // The certificate is chosen now; the login waits for the signature.
      int rc = ZQGPKI_SignInit(ctx_, nullptr, flags | ZQXGPKI_FLAG_NO_LOGIN);
      if (rc != 0) return rc;
      // Inside the object's own sign session its login is used: no PIN is
      // asked for (nor a given one tried).
      login_ = (flags & ZQXGPKI_FLAG_NO_LOGIN) == 0 && !ZQXGPKI_OwnLoginHolds(ctx_);
      // The person is asked now, while nothing is held, where the token's
      // state does not let the page's PIN be tried.
      if (login_ && ((rc = ZQXGPKI_GetPin(pin, flags, pin_)) != 0 || (rc = ZQXGPKI_PinToTry(ctx_, flags, pin_)) != 0)) {
        return rc;
      }
    }
    // A page's own PIN is not yet known right: only one the person typed,
    // or a login of theirs that holds, puts the person in the signature.
    personIn_ = login_ ? pin_.typed : ZQXGPKI_OwnLoginHolds(ctx_);
    return ZQGPKI_SessionCertificate(ctx_, certificate);
  }

  bool personIn() const override { return personIn_; }

  int sign(int signatureId, const SecretBuffer& data, SecretBuffer& signature) override {
    if (ctx_ == nullptr) return ZQXGPKI_NO_CERTIFICATE;
    const TokenStep step;
    if (!step.owned()) return ZQXGPKI_TOKEN_LOCK;
    // The PIN was got at open; nobody is asked within the step. A page's
    // PIN that the token's state no longer lets be tried (another page's
    // wrong PIN came between) is not tried: 5001, and the page's next try
    // asks the person.
    int rc = 0;
    if (login_) {
      rc = pin_.text.empty() ? 5909 : ZQXGPKI_LoginInStep(ctx_, pin_, nullptr);
      if (rc == ZQXGPKI_ASK_THE_PERSON) rc = kPinNotTried;
    }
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
    pin_.text.clear();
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
  bool personIn_ = false;
  ZQXGPKI_Pin pin_;
};

}  // namespace

std::unique_ptr<XmlSigningKeys> makeCardXmlKeys(ZQXGPKI_Context& signSession) {
  return std::make_unique<CardXmlKeys>(signSession);
}

}  // namespace brix::gpki
