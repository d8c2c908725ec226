// SignedData signing through key handles. The structure is built with
// OpenSSL's PKCS#7 types; the signature value always comes from the key
// handle's encrypt slot, so a token-backed key signs through the same code.

#include <cstring>
#include <ctime>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/ZQXCryptPKCS7Reasons.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCrypt.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "crypto/ZQXCryptStore.h"
#include "platform/ossl/ExData.h"

namespace {

using namespace brix::crypto::pkcs7;

constexpr const char* kZqxSource = "ZQXCrypt";


// Reasons queued by the signer (the numbers its callers map).
constexpr int kReasonNoMessageDigest = PKCS7_R_UNABLE_TO_FIND_MESSAGE_DIGEST;      // 108
// Queued by dataFinal when the content is attached but the chain has no memory BIO to take it
// from.
constexpr int kReasonNoMemBio = PKCS7_R_UNABLE_TO_FIND_MEM_BIO;                    // 107
// Queued by findDigest when a digest BIO in the chain has no context, as opposed to no BIO for
// that digest at all.
constexpr int kReasonNoDigestContext = 117;
constexpr int kReasonDigestTooBig = 112;  // RSA: digest too big for the key

// Key type code compared with zqxCryptKeyTypeOf. For this type the digest algorithm is forced to
// SHA-1 and the signature algorithm parameter is left absent instead of NULL.
constexpr int kKeyTypeDsa = 116;

// RFC 4055 RSASSA-PSS-params as this library writes them: SHA-1 with every
// field at its default, the SHA-2 digests with hashAlgorithm and
// maskGenAlgorithm (parameters absent) and the salt length equal to the
// digest length; the trailer field stays at its default.
constexpr unsigned char kPssSha1[] = {0x30, 0x00};
// The caller's values are spliced in at two places for last and at one place for salt. Every other
// byte is shared by the four SHA-2 entries below.
#define ZQX_PSS_PARAMS(last, salt)                                                                    \
  {0x30, 0x30, 0xA0, 0x0D, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last, \
   0xA1, 0x1A, 0x30, 0x18, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08, 0x30, 0x0B, \
   0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last, 0xA2, 0x03, 0x02, 0x01, salt}
constexpr unsigned char kPssSha224[] = ZQX_PSS_PARAMS(0x04, 28);
constexpr unsigned char kPssSha256[] = ZQX_PSS_PARAMS(0x01, 32);
constexpr unsigned char kPssSha384[] = ZQX_PSS_PARAMS(0x02, 48);
constexpr unsigned char kPssSha512[] = ZQX_PSS_PARAMS(0x03, 64);
#undef ZQX_PSS_PARAMS
// Pins the size of one expansion, so a miscounted byte in the macro fails the build. The other
// SHA-2 tables come from the same macro and have the same size.
static_assert(sizeof(kPssSha256) == 50);

// Maps a digest code to the DER of its parameters. The length is a byte count handed to
// ASN1_STRING_set.
struct PssParams {
  int digestCode;
  const unsigned char* der;
  int length;
};
// Codes 0 and 2 share the SHA-1 encoding. Code 1 has no entry, and zqxCrypt_PKCS7_sign refuses it
// before the lookup.
constexpr PssParams kPssParams[] = {
    {0, kPssSha1, sizeof kPssSha1},          {2, kPssSha1, sizeof kPssSha1},
    {3, kPssSha224, sizeof kPssSha224},      {4, kPssSha256, sizeof kPssSha256},
    {5, kPssSha384, sizeof kPssSha384},      {6, kPssSha512, sizeof kPssSha512},
};



// Tests the high nibble of the low byte. Code 0x84 gives 0x80, so it selects PSS with digest code
// 4 taken from the low nibble; code 0x04 does not select PSS.
bool isPss(uint32_t code) { return (code & 0xF0) == 0x80; }

// Asks the key handle's size slot for its key size in bytes. It returns 0 when the handle has no
// method table or no size slot, and every caller treats 0 as failure.
int keySize(ZQXCryptHandle* hKey) {
  if (hKey->keyMethods != nullptr && hKey->keyMethods->size != nullptr) return hKey->keyMethods->size(hKey);
  return 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Answers the RSA object only when the handle holds an RSA EVP_PKEY, and null for an EC key or an
// empty handle. The const is cast away because both the padding call and the token layer take a
// non-const RSA.
RSA* rsaOf(ZQXCryptHandle* hKey) {
  auto* pkey = static_cast<EVP_PKEY*>(hKey->object);
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return nullptr;
  // The token layer keeps its link on the RSA object; a software key
  // answers its cached RSA copy.
  return const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey));
}

