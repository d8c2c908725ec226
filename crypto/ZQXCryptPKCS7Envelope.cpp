// PKCS#7 EnvelopedData with RSAES-OAEP recipients (RFC 4055), decryption of
// enveloped and signed-and-enveloped data through a key handle's decrypt
// slot, and signed-and-enveloped data signed through a key handle.

#include <cstring>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/ZQXCryptPKCS7Reasons.h"
#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptLog.h"
#include "crypto/ZQXCryptPKCS7.h"
#include "platform/ossl/ExData.h"

namespace {

using namespace brix::crypto::pkcs7;

constexpr const char* kZqxSource = "ZQXCrypt";

constexpr int kReasonKeyWrongLength = 100;  // decrypted key is the wrong length
constexpr int kReasonUnsupportedCipher = PKCS7_R_UNSUPPORTED_CIPHER_TYPE;    // 111
constexpr int kReasonUnsupportedType = PKCS7_R_UNSUPPORTED_CONTENT_TYPE;     // 112
constexpr int kReasonWrongType = PKCS7_R_WRONG_CONTENT_TYPE;                 // 113
constexpr int kReasonNoRecipient = PKCS7_R_NO_RECIPIENT_MATCHES_CERTIFICATE;  // 115
constexpr int kReasonDecryptError = PKCS7_R_DECRYPT_ERROR;                   // 119
constexpr int kReasonAddRecipient = PKCS7_R_ERROR_ADDING_RECIPIENT;          // 120
constexpr int kReasonSetCipher = PKCS7_R_ERROR_SETTING_CIPHER;               // 121
constexpr int kReasonDataFinal = 125;  // PKCS7_dataFinal failed
constexpr int kReasonNoContent = PKCS7_R_NO_CONTENT;                         // 122
constexpr int kReasonCtrlFailure = PKCS7_R_ENCRYPTION_CTRL_FAILURE;  // 149
constexpr int kReasonDecryptedKeyError = 6;

// RSAES-OAEP padding of the key handle's decrypt slot.
constexpr uint32_t kDecryptOaep = 0x40;
// RSA padding selectors passed to the recipient encoder; only the OAEP value adds digest setup
// there.
constexpr int kPaddingPkcs1 = 1;
constexpr int kPaddingOaep = 4;
// Size of the stack buffer used to copy decrypted content to the caller's BIO in chunks.
constexpr int kPiece = 4096;

// RFC 4055 RSAES-OAEP-params as this library writes them: SHA-1 with every
// field at its default, the SHA-2 digests with hashAlgorithm and
// maskGenAlgorithm (parameters absent) and pSourceAlgorithm at its default.
constexpr unsigned char kOaepSha1[] = {0x30, 0x00};
#define ZQX_OAEP_PARAMS(last)                                                                         \
  {0x30, 0x2B, 0xA0, 0x0D, 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last, \
   0xA1, 0x1A, 0x30, 0x18, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08, 0x30, 0x0B, \
   0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, last}
constexpr unsigned char kOaepSha224[] = ZQX_OAEP_PARAMS(0x04);
constexpr unsigned char kOaepSha256[] = ZQX_OAEP_PARAMS(0x01);
constexpr unsigned char kOaepSha384[] = ZQX_OAEP_PARAMS(0x02);
constexpr unsigned char kOaepSha512[] = ZQX_OAEP_PARAMS(0x03);
#undef ZQX_OAEP_PARAMS
// Pins the SHA-2 parameter encodings at 45 bytes, so an edit to the macro that changes their
// length fails to compile.
static_assert(sizeof(kOaepSha256) == 45);

struct OaepRow {
  int code;  // low four bits of the padding byte
  const char* digest;
  const unsigned char* der;
  int length;
};
// Codes 0 and 2 both select SHA-1 with the empty parameter encoding. Code 1 and codes 7 to 15 have
// no row, so those paddings fail as an unknown digest.
constexpr OaepRow kOaepRows[] = {
    {0, "SHA1", kOaepSha1, sizeof kOaepSha1},       {2, "SHA1", kOaepSha1, sizeof kOaepSha1},
    {3, "SHA224", kOaepSha224, sizeof kOaepSha224}, {4, "SHA256", kOaepSha256, sizeof kOaepSha256},
    {5, "SHA384", kOaepSha384, sizeof kOaepSha384}, {6, "SHA512", kOaepSha512, sizeof kOaepSha512},
};



// The high nibble picks the scheme: 0x40 through 0x4F select OAEP, and anything else falls back to
// PKCS#1 v1.5.
bool selectsOaep(uint32_t padding) { return (padding & 0xF0) == 0x40; }

// The low nibble picks the row. For example, padding 0x44 has low nibble 4 and selects SHA256 with
// its 45-byte parameters, while 0x41 finds no row.
const OaepRow* oaepRow(uint32_t padding) {
  for (const OaepRow& row : kOaepRows)
    if (row.code == static_cast<int>(padding & 0x0F)) return &row;
  return nullptr;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
RSA* rsaOf(ZQXCryptHandle* hKey) {
  auto* pkey = static_cast<EVP_PKEY*>(hKey->object);
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return nullptr;
  return const_cast<RSA*>(EVP_PKEY_get0_RSA(pkey));
}
#pragma GCC diagnostic pop

// Appends b to the chain whose head is *head.
void append(BIO** head, BIO* b) {
  // BIO_push places b after the last BIO of the chain, so BIOs run in the order they are appended.
  if (*head == nullptr)
    *head = b;
  else
    BIO_push(*head, b);
}

// One digest BIO per digest algorithm of a signed type.
bool pushDigests(STACK_OF(X509_ALGOR) * algs, BIO** head) {
  // For an empty algorithm list nothing is pushed and the result is true.
  for (int i = 0; i < sk_X509_ALGOR_num(algs); ++i) {
    const EVP_MD* md = EVP_get_digestbyobj(sk_X509_ALGOR_value(algs, i)->algorithm);
    if (md == nullptr) {
      // An algorithm the library cannot name stops the chain. The BIOs already pushed stay on
      // *head for the owner to free.
      raise(kReasonUnknownDigest);
      return false;
    }
    BIO* b = BIO_new(BIO_f_md());
    if (b == nullptr) {
      ERR_raise(ERR_LIB_PKCS7, ERR_R_BIO_LIB);
      return false;
    }
    BIO_set_md(b, md);
    append(head, b);
  }
  return true;
}

// The end of a content chain: the caller's BIO, nothing (detached), the
// content bytes or an empty memory BIO.
BIO* contentEnd(PKCS7* p7, BIO* in, ASN1_OCTET_STRING* body) {
  // The caller's BIO wins. After it comes a null sink for detached messages, then the stored
  // content bytes, and finally an empty memory BIO.
  if (in != nullptr) return in;
  if (PKCS7_get_detached(p7) != 0) return BIO_new(BIO_s_null());
  if (body != nullptr && body->length > 0) return BIO_new_mem_buf(body->data, body->length);
  BIO* mem = BIO_new(BIO_s_mem());
  // An EOF return of 0 makes reads of the empty BIO report end of data instead of asking to retry.
  if (mem != nullptr) BIO_set_mem_eof_return(mem, 0);
  return mem;
}

// Frees the whole chain when it goes out of scope. To keep the chain, set head to nullptr first,
// as both chain builders do before returning.
struct BioChain {
  BIO* head = nullptr;
  ~BioChain() { BIO_free_all(head); }
};

// The recipients and the encrypted content of an enveloped or a
// signed-and-enveloped message; the latter's digests go on the chain.
struct EnvelopeParts {
  STACK_OF(PKCS7_RECIP_INFO)* recipients = nullptr;
  PKCS7_ENC_CONTENT* enc = nullptr;
};
bool isEnveloped(int nid) { return nid == NID_pkcs7_enveloped || nid == NID_pkcs7_signedAndEnveloped; }
// nid must already be one of the two enveloped types; anything that is not plain enveloped is read
// as signed-and-enveloped.
bool readEnvelope(PKCS7* p7, int nid, EnvelopeParts* parts, BioChain* chain) {
  if (nid == NID_pkcs7_enveloped) {
    parts->recipients = p7->d.enveloped->recipientinfo;
    parts->enc = p7->d.enveloped->enc_data;
    return true;
  }
  parts->recipients = p7->d.signed_and_enveloped->recipientinfo;
  parts->enc = p7->d.signed_and_enveloped->enc_data;
  // For signed-and-enveloped data, the digest BIOs sit ahead of the cipher BIO, so content is
  // digested before it is encrypted or after it is decrypted.
  return pushDigests(p7->d.signed_and_enveloped->md_algs, &chain->head);
}

}  // namespace

// Returns 1 once the content key is encrypted to the recipient's certificate key and stored in
// enc_key, and 0 on any failure, including an empty key.
int zqxCrypt_PKCS7_encodeRecipientInfo(PKCS7_RECIP_INFO* ri, const unsigned char* key, int keyLength, int padding,
                                       const EVP_MD* oaepMd) {
  EVP_PKEY* pkey = X509_get0_pubkey(ri->cert);
  if (pkey == nullptr || keyLength <= 0) return 0;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    return 0;
  }
  int ok = 0;
  unsigned char* ek = nullptr;
  size_t ekLength = 0;
  do {
    if (padding == kPaddingOaep) {
      // RFC 8017 RSAES-OAEP with the empty label, OAEP and MGF1 under one
      // digest.
      if (oaepMd == nullptr || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0 ||
          EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, oaepMd) <= 0 || EVP_PKEY_CTX_set_rsa_oaep_md(ctx, oaepMd) <= 0 ||
          EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, nullptr, 0) <= 0) {
        raise(kReasonCtrlFailure);
        break;
      }
    }
    // OpenSSL 3's key contexts take no PKCS#7 control: the recipient's
    // algorithm identifier was set when the recipient was added.
    if (EVP_PKEY_encrypt(ctx, nullptr, &ekLength, key, static_cast<size_t>(keyLength)) <= 0) break;
    ek = static_cast<unsigned char*>(OPENSSL_malloc(ekLength));
    if (ek == nullptr) {
      raise(kReasonNoMemory);
      break;
    }
    if (EVP_PKEY_encrypt(ctx, ek, &ekLength, key, static_cast<size_t>(keyLength)) <= 0) break;
    // enc_key takes ownership of ek, and clearing ek keeps the free below from releasing it.
    ASN1_STRING_set0(ri->enc_key, ek, static_cast<int>(ekLength));
    ek = nullptr;
    ok = 1;
  } while (false);
  OPENSSL_free(ek);
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

