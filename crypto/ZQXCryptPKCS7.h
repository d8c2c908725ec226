#pragma once
// PKCS#7 / CMS messages: SignedData made through key handles, CMS
// EnvelopedData for recipient certificates, SignedData verification and the
// accessors of a SignedData handle.

#include <cstdint>

#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "crypto/ZQXCryptTypes.h"

// Signing flags of ZQXCrypt_Sign.
enum : uint32_t {
  ZQX_SIGN_DETACHED = 0x4000,
  ZQX_SIGN_ATTRIBUTES = 0x400,
  ZQX_SIGN_NO_CERTS = 0x100,
  ZQX_SIGN_CHAIN = 0x200,
};

// Verification flags of ZQXCrypt_Verify.
enum : uint32_t {
  ZQX_VERIFY_DETACHED = 0x4000,
  ZQX_VERIFY_CHAIN = 0x1,
  ZQX_VERIFY_CHAIN_CRL = 0x2,
};

extern "C" {

// ---- Signing and enveloping ------------------------------------------------
int ZQXCrypt_Sign(ZQXCryptHandle* hCert, ZQXCryptHandle* hKey, ZQXCryptHandle* hStore,
                  const unsigned char* data, int dataLength, uint32_t flags, uint32_t code,
                  ZQXCryptHandle** phSignature);
int ZQXCrypt_Encrypt(ZQXCryptHandle** certs, int count, const unsigned char* data, int dataLength,
                     uint32_t cipher, uint32_t padding, ZQXCryptBlob* out);
int ZQXCrypt_Decrypt(ZQXCryptHandle* hCert, ZQXCryptHandle* hKey, const unsigned char* der, int length,
                     uint32_t flags, ZQXCryptBlob* out);

// ---- Code signing and signatures made elsewhere --------------------------------
// A detached SignedData over the hash bytes whose signed contentType names
// the code-signing indirect data content (1.3.6.1.4.1.311.2.1.4), signed
// with MD5 through the key handle; the chain of the store goes with it. The
// description and URL are not placed in the signature.
int ZQXCrypt_CodeSignHash(ZQXCryptHandle* hCert, ZQXCryptHandle* hKey, ZQXCryptHandle* hStore,
                          const unsigned char* hash, int hashLength, void* ignored, const char* description,
                          const char* url, uint32_t code, ZQXCryptHandle** phSignature);
// A SignedData around a signature made elsewhere over the content's digest
// (for RSA over the DigestInfo of zqxCrypt_EncodeDigestInfo). Flags 0x100
// leave the certificate out, 0x4000 make it detached. Failure after the
// argument checks: 5001.
int zqxCrypt_GeneratePKCS7WithHandle(const unsigned char* signature, int signatureLength, ZQXCryptHandle* hCert,
                                     const unsigned char* content, int contentLength, uint32_t flags,
                                     uint32_t code, ZQXCryptHandle** phSignature);
int zqxCrypt_GeneratePKCS7WithCertText(const unsigned char* signature, int signatureLength, const char* certText,
                                       int certTextLength, const unsigned char* content, int contentLength,
                                       uint32_t flags, uint32_t code, ZQXCryptHandle** phSignature);
// The DER DigestInfo (RFC 8017 9.2) of a digest in a buffer from OpenSSL's
// allocator, one byte longer than the DER; free with OPENSSL_free.
int zqxCrypt_EncodeDigestInfo(const unsigned char* digest, int digestLength, int digestCode, unsigned char** out,
                              int* outLength);

// ---- Verification and accessors ---------------------------------------------
int ZQXCrypt_Verify(ZQXCryptHandle* hStore, ZQXCryptHandle* hSignature, const unsigned char* data,
                    int dataLength, const char* subjectFilter, int signerIndex, uint32_t flags,
                    int64_t checkTime, ZQXCryptHandle** phSignerInfo, ZQXCryptHandle** phSignerCert);
int ZQXCrypt_ComposeSignature(ZQXCryptHandle* hCert, ZQXCryptHandle* hDigest, void* reserved,
                              ZQXCryptHandle** phSignature);
int ZQXCrypt_SignAndEncrypt(ZQXCryptHandle* hCert, ZQXCryptHandle* hKey, ZQXCryptHandle* hRecipient,
                            ZQXCryptHandle* hStore, const unsigned char* data, int dataLength,
                            uint32_t flags, uint32_t code, ZQXCryptBlob* out);
int ZQXCrypt_DecryptAndVerify(ZQXCryptHandle* hStore, ZQXCryptHandle* hRecipient, ZQXCryptHandle* hKey,
                              const unsigned char* der, int length, void* reserved, uint32_t flags,
                              ZQXCryptBlob* content, ZQXCryptHandle** phSignerCert);
int ZQXCrypt_PKCS7GetSignerInfoCount(ZQXCryptHandle* hSignature, int* count);
int ZQXCrypt_PKCS7GetSignerInfo(ZQXCryptHandle* hSignature, int index, ZQXCryptHandle** phSignerInfo);
int ZQXCrypt_PKCS7GetEncryptedDigest(ZQXCryptHandle* hSignature, int index, ZQXCryptBlob* out);
int ZQXCrypt_SignatureGetAlgorithm(ZQXCryptHandle* hSignature, void* reserved, int index, char** name);
int ZQXCrypt_PKCS7GetSignerCertificate(ZQXCryptHandle* hSignature, int index, ZQXCryptHandle** phCert);
int ZQXCrypt_PKCS7GetContent(ZQXCryptHandle* hSignature, ZQXCryptBlob* out);
int ZQXCrypt_PKCS7GetUserCertificate(ZQXCryptHandle* hCerts, ZQXCryptHandle** phCert);
int ZQXCrypt_PKCS7GetCertChain(ZQXCryptHandle* hCerts, ZQXCryptHandle** phChain);
int ZQXCrypt_PKCS7AddSignerCertificate(ZQXCryptHandle* hSignature, ZQXCryptHandle* hCert);

}  // extern "C"