// Writes the EMSA-PSS block into em with the salt length equal to the digest length, and returns 1
// on success.
int pssEncode(RSA* rsa, unsigned char* em, const unsigned char* digest, const EVP_MD* md) {
  return RSA_padding_add_PKCS1_PSS(rsa, em, digest, md, RSA_PSS_SALTLEN_DIGEST);
}
#pragma GCC diagnostic pop

// DER DigestInfo (PKCS#1 / RFC 8017 section 9.2) of a digest; 0 on failure.
int encodeDigestInfo(int nid, const unsigned char* digest, unsigned int length, unsigned char** der) {
  // The digest OID must exist and have a non-empty encoding, or the DigestInfo would name no
  // algorithm.
  ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (obj == nullptr) {
    ERR_raise(ERR_LIB_RSA, 117);
    return 0;
  }
  if (OBJ_length(obj) == 0) {
    ERR_raise(ERR_LIB_RSA, 116);
    return 0;
  }
  X509_SIG* sig = X509_SIG_new();
  if (sig == nullptr) return 0;
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  // X509_SIG_getm hands out the structure's own algorithm and octet string, so both are filled in
  // place and are freed together with sig.
  X509_SIG_getm(sig, &alg, &octets);
  int len = 0;
  // With *der null, i2d_X509_SIG allocates the output, and the caller then owns it.
  if (X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr) == 1 &&
      ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(length)) == 1)
    len = i2d_X509_SIG(sig, der);
  X509_SIG_free(sig);
  // A negative i2d result is folded to 0, so callers test one failure value.
  return len > 0 ? len : 0;
}

// The running digest of the content chain for the given digest, or null
// with the reason queued.
EVP_MD_CTX* findDigest(BIO* bio, int nid) {
  // noContext decides which reason is queued: a digest BIO without a context, or no digest BIO of
  // this type in the chain.
  bool noContext = false;
  EVP_MD_CTX* ctx = zqxCryptFindDigestBio(bio, nid, &noContext);
  if (ctx == nullptr) raise(noContext ? kReasonNoDigestContext : kReasonNoMessageDigest);
  return ctx;
}

// Owns a scratch digest context for one signer info, so every early return in dataFinal frees it.
// ctx is null if allocation failed, and the user checks it.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// Walks each message-digest BIO from bio onward and returns the context whose digest matches nid;
// the BIO keeps ownership of it. The first digest BIO without a context ends the search with
// noContext set, even if a later BIO would match.
EVP_MD_CTX* zqxCryptFindDigestBio(BIO* bio, int nid, bool* noContext) {
  for (BIO* b = bio; (b = BIO_find_type(b, BIO_TYPE_MD)) != nullptr; b = BIO_next(b)) {
    EVP_MD_CTX* ctx = nullptr;
    BIO_get_md_ctx(b, &ctx);
    if (ctx == nullptr) {
      if (noContext != nullptr) *noContext = true;
      return nullptr;
    }
    if (EVP_MD_get_type(EVP_MD_CTX_get0_md(ctx)) == nid) return ctx;
  }
  return nullptr;
}

bool zqxCryptSetSignerKeyAlgorithm(PKCS7_SIGNER_INFO* si, ZQXCryptHandle* hKey) {
  // rsaEncryption or id-ecPublicKey, with the NULL parameter.
  int type = zqxCryptKeyTypeOf(hKey);
  // EVP_PKEY_type maps an alias key type to its base NID. When it knows none, the type itself is
  // used as the algorithm.
  int baseNid = EVP_PKEY_type(type);
  if (baseNid == NID_undef) baseNid = type;
  return X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(baseNid), type == kKeyTypeDsa ? V_ASN1_UNDEF : V_ASN1_NULL,
                         nullptr) == 1;
}

