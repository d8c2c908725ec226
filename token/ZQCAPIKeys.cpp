// Keys of certificates: the private key through the certificate's
// key-provider link (a CSP container or a CNG key), the public key, the PIN
// hand-over, raw signatures, verification and RSA encryption/decryption.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/capi/Csp.h"
#include "platform/capi/Store.h"
#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "support/GateAnswerCheck.h"
#include "support/ZQDialogs.h"
#include "token/ZQCAPILog.h"
#include "token/ZQXCAPI.h"
#include "token/ZQXCAPIInternal.h"

using namespace brix::capi;

namespace {

// Set after the first PIN a provider accepted; while set no further PIN is
// handed over (the provider keeps the one it cached).
int g_pinLatch = 0;

// Finds and uses the key behind a certificate handle: raw signing, verification, RSA encryption
// and decryption. ZQXCAPI_GetPrivateKey reads the certificate's key-provider property; provider
// type 0 opens a CNG key and marks it with keySpec -1, otherwise it acquires a CAPI context and
// user key. Each private-key operation branches on keySpec == -1 between the CNG path, whose
// function table bindCng binds lazily, and the CAPI path, where providePin settles the PIN first.
// CAPI signatures and ciphertexts are little-endian, so outputs are reversed to big-endian and
// inputs reversed back. Output blobs either take the caller's buffer, reporting the needed length
// with 5003 when it is too small, or are allocated with ZQXCAPI_Malloc when data is null.
constexpr DWORD kErrorInvalidFunction = 1;
constexpr DWORD kErrorInvalidData = 13;
constexpr DWORD kCardCancelled = 0x90001001;
constexpr DWORD kErrorCancelledHr = 0x800704C7;
constexpr std::uint32_t kHashTheData = 0x10000;
constexpr std::uint32_t kNoHashOid = 0x20000;
constexpr std::uint32_t kPinWithoutText = 0x1000;

// Adapters with the signatures the key method tables expect for their size and type slots.
int keySizeSlot(ZQXCAPIHandle* key) { return ZQXCAPI_KeySize(key); }
// Returns keySpec, so -1 means either a CNG key or a missing handle or object.
int keyTypeSlot(ZQXCAPIHandle* key) {
  return key != nullptr && key->object != nullptr ? static_cast<ZQXCAPIKey*>(key->object)->keySpec : -1;
}
// Object destroy slot: frees the key object before its handle; a null handle is ignored.
void freeKeyHandle(ZQXCAPIHandle* handle) {
  if (handle == nullptr) return;
  zqxCAPIFreeKey(static_cast<ZQXCAPIKey*>(handle->object));
  ZQXCAPI_Free(handle);
}

// Only the final destroy slot is filled; private keys use this table, and public keys take the
// shared public-key object methods in makeKeyHandle.
const ZQXCAPIObjectMethod kKeyObjectMethods = {nullptr, nullptr, nullptr, nullptr, freeKeyHandle};
// Private keys expose decrypt and sign; the public table below exposes encrypt and verify. Both
// report size and type through the adapters above.
const ZQXCAPIKeyMethod kPrivateKeyMethods = {
    nullptr, ZQXCAPI_PrivateDecrypt, ZQXCAPI_PureSign, nullptr, keySizeSlot, keyTypeSlot, {}};
const ZQXCAPIKeyMethod kPublicKeyMethods = {
    ZQXCAPI_PublicEncrypt, nullptr, nullptr, ZQXCAPI_PureVerify, keySizeSlot, keyTypeSlot, {}};

// The key-provider property of a certificate, unpacked; false without one.
struct ProvLink {
  std::u16string container;
  std::u16string provider;
  // 0 marks a key storage provider key, which both key getters treat differently from a CSP
  // container.
  DWORD provType = 0;
  // Used only by ZQXCAPI_GetCertPublicKey; ZQXCAPI_GetPrivateKey takes the spec returned by
  // acquisition instead.
  DWORD keySpec = 0;
};
// Two-call pattern: the first call only sizes the buffer. The struct's string pointers point into
// buf, so they are copied into the link before buf is released. A null name leaves that string
// empty.
bool readProvLink(PCCERT_CONTEXT cert, ProvLink* link) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return false;
  std::vector<unsigned char> buf(size);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) return false;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  if (info->pwszContainerName != nullptr) link->container = info->pwszContainerName;
  if (info->pwszProvName != nullptr) link->provider = info->pwszProvName;
  link->provType = info->dwProvType;
  link->keySpec = info->dwKeySpec;
  return true;
}

// Stores the UTF-8 form with its terminator in a 512-byte field: 511 bytes fit, while 512 or more
// fail and leave dst untouched.
bool copyName(char (&dst)[512], const std::u16string& text) {
  const std::string s = brix::utf16ToUtf8(text);
  if (s.size() >= sizeof dst) return false;
  std::memcpy(dst, s.c_str(), s.size() + 1);
  return true;
}

// May return null, which every caller turns into 5002.
ZQXCAPIKey* newKey() { return static_cast<ZQXCAPIKey*>(ZQXCAPI_Malloc(sizeof(ZQXCAPIKey))); }

