// The object's XML signing keys from the card layer. Until the card layer's
// sessions are part of this build, every XML signature answers "not
// supported"; the digest-only methods need no key and work.
#include "gpki_component/GpkiStatus.h"
#include "gpki_component/GpkiXmlKeys.h"
#include "support/ZQLog.h"

namespace brix::gpki {
namespace {

class CardXmlKeys final : public XmlSigningKeys {
 public:
  int open(bool, const char*, std::uint32_t, ZQXCryptHandle** certificate, ZQXCryptHandle** key) override {
    *certificate = nullptr;
    *key = nullptr;
    ZQLOG(ZQLOG_ERROR, "no card layer in this build: %ld", static_cast<long>(kStatusNotSupported));
    return kStatusNotSupported;
  }
  void close(bool) override {}
};

}  // namespace

std::unique_ptr<XmlSigningKeys> makeCardXmlKeys() { return std::make_unique<CardXmlKeys>(); }

}  // namespace brix::gpki