bool zqxCryptAddDataAttributes(PKCS7_SIGNER_INFO* si, int flags) {
  // With PKCS7_NOATTR no attributes are added, so dataFinal finds the set empty and signs the
  // content digest directly.
  if ((flags & PKCS7_NOATTR) != 0) return true;
  // Added or put in place of one already there (OpenSSL 3's
  // PKCS7_add_attrib_content_type refuses a second one).
  ASN1_OBJECT* data = OBJ_nid2obj(NID_pkcs7_data);
  if (PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, data) != 1) return false;
  // PKCS7_NOSMIMECAP skips only the capability list; the content type stays.
  if ((flags & PKCS7_NOSMIMECAP) != 0) return true;
  // OpenSSL's simple capability list, strongest first.
  STACK_OF(X509_ALGOR)* caps = sk_X509_ALGOR_new_null();
  // Each call appends one cipher with its key size, or -1 for none. The && chain stops at the
  // first failure and leaves ok false.
  bool ok = caps != nullptr && PKCS7_simple_smimecap(caps, NID_des_ede3_cbc, -1) == 1 &&
            PKCS7_simple_smimecap(caps, NID_rc2_cbc, 128) == 1 && PKCS7_simple_smimecap(caps, NID_rc2_cbc, 64) == 1 &&
            PKCS7_simple_smimecap(caps, NID_des_cbc, -1) == 1 && PKCS7_simple_smimecap(caps, NID_rc2_cbc, 40) == 1 &&
            PKCS7_add_attrib_smimecap(si, caps) == 1;
  // The stack is freed on both paths, success or failure.
  sk_X509_ALGOR_pop_free(caps, X509_ALGOR_free);
  // Any failure in this chain, including the final add of the attribute, is reported as out of
  // memory.
  if (!ok) raise(kReasonNoMemory);
  return ok;
}

// Resolves the digest code through zqxCryptDigestName to an OpenSSL digest, encodes the
// DigestInfo, and copies it into a zero-filled buffer one byte longer than the encoding. The
// caller takes ownership of that buffer.
int zqxCrypt_EncodeDigestInfo(const unsigned char* digest, int digestLength, int digestCode, unsigned char** out,
                              int* outLength) {
  if (digestCode > 6 || digest == nullptr || digestLength < 0 || out == nullptr || outLength == nullptr)
    return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  const EVP_MD* md = EVP_get_digestbyname(zqxCryptDigestName(digestCode));
  if (md == nullptr) return ZQX_E_OPENSSL;
  unsigned char* der = nullptr;
  int length = encodeDigestInfo(EVP_MD_get_type(md), digest, static_cast<unsigned int>(digestLength), &der);
  if (length <= 0) return ZQX_E_OPENSSL;
  auto* buffer = static_cast<unsigned char*>(OPENSSL_zalloc(static_cast<size_t>(length) + 1));
  if (buffer != nullptr) std::memcpy(buffer, der, static_cast<size_t>(length));
  OPENSSL_free(der);
  if (buffer == nullptr) return ZQX_E_NO_MEMORY;
  *out = buffer;
  *outLength = length;
  return 0;
}

// Returns 0 only when the handle's key and the certificate key have the same base type and
// EVP_PKEY_eq reports them equal. Every other outcome, an empty handle included, is
// ZQX_E_KEY_MISMATCH.
int zqxCrypt_CheckKeyPair(ZQXCryptHandle* hKey, EVP_PKEY* publicKey) {
  auto* key = static_cast<EVP_PKEY*>(hKey->object);
  if (key == nullptr || publicKey == nullptr) return ZQX_E_KEY_MISMATCH;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_get_base_id(publicKey)) return ZQX_E_KEY_MISMATCH;
  // The public halves must be equal (RSA modulus and exponent, EC curve and
  // point); a token key carries its public half beside the token link.
  int same = EVP_PKEY_eq(key, publicKey);
  // The comparison may queue errors on a mismatch. Clearing them keeps callers that pop the last
  // error from reading them as the signing reason.
  ERR_clear_error();
  return same == 1 ? 0 : ZQX_E_KEY_MISMATCH;
}

