#pragma once
// A stand-in for a token-held key: an OpenSSL key that carries only public
// values, a legacy RSA_METHOD / EC_KEY_METHOD and the link ex-data, as the
// token layer builds them. Each private operation is recorded (input bytes,
// padding, the digest NID in the key's digest slot) and then performed the
// way a PKCS#11 token would: CKM_RSA_PKCS pads the input, CKM_RSA_PKCS_PSS
// signs the bare digest with MGF1 of the same digest and a salt of its
// length, CKM_RSA_PKCS_OAEP / CKM_RSA_X_509 as named. Failures store the
// configured token status in the key's status slot.
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "crypto/ZQXCryptTypes.h"

namespace brix::test {

struct TokenCall {
  enum Op { PublicEncrypt, PublicDecrypt, PrivateEncrypt, PrivateDecrypt, EcdsaSign } op;
  std::vector<unsigned char> input;
  int padding = 0;    // RSA padding as OpenSSL numbers it; 0 for ECDSA
  int digestNid = 0;  // the key's digest slot at the time of the call
};

class TokenKeyDouble {
 public:
  // backing: a software RSA or EC private key that does the arithmetic.
  explicit TokenKeyDouble(EVP_PKEY* backing);
  ~TokenKeyDouble();
  TokenKeyDouble(const TokenKeyDouble&) = delete;
  TokenKeyDouble& operator=(const TokenKeyDouble&) = delete;

  // A new private-key (type 6) or public-key (type 7) handle around a new
  // token key object; the caller frees it with ZQXCrypt_FreeHandle.
  ZQXCryptHandle* privateHandle();
  ZQXCryptHandle* publicHandle();

  // The next operations fail with this token status (0: fail without
  // storing a status); cleared by succeed().
  void failWith(int status) { fail_ = true; failStatus_ = status; }
  void succeed() { fail_ = false; }
  // A token without PSS support refuses PSS with this status.
  void refusePss(int status) { pssStatus_ = status; }

  const std::vector<TokenCall>& calls() const { return calls_; }
  void clearCalls() { calls_.clear(); }

  // Entry points of the key methods (public for the C callbacks).
  int rsaOp(TokenCall::Op op, int flen, const unsigned char* from, unsigned char* to, void* rsa,
            int padding);
  int ecdsaSign(const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen,
                void* eckey);

 private:
  EVP_PKEY* makeTokenKey();

  EVP_PKEY* backing_;
  bool fail_ = false;
  int failStatus_ = 0;
  int pssStatus_ = 0;
  std::vector<TokenCall> calls_;
};

}  // namespace brix::test