// Picks method tables by handle type. On failure the key is freed here, so callers must not free
// it again.
int makeKeyHandle(ZQXCAPIHandle** out, std::uint32_t type, ZQXCAPIKey* key) {
  const ZQXCAPIKeyMethod* methods = type == ZQXCAPI_TYPE_PRIVATE_KEY ? &kPrivateKeyMethods : &kPublicKeyMethods;
  // A certificate's public key encodes as a decoded one does.
  const ZQXCAPIObjectMethod* objectMethods =
      type == ZQXCAPI_TYPE_PUBLIC_KEY ? brix::token::zqxCAPIPublicKeyObjectMethods() : &kKeyObjectMethods;
  if (zqxCAPICreateHandle(out, type, key, objectMethods, const_cast<ZQXCAPIKeyMethod*>(methods)) != 0) {
    zqxCAPIFreeKey(key);
    return 5002;
  }
  return 0;
}

// A certificate handle's object is its certificate context; callers check the handle type before
// calling this.
PCCERT_CONTEXT certOf(ZQXCAPIHandle* handle) { return static_cast<PCCERT_CONTEXT>(handle->object); }

// The certificate's RSA public key as a PUBLICKEYBLOB (what the platform's
// public-key-info import builds).
bool publicKeyBlob(PCCERT_CONTEXT cert, std::vector<unsigned char>* blob) {
  // Fails when no X509 form is available for the context.
  const X509* x = certificateX509(cert);
  if (x == nullptr) return false;
  EVP_PKEY* pkey = X509_get0_pubkey(x);
  // Only RSA keys produce a blob, so any other key type makes ZQXCAPI_GetCertPublicKey return
  // 5001.
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return false;
  // The memory BIO owns data, so the bytes are copied into blob before BIO_free.
  const int n = i2b_PublicKey_bio(bio, pkey);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (n > 0 && len > 0) blob->assign(data, data + len);
  BIO_free(bio);
  return n > 0 && len > 0;
}

// Reads only the low four bits of the flags. Codes 0 and 2 both give SHA1, and, for example, flags
// 0x10004 give SHA256 while also asking for the data to be hashed. Any unlisted code returns null,
// which cngSign turns into 5005.
const char16_t* cngHashName(std::uint32_t code) {
  switch (code & 0xF) {
    case 0:
    case 2: return u"SHA1";
    case 1: return u"MD5";
    case 4: return u"SHA256";
    case 5: return u"SHA384";
    case 6: return u"SHA512";
    default: return nullptr;
  }
}

// Binds once per key; later calls return 0 at once. A failing ZQCNG_Init code is passed through
// unchanged.
int bindCng(ZQXCAPIKey* key) {
  if (key->cng != nullptr) return 0;
  const int rc = ZQCNG_Init(&key->cng);
  if (rc != 0) ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:%s:%d", __FILE_NAME__, __LINE__, __func__, "ZQCNG_Init", rc);
  return rc;
}

// "Algorithm Name" of a CNG key, as UTF-16 (up to 30 bytes).
bool cngAlgorithm(ZQXCAPIKey* key, std::u16string* name) {
  // Only 30 of the 32 zeroed bytes are offered to the provider. n counts bytes, so n / 2 UTF-16
  // units are kept, and trailing NULs are dropped so the name compares equal to u"RSA".
  unsigned char buf[32] = {};
  std::uint32_t n = 0;
  if (key->cng->NCryptGetProperty(key->provider, NCRYPT_ALGORITHM_PROPERTY, buf, 30, &n, 0) != 0) return false;
  name->assign(reinterpret_cast<const char16_t*>(buf), n / 2);
  while (!name->empty() && name->back() == u'\0') name->pop_back();
  return true;
}

// Big-endian unsigned integer bytes to a DER INTEGER (X.690 8.3).
void appendDerInteger(std::vector<unsigned char>* out, const unsigned char* p, std::size_t n) {
  // Drops leading zero bytes but keeps at least one, so a zero value stays one byte.
  while (n > 1 && *p == 0) {
    ++p;
    --n;
  }
  // A set top bit would read as negative, so 0x00 is prefixed. For example, 00 00 9F becomes 02 02
  // 00 9F. With n == 0 the short-circuit avoids reading p[0] and emits 02 01 00. The length is
  // always written in one byte.
  const bool pad = n == 0 || (p[0] & 0x80) != 0;
  const std::size_t len = n + (pad ? 1 : 0);
  out->push_back(0x02);
  out->push_back(static_cast<unsigned char>(len));
  if (pad) out->push_back(0);
  out->insert(out->end(), p, p + n);
}