// Builds the input for the key handle's encrypt slot according to the signature scheme, and copies
// the slot's answer into signature, which must hold k + 1 bytes. The DigestInfo is encoded first
// even for PSS and EC, so an unknown digest fails up front. Returns 1 on success and 0 otherwise.
int zqxCrypt_RSA_sign(int digestNid, const unsigned char* digest, unsigned int digestLength,
                      unsigned char* signature, unsigned int* signatureLength, PKCS7_SIGNER_INFO* si,
                      ZQXCryptHandle* hKey) {
  unsigned char* info = nullptr;
  int infoLen = encodeDigestInfo(digestNid, digest, digestLength, &info);
  if (infoLen <= 0) return 0;
  int ok = 0;
  int k = keySize(hKey);
  unsigned char* work = nullptr;
  ZQXCryptBlob blob{0, nullptr};
  do {
    // The size check guards the RSA block; an ECDSA key signs the bare
    // digest whatever its DER signature size.
    bool ec = EVP_PKEY_get_base_id(static_cast<EVP_PKEY*>(hKey->object)) == EVP_PKEY_EC;
    // Example: a 256-byte key takes the 51-byte SHA-256 DigestInfo. A handle without a size slot
    // gives k = 0 and fails here.
    if (k <= 0 || (!ec && infoLen > k + 1)) {
      ERR_raise(ERR_LIB_RSA, kReasonDigestTooBig);
      break;
    }
    // One byte over the key size. The buffer is wiped before it is freed because it may hold the
    // padded block.
    work = static_cast<unsigned char*>(OPENSSL_zalloc(static_cast<size_t>(k) + 1));
    if (work == nullptr) {
      raise(kReasonNoMemory);
      break;
    }
    // input defaults to work, so only the software PSS branch and the PKCS#1 branch fill the
    // buffer.
    const unsigned char* input = work;
    int inputLen = 0;
    uint32_t flags = 0;
    // The scheme follows the algorithm that zqxCrypt_PKCS7_sign stored in the signer info, not the
    // code it was given.
    if (OBJ_obj2nid(si->digest_enc_alg->algorithm) == NID_rsassaPss) {
      RSA* rsa = rsaOf(hKey);
      if (rsa == nullptr) break;
      // 0x80 is the same value isPss tests for, and it is passed on to the encrypt slot with PSS
      // input.
      flags = 0x80;
      if (brix::ossl::rsaIsTokenKey(rsa)) {
        // The token pads itself; it gets the bare digest.
        input = digest;
        inputLen = static_cast<int>(digestLength);
      } else {
        const EVP_MD* md = EVP_get_digestbynid(digestNid);
        if (md == nullptr || pssEncode(rsa, work, digest, md) != 1) break;
        // The encoded PSS block is k bytes, the whole key size.
        inputLen = k;
      }
    } else if (ec) {
      input = digest;
      inputLen = static_cast<int>(digestLength);
    } else {
      // Neither PSS nor EC: the slot receives the DigestInfo itself.
      std::memcpy(work, info, static_cast<size_t>(infoLen));
      inputLen = infoLen;
    }
    if (hKey->keyMethods == nullptr || hKey->keyMethods->encrypt == nullptr) break;
    int rc = hKey->keyMethods->encrypt(hKey, input, inputLen, flags, &blob);
    // A zero status with no bytes or a non-positive length also counts as failure.
    if (rc != 0 || blob.bytes == nullptr || blob.length <= 0) {
      ZQX_LOG("key encrypt slot answered %d", rc);
      break;
    }
    // The caller's buffer holds k + 1 bytes, the most a key of size k signs.
    if (blob.length > k + 1) {
      ZQX_LOG("key encrypt slot gave %d bytes for a key of %d", blob.length, k);
      break;
    }
    std::memcpy(signature, blob.bytes, static_cast<size_t>(blob.length));
    *signatureLength = static_cast<unsigned int>(blob.length);
    ok = 1;
  } while (false);
  // Cleanup runs on every path, and the blob is freed even when the slot failed partway.
  if (work != nullptr) OPENSSL_clear_free(work, static_cast<size_t>(k) + 1);
  OPENSSL_free(info);
  ZQXCrypt_FreeBlob(&blob);
  return ok;
}

