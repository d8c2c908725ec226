// Operations with token keys: raw signing and encryption, decryption and
// recovery, ECDH (PKCS#11 v2.40 section 2.3.15, CKM_ECDH1_DERIVE) and the
// multi-part symmetric ciphers.
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "support/ZQLog.h"
#include "token/P11Call.h"
#include "token/P11ObjectAccess.h"
#include "token/ZQP11Objects.h"

using namespace brix::token;

namespace {

// PKCS#11 v2.40 has no 0x1043 ECDH mechanism (it is CKM_ECDSA_SHA224); some
// vendor modules answer it for ECDH, so it is the second try.
constexpr CK_MECHANISM_TYPE kVendorEcdhMechanism = 0x1043;
// kdfSelector 0x101 picks CKD_SHA1_KDF; every other value gives CKD_NULL, which under PKCS#11
// returns the shared secret without a KDF.
constexpr std::uint32_t kKdfSha1Selector = 0x101;
// Secret length requested when the caller passes no length pointer or a length of 0.
constexpr CK_ULONG kDefaultSecretLength = 32;

// Kind check, private-flag rule and search by label for a key-pair object.
int locateKeyPair(ZQXP11Session* s, ZQXP11Object* o) {
  // Only key-pair kinds are accepted; any other kind maps CKR_FUNCTION_NOT_SUPPORTED through
  // ZQXP11_ErrorCode.
  if (o->kind != ZQXP11_KIND_PRIVATE_KEY && o->kind != ZQXP11_KIND_PUBLIC_KEY) {
    return ZQXP11_ErrorCode("locateKeyPair", CKR_FUNCTION_NOT_SUPPORTED);
  }
  // A private object needs a logged-in session, so without one the call fails before any search.
  if (o->isPrivate == CK_TRUE && !isLoggedIn(s)) return ZQXP11_ErrorCode("locateKeyPair", CKR_USER_NOT_LOGGED_IN);
  // A known handle skips the search; otherwise findOne looks the object up by the class that
  // matches its kind.
  if (o->handle != 0) return 0;
  return findOne(s, o, o->kind == ZQXP11_KIND_PRIVATE_KEY ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
}

// An object counts as EC only when its attributes carry EC parameters; without attributes
// ZQXP11_Encrypt treats it as RSA.
bool isEcKey(const ZQXP11Object* o) { return o->attributes != nullptr && o->attributes->ecParams.data != nullptr; }

// Checks, finds the key pair object, and runs `call` under the module's lock.
template <typename Call>
int keyPairOperation(ZQXP11Session* s, ZQXP11Object* o, const void* data, CK_ULONG* outLength, Call call) {
  // data and outLength must be set; out is not checked here, and its use is left to the module.
  if (s == nullptr || o == nullptr || data == nullptr || outLength == nullptr) return ZQXP11_BAD_ARGUMENT;
  if (!s->library) return ZQXP11_NO_MODULE;
  const int status = locateKeyPair(s, o);
  if (status != 0) return status;
  // The lock spans both the init and the operation call, so no other thread's call into the module
  // lands between them.
  std::lock_guard lock(s->library->lock());
  return call(*s->library->functions);
}

// DER OCTET STRING around a point (X.690 8.7, short or long length form).
std::vector<unsigned char> wrapOctetString(const unsigned char* bytes, CK_ULONG length) {
  std::vector<unsigned char> out{0x04};
  // Short form below 0x80: a 65-byte point gets the header 04 41.
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
  } else {
    unsigned char lengthBytes[sizeof(CK_ULONG)];
    int n = 0;
    // Long form collects length bytes least significant first and writes them back reversed: 133
    // gives 04 81 85, and 300 gives 04 82 01 2C.
    for (CK_ULONG v = length; v != 0; v >>= 8) lengthBytes[n++] = static_cast<unsigned char>(v & 0xFF);
    out.push_back(static_cast<unsigned char>(0x80 | n));
    while (n > 0) out.push_back(lengthBytes[--n]);
  }
  out.insert(out.end(), bytes, bytes + length);
  return out;
}

// ---- Symmetric mechanisms ------------------------------------------------------

struct CipherRow {
  // kind and algorithm together select a row; algorithm is the caller's code passed to
  // ZQXP11_EncryptInit or ZQXP11_DecryptInit.
  std::uint32_t kind;
  std::uint32_t algorithm;
  CK_MECHANISM_TYPE mechanism;
  // Whether the object's IV attribute becomes the mechanism parameter.
  bool usesIv;
};

// DES2 and DES3 keys share the same algorithm codes and the same triple-DES mechanisms; ECB rows
// take no IV.
constexpr CipherRow kCiphers[] = {
    {ZQXP11_KIND_DES, 0x210, CKM_DES_ECB, false},     {ZQXP11_KIND_DES, 0x211, CKM_DES_CBC, true},
    {ZQXP11_KIND_DES, 0x212, CKM_DES_CBC_PAD, true},  {ZQXP11_KIND_DES2, 0x220, CKM_DES3_ECB, false},
    {ZQXP11_KIND_DES2, 0x221, CKM_DES3_CBC, true},    {ZQXP11_KIND_DES2, 0x222, CKM_DES3_CBC_PAD, true},
    {ZQXP11_KIND_DES3, 0x220, CKM_DES3_ECB, false},   {ZQXP11_KIND_DES3, 0x221, CKM_DES3_CBC, true},
    {ZQXP11_KIND_DES3, 0x222, CKM_DES3_CBC_PAD, true}, {ZQXP11_KIND_AES, 0x240, CKM_AES_ECB, false},
    {ZQXP11_KIND_AES, 0x241, CKM_AES_CBC, true},      {ZQXP11_KIND_AES, 0x242, CKM_AES_CBC_PAD, true},
};

const CipherRow* cipherOf(std::uint32_t kind, std::uint32_t algorithm) {
  // RC4 is matched on kind alone, whatever the algorithm, and takes no IV.
  static constexpr CipherRow kRc4{ZQXP11_KIND_RC4, 0, CKM_RC4, false};
  if (kind == ZQXP11_KIND_RC4) return &kRc4;
  for (const CipherRow& r : kCiphers) {
    if (r.kind == kind && r.algorithm == algorithm) return &r;
  }
  return nullptr;
}

int cipherInit(ZQXP11Session* s, std::uint32_t algorithm, ZQXP11Object* o, bool encrypt) {
  if (s == nullptr || o == nullptr) return ZQXP11_BAD_ARGUMENT;
  if (!s->library) return ZQXP11_NO_MODULE;
  const CipherRow* row = cipherOf(o->kind, algorithm);
  if (row == nullptr) return ZQXP11_ErrorCode("cipherInit", CKR_FUNCTION_NOT_SUPPORTED);
  // Handle 0 means the key is looked up as a secret-key object.
  if (o->handle == 0) {
    const int status = findOne(s, o, CKO_SECRET_KEY);
    if (status != 0) return status;
  }
  CK_MECHANISM mechanism{row->mechanism, nullptr, 0};
  // An IV row whose object has no attributes still goes ahead, with no mechanism parameter.
  if (row->usesIv && o->attributes != nullptr) {
    mechanism.pParameter = o->attributes->iv.data;
    mechanism.ulParameterLen = o->attributes->iv.length;
  }
  std::lock_guard lock(s->library->lock());
  const CK_FUNCTION_LIST& f = *s->library->functions;
  // The module's status is mapped under the name of the public entry point.
  const CK_RV rv = encrypt ? ZQXP11_CALL(f, C_EncryptInit, s->handle, &mechanism, o->handle)
                           : ZQXP11_CALL(f, C_DecryptInit, s->handle, &mechanism, o->handle);
  return ZQXP11_ErrorCode(encrypt ? "ZQXP11_EncryptInit" : "ZQXP11_DecryptInit", rv);
}

}  // namespace

