#pragma once
// XML signing keys over a software key (DER) and its certificate (PEM), in
// place of the card layer's token sessions. It keeps what the flows asked
// for, so tests can see the session kind, the PIN and that every open was
// closed.
#include <cstdint>
#include <string>
#include <utility>

#include "gpki_component/GpkiXmlKeys.h"

namespace brix::gpki::testing {

class SoftXmlKeys final : public XmlSigningKeys {
 public:
  struct Record {
    int opens = 0;
    int closes = 0;
    bool lastUsedSession = false;
    std::string lastPin;
    std::uint32_t lastFlags = 0;
  };
  // certPem, keyDer: file paths. record: lives as long as the object using it.
  SoftXmlKeys(std::string certPem, std::string keyDer, Record& record)
      : certPem_(std::move(certPem)), keyDer_(std::move(keyDer)), record_(record) {}
  // The sign session: without one, an Update open answers `noSessionStatus`.
  void setSignSession(bool open) { sessionOpen_ = open; }
  static constexpr int kNoSessionStatus = 5010;

  int open(bool useSignSession, const char* pin, std::uint32_t flags, ZQXCryptHandle** certificate) override;
  int sign(int signatureId, const SecretBuffer& data, SecretBuffer& signature) override;
  void close(bool) override { ++record_.closes; }

 private:
  std::string certPem_;
  std::string keyDer_;
  Record& record_;
  bool sessionOpen_ = false;
};

}  // namespace brix::gpki::testing