// Fills version 1, the certificate's issuer, a copy of its serial and the digest algorithm; for
// kKeyTypeDsa the digest is recorded as SHA-1 whatever md is. Returns 1, or 0 at the first failed
// step with si partly filled, for the caller to free.
int zqxCrypt_PKCS7_SIGNER_INFO_set(PKCS7_SIGNER_INFO* si, X509* cert, ZQXCryptHandle* hKey, const EVP_MD* md) {
  if (ASN1_INTEGER_set(si->version, 1) != 1) return 0;
  if (X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert)) != 1) return 0;
  ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
  if (serial == nullptr) return 0;
  // The old serial is freed only after the copy exists, so a failed dup leaves si consistent.
  ASN1_INTEGER_free(si->issuer_and_serial->serial);
  si->issuer_and_serial->serial = serial;
  bool dsa = zqxCryptKeyTypeOf(hKey) == kKeyTypeDsa;
  int mdNid = dsa ? NID_sha1 : EVP_MD_get_type(md);
  if (X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(mdNid), V_ASN1_NULL, nullptr) != 1) return 0;
  // The algorithm itself is set by the caller; the parameter is NULL.
  return X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_undef), dsa ? V_ASN1_UNDEF : V_ASN1_NULL, nullptr);
}

// On failure si is freed here. On success p7 holds it, and the returned pointer is only borrowed.
PKCS7_SIGNER_INFO* zqxCrypt_PKCS7_add_signature(PKCS7* p7, X509* cert, ZQXCryptHandle* hKey, const EVP_MD* md) {
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  if (si == nullptr) return nullptr;
  if (zqxCrypt_PKCS7_SIGNER_INFO_set(si, cert, hKey, md) != 1 || PKCS7_add_signer(p7, si) != 1) {
    PKCS7_SIGNER_INFO_free(si);
    return nullptr;
  }
  return si;
}