int ZQXP11_EncryptEx(ZQXP11Session* session, ZQXP11Object* object, CK_MECHANISM* mechanism, const unsigned char* data,
                     CK_ULONG dataLength, unsigned char* out, CK_ULONG* outLength) {
  return keyPairOperation(session, object, data, outLength, [&](const CK_FUNCTION_LIST& f) {
    CK_RV rv;
    // A private key "encrypts" by signing: C_SignInit then C_Sign with the caller's mechanism,
    // each failure logged and mapped. *outLength follows PKCS#11: capacity in, result length out.
    if (object->kind == ZQXP11_KIND_PRIVATE_KEY) {
      rv = ZQXP11_CALL(f, C_SignInit, session->handle, mechanism, object->handle);
      if (rv != CKR_OK) {
        ZQLOG(ZQLOG_ERROR, "C_SignInit %lX", static_cast<unsigned long>(rv));
        return ZQXP11_ErrorCode("ZQXP11_Encrypt", rv);
      }
      // Input and output bytes are written to the debug log.
      ZQLogHex(ZQLOG_DEBUG, "Encrypting Data", data, static_cast<unsigned int>(dataLength));
      rv = ZQXP11_CALL(f, C_Sign, session->handle, const_cast<unsigned char*>(data), dataLength, out, outLength);
      if (rv != CKR_OK) {
        ZQLOG(ZQLOG_ERROR, "C_Sign %lX", static_cast<unsigned long>(rv));
        return ZQXP11_ErrorCode("ZQXP11_Encrypt", rv);
      }
      ZQLogHex(ZQLOG_DEBUG, "Encrypted Data", out, static_cast<unsigned int>(*outLength));
      return 0;
    }
    // A public key really encrypts; C_Encrypt runs only after a successful init, and whichever
    // status came last is returned.
    rv = ZQXP11_CALL(f, C_EncryptInit, session->handle, mechanism, object->handle);
    if (rv == CKR_OK) {
      rv = ZQXP11_CALL(f, C_Encrypt, session->handle, const_cast<unsigned char*>(data), dataLength, out, outLength);
    }
    if (rv != CKR_OK) ZQLOG(ZQLOG_ERROR, "C_Encrypt %lX", static_cast<unsigned long>(rv));
    return ZQXP11_ErrorCode("ZQXP11_Encrypt", rv);
  });
}

