#pragma once
// Where the worker puts the root certificates that browsers must trust.
#include <memory>
#include <string>
#include <vector>

namespace brix::worker {

class TrustStore {
 public:
  enum class Result { Added, Present, Failed };
  virtual ~TrustStore() = default;
  // Adds the DER certificate under `label` ("ECC", "RSA"); Present when the
  // store holds it already (nothing is changed then).
  virtual Result add(const std::vector<unsigned char>& der, const std::string& label) = 0;
  // What the log calls the store.
  virtual std::string name() const = 0;
};

// The store that BRIX_TRUST_BACKEND chooses:
//   dir     one PEM file per certificate in BRIX_TRUST_DIR (the default when
//           that is set), named by its SHA-256 fingerprint with ".crt"
//   nss     the user's NSS database <home>/.pki/nssdb through certutil (the
//           default otherwise; Chromium and Firefox read it)
//   system  /usr/local/share/ca-certificates/BrixLumacrest and
//           update-ca-certificates; only for root and only when chosen
// Null (logged) when the choice is unknown or not allowed.
std::unique_ptr<TrustStore> chooseTrustStore();

std::unique_ptr<TrustStore> makeDirectoryTrustStore(std::string folder);
std::unique_ptr<TrustStore> makeNssTrustStore(std::string dbFolder);
// `bundle`: the file update-ca-certificates builds, which says what is
// trusted.
std::unique_ptr<TrustStore> makeSystemTrustStore(std::string folder,
                                                 std::string bundle = "/etc/ssl/certs/ca-certificates.crt");

// The certificate's SHA-256 fingerprint in lower-case hex.
std::string sha256Hex(const std::vector<unsigned char>& der);

}  // namespace brix::worker