// Signs every signer info that has no signature yet, using the digests running in the chain, and
// then stores the gathered content. Only signed and signed-and-enveloped types are handled.
// Returns 1 on success and 0 otherwise.
int zqxCrypt_PKCS7_dataFinal(PKCS7* p7, BIO* bio, ZQXCryptHandle* hKey) {
  if (p7 == nullptr || bio == nullptr || p7->d.ptr == nullptr) return 0;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = nullptr;
  ASN1_OCTET_STRING* os = nullptr;
  bool detached = false;
  switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_signed:
      infos = p7->d.sign->signer_info;
      os = PKCS7_get_octet_string(p7->d.sign->contents);
      detached = PKCS7_get_detached(p7) != 0;
      break;
    case NID_pkcs7_signedAndEnveloped: {
      // The encrypted content is what the chain's memory BIO gathered.
      infos = p7->d.signed_and_enveloped->signer_info;
      PKCS7_ENC_CONTENT* enc = p7->d.signed_and_enveloped->enc_data;
      if (enc->enc_data == nullptr) enc->enc_data = ASN1_OCTET_STRING_new();
      os = enc->enc_data;
      if (os == nullptr) return 0;
      break;
    }
    default: return 0;
  }
  // Detached signed data drops its content octet string here, so nothing is copied out of the
  // chain at the end.
  if (detached) {
    ASN1_OCTET_STRING_free(os);
    os = nullptr;
    p7->d.sign->contents->d.data = nullptr;
  }
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, i);
    // Only signer infos made by this signer (no signature yet) are signed.
    if (si->enc_digest != nullptr && si->enc_digest->length > 0) continue;
    int nid = OBJ_obj2nid(si->digest_alg->algorithm);
    // The digest is looked up by the short name of the NID recorded in the signer info.
    const EVP_MD* md = EVP_get_digestbyname(OBJ_nid2sn(nid));
    if (md == nullptr) {
      raise(kReasonUnknownDigest);
      return 0;
    }
    EVP_MD_CTX* running = findDigest(bio, nid);
    if (running == nullptr) return 0;
    // Copying the running context lets this signer finish its digest while the chain's own context
    // stays untouched for the other signer infos.
    MdCtx copy;
    if (copy.ctx == nullptr || EVP_MD_CTX_copy_ex(copy.ctx, running) != 1) return 0;
    int k = keySize(hKey);
    // Without a key size, no signature buffer can be sized.
    if (k <= 0) {
      raise(32);
      return 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // With signed attributes, signing time and messageDigest are added, the DER of the whole set
    // is digested, and that digest is signed. With none, the content digest itself is signed.
    if (PKCS7_get_signed_attributes(si) != nullptr && sk_X509_ATTRIBUTE_num(PKCS7_get_signed_attributes(si)) > 0) {
      // The signing time goes in before the attributes are encoded, so it is covered by the
      // signature.
      if (PKCS7_add0_attrib_signing_time(si, nullptr) != 1) return 0;
      if (EVP_DigestFinal_ex(copy.ctx, digest, &digestLen) != 1) return 0;
      if (PKCS7_add1_attrib_digest(si, digest, static_cast<int>(digestLen)) != 1) return 0;
      unsigned char* attrs = nullptr;
      // RFC 5652 section 5.4: the signed attributes are digested as a DER SET.
      int attrsLen = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs,
                                   ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
      if (attrsLen <= 0) return 0;
      // The same copy is reused after its first final, reset to the signer's digest.
      int ok = EVP_DigestInit_ex(copy.ctx, md, nullptr) == 1 && EVP_DigestUpdate(copy.ctx, attrs, attrsLen) == 1;
      OPENSSL_free(attrs);
      if (!ok) return 0;
    }
    // Without attributes this finishes the content digest; with them, it finishes the digest of
    // the encoded attribute set.
    if (EVP_DigestFinal_ex(copy.ctx, digest, &digestLen) != 1) return 0;
    // k + 1 bytes, the most zqxCrypt_RSA_sign lets the slot return.
    auto* sig = static_cast<unsigned char*>(OPENSSL_zalloc(static_cast<size_t>(k) + 1));
    if (sig == nullptr) {
      raise(32);
      return 0;
    }
    unsigned int sigLen = 0;
    if (zqxCrypt_RSA_sign(nid, digest, digestLen, sig, &sigLen, si, hKey) != 1) {
      OPENSSL_free(sig);
      return 0;
    }
    // enc_digest takes ownership of sig without copying it.
    ASN1_STRING_set0(si->enc_digest, sig, static_cast<int>(sigLen));
  }
  if (!detached) {
    // The memory BIO at the end of the chain holds everything written through it. Its bytes become
    // the content, or the encrypted content for signed-and-enveloped data.
    BIO* mem = BIO_find_type(bio, BIO_TYPE_MEM);
    if (mem == nullptr || os == nullptr) {
      raise(kReasonNoMemBio);
      return 0;
    }
    BUF_MEM* buf = nullptr;
    BIO_get_mem_ptr(mem, &buf);
    if (buf == nullptr || ASN1_STRING_set(os, buf->data, static_cast<int>(buf->length)) != 1) return 0;
  }
  return 1;
}