// Signs with a CNG key: it sets the PIN, builds or checks the digest, asks for the signature size,
// then signs. RSA gets PKCS#1 padding and a big-endian result; any other algorithm's r||s output
// is re-encoded as DER.
int cngSign(ZQXCAPIKey* key, const unsigned char* data, int length, const char* pin, std::uint32_t flags,
            ZQXCAPIBlob* out) {
  if (int rc = bindCng(key); rc != 0) return rc;
  ZQCNG_FunctionTable* t = key->cng;
  // A refused PIN is only logged; the signing call below decides whether the key can be used.
  if (pin != nullptr && *pin != '\0') {
    const auto s = t->NCryptSetProperty(key->provider, NCRYPT_PIN_PROPERTY,
                                        reinterpret_cast<unsigned char*>(const_cast<char*>(pin)),
                                        static_cast<std::uint32_t>(std::strlen(pin)), 0);
    if (s != 0) ZQXCAPI_LOG_CALL("NCryptSetProperty", s);
  }
  // Every function pointer used below is checked first, and any missing one gives 5001.
  if (t->BCryptOpenAlgorithmProvider == nullptr || t->BCryptCloseAlgorithmProvider == nullptr ||
      t->BCryptGetProperty == nullptr || t->BCryptCreateHash == nullptr || t->BCryptDestroyHash == nullptr ||
      t->BCryptHashData == nullptr || t->BCryptFinishHash == nullptr || t->NCryptSignHash == nullptr ||
      t->NCryptFreeObject == nullptr)
    return 5001;
  const char16_t* hashName = cngHashName(flags);
  if (hashName == nullptr) return 5005;
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (t->BCryptOpenAlgorithmProvider(&alg, hashName, nullptr, 0) != 0) return 5001;
  int rc = 0;
  unsigned char digest[64];
  std::uint32_t digestLength = 0, got = 0;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char* sig = nullptr;
  std::uint32_t sigLength = 0;
  std::u16string algName;
  // The digest length comes from the hash provider; anything over 64 bytes would overflow digest
  // and is refused.
  if (t->BCryptGetProperty(alg, u"HashDigestLength", reinterpret_cast<unsigned char*>(&digestLength),
                           sizeof digestLength, &got, 0) != 0 ||
      digestLength > sizeof digest) {
    rc = 5001;
  } else if ((flags & kHashTheData) != 0) {
    if (t->BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) != 0 ||
        t->BCryptHashData(hash, const_cast<unsigned char*>(data), static_cast<std::uint32_t>(length), 0) != 0 ||
        t->BCryptFinishHash(hash, digest, digestLength, 0) != 0)
      rc = 5001;
  } else if (static_cast<std::uint32_t>(length) != digestLength) {
    rc = 5005;
  } else {
    std::memcpy(digest, data, digestLength);
  }
  // The algorithm name decides the padding. With PKCS#1 padding info naming the hash, the provider
  // adds the hash identifier; other algorithms get no padding info.
  if (rc == 0 && !cngAlgorithm(key, &algName)) rc = 5001;
  const bool rsa = algName == u"RSA";
  BCRYPT_PKCS1_PADDING_INFO padding{hashName};
  void* padInfo = rsa ? &padding : nullptr;
  const std::uint32_t padFlag = rsa ? BCRYPT_PAD_PKCS1 : 0;
  // The first call has a null output, so it only reports sigLength.
  if (rc == 0 && t->NCryptSignHash(key->provider, padInfo, digest, digestLength, nullptr, 0, &sigLength, padFlag) != 0)
    rc = 5001;
  bool ours = false;
  if (rc == 0) {
    // A caller's buffer is used directly only for RSA, because other signatures are re-encoded and
    // always pass through a temporary buffer.
    if (out->data != nullptr && rsa) {
      if (out->length < sigLength) {
        out->length = sigLength;
        rc = 5003;
      } else {
        sig = out->data;
      }
    } else {
      sig = static_cast<unsigned char*>(ZQXCAPI_Malloc(sigLength));
      ours = true;
      if (sig == nullptr) rc = 5002;
    }
  }
  // The second call writes the signature and updates sigLength to the bytes actually produced.
  if (rc == 0 &&
      t->NCryptSignHash(key->provider, padInfo, digest, digestLength, sig, sigLength, &sigLength, padFlag) != 0)
    rc = 5001;
  // Clearing ours hands the allocated buffer to the caller instead of freeing it below.
  if (rc == 0 && rsa) {
    out->data = sig;
    out->length = sigLength;
    ours = false;
  } else if (rc == 0) {
    // r || s to SEQUENCE { INTEGER r, INTEGER s } (RFC 3279 2.2.3).
    std::vector<unsigned char> body;
    // The raw signature is split evenly; a 64-byte signature gives two 32-byte integers.
    appendDerInteger(&body, sig, sigLength / 2);
    appendDerInteger(&body, sig + sigLength / 2, sigLength / 2);
    std::vector<unsigned char> der = {0x30};
    // The long form 0x81 plus one length byte is used from 128 bytes; two 32-byte integers give at
    // most 70 bytes and stay in short form.
    if (body.size() >= 128) der.push_back(0x81);
    der.push_back(static_cast<unsigned char>(body.size()));
    der.insert(der.end(), body.begin(), body.end());
    // For non-RSA keys out->data is replaced by a new allocation even when the caller passed a
    // buffer.
    auto* p = static_cast<unsigned char*>(ZQXCAPI_Malloc(der.size()));
    if (p == nullptr) {
      rc = 5002;
    } else {
      std::memcpy(p, der.data(), der.size());
      out->data = p;
      out->length = static_cast<std::uint32_t>(der.size());
    }
  }
  // Every path that reaches here releases the temporary signature, the hash and the algorithm
  // provider, and wipes the digest.
  if (ours) ZQXCAPI_Free(sig);
  if (hash != nullptr) t->BCryptDestroyHash(hash);
  t->BCryptCloseAlgorithmProvider(alg, 0);
  brix::secureZero(digest, sizeof digest);
  return rc;
}

// The token holds a login that this call did not make (another page's sign
// session): the call did not touch the key.
constexpr int kTokenBusy = 9066;

