// SignedData verification of one signer: subject filter, chain walk through
// the store, content digest and signature (RSASSA-PSS checked here, since
// OpenSSL's PKCS#7 layer only knows PKCS#1 v1.5 and ECDSA), and the combined
// sign-then-envelope and decrypt-then-verify operations.

#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/ZQXCryptPKCS7Reasons.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptCertFields.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "crypto/ZQXCryptStore.h"
#include "crypto/openssl_modify_names.h"

namespace {

using namespace brix::crypto::pkcs7;

// Source tag at the head of the log line written when verification fails.
constexpr const char* kZqxSource = "ZQXCrypt";


// Reasons queued by the verifier (the numbers ZQXCrypt_Verify maps).
constexpr int kReasonFilterMismatch = X509_V_ERR_CERT_UNTRUSTED;  // 27
// Queued when the chosen signer certificate is missing or has no subject.
constexpr int kReasonNoSubject = 50;
constexpr int kReasonDigestMismatch = 101;
constexpr int kReasonSignatureFailure = 105;
constexpr int kReasonSignerNotFound = 106;
constexpr int kReasonNoMessageDigest = 108;
constexpr int kReasonWrongType = 113;
// Queued for a detached signature checked without content.
constexpr int kReasonNoContent = 122;
constexpr int kReasonNoSignerInfo = 123;
// Queued when text-mode output cannot be converted by SMIME_text.
constexpr int kReasonSmimeText = 129;

// Bytes read per pass while draining the content chain.
constexpr int kBlock = 4096;


// The digests a PSS signature may name, for its hash and for MGF1.
const EVP_MD* pssDigest(const ASN1_OBJECT* obj) {
  switch (OBJ_obj2nid(obj)) {
    case NID_sha1: return EVP_sha1();
    case NID_sha224: return EVP_sha224();
    case NID_sha256: return EVP_sha256();
    case NID_sha384: return EVP_sha384();
    case NID_sha512: return EVP_sha512();
    default: return nullptr;
  }
}

// Defaults are the values RFC 4055 gives absent fields, and they stay when a field is missing from
// the encoding.
struct PssParameters {
  const EVP_MD* md = EVP_sha1();
  const EVP_MD* mgf1 = EVP_sha1();
  long saltLength = 20;
};

// RSASSA-PSS-params of the signature algorithm (RFC 4055 section 3.1):
// absent fields keep their defaults (SHA-1, MGF1 with SHA-1 whatever the
// hash, salt 20, trailer 1). False for parameters this verifier does not accept: another
// mask function or trailer, a digest outside SHA-1 and SHA-2, or a salt
// that cannot fit a key of k bytes.
bool pssParameters(const X509_ALGOR* alg, int k, PssParameters* out) {
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  // Absent parameters are refused. An explicit SEQUENCE is required, such as the empty one the
  // signer writes for SHA-1.
  if (ptype != V_ASN1_SEQUENCE || pval == nullptr) return false;
  const auto* seq = static_cast<const ASN1_STRING*>(pval);
  const unsigned char* p = ASN1_STRING_get0_data(seq);
  // d2i advances a local copy of the pointer, so the stored string is left intact.
  RSA_PSS_PARAMS* params = d2i_RSA_PSS_PARAMS(nullptr, &p, ASN1_STRING_length(seq));
  if (params == nullptr) return false;
  bool ok = true;
  if (params->hashAlgorithm != nullptr) {
    out->md = pssDigest(params->hashAlgorithm->algorithm);
    ok = out->md != nullptr;
  }
  if (ok && params->maskGenAlgorithm != nullptr) {
    // MGF1's parameter is the AlgorithmIdentifier of its digest.
    const X509_ALGOR* mgf = params->maskGenAlgorithm;
    ok = OBJ_obj2nid(mgf->algorithm) == NID_mgf1 && mgf->parameter != nullptr &&
         mgf->parameter->type == V_ASN1_SEQUENCE;
    X509_ALGOR* mgfMd = nullptr;
    if (ok) {
      // The MGF1 parameter is parsed again as an AlgorithmIdentifier to reach its digest.
      const unsigned char* q = mgf->parameter->value.sequence->data;
      mgfMd = d2i_X509_ALGOR(nullptr, &q, mgf->parameter->value.sequence->length);
    }
    // A failed parse leaves mgf1 null, which makes ok false.
    out->mgf1 = mgfMd != nullptr ? pssDigest(mgfMd->algorithm) : nullptr;
    ok = ok && out->mgf1 != nullptr;
    X509_ALGOR_free(mgfMd);
  }
  // A salt length that cannot be read comes back negative and is rejected by the final range
  // check.
  if (ok && params->saltLength != nullptr) out->saltLength = ASN1_INTEGER_get(params->saltLength);
  if (ok && params->trailerField != nullptr) ok = ASN1_INTEGER_get(params->trailerField) == 1;
  // Example for the range check below: k = 256 with SHA-256 allows salts up to 256 - 32 - 2 = 222,
  // so the signer's salt of 32 passes.
  RSA_PSS_PARAMS_free(params);
  // EMSA-PSS needs emLen >= hLen + sLen + 2 (RFC 8017 section 9.1.2).
  return ok && out->saltLength >= 0 && out->saltLength <= k - EVP_MD_get_size(out->md) - 2;
}

// RSASSA-PSS (RFC 8017 section 8.1.2) over the digest of the content read
// through the chain, or over the signed attributes when there are any, with
// the hash, mask digest and salt length that the signature names. The
// signature's hash must be the signer's digest algorithm. The opened block
// is sized from the key.
bool verifyPss(BIO* chain, PKCS7_SIGNER_INFO* si, X509* signer) {
  // Only RSA certificate keys are accepted. Every failure below queues a reason and returns false.
  EVP_PKEY* pkey = X509_get0_pubkey(signer);
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
    raise(kReasonSignatureFailure);
    return false;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const RSA* rsa = EVP_PKEY_get0_RSA(pkey);
  // k is the modulus size in bytes. em keeps one byte when k is 0 so that its data pointer is
  // valid, and the check that follows then fails.
  int k = rsa != nullptr ? RSA_size(rsa) : 0;
  int nid = OBJ_obj2nid(si->digest_alg->algorithm);
  const EVP_MD* md = EVP_get_digestbynid(nid);
  PssParameters pss;
  std::vector<unsigned char> em(static_cast<size_t>(k > 0 ? k : 1));
  // The signature is opened with raw RSA and no padding removal, so the PSS check sees the whole
  // encoded block. A signature longer than the modulus is refused before that.
  if (k <= 0 || md == nullptr || !pssParameters(si->digest_enc_alg, k, &pss) ||
      EVP_MD_get_type(pss.md) != EVP_MD_get_type(md) || si->enc_digest == nullptr ||
      si->enc_digest->length > k ||
      RSA_public_decrypt(si->enc_digest->length, si->enc_digest->data, em.data(), const_cast<RSA*>(rsa),
                         RSA_NO_PADDING) <= 0) {
    raise(kReasonSignatureFailure);
    return false;
  }
  // The chain has been read to its end, so its context holds the full content digest. It is copied
  // so that finishing it leaves the chain's context intact.
  EVP_MD_CTX* running = zqxCryptFindDigestBio(chain, nid, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  bool ok = running != nullptr && ctx != nullptr && EVP_MD_CTX_copy_ex(ctx, running) == 1 &&
            EVP_DigestFinal_ex(ctx, digest, &digestLen) == 1;
  if (!ok) {
    EVP_MD_CTX_free(ctx);
    raise(kReasonNoMessageDigest);
    return false;
  }
  STACK_OF(X509_ATTRIBUTE)* attrs = PKCS7_get_signed_attributes(si);
  if (attrs != nullptr && sk_X509_ATTRIBUTE_num(attrs) > 0) {
    ASN1_OCTET_STRING* md1 = PKCS7_digest_from_attributes(attrs);
    if (md1 == nullptr) {
      EVP_MD_CTX_free(ctx);
      raise(kReasonNoMessageDigest);
      return false;
    }
    // The messageDigest attribute must equal the content digest byte for byte before the attribute
    // set itself is digested.
    if (static_cast<unsigned int>(md1->length) != digestLen || std::memcmp(md1->data, digest, digestLen) != 0) {
      EVP_MD_CTX_free(ctx);
      raise(kReasonDigestMismatch);
      return false;
    }
    unsigned char* der = nullptr;
    int derLen = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attrs), &der, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    // digest is replaced by the hash of the encoded attributes, which is what the signature
    // covers.
    ok = derLen > 0 && EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, der, derLen) == 1 &&
         EVP_DigestFinal_ex(ctx, digest, &digestLen) == 1;
    OPENSSL_free(der);
  }
  EVP_MD_CTX_free(ctx);
  // ok carries any failure from the attribute step, so a failed attribute digest never reaches the
  // PSS check.
  ok = ok && RSA_verify_PKCS1_PSS_mgf1(const_cast<RSA*>(rsa), digest, pss.md, pss.mgf1, em.data(),
                                       static_cast<int>(pss.saltLength)) == 1;
#pragma GCC diagnostic pop
  if (!ok) raise(kReasonSignatureFailure);
  return ok;
}