// Builds a SignedData with one signer. The low nibble of code picks the digest and isPss picks
// RSASSA-PSS, and the key must match the certificate before anything is built. Content is written
// through the chain from PKCS7_dataInit and signed in zqxCryptSignFinal, and zqxCryptHandOut frees
// the chain and returns p7 or null.
PKCS7* zqxCrypt_PKCS7_sign(X509* signer, ZQXCryptHandle* hKey, STACK_OF(X509) * certs,
                           const unsigned char* data, int dataLength, int flags, uint32_t code) {
  // Example: code 0x84 gives digest code 4, so kDigestNames[4] is SHA256, and PSS is selected.
  int digestCode = static_cast<int>(code & 0x0F);
  if (digestCode > 6) {
    raise(kReasonUnknownDigest);
    return nullptr;
  }
  const EVP_MD* md = EVP_get_digestbyname(kDigestNames[digestCode]);
  if (md == nullptr) {
    raise(kReasonUnknownDigest);
    return nullptr;
  }
  EVP_PKEY* publicKey = X509_get0_pubkey(signer);
  if (publicKey == nullptr) return nullptr;
  if (zqxCrypt_CheckKeyPair(hKey, publicKey) != 0) {
    raise(kReasonKeyMismatch);
    return nullptr;
  }
  PKCS7* p7 = PKCS7_new();
  if (p7 == nullptr || PKCS7_set_type(p7, NID_pkcs7_signed) != 1 || PKCS7_content_new(p7, NID_pkcs7_data) != 1) {
    PKCS7_free(p7);
    raise(kReasonNoMemory);
    return nullptr;
  }
  BIO* chain = nullptr;
  bool ok = false;
  do {
    PKCS7_SIGNER_INFO* si = zqxCrypt_PKCS7_add_signature(p7, signer, hKey, md);
    if (si == nullptr) {
      raise(kReasonAddSignature);
      break;
    }
    // PSS replaces the signature algorithm with id-RSASSA-PSS and the stored parameters. Digest
    // code 1 has no parameter entry and is refused.
    if (isPss(code)) {
      if (digestCode == 1) {
        raise(kReasonUnknownDigest);
        break;
      }
      const PssParams* params = nullptr;
      // Each code appears at most once in the table, so the last match is the only match.
      for (const auto& p : kPssParams)
        if (p.digestCode == digestCode) params = &p;
      RSA* rsa = rsaOf(hKey);
      ASN1_STRING* seq = ASN1_STRING_new();
      // Until X509_ALGOR_set0 succeeds, seq is not attached to anything, so it is freed here on
      // any failure in the chain.
      if (params == nullptr || rsa == nullptr || seq == nullptr ||
          !brix::ossl::rsaSetDigestNid(rsa, EVP_MD_get_type(md)) ||
          ASN1_STRING_set(seq, params->der, params->length) != 1 ||
          X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsassaPss), V_ASN1_SEQUENCE, seq) != 1) {
        ASN1_STRING_free(seq);
        raise(kReasonAddSignature);
        break;
      }
    } else if (!zqxCryptSetSignerKeyAlgorithm(si, hKey)) {
      raise(kReasonAddSignature);
      break;
    }
    if ((flags & PKCS7_NOCERTS) == 0) {
      if (PKCS7_add_certificate(p7, signer) != 1) break;
      for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i)
        if (PKCS7_add_certificate(p7, sk_X509_value(certs, i)) != 1) break;
    }
    // A detached signature is marked before the content chain opens, so the
    // content only passes through the digests (into a null sink) instead of
    // being gathered in memory and thrown away at the end.
    if ((flags & PKCS7_DETACHED) != 0) PKCS7_ctrl(p7, PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
    // The returned chain puts a digest BIO for the signer's digest in front of the sink, and
    // dataFinal later reads that digest.
    chain = PKCS7_dataInit(p7, nullptr);
    if (chain == nullptr) {
      raise(kReasonNoMemory);
      break;
    }
    // With a length of 0 nothing is written, and the empty content is signed over the digest of no
    // bytes.
    if (dataLength > 0 && BIO_write(chain, data, dataLength) != dataLength) break;
    (void)BIO_flush(chain);
    if (!zqxCryptSignFinal(p7, chain, si, flags, hKey)) break;
    ok = true;
  } while (false);
  // The chain is freed whether signing succeeded or not.
  return zqxCryptHandOut(p7, chain, ok);
}