// Maps the error of a failed signing retry to a result code; anything unlisted gives 5061.
int signFailure(DWORD e) {
  if (e == kErrorCancelledHr) return 5070;
  if (e == SCARD_E_SHARING_VIOLATION) return kTokenBusy;
  if (e == SCARD_W_WRONG_CHV) return 5071;
  if (e == SCARD_W_CHV_BLOCKED) return 5072;
  return 5061;
}

// A PIN handed to the key's provider context: 0, 5071 (wrong), 5072
// (blocked), kPinNotTried (the guard held it back; never an answer) or 5001.
constexpr int kPinNotTried = -1;
// guard goes straight into CryptSetProvParam's flags. keySpec 2 selects the signature PIN
// parameter; any other spec uses the key-exchange one.
int handOverPin(const ZQXCAPIKey* key, const char* pin, DWORD guard) {
  const DWORD param = key->keySpec == 2 ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
  if (CryptSetProvParam(key->provider, param, reinterpret_cast<const unsigned char*>(pin), guard)) return 0;
  const DWORD e = GetLastError();
  ZQXCAPI_LOG_CALL("CryptSetProvParam", e);
  if (e == SCARD_W_WRONG_CHV) return 5071;
  if (e == SCARD_W_CHV_BLOCKED) return 5072;
  if (e == SCARD_W_CARD_NOT_AUTHENTICATED) return kPinNotTried;
  if (e == SCARD_E_SHARING_VIOLATION) return kTokenBusy;
  return 5001;
}

// The provider's PIN before a private-key operation, on no lock. The
// provider asks nobody itself: a PIN the page gave is tried only while the
// provider has seen no wrong PIN since its last right one (for a site kept
// for the component, while its next wrong PIN would not block it), so no
// page spends the person's tries; otherwise, and after a refused one, the
// person is asked in the PIN window, which names the site (no display or
// another window of the site: 5001; cancelled: 5070). A right PIN keeps
// the site. 0 when the provider needs none or the context holds one.
int providePin(const ZQXCAPIKey* key, const char* pagePin) {
  // Reads the provider's PIN state bits; a provider that cannot answer leaves the decision to the
  // operation itself.
  DWORD bits = 0;
  DWORD size = sizeof bits;
  if (!CryptGetProvParam(key->provider, PP_BRIX_PIN_STATE, reinterpret_cast<unsigned char*>(&bits), &size, 0)) {
    // The provider does not say: its own refusal at the operation decides.
    return 0;
  }
  // Nothing is needed when no PIN is required or the context already holds one. A blocked PIN
  // returns 5072 without asking anyone.
  if ((bits & PIN_STATE_NEEDED) == 0 || (bits & PIN_STATE_HELD) != 0) return 0;
  if ((bits & PIN_STATE_BLOCKED) != 0) return 5072;
  using brix::GateComponent;
  if (pagePin != nullptr && *pagePin != '\0') {
    // Whether the site is kept selects the guard: a kept site may use a PIN only while a wrong one
    // would not block, and any other site only while no wrong PIN was seen.
    const bool kept = brix::support::callingSiteKept(GateComponent::Gpki);
    const int rc = handOverPin(key, pagePin, kept ? CRYPT_BRIX_PIN_NOT_LAST : CRYPT_BRIX_PIN_UNTRIED);
    if (rc == 0) {
      brix::support::keepCallingSiteForRightPin(GateComponent::Gpki);
      return 0;
    }
    // Only a wrong PIN or one held back by the guard goes on to the dialog; a busy token and other
    // failures return as they are.
    if (rc != 5071 && rc != kPinNotTried) return rc;
    ZQLogWrite(ZQLOG_INFO, "%s:%d:%s", __FILE_NAME__, __LINE__,
               rc == 5071 ? "the page's PIN was refused: the person is asked"
                          : "the page's PIN is not tried after a wrong one: the person is asked");
  }
  // If the provider reports an earlier cancelled prompt, 5070 is returned without asking again.
  if ((bits & PIN_STATE_PROMPT_CANCELLED) != 0) return 5070;
  char* typed = nullptr;
  // A nonzero dialog result is returned as it is; a null PIN with result 0 counts as cancelled.
  int rc = UI_PasswdDlg(0, 1, &typed);
  if (rc != 0) return rc;
  if (typed == nullptr) return 5070;
  // The typed PIN is handed over with no guard, then wiped and freed whatever the outcome.
  rc = handOverPin(key, typed, 0);
  brix::secureZero(typed, std::strlen(typed));
  std::free(typed);
  if (rc == 0) brix::support::keepCallingSiteForRightPin(GateComponent::Gpki);
  return rc;
}

