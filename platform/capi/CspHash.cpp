// Hashes, and RSA signatures over them in CryptoAPI's byte order.
#include <openssl/rsa.h>

#include <algorithm>

#include "platform/capi/Csp.h"
#include "platform/capi/CspInternal.h"

namespace brix::capi {

using namespace detail;

namespace {
// Finishes the digest on first read; the value is fixed afterwards.
bool finish(HashObj* h) {
  // Once finished, CryptHashData refuses more data with NTE_BAD_HASH_STATE.
  if (h->finished) return true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(h->md, md, &n) != 1) return false;
  h->value.assign(md, md + n);
  h->finished = true;
  return true;
}

// What PKCS #1 v1.5 signs: DigestInfo, or the bare digest with NOHASHOID.
Bytes signingInput(const HashObj* h, DWORD flags) {
  // For SHA-256 the input is 51 bytes with DigestInfo and 32 without.
  Bytes input = (flags & CRYPT_NOHASHOID) != 0 ? Bytes() : digestInfoPrefix(h->alg);
  input.insert(input.end(), h->value.begin(), h->value.end());
  return input;
}
}  // namespace

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  std::lock_guard lock(stateMutex());
  ProvCtx* ctx = provFromHandle(prov);
  if (ctx == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (hash == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // Keyed hashes and creation flags are not supported; both must be 0.
  if (key != 0 || flags != 0) return fail(NTE_BAD_FLAGS);
  const EVP_MD* md = digestOf(alg);
  if (md == nullptr) return fail(NTE_BAD_ALGID);
  auto* h = new HashObj;
  h->prov = ctx;
  h->alg = alg;
  h->md = EVP_MD_CTX_new();
  if (h->md == nullptr || EVP_DigestInit_ex(h->md, md, nullptr) != 1) {
    delete h;
    return fail(NTE_NO_MEMORY);
  }
  // The hash holds a reference on its context, so releasing the context first leaves it alive
  // until CryptDestroyHash.
  ++ctx->refs;
  *hash = registerHash(h);
  return 1;
}

BOOL CryptHashData(HCRYPTHASH hash, const unsigned char* data, DWORD length, DWORD flags) {
  std::lock_guard lock(stateMutex());
  HashObj* h = hashFromHandle(hash);
  if (h == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  // A zero length with null data is accepted and adds nothing.
  if (data == nullptr && length != 0) return fail(ERROR_INVALID_PARAMETER);
  if (h->finished) return fail(NTE_BAD_HASH_STATE);
  if (length != 0 && EVP_DigestUpdate(h->md, data, length) != 1) return fail(NTE_FAIL);
  return 1;
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, unsigned char* data, DWORD* length,
                       DWORD flags) {
  std::lock_guard lock(stateMutex());
  HashObj* h = hashFromHandle(hash);
  if (h == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  switch (param) {
    case HP_ALGID:
      return copyOut(reinterpret_cast<const unsigned char*>(&h->alg), sizeof h->alg, data, length);
    case HP_HASHSIZE: {
      // Taken from the algorithm, not from the value, e.g. 20 for CALG_SHA1.
      DWORD n = static_cast<DWORD>(EVP_MD_get_size(digestOf(h->alg)));
      return copyOut(reinterpret_cast<const unsigned char*>(&n), sizeof n, data, length);
    }
    case HP_HASHVAL: {
      if (data == nullptr) {
        // A size query leaves the hash open.
        return copyOut(nullptr, static_cast<std::size_t>(EVP_MD_get_size(digestOf(h->alg))),
                       nullptr, length);
      }
      if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
      // A buffer that is too small also leaves the hash open; only a read that fits fixes the
      // value.
      if (*length < static_cast<DWORD>(EVP_MD_get_size(digestOf(h->alg)))) {
        *length = static_cast<DWORD>(EVP_MD_get_size(digestOf(h->alg)));
        return fail(ERROR_MORE_DATA);
      }
      if (!finish(h)) return fail(NTE_FAIL);
      return copyOut(h->value.data(), h->value.size(), data, length);
    }
    default:
      return fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const unsigned char* data, DWORD flags) {
  std::lock_guard lock(stateMutex());
  HashObj* h = hashFromHandle(hash);
  if (h == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (flags != 0) return fail(NTE_BAD_FLAGS);
  if (param != HP_HASHVAL) return fail(NTE_BAD_TYPE);
  if (data == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // Copies exactly the digest size from data, e.g. 32 bytes for SHA-256, so the caller's buffer
  // must hold that many; it replaces any value already finished and closes the hash to more data.
  const int n = EVP_MD_get_size(digestOf(h->alg));
  h->value.assign(data, data + n);
  h->finished = true;
  return 1;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  std::lock_guard lock(stateMutex());
  HashObj* h = hashFromHandle(hash);
  if (h == nullptr) return fail(ERROR_INVALID_HANDLE);
  // Unregistered before deletion; releasing the reference last may free the context too if the
  // caller already released it.
  unregister(hash);
  ProvCtx* ctx = h->prov;
  delete h;
  releaseProvRef(ctx);
  return 1;
}

BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, const char* description, DWORD flags,
                    unsigned char* signature, DWORD* length) {
  std::lock_guard lock(stateMutex());
  (void)description;
  HashObj* h = hashFromHandle(hash);
  if (h == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (length == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~CRYPT_NOHASHOID) != 0) return fail(NTE_BAD_FLAGS);
  ProvCtx* ctx = h->prov;
  // A verify context has no container, so it cannot sign.
  if (!ctx->container) return fail(NTE_BAD_KEYSET);
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return fail(NTE_BAD_KEY);
  PkeyPtr pub = ctx->container->key(keySpec);
  if (!pub) return fail(NTE_NO_KEY);
  // The key size in bytes, e.g. 256 for RSA-2048; a size query returns before the hash is finished
  // or any PIN is needed.
  const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(pub.get()));
  if (signature == nullptr) {
    *length = static_cast<DWORD>(size);
    return 1;
  }
  if (*length < size) {
    *length = static_cast<DWORD>(size);
    return fail(ERROR_MORE_DATA);
  }
  // The hash is finished before the PIN check, so even a refused signature leaves it closed to
  // more data.
  if (!finish(h)) return fail(NTE_FAIL);
  // Without an accepted PIN the provider's promptForPin decides; a non-zero answer fails the call
  // and nothing is signed.
  DWORD rc = ctx->pinAccepted ? 0 : ctx->provider->promptForPin();
  Bytes sig;
  if (rc == 0) rc = ctx->container->signRaw(keySpec, signingInput(h, flags), ctx->pin, sig);
  if (rc != 0) return fail(rc);
  // Reversed into the little-endian order the header promises; *length then gives the real size.
  std::reverse(sig.begin(), sig.end());
  std::copy(sig.begin(), sig.end(), signature);
  *length = static_cast<DWORD>(sig.size());
  return 1;
}

BOOL CryptVerifySignatureA(HCRYPTHASH hash, const unsigned char* signature, DWORD length,
                           HCRYPTKEY pubKey, const char* description, DWORD flags) {
  std::lock_guard lock(stateMutex());
  (void)description;
  HashObj* h = hashFromHandle(hash);
  KeyObj* k = keyFromHandle(pubKey);
  // Both handles are checked together, so a bad one of either reports the same error.
  if (h == nullptr || k == nullptr) return fail(ERROR_INVALID_HANDLE);
  if (signature == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if ((flags & ~CRYPT_NOHASHOID) != 0) return fail(NTE_BAD_FLAGS);
  if (!k->pkey) return fail(NTE_BAD_KEY);
  if (!finish(h)) return fail(NTE_FAIL);
  // Reversed back out of little-endian order before OpenSSL sees it.
  Bytes sig(signature, signature + length);
  std::reverse(sig.begin(), sig.end());
  const Bytes input = signingInput(h, flags);
  // Any failure, including context creation or a wrong-size signature, reports NTE_BAD_SIGNATURE;
  // no PIN or container is needed, since only the key of the handle is used.
  EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new(k->pkey.get(), nullptr);
  const bool ok = pc != nullptr && EVP_PKEY_verify_init(pc) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pc, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_verify(pc, sig.data(), sig.size(), input.data(), input.size()) == 1;
  EVP_PKEY_CTX_free(pc);
  return ok ? 1 : fail(NTE_BAD_SIGNATURE);
}

}  // namespace brix::capi
