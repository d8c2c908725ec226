// Keys: container keys, imported and exported blobs, symmetric ciphers with
// chaining state, RSA encryption in CryptoAPI's byte order.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "platform/capi/Csp.h"
#include "platform/capi/CspInternal.h"
#include "platform/core/Random.h"

namespace brix::capi {

using namespace detail;

namespace {

// One supported symmetric algorithm. startStream fetches the cbc or ecb OpenSSL cipher name by the
// key's mode, and RC4 gives the same name for both.
struct SymRow {
  ALG_ID alg;
  std::size_t keyBytes;  // 0: any length from 5 to 16 (RC4)
  std::size_t block;     // 0 for a stream cipher
  const char* cbc;
  const char* ecb;
};
constexpr SymRow kSymmetric[] = {
    {CALG_DES, 8, 8, "DES-CBC", "DES-ECB"},
    {CALG_3DES, 24, 8, "DES-EDE3-CBC", "DES-EDE3-ECB"},
    {CALG_RC4, 0, 0, "RC4", "RC4"},
    {CALG_AES_128, 16, 16, "AES-128-CBC", "AES-128-ECB"},
    {CALG_AES_192, 24, 16, "AES-192-CBC", "AES-192-ECB"},
    {CALG_AES_256, 32, 16, "AES-256-CBC", "AES-256-ECB"},
};
// Linear lookup. A null answer, for the RSA algorithms or anything unknown, is how callers tell a
// key that is not symmetric.
const SymRow* symRow(ALG_ID alg) {
  for (const auto& r : kSymmetric)
    if (r.alg == alg) return &r;
  return nullptr;
}
bool keyLengthFits(const SymRow& r, std::size_t n) {
  // RC4 takes 5 to 16 bytes, so 13 fits while 4 or 17 do not. The block ciphers need exactly their
  // table length, for example 24 bytes for 3DES.
  return r.keyBytes == 0 ? n >= 5 && n <= 16 : n == r.keyBytes;
}

bool isRsaAlg(ALG_ID alg) { return alg == CALG_RSA_KEYX || alg == CALG_RSA_SIGN; }

// Each key holds one reference on its provider context, so releasing the context handle leaves the
// context alive until the key is destroyed. CryptDestroyKey gives the reference back.
HCRYPTKEY newKey(KeyObj* k) {
  ++k->prov->refs;
  return registerKey(k);
}

// Stops a running stream; the next call starts from the IV again.
void resetStream(KeyObj* k) {
  EVP_CIPHER_CTX_free(k->cipher);
  k->cipher = nullptr;
}

bool startStream(KeyObj* k, bool encrypt) {
  // A stream already running in the same direction is continued, so the chaining state of
  // non-final calls carries over. A change of direction starts again from the IV.
  if (k->cipher != nullptr && k->encrypting == encrypt) return true;
  resetStream(k);
  const SymRow* r = symRow(k->alg);
  if (r == nullptr) return false;
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, k->mode == CRYPT_MODE_ECB ? r->ecb : r->cbc, nullptr);
  if (c == nullptr) return false;
  // The IV is zero-filled to 16 bytes and takes at most one block of the set KP_IV, so an unset IV
  // means all zeros.
  unsigned char iv[16] = {};
  if (r->block != 0) std::memcpy(iv, k->iv.data(), std::min(k->iv.size(), r->block));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is first set up without a key, so the key length (needed for RC4's variable length)
  // can be set before keying. ECB and RC4 get no IV. Padding is off because CryptEncrypt adds the
  // PKCS #5 bytes and CryptDecrypt checks them by hand.
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(k->secret.size())) == 1 &&
            EVP_CipherInit_ex2(ctx, nullptr, k->secret.data(),
                               r->block != 0 && k->mode != CRYPT_MODE_ECB ? iv : nullptr,
                               encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  EVP_CIPHER_free(c);
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  k->cipher = ctx;
  k->encrypting = encrypt;
  return true;
}

bool runCipher(KeyObj* k, unsigned char* data, std::size_t n) {
  // Works in place. With padding off, the output must equal the input length, which holds for
  // block-aligned input. An empty input never touches the context.
  if (n == 0) return true;
  int out = 0;
  return EVP_CipherUpdate(k->cipher, data, &out, data, static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(out) == n;
}

// RSA private key from a key of the exponent-one kind or any other:
// m = c^d mod n, computed directly so that keys OpenSSL would refuse (e = 1)
// still unwrap.
DWORD rsaRawPrivate(EVP_PKEY* key, const Bytes& cipherBigEndian, Bytes& out) {
  BIGNUM* n = nullptr;
  BIGNUM* d = nullptr;
  DWORD rc = NTE_BAD_KEY;
  // Both n and d must be readable, so a public-only key gives NTE_BAD_KEY. A ciphertext not below
  // n gives NTE_BAD_DATA. The result is left-padded with zeros to the byte length of n, for
  // example 256 bytes for a 2048-bit modulus.
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1) {
    BN_CTX* bn = BN_CTX_new();
    BIGNUM* c = BN_bin2bn(cipherBigEndian.data(), static_cast<int>(cipherBigEndian.size()), nullptr);
    BIGNUM* m = BN_new();
    const int size = BN_num_bytes(n);
    if (bn != nullptr && c != nullptr && m != nullptr && BN_cmp(c, n) < 0 &&
        BN_mod_exp(m, c, d, n, bn) == 1) {
      out.assign(static_cast<std::size_t>(size), 0);
      rc = BN_bn2binpad(m, out.data(), size) == size ? 0 : NTE_BAD_DATA;
    } else {
      rc = NTE_BAD_DATA;
    }
    BN_clear_free(m);
    BN_free(c);
    BN_CTX_free(bn);
  }
  BN_free(n);
  BN_clear_free(d);
  return rc;
}

// The key bytes of a PKCS #1 v1.5 type 2 block (RFC 8017, 7.2.2).
bool unpadType2(const Bytes& em, SecretBuffer& keyBytes) {
  // The block reads 00 02 PS 00 M, where PS is non-zero and at least 8 bytes long, so the zero
  // separator must sit at index 10 or later. With a 256-byte block and the separator at index 10,
  // the key is the last 245 bytes.
  if (em.size() < 11 || em[0] != 0 || em[1] != 2) return false;
  std::size_t i = 2;
  while (i < em.size() && em[i] != 0) ++i;
  if (i == em.size() || i < 10) return false;
  keyBytes.assign(em.data() + i + 1, em.size() - i - 1);
  return true;
}

BOOL importSimpleBlob(ProvCtx* ctx, const unsigned char* blob, DWORD length, KeyObj* wrap,
                      DWORD flags, HCRYPTKEY* out) {
  ALG_ID alg = 0;
  // The algorithm id is the four bytes at offset 4, in host order. CryptImportKey has already
  // checked that length is at least 8.
  std::memcpy(&alg, blob + 4, 4);
  const SymRow* r = symRow(alg);
  if (r == nullptr) return fail(NTE_BAD_ALGID);
  if (wrap == nullptr || !wrap->pkey || !wrap->hasPrivate) return fail(NTE_BAD_KEY);
  if (length < 12) return fail(NTE_BAD_DATA);
  // The wrapped key after the first 12 bytes is little-endian; it is reversed to the big-endian
  // form that rsaRawPrivate takes.
  Bytes cipher(blob + 12, blob + length);
  std::reverse(cipher.begin(), cipher.end());
  Bytes em;
  DWORD rc = rsaRawPrivate(wrap->pkey.get(), cipher, em);
  if (rc != 0) return fail(rc);
  SecretBuffer keyBytes;
  const bool ok = unpadType2(em, keyBytes);
  // The decoded block holds the key bytes, so it is wiped before either answer.
  OPENSSL_cleanse(em.data(), em.size());
  if (!ok || !keyLengthFits(*r, keyBytes.size())) return fail(NTE_BAD_DATA);
  auto* k = new KeyObj;
  k->prov = ctx;
  k->alg = alg;
  k->secret = std::move(keyBytes);
  k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  *out = newKey(k);
  return 1;
}

}  // namespace

// Only AT_KEYEXCHANGE and AT_SIGNATURE are accepted. The key is marked private, and CryptDecrypt
// routes its private operations through the container. exportable stays false, so CryptExportKey
// refuses a PRIVATEKEYBLOB of it.
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key) {
  std::lock_guard lock(stateMutex());
  ProvCtx* ctx = provFromHandle(prov);
  if (ctx == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (key == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (!ctx->container) return fail(NTE_BAD_KEYSET);
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  PkeyPtr pkey = ctx->container->key(keySpec);
  if (!pkey) return fail(NTE_NO_KEY);
  auto* k = new KeyObj;
  k->prov = ctx;
  k->alg = keySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN;
  k->spec = keySpec;
  k->pkey = std::move(pkey);
  k->hasPrivate = true;
  *key = newKey(k);
  return 1;
}

BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  std::lock_guard lock(stateMutex());
  ProvCtx* ctx = provFromHandle(prov);
  if (ctx == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (key == nullptr) return fail(ERROR_INVALID_PARAMETER);
  const SymRow* r = symRow(alg);
  if (r == nullptr) return fail(NTE_BAD_ALGID);
  auto* k = new KeyObj;
  k->prov = ctx;
  k->alg = alg;
  // RC4 keys are generated at 16 bytes and the others at their table length. The RSA algorithms
  // are not in the table, so they get NTE_BAD_ALGID.
  k->secret.resize(r->keyBytes != 0 ? r->keyBytes : 16);
  k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  if (!randomBytes(k->secret.data(), k->secret.size())) {
    delete k;
    return fail(NTE_FAIL);
  }
  *key = newKey(k);
  return 1;
}

BOOL CryptImportKey(HCRYPTPROV prov, const unsigned char* blob, DWORD length, HCRYPTKEY wrapKey,
                    DWORD flags, HCRYPTKEY* key) {
  std::lock_guard lock(stateMutex());
  ProvCtx* ctx = provFromHandle(prov);
  if (ctx == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (blob == nullptr || key == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (length < 8) return fail(NTE_BAD_DATA);
  // Byte 0 is the blob type and byte 1 the version. A wrapping key is allowed only for SIMPLEBLOB;
  // the RSA blob types with one get NTE_BAD_FLAGS.
  if (blob[1] != CUR_BLOB_VERSION) return fail(NTE_BAD_VER);
  KeyObj* wrap = nullptr;
  if (wrapKey != 0 && (wrap = keyFromHandle(wrapKey)) == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (blob[0] == SIMPLEBLOB) return importSimpleBlob(ctx, blob, length, wrap, flags, key);
  if (blob[0] != PRIVATEKEYBLOB && blob[0] != PUBLICKEYBLOB) return fail(NTE_BAD_TYPE);
  if (wrap != nullptr) return fail(NTE_BAD_FLAGS);
  ALG_ID alg = 0;
  std::memcpy(&alg, blob + 4, 4);
  if (!isRsaAlg(alg)) return fail(NTE_BAD_ALGID);
  const bool priv = blob[0] == PRIVATEKEYBLOB;
  const unsigned char* p = blob;
  // b2i parses the blob from its own header, advancing the copy p rather than blob.
  PkeyPtr pkey(priv ? b2i_PrivateKey(&p, length) : b2i_PublicKey(&p, length));
  if (!pkey) return fail(NTE_BAD_DATA);
  auto* k = new KeyObj;
  k->prov = ctx;
  k->alg = alg;
  k->hasPrivate = priv;
  k->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  if (priv && ctx->container) {
    // A private key imported into a container becomes that container's key.
    k->spec = alg == CALG_RSA_KEYX ? AT_KEYEXCHANGE : AT_SIGNATURE;
    // The key is stored before any handle exists. If the container refuses it, the key object is
    // deleted and pkey frees the parsed key.
    DWORD rc = ctx->container->storeKey(k->spec, pkey.get());
    if (rc != 0) {
      delete k;
      return fail(rc);
    }
  }
  k->pkey = std::move(pkey);
  *key = newKey(k);
  return 1;
}

BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY wrapKey, DWORD blobType, DWORD flags,
                    unsigned char* data, DWORD* length) {
  std::lock_guard lock(stateMutex());
  KeyObj* k = keyFromHandle(key);
  if (k == nullptr) return fail(ERROR_INVALID_HANDLE);
  // Only a plain unwrapped export with no flags is served. Symmetric keys have no pkey, so they
  // are never exported.
  if (wrapKey != 0 || flags != 0) return fail(NTE_BAD_FLAGS);
  if (!k->pkey) return fail(NTE_BAD_KEY);
  if (blobType != PUBLICKEYBLOB && blobType != PRIVATEKEYBLOB) return fail(NTE_BAD_TYPE);
  if (blobType == PRIVATEKEYBLOB && (!k->hasPrivate || !k->exportable)) return fail(NTE_BAD_KEY_STATE);
  // A secure-memory BIO holds the serialized blob. copyOut answers a null buffer or a short one
  // with the needed size, so callers query first and then copy.
  BIO* bio = BIO_new(BIO_s_secmem());
  if (bio == nullptr) return fail(NTE_NO_MEMORY);
  const int n = blobType == PRIVATEKEYBLOB ? i2b_PrivateKey_bio(bio, k->pkey.get())
                                           : i2b_PublicKey_bio(bio, k->pkey.get());
  BOOL ok = 0;
  if (n > 0) {
    char* bytes = nullptr;
    long size = BIO_get_mem_data(bio, &bytes);
    ok = copyOut(reinterpret_cast<unsigned char*>(bytes), static_cast<std::size_t>(size), data, length);
  } else {
    SetLastError(NTE_BAD_KEY);
  }
  BIO_free(bio);
  return ok;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  std::lock_guard lock(stateMutex());
  KeyObj* k = keyFromHandle(key);
  if (k == nullptr) return fail(ERROR_INVALID_HANDLE);
  // The handle is unregistered and the provider pointer saved before the object is deleted. The
  // reference taken by newKey is dropped last, because that release may free the context.
  unregister(key);
  ProvCtx* ctx = k->prov;
  delete k;
  releaseProvRef(ctx);
  return 1;
}

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, unsigned char* data, DWORD* length, DWORD flags) {
  std::lock_guard lock(stateMutex());
  KeyObj* k = keyFromHandle(key);
  if (k == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  // Every DWORD answer goes through copyOut, so a null data pointer returns the 4-byte size.
  auto word = [&](DWORD v) {
    return copyOut(reinterpret_cast<const unsigned char*>(&v), sizeof v, data, length);
  };
  const SymRow* r = symRow(k->alg);
  switch (param) {
    case KP_ALGID:
      return word(k->alg);
    // For RSA, KP_KEYLEN and KP_BLOCKLEN both give the modulus bits, for example 2048. For
    // symmetric keys they give key and block bits: 256 and 128 for AES-256, and a block length of
    // 0 for RC4.
    case KP_KEYLEN:
      return word(k->pkey ? static_cast<DWORD>(EVP_PKEY_get_bits(k->pkey.get()))
                          : static_cast<DWORD>(k->secret.size() * 8));
    case KP_BLOCKLEN:
      return word(k->pkey ? static_cast<DWORD>(EVP_PKEY_get_bits(k->pkey.get()))
                          : static_cast<DWORD>(r != nullptr ? r->block * 8 : 0));
    case KP_MODE:
      if (r == nullptr || r->block == 0) return fail(NTE_BAD_TYPE);
      return word(k->mode);
    case KP_IV: {
      if (r == nullptr || r->block == 0) return fail(NTE_BAD_TYPE);
      // Always exactly one block long, with the set IV zero-filled or cut to fit.
      Bytes iv(r->block, 0);
      std::memcpy(iv.data(), k->iv.data(), std::min(k->iv.size(), iv.size()));
      return copyOut(iv.data(), iv.size(), data, length);
    }
    case KP_CERTIFICATE: {
      // Only container keys (spec set) in a context that has a container reach a certificate.
      if (k->spec == 0 || !k->prov->container) return fail(NTE_BAD_TYPE);
      Bytes der = k->prov->container->certificate(k->spec);
      if (der.empty()) return fail(NTE_NOT_FOUND);
      return copyOut(der.data(), der.size(), data, length);
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const unsigned char* data, DWORD flags) {
  std::lock_guard lock(stateMutex());
  KeyObj* k = keyFromHandle(key);
  if (k == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  const SymRow* r = symRow(k->alg);
  switch (param) {
    case KP_IV:
      // For block ciphers, exactly one block is read from data, so the caller must supply that
      // many bytes.
      if (r == nullptr) return fail(NTE_BAD_TYPE);
      // A stream cipher has no IV; setting one restarts the stream.
      if (r->block != 0) k->iv.assign(data, data + r->block);
      resetStream(k);
      return 1;
    case KP_MODE: {
      if (r == nullptr || r->block == 0) return fail(NTE_BAD_TYPE);
      DWORD mode = 0;
      // Any mode change restarts the stream, so the next call runs the new mode from the IV.
      std::memcpy(&mode, data, sizeof mode);
      if (mode != CRYPT_MODE_CBC && mode != CRYPT_MODE_ECB) return fail(NTE_BAD_DATA);
      k->mode = mode;
      resetStream(k);
      return 1;
    }
    case KP_CERTIFICATE: {
      if (k->spec == 0 || !k->prov->container) return fail(NTE_BAD_TYPE);
      // The length comes from the certificate's own DER header.
      const unsigned char* p = data;
      // The parse is only a check: the object is freed, and Bytes(data, p) spans exactly the
      // parsed DER. 65536 bounds how far the parser may read.
      X509* x = d2i_X509(nullptr, &p, 65536);
      if (x == nullptr) return fail(NTE_BAD_DATA);
      X509_free(x);
      DWORD rc = k->prov->container->storeCertificate(k->spec, Bytes(data, p));
      return rc == 0 ? 1 : fail(rc);
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, unsigned char* data,
                  DWORD* length, DWORD capacity) {
  std::lock_guard lock(stateMutex());
  KeyObj* k = keyFromHandle(key);
  if (k == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (hash != 0 || flags != 0) return fail(NTE_BAD_FLAGS);
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (k->pkey) {
    // RSA: PKCS #1 v1.5 with the public key, little-endian ciphertext.
    if (!final) return fail(NTE_BAD_FLAGS);
    // The ciphertext is always the modulus size, for example 256 bytes for 2048 bits. A null data
    // or a smaller capacity returns that size, failing with ERROR_MORE_DATA only when a buffer was
    // given. The plaintext is the first *length bytes of data.
    const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(k->pkey.get()));
    if (data == nullptr || capacity < size) {
      *length = static_cast<DWORD>(size);
      return data == nullptr ? 1 : fail(ERROR_MORE_DATA);
    }
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(k->pkey.get(), nullptr);
    Bytes out(size);
    std::size_t n = size;
    const bool ok = pc != nullptr && EVP_PKEY_encrypt_init(pc) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(pc, out.data(), &n, data, *length) == 1;
    EVP_PKEY_CTX_free(pc);
    if (!ok) return fail(NTE_BAD_LEN);
    // OpenSSL writes big-endian; CryptoAPI's order is the reverse, and it is written back over
    // data.
    std::reverse(out.begin(), out.begin() + static_cast<long>(n));
    std::memcpy(data, out.data(), n);
    *length = static_cast<DWORD>(n);
    return 1;
  }
  const SymRow* r = symRow(k->alg);
  if (r == nullptr) return fail(NTE_BAD_KEY);
  const std::size_t n = *length;
  std::size_t total = n;
  // Non-final block data must be whole blocks. A final call always adds 1 to block bytes of
  // padding, so with 8-byte blocks 20 bytes become 24 (four 4s) and 16 become 24 (eight 8s). RC4
  // output equals its input.
  if (r->block != 0) {
    if (final) {
      total = (n / r->block + 1) * r->block;
    } else if (n % r->block != 0) {
      return fail(NTE_BAD_DATA);
    }
  }
  if (data == nullptr || capacity < total) {
    *length = static_cast<DWORD>(total);
    return data == nullptr ? 1 : fail(ERROR_MORE_DATA);
  }
  if (!startStream(k, true)) return fail(NTE_BAD_ALGID);
  if (total > n) std::memset(data + n, static_cast<int>(total - n), total - n);  // PKCS #5
  const bool ok = runCipher(k, data, total);
  // A final call or a failure ends the stream, so the next message starts from the IV again.
  if (final || !ok) resetStream(k);
  if (!ok) return fail(NTE_FAIL);
  *length = static_cast<DWORD>(total);
  return 1;
}

BOOL CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, unsigned char* data,
                  DWORD* length) {
  std::lock_guard lock(stateMutex());
  KeyObj* k = keyFromHandle(key);
  if (k == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (hash != 0 || flags != 0) return fail(NTE_BAD_FLAGS);
  // data may be null only with a zero length.
  if (length == nullptr || (data == nullptr && *length != 0)) return fail(ERROR_INVALID_PARAMETER);
  if (k->pkey) {
    if (!final) return fail(NTE_BAD_FLAGS);
    if (!k->hasPrivate) return fail(NTE_BAD_KEY);
    // Reversed to big-endian. A container key decrypts through the container; without an accepted
    // PIN, the provider's promptForPin decides, and only 0 lets it go on. Any other private key is
    // decrypted by OpenSSL with PKCS #1 v1.5 padding.
    Bytes cipher(data, data + *length);
    std::reverse(cipher.begin(), cipher.end());
    SecretBuffer plain;
    DWORD rc = NTE_BAD_DATA;
    if (k->spec != 0 && k->prov->container) {
      rc = k->prov->pinAccepted ? 0 : k->prov->provider->promptForPin();
      if (rc == 0) rc = k->prov->container->decryptRaw(k->spec, cipher, k->prov->pin, plain);
    } else {
      EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(k->pkey.get(), nullptr);
      std::size_t n = cipher.size();
      SecretBuffer out(n);
      if (pc != nullptr && EVP_PKEY_decrypt_init(pc) == 1 &&
          EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
          EVP_PKEY_decrypt(pc, out.data(), &n, cipher.data(), cipher.size()) == 1) {
        plain.assign(out.data(), n);
        rc = 0;
      }
      EVP_PKEY_CTX_free(pc);
    }
    if (rc != 0) return fail(rc);
    std::memcpy(data, plain.data(), plain.size());
    *length = static_cast<DWORD>(plain.size());
    return 1;
  }
  const SymRow* r = symRow(k->alg);
  if (r == nullptr) return fail(NTE_BAD_KEY);
  const std::size_t n = *length;
  // Block data must be whole blocks, and a final call needs at least one block to hold the
  // padding. Rejecting a final call also ends the stream.
  if (r->block != 0 && (n % r->block != 0 || (final && n == 0))) {
    if (final) resetStream(k);
    return fail(NTE_BAD_DATA);
  }
  if (!startStream(k, false)) return fail(NTE_BAD_ALGID);
  const bool ok = runCipher(k, data, n);
  if (final || !ok) resetStream(k);
  if (!ok) return fail(NTE_FAIL);
  std::size_t plainLength = n;
  if (final && r->block != 0) {
    // PKCS #5 padding: p bytes of value p, 1 <= p <= block.
    const unsigned pad = data[n - 1];
    if (pad == 0 || pad > r->block) return fail(NTE_BAD_DATA);
    for (std::size_t i = n - pad; i < n; ++i)
      if (data[i] != pad) return fail(NTE_BAD_DATA);
    plainLength = n - pad;
  }
  *length = static_cast<DWORD>(plainLength);
  return 1;
}

}  // namespace brix::capi