BIO* zqxCrypt_PKCS7_dataInit(PKCS7* p7, BIO* bio, int padding, const EVP_MD* oaepMd) {
  // A message with no body is refused.
  if (p7 == nullptr || p7->d.ptr == nullptr) {
    raise(kReasonNoContent);
    return nullptr;
  }
  const int nid = OBJ_obj2nid(p7->type);
  // No recipients to encrypt for: OpenSSL's own chain.
  if (!isEnveloped(nid)) return PKCS7_dataInit(p7, bio);
  BioChain chain;
  EnvelopeParts parts;
  if (!readEnvelope(p7, nid, &parts, &chain)) return nullptr;
  STACK_OF(PKCS7_RECIP_INFO)* recipients = parts.recipients;
  PKCS7_ENC_CONTENT* enc = parts.enc;
  // The cipher must already have been set on the message (PKCS7_set_cipher) before the chain is
  // built.
  const EVP_CIPHER* cipher = enc->cipher;
  if (cipher == nullptr) {
    raise(PKCS7_R_CIPHER_NOT_INITIALIZED);
    return nullptr;
  }
  BIO* cbio = BIO_new(BIO_f_cipher());
  if (cbio == nullptr) return nullptr;
  // cbio belongs to the chain from here on, so every early return below frees it through BioChain.
  append(&chain.head, cbio);
  EVP_CIPHER_CTX* ctx = nullptr;
  BIO_get_cipher_ctx(cbio, &ctx);
  int keyLength = EVP_CIPHER_get_key_length(cipher);
  int ivLength = EVP_CIPHER_get_iv_length(cipher);
  unsigned char key[EVP_MAX_KEY_LENGTH];
  unsigned char iv[EVP_MAX_IV_LENGTH];
  // Lengths outside the fixed key and IV buffers are refused before anything is written to them.
  if (keyLength <= 0 || keyLength > EVP_MAX_KEY_LENGTH || ivLength < 0 || ivLength > EVP_MAX_IV_LENGTH) return nullptr;
  X509_ALGOR* alg = enc->algorithm;
  // The content algorithm's identifier is replaced with the cipher's own, so what is written
  // matches the cipher actually used.
  ASN1_OBJECT_free(alg->algorithm);
  alg->algorithm = OBJ_nid2obj(EVP_CIPHER_get_type(cipher));
  // The context is first set up without a key so that it can produce a random key of the cipher's
  // length; the second init installs that key and the random IV.
  bool ok = (ivLength == 0 || RAND_bytes(iv, ivLength) == 1) &&
            EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 1) == 1 &&
            EVP_CIPHER_CTX_rand_key(ctx, key) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, ivLength > 0 ? iv : nullptr, 1) == 1;
  if (ok && ivLength > 0) {
    if (alg->parameter == nullptr) alg->parameter = ASN1_TYPE_new();
    // A cipher with an IV records it as algorithm parameters, so the recipient can rebuild the
    // context.
    ok = alg->parameter != nullptr && EVP_CIPHER_param_to_asn1(ctx, alg->parameter) > 0;
  }
  // Every recipient gets the same content key, each encrypted to its own certificate key; the
  // first failure stops the loop.
  for (int i = 0; ok && i < sk_PKCS7_RECIP_INFO_num(recipients); ++i)
    ok = zqxCrypt_PKCS7_encodeRecipientInfo(sk_PKCS7_RECIP_INFO_value(recipients, i), key, keyLength, padding,
                                            oaepMd) == 1;
  // The plaintext key is wiped whether or not the recipients were all encoded.
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) return nullptr;
  // With no caller BIO, the chain ends in a null sink for detached messages or an empty memory BIO
  // otherwise.
  BIO* end = bio != nullptr ? bio : contentEnd(p7, nullptr, nullptr);
  if (end == nullptr) return nullptr;
  append(&chain.head, end);
  BIO* head = chain.head;
  chain.head = nullptr;
  return head;
}

