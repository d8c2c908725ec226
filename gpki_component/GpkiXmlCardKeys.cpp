// The object's XML signing keys from the card layer: a one-shot session
// opened with the page's PIN, or the object's open sign session.
#include <memory>

#include "gpki_component/GpkiXmlKeys.h"
#include "gpki_component/ZQXGPKICrypt.h"

namespace brix::gpki {
namespace {

class CardXmlKeys final : public XmlSigningKeys {
 public:
  explicit CardXmlKeys(ZQXGPKI_Context& signSession) : signSession_(signSession) {}

  int open(bool useSignSession, const char* pin, std::uint32_t flags, ZQXCryptHandle** certificate,
           ZQXCryptHandle** key) override {
    *certificate = nullptr;
    *key = nullptr;
    ZQXGPKI_Context* ctx = &signSession_;
    if (!useSignSession) {
      oneShot_ = std::make_unique<ZQXGPKI_Context>();
      ctx = oneShot_.get();
      const int rc = ZQGPKI_SignInit(ctx, pin, flags);
      if (rc != 0) return rc;
    }
    return ZQGPKI_SessionKeys(ctx, flags, certificate, key);
  }

  void close(bool useSignSession) override {
    if (useSignSession || oneShot_ == nullptr) return;
    ZQXGPKI_Final(oneShot_.get(), 0);
    oneShot_.reset();
  }

 private:
  ZQXGPKI_Context& signSession_;
  std::unique_ptr<ZQXGPKI_Context> oneShot_;
};

}  // namespace

std::unique_ptr<XmlSigningKeys> makeCardXmlKeys(ZQXGPKI_Context& signSession) {
  return std::make_unique<CardXmlKeys>(signSession);
}

}  // namespace brix::gpki