int ZQXP11_Encrypt(ZQXP11Session* session, ZQXP11Object* object, const unsigned char* data, CK_ULONG dataLength,
                   unsigned char* out, CK_ULONG* outLength) {
  // An EC private key gets CKM_ECDSA; all other cases, EC public keys included, get CKM_RSA_PKCS.
  const bool ecdsa = object != nullptr && object->kind == ZQXP11_KIND_PRIVATE_KEY && isEcKey(object);
  CK_MECHANISM mechanism{ecdsa ? CKM_ECDSA : CKM_RSA_PKCS, nullptr, 0};
  return ZQXP11_EncryptEx(session, object, &mechanism, data, dataLength, out, outLength);
}

int ZQXP11_DecryptEx(ZQXP11Session* session, ZQXP11Object* object, CK_MECHANISM* mechanism, const unsigned char* data,
                     CK_ULONG dataLength, unsigned char* out, CK_ULONG* outLength) {
  return keyPairOperation(session, object, data, outLength, [&](const CK_FUNCTION_LIST& f) {
    auto* in = const_cast<unsigned char*>(data);
    CK_RV rv;
    // Private key: a plain decryption with the caller's mechanism.
    if (object->kind == ZQXP11_KIND_PRIVATE_KEY) {
      rv = ZQXP11_CALL(f, C_DecryptInit, session->handle, mechanism, object->handle);
      if (rv == CKR_OK) rv = ZQXP11_CALL(f, C_Decrypt, session->handle, in, dataLength, out, outLength);
      if (rv != CKR_OK) ZQLOG(ZQLOG_ERROR, "C_Decrypt %lX", static_cast<unsigned long>(rv));
    } else {
      // Public key: recovers data signed with the matching private key, the reverse of EncryptEx's
      // signing path.
      rv = ZQXP11_CALL(f, C_VerifyRecoverInit, session->handle, mechanism, object->handle);
      if (rv == CKR_OK) rv = ZQXP11_CALL(f, C_VerifyRecover, session->handle, in, dataLength, out, outLength);
      if (rv != CKR_OK) ZQLOG(ZQLOG_ERROR, "C_VerifyRecover %lX", static_cast<unsigned long>(rv));
    }
    return ZQXP11_ErrorCode("ZQXP11_Decrypt", rv);
  });
}