PKCS7* zqxCrypt_PKCS7_encrypt(STACK_OF(X509) * recipients, const EVP_CIPHER* cipher, const unsigned char* data,
                              int dataLength, int, uint32_t padding) {
  // A negative length, or a null buffer with a positive length, is refused; empty data is allowed.
  if (dataLength < 0 || (data == nullptr && dataLength > 0)) return nullptr;
  PKCS7* p7 = PKCS7_new();
  if (p7 == nullptr || PKCS7_set_type(p7, NID_pkcs7_enveloped) != 1) {
    PKCS7_free(p7);
    raise(kReasonNoMemory);
    return nullptr;
  }
  bool ok = false;
  BIO* chain = nullptr;
  do {
    if (cipher == nullptr || PKCS7_set_cipher(p7, cipher) != 1) {
      raise(kReasonSetCipher);
      break;
    }
    int rsaPadding = kPaddingPkcs1;
    const EVP_MD* oaepMd = nullptr;
    const OaepRow* row = nullptr;
    // With OAEP selected, both the digest and the encoded parameters come from the padding's table
    // row; otherwise PKCS#1 v1.5 is used and no parameters are written.
    if (selectsOaep(padding)) {
      row = oaepRow(padding);
      if (row == nullptr || (oaepMd = EVP_get_digestbyname(row->digest)) == nullptr) {
        raise(kReasonUnknownDigest);
        break;
      }
      rsaPadding = kPaddingOaep;
    }
    bool added = true;
    for (int i = 0; added && i < sk_X509_num(recipients); ++i) {
      PKCS7_RECIP_INFO* ri = PKCS7_add_recipient(p7, sk_X509_value(recipients, i));
      if (ri == nullptr) {
        raise(kReasonAddRecipient);
        added = false;
        break;
      }
      if (row == nullptr) continue;
      ASN1_STRING* params = ASN1_STRING_new();
      if (params == nullptr || ASN1_STRING_set(params, row->der, row->length) != 1 ||
          X509_ALGOR_set0(ri->key_enc_algor, OBJ_nid2obj(NID_rsaesOaep), V_ASN1_SEQUENCE, params) != 1) {
        // If X509_ALGOR_set0 failed, params was not taken, so it is freed here.
        ASN1_STRING_free(params);
        raise(kReasonAddRecipient);
        added = false;
      }
    }
    if (!added) break;
    chain = zqxCrypt_PKCS7_dataInit(p7, nullptr, rsaPadding, oaepMd);
    if (chain == nullptr) {
      raise(kReasonNoMemory);
      break;
    }
    // Written in one call; a short write leaves ok false.
    if (dataLength > 0 && BIO_write(chain, data, dataLength) != dataLength) break;
    (void)BIO_flush(chain);
    // Finalising moves the encrypted bytes from the chain into the message body.
    if (PKCS7_dataFinal(p7, chain) != 1) {
      raise(kReasonDataFinal);
      break;
    }
    ok = true;
  } while (false);
  return zqxCryptHandOut(p7, chain, ok);
}

