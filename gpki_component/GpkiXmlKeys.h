#pragma once
// What an XML signature needs from the token side: the chosen signing
// certificate before the content worker runs, and one signature when the
// worker asks for it. The XML flows own this interface; the card layer
// implements it over its sessions (a one-shot session that logs in with the
// page's PIN for the signature only, or the object's open sign session),
// tests implement it over a software key.
#include <cstdint>
#include <memory>

#include "crypto/ZQXCryptTypes.h"
#include "platform/core/SecretBuffer.h"

struct ZQXGPKI_Context;

namespace brix::gpki {

class XmlSigningKeys {
 public:
  virtual ~XmlSigningKeys() = default;

  // Opens the token side of one signature and gives its certificate (the
  // caller's: ZQXCrypt_FreeHandle). useSignSession: the object's open sign
  // session (left open afterwards); else a one-shot session opened with
  // `flags`, whose PIN (`pin`, or asked for now when it is empty) is kept
  // for the signature. No lock is held when it returns.
  virtual int open(bool useSignSession, const char* pin, std::uint32_t flags, ZQXCryptHandle** certificate) = 0;
  // After a good open: whether the person is in this signature, having
  // typed its PIN in the window just now, or holding a login their PIN
  // opened that the signature uses. Its worker step is a flow in flight
  // (WorkerPool.h): no page makes one for free.
  virtual bool personIn() const { return false; }
  // The signature of `data` under the XML signature algorithm
  // `signatureId` (its bytes in `signature`), in one short step: a one-shot
  // session logs in, signs and logs out.
  virtual int sign(int signatureId, const SecretBuffer& data, SecretBuffer& signature) = 0;
  // Ends what open began, whatever open answered: the one-shot session is
  // closed; the sign session stays as it is.
  virtual void close(bool useSignSession) = 0;
};

// The card layer's keys for the object, with the object's sign session.
std::unique_ptr<XmlSigningKeys> makeCardXmlKeys(ZQXGPKI_Context& signSession);

// The signature of `data` under `signatureId` with `key` (a crypto-library
// key handle: a token key's private operation runs in its session): 7718
// when the algorithm cannot be made with the key (DSA, unknown, a key that
// is not RSA under an rsa-* id), else the crypto library's status.
int signXmlWithKey(ZQXCryptHandle* key, int signatureId, const SecretBuffer& data, SecretBuffer& signature);

}  // namespace brix::gpki