int ZQXP11_Decrypt(ZQXP11Session* session, ZQXP11Object* object, const unsigned char* data, CK_ULONG dataLength,
                   unsigned char* out, CK_ULONG* outLength) {
  // Always CKM_RSA_PKCS, EC keys included.
  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  return ZQXP11_DecryptEx(session, object, &mechanism, data, dataLength, out, outLength);
}

int ZQXP11_ECDHComputeKey(ZQXP11Session* session, ZQXP11Object* object, const unsigned char* peerPoint,
                          CK_ULONG peerLength, const unsigned char* sharedData, CK_ULONG sharedLength,
                          std::uint32_t kdfSelector, unsigned char* out, CK_ULONG* valueLength) try {
  // out must exist, but valueLength may be null.
  if (session == nullptr || object == nullptr || peerPoint == nullptr || peerLength == 0 || out == nullptr) {
    return ZQXP11_BAD_ARGUMENT;
  }
  if (!session->library) return ZQXP11_NO_MODULE;
  // Example: *valueLength 48 asks the token for a 48-byte secret and reads up to 48 bytes into
  // out; a null pointer or 0 gives 32.
  CK_ULONG secretLength = valueLength != nullptr && *valueLength != 0 ? *valueLength : kDefaultSecretLength;

  CK_ECDH1_DERIVE_PARAMS params{};
  params.kdf = kdfSelector == kKdfSha1Selector ? CKD_SHA1_KDF : CKD_NULL;
  // Shared data is sent only when both pointer and length are set.
  if (sharedData != nullptr && sharedLength != 0) {
    params.pSharedData = const_cast<unsigned char*>(sharedData);
    params.ulSharedDataLen = sharedLength;
  }
  // The point as a DER OCTET STRING first (what PKCS#11 v2.40 asks for).
  std::vector<unsigned char> wrapped = wrapOctetString(peerPoint, peerLength);
  ZQLogHex(ZQLOG_DEBUG, "EphemeralPubKey", peerPoint, static_cast<unsigned int>(peerLength));
  ZQLogHex(ZQLOG_DEBUG, "pPublicData", wrapped.data(), static_cast<unsigned int>(wrapped.size()));
  if (params.pSharedData != nullptr) {
    ZQLogHex(ZQLOG_DEBUG, "pSharedData", sharedData, static_cast<unsigned int>(sharedLength));
  }
  params.pPublicData = wrapped.data();
  params.ulPublicDataLen = wrapped.size();

  // A private key object needs a logged-in session; a missing handle is then looked up as a
  // private key.
  if (object->isPrivate == CK_TRUE && !isLoggedIn(session)) {
    return ZQXP11_ErrorCode("ZQXP11_ECDHComputeKey", CKR_USER_NOT_LOGGED_IN);
  }
  if (object->handle == 0) {
    const int status = findOne(session, object, CKO_PRIVATE_KEY);
    if (status != 0) return status;
  }

  // Template for the derived secret: a session object, not private, not sensitive, a generic
  // secret of secretLength bytes. The seventh entry, CKA_EXTRACTABLE, is sent only on the retry
  // after CKR_ATTRIBUTE_SENSITIVE.
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = CKK_GENERIC_SECRET;
  CK_BBOOL no = CK_FALSE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE templ[] = {
      {CKA_CLASS, &cls, sizeof cls},         {CKA_TOKEN, &no, sizeof no},
      {CKA_PRIVATE, &no, sizeof no},         {CKA_SENSITIVE, &no, sizeof no},
      {CKA_KEY_TYPE, &keyType, sizeof keyType}, {CKA_VALUE_LEN, &secretLength, sizeof secretLength},
      {CKA_EXTRACTABLE, &yes, sizeof yes},
  };
  CK_MECHANISM mechanism{CKM_ECDH1_DERIVE, &params, sizeof params};

  std::lock_guard lock(session->library->lock());
  const CK_FUNCTION_LIST& f = *session->library->functions;
  CK_OBJECT_HANDLE derived = 0;
  // attributeCount 6 sends the template without its last entry.
  auto derive = [&](CK_ULONG attributeCount) {
    return ZQXP11_CALL(f, C_DeriveKey, session->handle, &mechanism, object->handle, templ, attributeCount, &derived);
  };
  // Tries in order: CKM_ECDH1_DERIVE with the wrapped point, the vendor mechanism if that one is
  // unknown, then the raw point, then the raw point without its first byte; later tries keep
  // whatever mechanism the earlier ones left.
  CK_RV rv = derive(6);
  if (rv == CKR_MECHANISM_INVALID) {
    mechanism.mechanism = kVendorEcdhMechanism;
    rv = derive(6);
  }
  if (rv != CKR_OK) {
    ZQLOG(ZQLOG_ERROR, "C_DeriveKey %lX", static_cast<unsigned long>(rv));
    // For a 65-byte uncompressed point the wrapped try sent 67 bytes; this one sends the 65 raw
    // bytes.
    params.pPublicData = const_cast<unsigned char*>(peerPoint);
    params.ulPublicDataLen = peerLength;
    rv = derive(6);
  }
  if (rv != CKR_OK && peerLength > 1) {
    // This one sends 64 bytes: the point without its first byte, which for an uncompressed point
    // is the 0x04 prefix.
    params.pPublicData = const_cast<unsigned char*>(peerPoint + 1);
    params.ulPublicDataLen = peerLength - 1;
    rv = derive(6);
  }
  if (rv != CKR_OK) {
    ZQLOG(ZQLOG_ERROR, "C_DeriveKey %lX", static_cast<unsigned long>(rv));
    return ZQXP11_ErrorCode("ZQXP11_ECDHComputeKey", rv);
  }
  // out receives up to secretLength bytes; the module sets ulValueLen to the real length.
  CK_ATTRIBUTE value{CKA_VALUE, out, secretLength};
  rv = ZQXP11_CALL(f, C_GetAttributeValue, session->handle, derived, &value, 1);
  if (rv == CKR_ATTRIBUTE_SENSITIVE) {
    // Tokens default CKA_EXTRACTABLE to false for derived keys; ask for an
    // extractable secret once more with the same mechanism and point.
    rv = derive(7);
    if (rv == CKR_OK) {
      // After CKR_ATTRIBUTE_SENSITIVE, PKCS#11 sets ulValueLen to CK_UNAVAILABLE_INFORMATION, so
      // the capacity is given again.
      value.ulValueLen = secretLength;
      rv = ZQXP11_CALL(f, C_GetAttributeValue, session->handle, derived, &value, 1);
    }
  }
  if (rv != CKR_OK) {
    ZQLOG(ZQLOG_ERROR, "C_GetAttributeValue %lX", static_cast<unsigned long>(rv));
    return ZQXP11_ErrorCode("ZQXP11_ECDHComputeKey", rv);
  }
  // The real secret length goes back only when the caller gave a pointer.
  if (valueLength != nullptr) *valueLength = value.ulValueLen;
  return 0;
} catch (const std::bad_alloc&) {
  return ZQXP11_NO_MEMORY;
}