BIO* zqxCrypt_PKCS7_dataDecode(PKCS7* p7, ZQXCryptHandle* hKey, BIO* in, X509* cert) {
  if (p7 == nullptr || p7->d.ptr == nullptr || hKey == nullptr || hKey->object == nullptr) {
    raise(kReasonNoContent);
    return nullptr;
  }
  BioChain chain;
  EnvelopeParts parts;
  ASN1_OCTET_STRING* body = nullptr;
  const int nid = OBJ_obj2nid(p7->type);
  // A signed message only gets digest BIOs over its embedded content; enc stays null, so the
  // decryption block below is skipped.
  if (nid == NID_pkcs7_signed) {
    body = PKCS7_get_octet_string(p7->d.sign->contents);
    if (!pushDigests(p7->d.sign->md_algs, &chain.head)) return nullptr;
  } else if (isEnveloped(nid)) {
    if (!readEnvelope(p7, nid, &parts, &chain)) return nullptr;
  } else {
    raise(kReasonUnsupportedType);
    return nullptr;
  }
  STACK_OF(PKCS7_RECIP_INFO)* recipients = parts.recipients;
  PKCS7_ENC_CONTENT* enc = parts.enc;
  if (enc != nullptr) {
    body = enc->enc_data;
    // The cipher is looked up by the short name of the content algorithm, so only ciphers the
    // library knows by name can decrypt.
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(OBJ_nid2sn(OBJ_obj2nid(enc->algorithm->algorithm)));
    if (cipher == nullptr) {
      raise(kReasonUnsupportedCipher);
      return nullptr;
    }
    // Without a certificate no recipient can be chosen, so decryption is refused.
    if (cert == nullptr) {
      raise(kReasonNoRecipient);
      return nullptr;
    }
    // The recipient named by the certificate's issuer and serial number; no
    // trial decryption with other recipients.
    PKCS7_RECIP_INFO* ri = nullptr;
    for (int i = 0; ri == nullptr && i < sk_PKCS7_RECIP_INFO_num(recipients); ++i) {
      PKCS7_RECIP_INFO* candidate = sk_PKCS7_RECIP_INFO_value(recipients, i);
      if (X509_NAME_cmp(candidate->issuer_and_serial->issuer, X509_get_issuer_name(cert)) == 0 &&
          ASN1_INTEGER_cmp(candidate->issuer_and_serial->serial, X509_get0_serialNumber(cert)) == 0)
        ri = candidate;
    }
    if (ri == nullptr) {
      raise(kReasonNoRecipient);
      return nullptr;
    }
    uint32_t decryptFlags = 0;
    if (OBJ_obj2nid(ri->key_enc_algor->algorithm) == NID_rsaesOaep) {
      const ASN1_TYPE* param = ri->key_enc_algor->parameter;
      if (param == nullptr || param->type != V_ASN1_SEQUENCE) {
        raise(kReasonUnknownDigest);
        return nullptr;
      }
      auto* oaep = static_cast<RSA_OAEP_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_OAEP_PARAMS), param));
      if (oaep == nullptr) return nullptr;
      // An OAEP parameter set without a hash function means the default, SHA-1.
      int nid = oaep->hashFunc != nullptr ? OBJ_obj2nid(oaep->hashFunc->algorithm) : NID_sha1;
      RSA_OAEP_PARAMS_free(oaep);
      RSA* rsa = rsaOf(hKey);
      // The OAEP digest is set on the handle's RSA key before the decrypt slot runs; a non-RSA key
      // ends decoding here.
      if (rsa == nullptr || !brix::ossl::rsaSetDigestNid(rsa, nid)) return nullptr;
      decryptFlags = kDecryptOaep;
    }
    if (hKey->keyMethods == nullptr || hKey->keyMethods->decrypt == nullptr) return nullptr;
    ZQXCryptBlob contentKey{0, nullptr};
    // The handle's own decrypt slot unwraps the content key, with the OAEP flag only when the
    // recipient's algorithm asked for it.
    int rc = hKey->keyMethods->decrypt(hKey, ri->enc_key->data, ri->enc_key->length, decryptFlags, &contentKey);
    if (rc != 0) {
      ZQX_LOG("key decrypt slot answered %d", rc);
      // Anything the slot left in the blob is released even on failure.
      ZQXCrypt_FreeBlob(&contentKey);
      raise(kReasonDecryptedKeyError);
      return nullptr;
    }
    BIO* cbio = BIO_new(BIO_f_cipher());
    EVP_CIPHER_CTX* ctx = nullptr;
    if (cbio != nullptr) {
      append(&chain.head, cbio);
      BIO_get_cipher_ctx(cbio, &ctx);
    }
    // The IV is read back from the algorithm parameters that were written during encryption.
    bool ok = ctx != nullptr && EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, 0) == 1 &&
              EVP_CIPHER_asn1_to_param(ctx, enc->algorithm->parameter) > 0;
    // A content key of another length is accepted only if the cipher allows its key length to be
    // changed; for example, a 16-byte key on a 32-byte cipher must be resettable.
    if (ok && contentKey.length != EVP_CIPHER_CTX_get_key_length(ctx) &&
        EVP_CIPHER_CTX_set_key_length(ctx, contentKey.length) != 1) {
      raise(kReasonKeyWrongLength);
      ok = false;
    }
    ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, contentKey.bytes, nullptr, 0) == 1;
    ZQXCrypt_FreeBlob(&contentKey);  // wiped
    if (!ok) return nullptr;
  }
  // Encrypted content ends the chain with its own bytes unless the caller passed a BIO.
  BIO* end = contentEnd(p7, in, body);
  if (end == nullptr) return nullptr;
  append(&chain.head, end);
  BIO* head = chain.head;
  chain.head = nullptr;
  return head;
}