// Signs with a CAPI key: the PIN is settled first, then a provider hash object gets the digest
// through HP_HASHVAL, then CryptSignHashA signs it.
int capiSign(ZQXCAPIHandle* handle, ZQXCAPIKey* key, const unsigned char* data, int length, const char* pin,
             std::uint32_t flags, ZQXCAPIBlob* out) {
  // Running this first means a refused or cancelled PIN stops before any hash object exists.
  if (const int rc = providePin(key, pin); rc != 0) return rc;
  ALG_ID alg = 0;
  // Flags the hash mapper does not accept give 5005; a provider lacking the algorithm gives 5067.
  if (!brix::token::zqxCAPIHashAlg(flags, &alg, nullptr)) return 5005;
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(key->provider, alg, 0, 0, &hash)) {
    const DWORD e = GetLastError();
    ZQLogWrite(ZQLOG_ERROR, "%s:%d:\n%s:%s:%x:%u", __FILE_NAME__, __LINE__, __func__, "CryptCreateHash", e,
               flags & 0xF);
    return e == NTE_BAD_ALGID ? 5067 : 5001;
  }
  // Destroys the hash on every return from here on, restoring the last error so callers still see
  // the error that caused the return.
  struct HashGuard {
    HCRYPTHASH h;
    ~HashGuard() {
      const DWORD e = GetLastError();
      CryptDestroyHash(h);
      SetLastError(e);
    }
  } guard{hash};
  // With kHashTheData the library hashes the data itself, into a 128-byte buffer, and only the
  // resulting value is installed in the provider's hash.
  if ((flags & kHashTheData) != 0) {
    ZQXCAPIHandle* h = nullptr;
    unsigned char digest[128];
    ZQXCAPIBlob d{sizeof digest, digest};
    if (ZQXCAPI_HashInit(&h, flags & 0xF) != 0) return 5001;
    if (ZQXCAPI_HashUpdate(h, data, length, 0) != 0 || ZQXCAPI_HashFinal(h, 0, &d) != 0) {
      ZQXCAPI_FreeHandle(h);
      return 5001;
    }
    if (!CryptSetHashParam(hash, HP_HASHVAL, digest, 0)) return 5001;
  } else {
    // Without it, data must be exactly the provider's hash size, for example 20 bytes for SHA1,
    // else 5005.
    DWORD size = 0, n = sizeof size;
    if (!CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<unsigned char*>(&size), &n, 0)) return 5001;
    if (size != static_cast<DWORD>(length)) {
      ZQLogWrite(ZQLOG_ERROR, "%s:%d:%s", __FILE_NAME__, __LINE__, "ZQXCAPI_PureSign invalid data size");
      return 5005;
    }
    if (!CryptSetHashParam(hash, HP_HASHVAL, data, 0)) return 5001;
  }
  // Without a caller buffer, one is sized to the key modulus in bytes: 256 for a 2048-bit key.
  const bool ours = out->data == nullptr;
  DWORD capacity = out->length;
  unsigned char* buf = out->data;
  if (ours) {
    const int k = ZQXCAPI_KeySize(handle);
    // Failing to read the key size right after a wrong PIN gives 5909.
    if (k <= 0) return GetLastError() == SCARD_W_WRONG_CHV ? 5909 : 5001;
    capacity = static_cast<DWORD>(k);
    buf = static_cast<unsigned char*>(ZQXCAPI_Malloc(capacity));
    if (buf == nullptr) return 5002;
  }
  // kNoHashOid signs the bare hash, without a hash identifier.
  const DWORD signFlags = (flags & kNoHashOid) != 0 ? CRYPT_NOHASHOID : 0;
  DWORD n = capacity;
  if (!CryptSignHashA(hash, static_cast<DWORD>(key->keySpec), nullptr, signFlags, buf, &n)) {
    const DWORD e = GetLastError();
    ZQXCAPI_LOG_CALL("CryptSignHash", e);
    int rc = 0;
    // Both cancellation codes and invalid-function count as cancelled by the person (5070).
    if (e == SCARD_W_CANCELLED_BY_USER || e == kCardCancelled || e == kErrorInvalidFunction) {
      rc = 5070;
    } else if (e == kErrorInvalidData) {
      rc = 5005;
    } else if (e == ERROR_MORE_DATA && !ours) {
      out->length = n;
      rc = 5003;
    } else if (e == ERROR_MORE_DATA) {
      ZQXCAPI_Free(buf);
      capacity = n;
      buf = static_cast<unsigned char*>(ZQXCAPI_Malloc(capacity));
      if (buf == nullptr) return 5002;
      if (!CryptSignHashA(hash, static_cast<DWORD>(key->keySpec), nullptr, signFlags, buf, &n))
        rc = signFailure(GetLastError());
    } else {
      rc = signFailure(e);
    }
    if (rc != 0) {
      if (ours) ZQXCAPI_Free(buf);
      return rc;
    }
  }
  // CryptSignHash output is little-endian; it is reversed in place to big-endian.
  out->data = buf;
  out->length = n;
  zqxCAPIReverseBytes(out);
  return 0;
}

bool isType(ZQXCAPIHandle* h, std::uint32_t type) { return h->type == type; }

}  // namespace