int ZQXP11_EncryptInit(ZQXP11Session* session, std::uint32_t algorithm, ZQXP11Object* object) {
  // true selects C_EncryptInit; Update and Final calls on the same session must follow.
  return cipherInit(session, algorithm, object, true);
}

int ZQXP11_DecryptInit(ZQXP11Session* session, std::uint32_t algorithm, ZQXP11Object* object) {
  return cipherInit(session, algorithm, object, false);
}

namespace {

// One call of a running symmetric operation under the module's lock.
template <typename Call>
int cipherStep(ZQXP11Session* session, CK_ULONG* outLength, const char* name, Call call) {
  if (session == nullptr || outLength == nullptr) return ZQXP11_BAD_ARGUMENT;
  if (!session->library) return ZQXP11_NO_MODULE;
  std::lock_guard lock(session->library->lock());
  // The module's CK_RV is mapped under the given name; outLength is the in/out length that PKCS#11
  // defines.
  return ZQXP11_ErrorCode(name, call(*session->library->functions));
}

}  // namespace

int ZQXP11_EncryptUpdate(ZQXP11Session* session, const unsigned char* in, CK_ULONG inLength, unsigned char* out,
                         CK_ULONG* outLength) {
  return cipherStep(session, outLength, "ZQXP11_EncryptUpdate", [&](const CK_FUNCTION_LIST& f) {
    const CK_RV rv = ZQXP11_CALL(f, C_EncryptUpdate, session->handle, const_cast<unsigned char*>(in), inLength, out,
                                 outLength);
    // Every status goes to the debug log.
    ZQLOG(ZQLOG_DEBUG, "C_EncryptUpdate %lX", static_cast<unsigned long>(rv));
    // The input is plaintext: only its length goes to the log.
    if (rv != CKR_OK) ZQLOG(ZQLOG_DEBUG, "Data length %lu", static_cast<unsigned long>(inLength));
    return rv;
  });
}

