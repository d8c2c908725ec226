// CMS EnvelopedData (RFC 5652 section 6) for recipient certificates, and its
// decryption with a key handle's key.

#include <cstring>

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptPKCS7.h"

namespace {

constexpr const char* kZqxSource = "ZQXCrypt";

// Content cipher codes; null entries are refused.
constexpr const char* kCiphers[] = {"DES-CBC",     "DES-CBC",     "DES-EDE3-CBC", nullptr,
                                    "RC4",         "AES-128-CBC", "AES-192-CBC",  "AES-256-CBC"};

const char* recipientDigest(uint32_t padding) {
  switch (padding & 0x0F) {
    case 3: return "SHA224";
    case 4: return "SHA256";
    case 5: return "SHA384";
    case 6: return "SHA512";
    default: return "SHA1";
  }
}

bool setUpRecipient(CMS_RecipientInfo* ri, X509* cert, uint32_t padding, const EVP_MD* md) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EVP_PKEY_CTX* ctx = CMS_RecipientInfo_get0_pkey_ctx(ri);
  if (key == nullptr || ctx == nullptr) return true;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      // RFC 8017 RSAES-OAEP with the same digest for OAEP and MGF1.
      if ((padding & 0xF0) == 0x40) {
        return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
               EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
      }
      return true;
    case EVP_PKEY_EC:
      // The key-derivation digest of the ECDH key agreement (RFC 5753).
      return EVP_PKEY_CTX_set_ecdh_kdf_md(ctx, md) > 0;
    default: return true;
  }
}

// The DER of the envelope written straight into the blob by the output
// rule (a library buffer has exactly its length), so a large message is not
// copied once more on its way out.
int putDer(CMS_ContentInfo* cms, ZQXCryptBlob* out) {
  int len = i2d_CMS_ContentInfo(cms, nullptr);
  if (len <= 0) return ZQX_E_BAD_ENCODING;
  bool allocate = out->bytes == nullptr;
  if (!allocate && out->length < len) {
    out->length = len;
    return ZQX_E_BUFFER_TOO_SMALL;
  }
  auto* buffer = allocate ? static_cast<unsigned char*>(ZQXCrypt_Malloc(static_cast<size_t>(len))) : out->bytes;
  if (buffer == nullptr) return ZQX_E_NO_MEMORY;
  unsigned char* p = buffer;
  if (i2d_CMS_ContentInfo(cms, &p) != len) {
    if (allocate) ZQXCrypt_Free(buffer);
    return ZQX_E_BAD_ENCODING;
  }
  out->bytes = buffer;
  out->length = len;
  return ZQX_OK;
}

}  // namespace

extern "C" int ZQXCrypt_Encrypt(ZQXCryptHandle** certs, int count, const unsigned char* data, int dataLength,
                                uint32_t cipher, uint32_t padding, ZQXCryptBlob* out) {
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  if (count < 0 || (count > 0 && certs == nullptr) || dataLength < 0 || (data == nullptr && dataLength > 0))
    return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  uint32_t code = cipher & 0xFF;
  if (code >= sizeof kCiphers / sizeof kCiphers[0] || kCiphers[code] == nullptr) return ZQX_E_INVALID_ARG;
  const EVP_CIPHER* evpCipher = EVP_get_cipherbyname(kCiphers[code]);
  if (evpCipher == nullptr) return ZQX_E_UNAVAILABLE;
  CMS_ContentInfo* cms = CMS_EnvelopedData_create(evpCipher);
  if (cms == nullptr) return ZQX_E_OPENSSL;
  const EVP_MD* md = EVP_get_digestbyname(recipientDigest(padding));
  BIO* in = nullptr;
  int rc = 0;
  int certsGiven = 0;
  int recipients = 0;
  do {
    for (int i = 0; i < count; ++i) {
      // Only certificate handles can name a recipient; anything else is
      // skipped like a certificate that cannot be added.
      ZQXCryptHandle* h = certs[i];
      auto* cert = h != nullptr && h->type == ZQX_TYPE_CERT ? static_cast<X509*>(h->object) : nullptr;
      if (cert == nullptr) continue;
      ++certsGiven;
      CMS_RecipientInfo* ri = CMS_add1_recipient_cert(cms, cert, CMS_BINARY | CMS_KEY_PARAM);
      if (ri == nullptr) {
        // A certificate that cannot be a recipient is skipped.
        ERR_clear_error();
        continue;
      }
      if (!setUpRecipient(ri, cert, padding, md)) {
        rc = ZQX_E_OPENSSL;
        break;
      }
      ++recipients;
    }
    if (rc != 0) break;
    // Recipients were asked for but none could be added: an envelope that
    // nobody can open is a failure, not a result. (An empty list asked for
    // with count 0 stays an envelope without recipients.)
    if (count > 0 && recipients == 0) {
      ZQX_LOG("no recipient among %d handle(s), %d certificate(s)", count, certsGiven);
      rc = certsGiven > 0 ? ZQX_E_BAD_KEY : ZQX_E_INVALID_ARG;
      break;
    }
    in = BIO_new_mem_buf(data != nullptr ? data : reinterpret_cast<const unsigned char*>(""), dataLength);
    if (in == nullptr) {
      rc = ZQX_E_NO_MEMORY;
      break;
    }
    CMS_set_detached(cms, 0);
    if (CMS_final(cms, in, nullptr, CMS_BINARY) != 1) {
      rc = ZQX_E_OPENSSL;
      break;
    }
    rc = putDer(cms, out);
  } while (false);
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  return rc;
}