// Frees the BIOs that the content chain put in front of the caller's input.
void freeChain(BIO* chain, BIO* keep) {
  while (chain != nullptr && chain != keep) {
    BIO* next = BIO_pop(chain);
    BIO_free(chain);
    chain = next;
  }
}

// Reason 104 is grouped with the mismatch reasons. Other reasons, including certificate errors
// queued under their X509 code, go to zqxCryptMapVerifyError with ZQX_E_REVOKED as its second
// argument.
int mapReason(int reason) {
  switch (reason) {
    case kReasonDigestMismatch:
    case 104:
    case kReasonSignatureFailure: return ZQX_E_SIGNATURE_MISMATCH;
    case kReasonSignerNotFound: return ZQX_E_SIGNER_NOT_FOUND;
    case kReasonNoContent: return ZQX_E_PKCS7_NO_CONTENT;
    case kReasonNoSignerInfo: return ZQX_E_PKCS7_NOT_SIGNED;
    default: return zqxCryptMapVerifyError(reason, ZQX_E_REVOKED);
  }
}

// 0 when the structure has no signer info stack.
int signerInfoCount(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  return infos != nullptr ? sk_PKCS7_SIGNER_INFO_num(infos) : 0;
}

}  // namespace

// Checks one signer chosen by index: an optional subject filter, an optional chain check against
// store at checkTime, a full read of the content through the digest chain into out, and then the
// signature. Returns 1, or 0 with a reason queued.
int zqx_PKCS7_verify(PKCS7* p7, STACK_OF(X509) * extraCerts, BIO* content, BIO* out, X509_STORE* store,
                     int flags, const char* subjectFilter, int signerIndex, int64_t checkTime) {
  if (p7 == nullptr) {
    raise(kReasonNullPointer);
    return 0;
  }
  if (!PKCS7_type_is_signed(p7)) {
    raise(kReasonWrongType);
    return 0;
  }
  if (PKCS7_get_detached(p7) && content == nullptr) {
    raise(kReasonNoContent);
    return 0;
  }
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) == 0) {
    raise(kReasonNoSignerInfo);
    return 0;
  }
  // Only the stack is freed at the end, not the certificates in it.
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, extraCerts, flags);
  if (signers == nullptr) {
    raise(kReasonSignerNotFound);
    return 0;
  }
  int result = 0;
  BIO* chain = nullptr;
  BIO* textOut = nullptr;
  do {
    if (signerIndex < 0 || signerIndex >= sk_X509_num(signers)) {
      raise(kReasonSignerNotFound);
      break;
    }
    X509* signer = sk_X509_value(signers, signerIndex);
    if (signer == nullptr || X509_get_subject_name(signer) == nullptr) {
      raise(kReasonNoSubject);
      break;
    }
    // A non-zero result from zqx_check_subject means the filter does not match.
    if (subjectFilter != nullptr && *subjectFilter != '\0' && zqx_check_subject(signer, subjectFilter, 0) != 0) {
      raise(kReasonFilterMismatch);
      break;
    }
    if ((flags & PKCS7_NOVERIFY) == 0) {
      X509_STORE_CTX* ctx = X509_STORE_CTX_new();
      // With PKCS7_NOCHAIN, the certificates carried in the signature are not offered as
      // intermediates.
      STACK_OF(X509)* untrusted = (flags & PKCS7_NOCHAIN) != 0 ? nullptr : p7->d.sign->cert;
      if (ctx == nullptr || X509_STORE_CTX_init(ctx, store, signer, untrusted) != 1) {
        X509_STORE_CTX_free(ctx);
        raise(kReasonNoMemory);
        break;
      }
      // A checkTime of 0 or less keeps the default check time.
      if (checkTime > 0) X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(checkTime));
      int ok = X509_verify_cert(ctx);
      int err = X509_STORE_CTX_get_error(ctx);
      X509_STORE_CTX_free(ctx);
      if (ok <= 0) {
        // The chain's verification error stands as the reason.
        ERR_raise_data(ERR_LIB_PKCS7, err, "Verify error:%s", X509_verify_cert_error_string(err));
        break;
      }
    }
    // For detached data the content BIO supplies the bytes; otherwise the embedded content is
    // read.
    chain = PKCS7_dataInit(p7, content);
    if (chain == nullptr) break;
    BIO* sink = out;
    if ((flags & PKCS7_TEXT) != 0) {
      textOut = BIO_new(BIO_s_mem());
      if (textOut == nullptr) {
        raise(kReasonNoMemory);
        break;
      }
      sink = textOut;
    }
    // The content must be read in full so the digest BIOs see every byte. With no sink, it is only
    // drained.
    std::vector<char> buf(kBlock);
    bool readOk = true;
    for (;;) {
      int n = BIO_read(chain, buf.data(), kBlock);
      if (n <= 0) break;
      if (sink != nullptr && BIO_write(sink, buf.data(), n) != n) {
        readOk = false;
        break;
      }
    }
    if (!readOk) break;
    if ((flags & PKCS7_TEXT) != 0 && !SMIME_text(textOut, out)) {
      raise(kReasonSmimeText);
      break;
    }
    if ((flags & PKCS7_NOSIGS) == 0) {
      // The signer info is taken at the same index as the signer certificate.
      PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, signerIndex);
      if (OBJ_obj2nid(si->digest_enc_alg->algorithm) == NID_rsassaPss) {
        if (!verifyPss(chain, si, signer)) break;
      } else if (PKCS7_signatureVerify(chain, p7, si, signer) <= 0) {
        raise(kReasonSignatureFailure);
        break;
      }
    }
    result = 1;
  } while (false);
  BIO_free(textOut);
  // Frees only the BIOs the chain added, never the caller's content BIO.
  freeChain(chain, content);
  sk_X509_free(signers);
  return result;
}