int ZQXP11_DecryptUpdate(ZQXP11Session* session, const unsigned char* in, CK_ULONG inLength, unsigned char* out,
                         CK_ULONG* outLength) {
  return cipherStep(session, outLength, "ZQXP11_DecryptUpdate", [&](const CK_FUNCTION_LIST& f) {
    // Unlike the encrypt side, nothing is logged here.
    return ZQXP11_CALL(f, C_DecryptUpdate, session->handle, const_cast<unsigned char*>(in), inLength, out, outLength);
  });
}

int ZQXP11_EncryptFinal(ZQXP11Session* session, unsigned char* out, CK_ULONG* outLength) {
  return cipherStep(session, outLength, "ZQXP11_EncryptFinal", [&](const CK_FUNCTION_LIST& f) {
    // Every status goes to the debug log; a success ends the operation started by
    // ZQXP11_EncryptInit.
    const CK_RV rv = ZQXP11_CALL(f, C_EncryptFinal, session->handle, out, outLength);
    ZQLOG(ZQLOG_DEBUG, "C_EncryptFinal %lX", static_cast<unsigned long>(rv));
    return rv;
  });
}

int ZQXP11_DecryptFinal(ZQXP11Session* session, unsigned char* out, CK_ULONG* outLength) {
  return cipherStep(session, outLength, "ZQXP11_DecryptFinal", [&](const CK_FUNCTION_LIST& f) {
    // Ends the operation started by ZQXP11_DecryptInit; the mapped status is returned without
    // logging.
    return ZQXP11_CALL(f, C_DecryptFinal, session->handle, out, outLength);
  });
}