// ---- Library-internal -----------------------------------------------------
// The library's SignedData signer; every signature comes from the key
// handle's encrypt slot. Null on failure with an OpenSSL error queued.
PKCS7* zqxCrypt_PKCS7_sign(X509* signer, ZQXCryptHandle* hKey, STACK_OF(X509) * certs,
                           const unsigned char* data, int dataLength, int flags, uint32_t code);
PKCS7_SIGNER_INFO* zqxCrypt_PKCS7_add_signature(PKCS7* p7, X509* cert, ZQXCryptHandle* hKey, const EVP_MD* md);
int zqxCrypt_PKCS7_SIGNER_INFO_set(PKCS7_SIGNER_INFO* si, X509* cert, ZQXCryptHandle* hKey, const EVP_MD* md);
// The final step of SignedData and signed-and-enveloped data: signs every
// signer info without a signature through the key handle and stores the
// content (the encrypted content for signed-and-enveloped data).
int zqxCrypt_PKCS7_dataFinal(PKCS7* p7, BIO* bio, ZQXCryptHandle* hKey);

// EnvelopedData for the recipients. The padding byte selects RSAES-OAEP when
// its high four bits are 0x40, with the digest of its low four bits (0 or 2
// SHA-1, 3-6 SHA-224 to SHA-512; others refused); anything else keeps
// PKCS#1 v1.5. Null on failure with a PKCS7 reason queued.
PKCS7* zqxCrypt_PKCS7_encrypt(STACK_OF(X509) * recipients, const EVP_CIPHER* cipher, const unsigned char* data,
                              int dataLength, int flags, uint32_t padding);
// OpenSSL's content chain, except that each recipient key of enveloped and
// signed-and-enveloped data is encrypted by encodeRecipientInfo (padding 1
// PKCS#1 v1.5, 4 OAEP under oaepMd).
BIO* zqxCrypt_PKCS7_dataInit(PKCS7* p7, BIO* bio, int padding, const EVP_MD* oaepMd);
int zqxCrypt_PKCS7_encodeRecipientInfo(PKCS7_RECIP_INFO* ri, const unsigned char* key, int keyLength, int padding,
                                       const EVP_MD* oaepMd);
