#pragma once
// Private keys (PKCS#8) whose numbers are drawn at random with the lengths
// asked for, made in no time whatever their size: OpenSSL's decoder takes
// them as they are (for DSA and DH it computes g^x mod p, for a prime of
// 32 768 bits seconds of work). Only their shape is sound; nothing signs
// with them.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace testkit {

// An odd number of exactly `bits` bits.
inline BIGNUM* randomBits(int bits) {
  BIGNUM* n = BN_new();
  BN_rand(n, bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
  return n;
}

// DER of a SEQUENCE of INTEGERs of these lengths (0: the integer 0, a
// negative length: the integer 2 or 65537 for -2 and -65537).
inline int integersDer(std::initializer_list<int> lengths, unsigned char** der) {
  ASN1_SEQUENCE_ANY* sequence = sk_ASN1_TYPE_new_null();
  for (const int bits : lengths) {
    BIGNUM* n = BN_new();
    if (bits > 0) {
      BN_free(n);
      n = randomBits(bits);
    } else {
      BN_set_word(n, static_cast<BN_ULONG>(-bits));
    }
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(n, nullptr));
    BN_free(n);
    sk_ASN1_TYPE_push(sequence, t);
  }
  const int length = i2d_ASN1_SEQUENCE_ANY(sequence, der);
  sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
  return length;
}

inline PKCS8_PRIV_KEY_INFO* keyInfo(int nid, int paramsType, ASN1_STRING* params, unsigned char* key, int keyLength) {
  PKCS8_PRIV_KEY_INFO* info = PKCS8_PRIV_KEY_INFO_new();
  PKCS8_pkey_set0(info, OBJ_nid2obj(nid), 0, paramsType, params, key, keyLength);
  return info;
}

// DSA (p, q, g = 2) or DH (PKCS#3 p, g = 2) parameters, and x.
inline PKCS8_PRIV_KEY_INFO* powerKey(int nid, std::initializer_list<int> params, int xBits) {
  unsigned char* der = nullptr;
  const int length = integersDer(params, &der);
  ASN1_STRING* sequence = ASN1_STRING_new();
  ASN1_STRING_set(sequence, der, length);
  OPENSSL_free(der);
  BIGNUM* x = randomBits(xBits);
  ASN1_INTEGER* xi = BN_to_ASN1_INTEGER(x, nullptr);
  unsigned char* key = nullptr;
  const int keyLength = i2d_ASN1_INTEGER(xi, &key);
  ASN1_INTEGER_free(xi);
  BN_free(x);
  return keyInfo(nid, V_ASN1_SEQUENCE, sequence, key, keyLength);
}

inline PKCS8_PRIV_KEY_INFO* randomDsaKey(int pBits, int qBits, int xBits) {
  return powerKey(NID_dsa, {pBits, qBits, -2}, xBits);
}
inline PKCS8_PRIV_KEY_INFO* randomDhKey(int pBits, int xBits) { return powerKey(NID_dhKeyAgreement, {pBits, -2}, xBits); }

// RSAPrivateKey (RFC 8017 A.1.2) of these lengths: version 0, n, e, d, p,
// q, dP, dQ, qInv.
inline PKCS8_PRIV_KEY_INFO* rsaKeyOf(std::initializer_list<int> lengths) {
  unsigned char* der = nullptr;
  const int length = integersDer(lengths, &der);
  return keyInfo(NID_rsaEncryption, V_ASN1_NULL, nullptr, der, length);
}
inline PKCS8_PRIV_KEY_INFO* randomRsaKey(int nBits) {
  const int half = nBits / 2;
  return rsaKeyOf({0, nBits, -65537, nBits - 1, half, half, half - 1, half - 1, half - 1});
}

// A DER TLV with a long-form length.
inline std::string derTlv(unsigned char tag, const std::string& content) {
  std::string length;
  for (std::size_t n = content.size(); n != 0; n >>= 8) length.insert(length.begin(), static_cast<char>(n & 0xFF));
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out += static_cast<char>(content.size());
  } else {
    out += static_cast<char>(0x80 | length.size());
    out += length;
  }
  return out + content;
}

// A DSA key whose prime is written as the bytes FF ... FF 01 (`pBytes` of
// them): a negative number to a signed reading (which refuses its
// padding), 2^n - 255 to OpenSSL's parameter reader.
inline PKCS8_PRIV_KEY_INFO* dsaKeyWithPaddedPrime(std::size_t pBytes) {
  std::string prime(pBytes - 1, '\xFF');
  prime += '\x01';
  const std::string q = derTlv(0x02, std::string(1, '\x00') + std::string(31, '\x7F') + '\x01');
  const std::string params = derTlv(0x30, derTlv(0x02, prime) + q + derTlv(0x02, std::string(1, '\x02')));
  ASN1_STRING* sequence = ASN1_STRING_new();
  ASN1_STRING_set(sequence, params.data(), static_cast<int>(params.size()));
  const std::string x = derTlv(0x02, std::string(1, '\x05'));
  auto* key = static_cast<unsigned char*>(OPENSSL_malloc(x.size()));
  std::memcpy(key, x.data(), x.size());
  return keyInfo(NID_dsa, V_ASN1_SEQUENCE, sequence, key, static_cast<int>(x.size()));
}

}  // namespace testkit