int zqxCrypt_PKCS7_decrypt(PKCS7* p7, ZQXCryptHandle* hKey, X509* cert, BIO* out, int flags) {
  if (p7 == nullptr) {
    raise(kReasonNullPointer);
    return 0;
  }
  // Only plain enveloped data is taken; signed-and-enveloped messages are refused with a
  // wrong-type reason.
  if (OBJ_obj2nid(p7->type) != NID_pkcs7_enveloped) {
    raise(kReasonWrongType);
    return 0;
  }
  BIO* chain = zqxCrypt_PKCS7_dataDecode(p7, hKey, nullptr, cert);
  if (chain == nullptr) {
    raise(kReasonDecryptError);
    return 0;
  }
  int ok = 0;
  if ((flags & PKCS7_TEXT) != 0) {
    // In text mode a buffer BIO is placed ahead of the chain so SMIME_text can read it line by
    // line.
    BIO* buffered = BIO_new(BIO_f_buffer());
    if (buffered == nullptr) {
      raise(kReasonNoMemory);
    } else {
      BIO_push(buffered, chain);
      ok = SMIME_text(buffered, out);
      // Popping the buffer before freeing it keeps the chain alive for the status check and the
      // final free.
      BIO_pop(buffered);
      BIO_free(buffered);
    }
  } else {
    unsigned char piece[kPiece];
    ok = 1;
    for (;;) {
      // The loop copies until the chain reports end of data or an error; a short write to out
      // stops it with failure.
      int n = BIO_read(chain, piece, sizeof piece);
      if (n <= 0) break;
      if (BIO_write(out, piece, n) != n) {
        ok = 0;
        break;
      }
    }
    // Decrypted plaintext left in the stack buffer is wiped.
    OPENSSL_cleanse(piece, sizeof piece);
  }
  // A wrong content key shows as broken padding at the end: never report
  // that as a decryption.
  BIO* cipherBio = BIO_find_type(chain, BIO_TYPE_CIPHER);
  // A status of 0 or less after a read that otherwise succeeded turns the result into a decryption
  // error.
  if (ok == 1 && cipherBio != nullptr && BIO_get_cipher_status(cipherBio) <= 0) {
    raise(kReasonDecryptError);
    ok = 0;
  }
  BIO_free_all(chain);
  return ok;
}