// Verifies one signer of a PKCS#7 handle. For detached data the given bytes are the content; for
// attached data the embedded content is gathered and, when data is given, must equal it. Output
// handles are set only on success, and on failure both come back null.
extern "C" int ZQXCrypt_Verify(ZQXCryptHandle* hStore, ZQXCryptHandle* hSignature, const unsigned char* data,
                               int dataLength, const char* subjectFilter, int signerIndex, uint32_t flags,
                               int64_t checkTime, ZQXCryptHandle** phSignerInfo, ZQXCryptHandle** phSignerCert) {
  if (phSignerInfo != nullptr) *phSignerInfo = nullptr;
  if (phSignerCert != nullptr) *phSignerCert = nullptr;
  zqxCryptEnsureInit();
  ZQX_CHECK_HANDLE(hSignature, ZQX_TYPE_PKCS7, "hSignature");
  auto* p7 = static_cast<PKCS7*>(hSignature->object);
  // A null store is allowed. An empty temporary store is made in its place and freed at the end.
  if (hStore != nullptr && hStore->type != ZQX_TYPE_STORE) ZQX_CHECK_HANDLE(hStore, ZQX_TYPE_STORE, "hStore");
  if (dataLength < 0 || (data == nullptr && dataLength > 0)) return ZQX_E_INVALID_ARG;

  X509_STORE* store = hStore != nullptr ? static_cast<X509_STORE*>(hStore->object) : nullptr;
  X509_STORE* temporary = nullptr;
  if (store == nullptr) {
    store = temporary = X509_STORE_new();
    if (store == nullptr) return ZQX_E_NO_MEMORY;
  }
  BIO* in = nullptr;
  BIO* out = nullptr;
  ZQXCryptHandle* signerCert = nullptr;
  int rc = 0;
  bool detached = (flags & ZQX_VERIFY_DETACHED) != 0;
  do {
    if (detached) {
      in = BIO_new_mem_buf(data != nullptr ? data : reinterpret_cast<const unsigned char*>(""), dataLength);
      if (in == nullptr) {
        rc = ZQX_E_NO_MEMORY;
        break;
      }
    } else if (data != nullptr) {
      out = BIO_new(BIO_s_mem());
      if (out == nullptr) {
        rc = ZQX_E_NO_MEMORY;
        break;
      }
    }
    // Sets the store's verify callback: the CRL variant with ZQX_VERIFY_CHAIN_CRL, the plain one
    // otherwise.
    X509_STORE_set_verify(store, (flags & ZQX_VERIFY_CHAIN_CRL) != 0 ? zqx_internal_verify_crl : zqx_internal_verify);
    if (signerIndex < 0 || signerIndex >= signerInfoCount(p7)) {
      rc = ZQX_E_BAD_PKCS7;
      break;
    }
    if (subjectFilter != nullptr) {
      rc = ZQXCrypt_PKCS7GetSignerCertificate(hSignature, signerIndex, &signerCert);
      if (rc != 0) break;
      // The filter is checked here on the signer certificate, and again inside zqx_PKCS7_verify.
      if (ZQXCrypt_ValidateCertificate(signerCert, subjectFilter, -1) != 0) {
        rc = ZQX_E_CERT_UNTRUSTED;
        break;
      }
    }
    int p7flags = PKCS7_BINARY;
    if (detached) p7flags |= PKCS7_DETACHED;
    // Without either chain flag, the certificate path is not checked, only the signature.
    if ((flags & (ZQX_VERIFY_CHAIN | ZQX_VERIFY_CHAIN_CRL)) == 0) p7flags |= PKCS7_NOVERIFY;
    if (zqx_PKCS7_verify(p7, nullptr, in, out, store, p7flags, subjectFilter, signerIndex, checkTime) != 1) {
      int reason = static_cast<int>(zqxCryptPopLastError() & 0xFFF);
      ZQLogWrite(2, "%s %d %s VerifyPKCS7 Reason %d", kZqxSource, __LINE__, __func__, reason);
      rc = mapReason(reason);
      break;
    }
    if (out != nullptr) {
      char* got = nullptr;
      long gotLen = BIO_get_mem_data(out, &got);
      if (gotLen < 0) {
        rc = ZQX_E_OPENSSL;
        break;
      }
      // Example: 5 bytes of data against 6 bytes of content gives ZQX_E_CONTENT_DIFFERS even when
      // the first 5 bytes match.
      if (gotLen != dataLength || (gotLen > 0 && std::memcmp(got, data, static_cast<size_t>(gotLen)) != 0)) {
        rc = ZQX_E_CONTENT_DIFFERS;
        break;
      }
    }
    if (phSignerInfo != nullptr) {
      rc = ZQXCrypt_PKCS7GetSignerInfo(hSignature, signerIndex, phSignerInfo);
      if (rc != 0) break;
    }
    if (phSignerCert != nullptr) {
      if (signerCert == nullptr) rc = ZQXCrypt_PKCS7GetSignerCertificate(hSignature, signerIndex, &signerCert);
      if (rc != 0) break;
      *phSignerCert = signerCert;
      // Ownership passes to the caller, and clearing the local keeps the final free from releasing
      // it.
      signerCert = nullptr;
    }
  } while (false);
  // On failure, a signer info handle already made is freed. A signer certificate not handed out is
  // freed below.
  if (rc != 0) {
    if (phSignerInfo != nullptr) {
      ZQXCrypt_FreeHandle(*phSignerInfo);
      *phSignerInfo = nullptr;
    }
    if (phSignerCert != nullptr) *phSignerCert = nullptr;
  }
  ZQXCrypt_FreeHandle(signerCert);
  BIO_free(in);
  BIO_free(out);
  X509_STORE_free(temporary);
  return rc;
}