extern "C" int ZQXCrypt_Sign(ZQXCryptHandle* hCert, ZQXCryptHandle* hKey, ZQXCryptHandle* hStore,
                             const unsigned char* data, int dataLength, uint32_t flags, uint32_t code,
                             ZQXCryptHandle** phSignature) {
  ZQX_CHECK_HANDLE(hCert, ZQX_TYPE_CERT, "hCert");
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_PRIVATE_KEY, "hKey");
  if (phSignature == nullptr) return ZQX_E_INVALID_ARG;
  // Null data is accepted only with length 0, which signs empty content.
  if (data == nullptr && dataLength != 0) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  int p7flags = PKCS7_BINARY;
  if ((flags & ZQX_SIGN_DETACHED) != 0) p7flags |= PKCS7_DETACHED;
  if ((flags & ZQX_SIGN_ATTRIBUTES) == 0) p7flags |= PKCS7_NOATTR;
  if ((flags & ZQX_SIGN_NO_CERTS) != 0) p7flags |= PKCS7_NOCERTS;

  auto* cert = static_cast<X509*>(hCert->object);
  STACK_OF(X509)* further = nullptr;
  if ((flags & ZQX_SIGN_NO_CERTS) == 0 && (flags & ZQX_SIGN_CHAIN) != 0) {
    // The store is checked only when a chain is requested and certificates are not suppressed.
    ZQX_CHECK_HANDLE(hStore, ZQX_TYPE_STORE, "hStore");
    int rc = zqxCryptBuildCertChain(static_cast<X509_STORE*>(hStore->object), cert, 0x200, &further, nullptr);
    if (rc != 0) return rc;
    // The chain starts with the signer, which zqxCrypt_PKCS7_sign adds itself, so it is shifted
    // off to avoid a second copy.
    if (further != nullptr) X509_free(sk_X509_shift(further));  // the signer itself
  }
  // code & 0xFF keeps both the digest nibble and the PSS nibble.
  PKCS7* p7 = zqxCrypt_PKCS7_sign(cert, hKey, further, data, dataLength, p7flags, code & 0xFF);
  sk_X509_pop_free(further, X509_free);
  if (p7 == nullptr) {
    // Only the low 12 bits of the last queued error are compared against the reasons below.
    int reason = static_cast<int>(zqxCryptPopLastError() & 0xFFF);
    switch (reason) {
      case kReasonNoMemory:
      // A generic allocation failure from OpenSSL maps like the library's own out-of-memory
      // reason.
      case ERR_R_MALLOC_FAILURE & 0xFFF: return ZQX_E_NO_MEMORY;
      case kReasonUnknownDigest: return ZQX_E_INVALID_ARG;
      case kReasonKeyMismatch: return ZQX_E_KEY_MISMATCH;
      default: return ZQX_E_SIGN_FAILED;
    }
  }
  int rc = zqxCryptCreateHandle(phSignature, ZQX_TYPE_PKCS7, p7, zqxCryptPKCS7Method(), nullptr);
  // The handle was not created, so p7 is still this function's to free.
  if (rc != 0) {
    PKCS7_free(p7);
    return ZQX_E_NO_MEMORY;
  }
  return 0;
}

// Adds the signed attributes first, since dataFinal signs whatever attributes are present.
// kReasonDataSign is queued after any inner reason, so ZQXCrypt_Sign pops it last and maps it to
// ZQX_E_SIGN_FAILED.
bool zqxCryptSignFinal(PKCS7* p7, BIO* chain, PKCS7_SIGNER_INFO* si, int flags, ZQXCryptHandle* hKey) {
  if (!zqxCryptAddDataAttributes(si, flags)) return false;
  if (zqxCrypt_PKCS7_dataFinal(p7, chain, hKey) != 1) {
    raise(kReasonDataSign);
    return false;
  }
  return true;
}

// Frees the whole chain in both cases; content already copied into p7 stays with it.
PKCS7* zqxCryptHandOut(PKCS7* p7, BIO* chain, bool ok) {
  BIO_free_all(chain);
  if (ok) return p7;
  PKCS7_free(p7);
  return nullptr;
}