// Writes the content of EnvelopedData to out, the content key opened by the
// key handle's decrypt slot for the recipient named by cert. 1 or 0.
int zqxCrypt_PKCS7_decrypt(PKCS7* p7, ZQXCryptHandle* hKey, X509* cert, BIO* out, int flags);
// The decoding chain of signed, enveloped or signed-and-enveloped data: the
// digest BIOs of a signed type over the decrypted content.
BIO* zqxCrypt_PKCS7_dataDecode(PKCS7* p7, ZQXCryptHandle* hKey, BIO* in, X509* cert);
// Signed-and-enveloped data signed through the key handle; recipient keys
// use PKCS#1 v1.5.
PKCS7* zqxCrypt_PKCS7_signAndEnvelope(X509* signer, ZQXCryptHandle* hKey, STACK_OF(X509) * certs,
                                      STACK_OF(X509) * recipients, const EVP_CIPHER* cipher, BIO* data, int flags,
                                      uint32_t code);
int zqxCrypt_RSA_sign(int digestNid, const unsigned char* digest, unsigned int digestLength,
                      unsigned char* signature, unsigned int* signatureLength, PKCS7_SIGNER_INFO* si,
                      ZQXCryptHandle* hKey);
int zqxCrypt_CheckKeyPair(ZQXCryptHandle* hKey, EVP_PKEY* publicKey);
// The signer info's digestEncryptionAlgorithm for a non-PSS signature: the
// base key type of the key handle (rsaEncryption, id-ecPublicKey) with a NULL
// parameter.
bool zqxCryptSetSignerKeyAlgorithm(PKCS7_SIGNER_INFO* si, ZQXCryptHandle* hKey);
// Unless PKCS7_NOATTR: the signed contentType = data and, unless
// PKCS7_NOSMIMECAP, SMIMECapabilities with OpenSSL's simple list (failure:
// PKCS7 reason 65).
bool zqxCryptAddDataAttributes(PKCS7_SIGNER_INFO* si, int flags);
// The signer's data attributes, then the final step that signs with the key
// handle; false with a PKCS7 reason queued.
bool zqxCryptSignFinal(PKCS7* p7, BIO* chain, PKCS7_SIGNER_INFO* si, int flags, ZQXCryptHandle* hKey);
// Ends a building function: frees the BIO chain and hands out p7 when the
// steps went through, else frees it and answers null.
PKCS7* zqxCryptHandOut(PKCS7* p7, BIO* chain, bool ok);
// The running digest context of the chain's digest BIO for the digest nid;
// null when there is none (noContext, when given, tells a digest BIO
// without a context).
EVP_MD_CTX* zqxCryptFindDigestBio(BIO* bio, int nid, bool* noContext);

// The code-signing SignedData signer (MD5, contentType attribute of the
// indirect data content). Null on failure with a PKCS7 reason queued.
PKCS7* zqxCrypt_PKCS7_codeSign(X509* signer, ZQXCryptHandle* hKey, STACK_OF(X509) * certs, BIO* data,
                               const char* description, const char* url, int ignored, int flags);

// The library's SignedData verification of one signer: 1 verified, 0 failed
// with an OpenSSL error queued (a PKCS#7 reason, or the chain's verification
// error used as the reason).
int zqx_PKCS7_verify(PKCS7* p7, STACK_OF(X509) * extraCerts, BIO* content, BIO* out, X509_STORE* store,
                     int flags, const char* subjectFilter, int signerIndex, int64_t checkTime);

int zqxCryptOCSPGetBasicResponse(OCSP_RESPONSE* response, OCSP_BASICRESP** basic);
int zqxCryptOCSPGetVerifiedBasicResponse(OCSP_RESPONSE* response, ZQXCryptHandle* hPubKey,
                                         OCSP_BASICRESP** basic);
int zqxCryptOCSPVerifyBasicResponse(OCSP_BASICRESP* basic, ZQXCryptHandle* hPubKey);