extern "C" int ZQXCrypt_SignAndEncrypt(ZQXCryptHandle* hCert, ZQXCryptHandle* hKey, ZQXCryptHandle* hRecipient,
                                       ZQXCryptHandle* hStore, const unsigned char* data, int dataLength,
                                       uint32_t flags, uint32_t code, ZQXCryptBlob* out) {
  // The signature inside an envelope always carries its content and its
  // certificates.
  uint32_t cleared = flags & ~(ZQX_SIGN_DETACHED | ZQX_SIGN_NO_CERTS);
  // The signature is encoded to DER and then enveloped for the single recipient with the same
  // cleared flags.
  ZQXCryptHandle* signature = nullptr;
  int rc = ZQXCrypt_Sign(hCert, hKey, hStore, data, dataLength, cleared, code, &signature);
  if (rc != 0) return rc;
  ZQXCryptBlob der{0, nullptr};
  rc = ZQXCrypt_EncodeObject(signature, ZQX_TYPE_PKCS7, &der, 0, nullptr);
  ZQXCrypt_FreeHandle(signature);
  if (rc != 0) return rc;
  ZQXCryptHandle* recipients[] = {hRecipient};
  rc = ZQXCrypt_Encrypt(recipients, 1, der.bytes, der.length, cleared, 0, out);
  ZQXCrypt_FreeBlob(&der);
  return rc;
}