extern "C" int ZQXCrypt_Decrypt(ZQXCryptHandle* hCert, ZQXCryptHandle* hKey, const unsigned char* der, int length,
                                uint32_t, ZQXCryptBlob* out) {
  ZQX_CHECK_HANDLE(hKey, ZQX_TYPE_PRIVATE_KEY, "hKey");
  if (out == nullptr) return ZQX_E_INVALID_ARG;
  zqxCryptEnsureInit();
  if (der == nullptr || length <= 0) return ZQX_E_BAD_PKCS7;
  const unsigned char* p = der;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, length);
  if (cms == nullptr) return ZQX_E_BAD_PKCS7;
  X509* cert = nullptr;
  int rc = 0;
  BIO* plain = nullptr;
  do {
    if (hCert != nullptr) {
      rc = zqxCryptCheckHandle(hCert, ZQX_TYPE_CERT, "hCert", kZqxSource, __LINE__, __func__);
      if (rc != 0) break;
      cert = static_cast<X509*>(hCert->object);
      EVP_PKEY* pub = X509_get0_pubkey(cert);
      if (pub == nullptr) {
        rc = ZQX_E_OPENSSL;
        break;
      }
      rc = zqxCrypt_CheckKeyPair(hKey, pub);
      if (rc != 0) break;
    }
    plain = BIO_new(BIO_s_mem());
    if (plain == nullptr) {
      rc = ZQX_E_NO_MEMORY;
      break;
    }
    if (CMS_decrypt(cms, static_cast<EVP_PKEY*>(hKey->object), cert, nullptr, plain, CMS_BINARY) != 1) {
      unsigned long err = zqxCryptPopLastError();
      int reason = ERR_GET_REASON(err);
      if (reason == CMS_R_CONTENT_TYPE_NOT_ENVELOPED_DATA || reason == CMS_R_TYPE_NOT_ENVELOPED_DATA) {
        rc = ZQX_E_BAD_PKCS7;
      } else if (reason == CMS_R_DECRYPT_ERROR) {
        rc = ZQX_E_DECRYPT_FAILED;
      } else if (reason == CMS_R_NO_CONTENT) {
        rc = ZQX_E_BAD_CERT;
      } else {
        char text[256];
        ERR_error_string_n(err, text, sizeof text);
        ZQX_LOG("CMS_decrypt %d '%s'", reason, text);
        rc = ZQX_E_DECRYPT_FAILED;
      }
      break;
    }
    char* bytes = nullptr;
    long n = BIO_get_mem_data(plain, &bytes);
    if (n < 0) {
      rc = ZQX_E_OPENSSL;
      break;
    }
    // An allocated buffer carries one zero byte after the decrypted data.
    rc = zqxCryptBlobPut(out, bytes, static_cast<int>(n), true);
  } while (false);
  if (plain != nullptr) {
    // The decrypted content is wiped before the buffer goes.
    BUF_MEM* buf = nullptr;
    BIO_get_mem_ptr(plain, &buf);
    if (buf != nullptr && buf->data != nullptr) OPENSSL_cleanse(buf->data, buf->max);
    BIO_free(plain);
  }
  CMS_ContentInfo_free(cms);
  return rc;
}