PKCS7* zqxCrypt_PKCS7_signAndEnvelope(X509* signer, ZQXCryptHandle* hKey, STACK_OF(X509) * certs,
                                      STACK_OF(X509) * recipients, const EVP_CIPHER* cipher, BIO* data, int flags,
                                      uint32_t code) {
  if (signer == nullptr || hKey == nullptr || data == nullptr) return nullptr;
  // The key handle must match the signer certificate's public key before anything is built.
  if (zqxCrypt_CheckKeyPair(hKey, X509_get0_pubkey(signer)) != 0) {
    raise(kReasonKeyMismatch);
    return nullptr;
  }
  PKCS7* p7 = PKCS7_new();
  if (p7 == nullptr || PKCS7_set_type(p7, NID_pkcs7_signedAndEnveloped) != 1) {
    PKCS7_free(p7);
    raise(kReasonNoMemory);
    return nullptr;
  }
  bool ok = false;
  BIO* chain = nullptr;
  do {
    uint32_t digestCode = code & 0x0F;
    // Only digest codes 0 to 6 index the name table; any other low nibble fails as a bad digest.
    const EVP_MD* md = digestCode <= 6 ? EVP_get_digestbyname(kDigestNames[digestCode]) : nullptr;
    if (md == nullptr) {
      raise(kReasonBadDigest);
      break;
    }
    PKCS7_SIGNER_INFO* si = zqxCrypt_PKCS7_add_signature(p7, signer, hKey, md);
    // The signer info must also receive the algorithm of the handle's key, or the signature is
    // abandoned.
    if (si == nullptr || !zqxCryptSetSignerKeyAlgorithm(si, hKey)) {
      raise(kReasonAddSignature);
      break;
    }
    // Unless PKCS7_NOCERTS is set, the signer certificate goes in first, followed by any extra
    // certificates.
    if ((flags & PKCS7_NOCERTS) == 0) {
      bool added = PKCS7_add_certificate(p7, signer) == 1;
      for (int i = 0; added && certs != nullptr && i < sk_X509_num(certs); ++i)
        added = PKCS7_add_certificate(p7, sk_X509_value(certs, i)) == 1;
      if (!added) break;
    }
    if (cipher == nullptr || PKCS7_set_cipher(p7, cipher) != 1) {
      raise(kReasonSetCipher);
      break;
    }
    bool added = true;
    for (int i = 0; added && i < sk_X509_num(recipients); ++i) added = PKCS7_add_recipient(p7, sk_X509_value(recipients, i)) != nullptr;
    if (!added) {
      raise(kReasonAddRecipient);
      break;
    }
    // Recipient keys with PKCS#1 v1.5, as OpenSSL's own chain does.
    chain = zqxCrypt_PKCS7_dataInit(p7, nullptr, kPaddingPkcs1, nullptr);
    if (chain == nullptr) {
      raise(kReasonNoMemory);
      break;
    }
    // The data is copied through the chain, with flags deciding how line endings are handled, so
    // it is digested and encrypted in one pass.
    if (SMIME_crlf_copy(data, chain, flags) != 1) break;
    // The signature is produced through the key handle only after all the content has passed
    // through the chain.
    if (!zqxCryptSignFinal(p7, chain, si, flags, hKey)) break;
    ok = true;
  } while (false);
  return zqxCryptHandOut(p7, chain, ok);
}