// Decrypts the envelope, decodes the inner signature, and verifies signer 0 with no filter and the
// embedded content, then returns that content. The signer certificate is released again if any
// later step fails.
extern "C" int ZQXCrypt_DecryptAndVerify(ZQXCryptHandle* hStore, ZQXCryptHandle* hRecipient, ZQXCryptHandle* hKey,
                                         const unsigned char* der, int length, void*, uint32_t flags,
                                         ZQXCryptBlob* content, ZQXCryptHandle** phSignerCert) {
  ZQXCryptBlob inner{0, nullptr};
  int rc = ZQXCrypt_Decrypt(hRecipient, hKey, der, length, 0, &inner);
  if (rc != 0) return rc;
  ZQXCryptHandle* signature = nullptr;
  rc = ZQXCrypt_DecodeObject(&signature, ZQX_TYPE_PKCS7, inner.bytes, inner.length, 0, nullptr);
  ZQXCrypt_FreeBlob(&inner);
  if (rc != 0) return rc;
  // Null data means the embedded content is verified but not compared.
  rc = ZQXCrypt_Verify(hStore, signature, nullptr, 0, nullptr, 0, flags, 0, nullptr, phSignerCert);
  if (rc == 0) rc = ZQXCrypt_PKCS7GetContent(signature, content);
  if (rc != 0 && phSignerCert != nullptr) {
    ZQXCrypt_FreeHandle(*phSignerCert);
    *phSignerCert = nullptr;
  }
  ZQXCrypt_FreeHandle(signature);
  return rc;
}
