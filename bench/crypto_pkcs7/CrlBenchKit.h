#pragma once
// The store and the certificate a CRL benchmark checks: the store loaded
// from PEM text, the leaf as a handle of its own; both freed with the kit.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <string>

#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQXCryptStore.h"

namespace brix::bench {

struct CheckKit {
  ZQXCryptHandle* store = nullptr;
  ZQXCryptHandle* leaf = nullptr;

  CheckKit(benchmark::State& state, const std::string& certText, const std::string& crlText, X509* cert) {
    X509_up_ref(cert);
    if (ZQXCrypt_LoadStore(&store, certText.c_str(), crlText.c_str()) != 0 ||
        zqxCryptCreateHandle(&leaf, ZQX_TYPE_CERT, cert, zqxCryptCertMethod(), nullptr) != 0) {
      state.SkipWithError("set-up failed");
    }
  }
  CheckKit(const CheckKit&) = delete;
  CheckKit& operator=(const CheckKit&) = delete;
  ~CheckKit() {
    ZQXCrypt_FreeHandle(leaf);
    ZQXCrypt_FreeHandle(store);
  }
};

}  // namespace brix::bench
