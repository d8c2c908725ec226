#pragma once
// The PKCS#7 error reasons the library's builders and checkers queue and
// their callers map to status codes, the digest names of the digest codes,
// and the one way to queue a reason.
#include <openssl/err.h>
#include <openssl/pkcs7.h>

namespace brix::crypto::pkcs7 {

inline constexpr int kReasonBadDigest = 6;
inline constexpr int kReasonNoMemory = 65;
inline constexpr int kReasonUnknownDigest = PKCS7_R_UNKNOWN_DIGEST_TYPE;                  // 109
inline constexpr int kReasonAddSignature = PKCS7_R_PKCS7_ADD_SIGNATURE_ERROR;              // 124
inline constexpr int kReasonKeyMismatch = PKCS7_R_PRIVATE_KEY_DOES_NOT_MATCH_CERTIFICATE;  // 127
inline constexpr int kReasonNullPointer = 143;
inline constexpr int kReasonDataSign = PKCS7_R_PKCS7_DATASIGN;  // 145

// Digest names by digest code (0 and 2 are SHA-1).
inline constexpr const char* kDigestNames[] = {"SHA1", "MD5", "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};

inline void raise(int reason) { ERR_raise(ERR_LIB_PKCS7, reason); }

}  // namespace brix::crypto::pkcs7