extern "C" {

// Builds a private key handle from a certificate handle, using CNG for provider type 0 and CAPI
// otherwise. A missing provider link gives 5204 and an open or acquisition failure gives 5203.
int ZQXCAPI_GetPrivateKey(ZQXCAPIHandle* cert, ZQXCAPIHandle** out) {
  if (cert == nullptr || cert->object == nullptr || out == nullptr) return 5005;
  if (!isType(cert, ZQXCAPI_TYPE_CERT)) return 5006;
  brix::token::zqxCAPIInitOnce();
  ProvLink link;
  if (!readProvLink(certOf(cert), &link)) return 5204;
  ZQXCAPIKey* key = newKey();
  if (key == nullptr) return 5002;
  // Names longer than the 511-byte fields fail with 5001.
  if (!copyName(key->containerName, link.container) || !copyName(key->providerName, link.provider)) {
    zqxCAPIFreeKey(key);
    return 5001;
  }
  key->providerType = link.provType;
  if (link.provType == 0) {
    // A key storage provider's key: the platform's acquisition hands these
    // out as CNG keys.
    if (int rc = bindCng(key); rc != 0) {
      zqxCAPIFreeKey(key);
      return 5203;
    }
    NCRYPT_PROV_HANDLE prov = 0;
    NCRYPT_KEY_HANDLE k = 0;
    if (key->cng->NCryptOpenStorageProvider(&prov, link.provider.c_str(), 0) != 0) {
      zqxCAPIFreeKey(key);
      return 5203;
    }
    const auto s = key->cng->NCryptOpenKey(prov, &k, link.container.c_str(), 0, 0);
    // The storage provider handle is released at once; the opened key handle stays usable without
    // it.
    key->cng->NCryptFreeObject(prov);
    if (s != 0) {
      ZQXCAPI_LOG_CALL("NCryptOpenKey", s);
      zqxCAPIFreeKey(key);
      return 5203;
    }
    key->provider = k;
    // -1 routes signing, sizing and decryption of this key to the CNG paths.
    key->keySpec = -1;
    return makeKeyHandle(out, ZQXCAPI_TYPE_PRIVATE_KEY, key);
  }
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL callerFree = 0;
  // When callerFree comes back false the context belongs to the certificate's cache, so keep
  // records that it must not be released.
  if (!CryptAcquireCertificatePrivateKey(certOf(cert), CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG,
                                         nullptr, &prov, &spec, &callerFree)) {
    ZQXCAPI_LOG_LASTERROR("CryptAcquireCertificatePrivateKey");
    zqxCAPIFreeKey(key);
    return 5203;
  }
  key->provider = prov;
  key->keySpec = static_cast<std::int32_t>(spec);
  key->keep = callerFree ? 0 : 1;
  HCRYPTKEY k = 0;
  // A failure after acquisition still frees the key object and returns 5001.
  if (!CryptGetUserKey(prov, spec, &k)) {
    ZQXCAPI_LOG_LASTERROR("CryptGetUserKey");
    zqxCAPIFreeKey(key);
    return 5001;
  }
  key->key = k;
  return makeKeyHandle(out, ZQXCAPI_TYPE_PRIVATE_KEY, key);
}

// Builds a public key handle: with a CSP link the named container's context is opened, otherwise
// the library's own context is used. In both cases the key imported is the certificate's RSA key.
int ZQXCAPI_GetCertPublicKey(ZQXCAPIHandle* cert, ZQXCAPIHandle** out) {
  if (cert == nullptr || cert->object == nullptr || out == nullptr) return 5005;
  if (!isType(cert, ZQXCAPI_TYPE_CERT)) return 5006;
  ProvLink link;
  const bool linked = readProvLink(certOf(cert), &link);
  ZQXCAPIKey* key = newKey();
  if (key == nullptr) return 5002;
  HCRYPTPROV prov = 0;
  if (linked && link.provType != 0) {
    if (!copyName(key->containerName, link.container) || !copyName(key->providerName, link.provider)) {
      zqxCAPIFreeKey(key);
      return 5001;
    }
    if (!CryptAcquireContextW(&prov, link.container.c_str(), link.provider.c_str(), link.provType, 0)) {
      ZQXCAPI_LOG_LASTERROR("CryptAcquireContext");
      zqxCAPIFreeKey(key);
      return 5203;
    }
    key->keySpec = static_cast<std::int32_t>(link.keySpec);
    key->providerType = link.provType;
  } else {
    // No link, or a key storage provider's key: the public key is taken
    // from the certificate on the library's own context.
    prov = zqxCAPIAcquireContext(nullptr, 1, nullptr);
    if (prov == 0) {
      zqxCAPIFreeKey(key);
      return 5203;
    }
    key->keySpec = 1;
  }
  key->provider = prov;
  std::vector<unsigned char> blob;
  HCRYPTKEY k = 0;
  // The key is imported from the certificate, not read from the container. Non-RSA certificates or
  // a failed import give 5001.
  if (!publicKeyBlob(certOf(cert), &blob) ||
      !CryptImportKey(prov, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) {
    ZQXCAPI_LOG_LASTERROR("CryptImportPublicKeyInfo");
    zqxCAPIFreeKey(key);
    return 5001;
  }
  key->key = k;
  return makeKeyHandle(out, ZQXCAPI_TYPE_PUBLIC_KEY, key);
}

// Hands a PIN to a private key's CSP context at most once per latch period, unless bare is asked
// for.
int ZQXCAPI_SetPrivateKeyPin(ZQXCAPIHandle* handle, const char* pin, std::uint32_t flags) {
  // An empty or null PIN succeeds before the handle is even checked.
  if (pin == nullptr || *pin == '\0') return 0;
  if (handle == nullptr || handle->object == nullptr) return 5005;
  if (!isType(handle, ZQXCAPI_TYPE_PRIVATE_KEY)) return 5006;
  // With kPinWithoutText a null parameter value is passed instead of the PIN text, and the latch
  // is ignored.
  const bool bare = (flags & kPinWithoutText) != 0;
  // Once a PIN was accepted, later calls return 0 without touching the provider.
  if (!bare && g_pinLatch != 0) return 0;
  auto* key = static_cast<ZQXCAPIKey*>(handle->object);
  const DWORD param = key->keySpec == 2 ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
  if (!CryptSetProvParam(key->provider, param, bare ? nullptr : reinterpret_cast<const unsigned char*>(pin), 0)) {
    const DWORD e = GetLastError();
    ZQXCAPI_LOG_CALL("CryptSetProvParam", e);
    if (e == SCARD_W_WRONG_CHV) return 5071;
    if (e == SCARD_W_CHV_BLOCKED) return 5072;
    return 5001;
  }
  // Any accepted call sets the latch, including a bare one; zqxCAPIResetPinLatch clears it.
  g_pinLatch = 1;
  return 0;
}

// Checks the arguments and the handle type, then signs on the CNG path for keySpec -1 and on the
// CAPI path otherwise.
int ZQXCAPI_PureSign(ZQXCAPIHandle* handle, const unsigned char* data, int length, const char* pin,
                     std::uint32_t flags, ZQXCAPIBlob* out) {
  if (handle == nullptr || handle->object == nullptr || out == nullptr || length < 0 ||
      (data == nullptr && length != 0))
    return 5005;
  if (!isType(handle, ZQXCAPI_TYPE_PRIVATE_KEY)) return 5006;
  auto* key = static_cast<ZQXCAPIKey*>(handle->object);
  if (key->keySpec == -1) return cngSign(key, data, length, pin, flags, out);
  return capiSign(handle, key, data, length, pin, flags, out);
}

// Key size in bytes, rounded up from bits: 2048 gives 256 and 521 gives 66. Any failure returns
// -1.
int ZQXCAPI_KeySize(ZQXCAPIHandle* handle) {
  if (handle == nullptr || handle->object == nullptr) return -1;
  auto* key = static_cast<ZQXCAPIKey*>(handle->object);
  if (key->keySpec == -1) {
    if (bindCng(key) != 0) return -1;
    std::uint32_t bits = 0, n = 0;
    if (key->cng->NCryptGetProperty(key->provider, NCRYPT_LENGTH_PROPERTY, reinterpret_cast<unsigned char*>(&bits),
                                    sizeof bits, &n, 0) != 0)
      return -1;
    return static_cast<int>((bits + 7) / 8);
  }
  DWORD bits = 0, n = sizeof bits;
  if (!CryptGetKeyParam(key->key, KP_KEYLEN, reinterpret_cast<unsigned char*>(&bits), &n, 0)) {
    ZQXCAPI_LOG_LASTERROR("CryptGetKeyParam");
    return -1;
  }
  return static_cast<int>((bits + 7) / 8);
}

// Verifies a big-endian signature against data or a ready digest with the public key. The codes
// are 5043 for a bad key, 5036 for a wrong signature and 5062 otherwise.
int ZQXCAPI_PureVerify(ZQXCAPIHandle* handle, const unsigned char* signature, int signatureLength,
                       const unsigned char* data, int dataLength, std::uint32_t flags) {
  if (handle == nullptr || handle->object == nullptr || signature == nullptr || signatureLength <= 0 ||
      dataLength < 0 || (data == nullptr && dataLength != 0))
    return 5005;
  if (!isType(handle, ZQXCAPI_TYPE_PUBLIC_KEY)) return 5006;
  auto* key = static_cast<ZQXCAPIKey*>(handle->object);
  ALG_ID alg = 0;
  if (!brix::token::zqxCAPIHashAlg(flags, &alg, nullptr)) return 5005;
  HCRYPTHASH hash = 0;
  // The hash object lives on the public key's provider and is destroyed on every later path.
  if (!CryptCreateHash(key->provider, alg, 0, 0, &hash)) return GetLastError() == NTE_BAD_ALGID ? 5067 : 5001;
  int rc = 0;
  if ((flags & kHashTheData) != 0) {
    if (!CryptHashData(hash, data, static_cast<DWORD>(dataLength), 0)) rc = 5001;
  } else {
    DWORD size = 0, n = sizeof size;
    if (!CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<unsigned char*>(&size), &n, 0)) rc = 5001;
    else if (size != static_cast<DWORD>(dataLength)) rc = 5005;
    else if (!CryptSetHashParam(hash, HP_HASHVAL, data, 0)) rc = 5001;
  }
  if (rc == 0) {
    // CryptVerifySignature expects little-endian bytes, so a reversed copy is passed and the
    // caller's signature is left untouched.
    std::vector<unsigned char> le(signature, signature + signatureLength);
    std::reverse(le.begin(), le.end());
    if (!CryptVerifySignatureA(hash, le.data(), static_cast<DWORD>(le.size()), key->key, nullptr, 0)) {
      const DWORD e = GetLastError();
      rc = e == NTE_BAD_KEY ? 5043 : e == NTE_BAD_SIGNATURE ? 5036 : 5062;
    }
  }
  CryptDestroyHash(hash);
  return rc;
}

// RSA PKCS#1 encryption with the public key; the result is big-endian and exactly the modulus
// size.
int ZQXCAPI_PublicEncrypt(ZQXCAPIHandle* handle, const unsigned char* data, int length, void*,
                          ZQXCAPIBlob* out) {
  if (handle == nullptr || handle->object == nullptr || out == nullptr || length < 0 ||
      (data == nullptr && length != 0))
    return 5005;
  if (!isType(handle, ZQXCAPI_TYPE_PUBLIC_KEY)) return 5006;
  auto* key = static_cast<ZQXCAPIKey*>(handle->object);
  // The size comes from the handle's own size slot when present, so a replaced method table is
  // respected.
  const int k = handle->keyMethods != nullptr && handle->keyMethods->size != nullptr
                    ? handle->keyMethods->size(handle) : ZQXCAPI_KeySize(handle);
  // PKCS#1 padding takes 11 bytes, so a 256-byte key accepts at most 245 bytes; keys of 11 bytes
  // or less are refused.
  if (k <= 11 || length > k - 11) return 5005;
  const bool ours = out->data == nullptr;
  if (!ours && out->length < static_cast<std::uint32_t>(k)) {
    out->length = static_cast<std::uint32_t>(k);
    return 5003;
  }
  unsigned char* buf = ours ? static_cast<unsigned char*>(ZQXCAPI_Malloc(static_cast<std::size_t>(k))) : out->data;
  if (buf == nullptr) return 5002;
  // CryptEncrypt works in place, so the plaintext is copied into the k-byte output buffer first.
  if (length != 0) std::memcpy(buf, data, static_cast<std::size_t>(length));
  DWORD n = static_cast<DWORD>(length);
  // n enters as the plaintext length and leaves as the ciphertext length; k is the buffer
  // capacity.
  if (!CryptEncrypt(key->key, 0, 1, 0, buf, &n, static_cast<DWORD>(k))) {
    ZQXCAPI_LOG_LASTERROR("CryptEncrypt");
    if (ours) ZQXCAPI_Free(buf);
    return 5063;
  }
  out->data = buf;
  out->length = n;
  zqxCAPIReverseBytes(out);
  return 0;
}

// RSA PKCS#1 decryption of big-endian ciphertext. The plaintext is returned with a NUL after it
// that the length does not count.
int ZQXCAPI_PrivateDecrypt(ZQXCAPIHandle* handle, const unsigned char* data, int length, void*,
                           ZQXCAPIBlob* out) {
  if (handle == nullptr || handle->object == nullptr || out == nullptr || data == nullptr || length <= 0)
    return 5005;
  if (!isType(handle, ZQXCAPI_TYPE_PRIVATE_KEY)) return 5006;
  auto* key = static_cast<ZQXCAPIKey*>(handle->object);
  // One extra byte holds that NUL: a 256-byte ciphertext needs 257 bytes.
  const std::uint32_t need = static_cast<std::uint32_t>(length) + 1;
  const bool ours = out->data == nullptr;
  if (!ours && out->length < need) {
    out->length = need;
    return 5003;
  }
  unsigned char* buf = ours ? static_cast<unsigned char*>(ZQXCAPI_Malloc(need)) : out->data;
  if (buf == nullptr) return 5002;
  std::uint32_t plain = 0;
  int rc = 0;
  // CNG keys take the ciphertext as given and only RSA is accepted (5043 otherwise). This path
  // never asks for a PIN.
  if (key->keySpec == -1) {
    if (int b = bindCng(key); b != 0) {
      rc = b;
    } else {
      std::u16string alg;
      if (!cngAlgorithm(key, &alg)) rc = 5001;
      else if (alg != u"RSA") rc = 5043;
      else if (key->cng->NCryptDecrypt(key->provider, const_cast<unsigned char*>(data),
                                       static_cast<std::uint32_t>(length), nullptr, buf, need, &plain,
                                       BCRYPT_PAD_PKCS1) != 0)
        rc = 5064;
    }
  } else if (rc = providePin(key, nullptr); rc == 0) {
    // The ciphertext is reversed into the output buffer because CryptDecrypt expects little-endian
    // bytes and works in place.
    for (int i = 0; i < length; ++i) buf[i] = data[length - 1 - i];
    DWORD n = static_cast<DWORD>(length);
    if (!CryptDecrypt(key->key, 0, 1, 0, buf, &n)) {
      const DWORD e = GetLastError();
      ZQXCAPI_LOG_CALL("CryptDecrypt", e);
      // ERROR_MORE_DATA reports the size through out->length with 5003, even when the buffer was
      // allocated here.
      if (e == ERROR_MORE_DATA) {
        out->length = n;
        rc = 5003;
      } else {
        rc = 5064;
      }
    }
    plain = n;
  }
  // The buffer is wiped on failure so that partial plaintext does not remain.
  if (rc != 0) {
    brix::secureZero(buf, need);
    if (ours) ZQXCAPI_Free(buf);
    return rc;
  }
  buf[plain] = 0;
  out->data = buf;
  out->length = plain;
  return 0;
}

}  // extern "C"

namespace brix::token {
// Clears the latch so the next ZQXCAPI_SetPrivateKeyPin hands its PIN over again.
void zqxCAPIResetPinLatch() { g_pinLatch = 0; }
// Gives other code the same tables that makeKeyHandle attaches, selected by key kind.
const ZQXCAPIKeyMethod* zqxCAPIKeyMethods(bool privateKey) {
  return privateKey ? &kPrivateKeyMethods : &kPublicKeyMethods;
}
}  // namespace brix::token
