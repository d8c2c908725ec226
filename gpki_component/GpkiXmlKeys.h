#pragma once
// What an XML signature needs from the token side: the chosen signing
// certificate and a crypto-library key handle whose private operations run
// on the token. The XML flows own this interface; the card layer implements
// it over its sessions (a one-shot session opened with the page's PIN, or
// the object's open sign session), tests implement it over a software key.
#include <cstdint>
#include <memory>

#include "crypto/ZQXCryptTypes.h"

struct ZQXGPKI_Context;

namespace brix::gpki {

class XmlSigningKeys {
 public:
  virtual ~XmlSigningKeys() = default;

  // Opens the token side of one signature. useSignSession: work in the
  // object's open sign session (left open afterwards); else open a one-shot
  // session with `pin` (empty: the card layer asks for it) and `flags`.
  // On 0 both handles belong to the caller (ZQXCrypt_FreeHandle).
  virtual int open(bool useSignSession, const char* pin, std::uint32_t flags, ZQXCryptHandle** certificate,
                   ZQXCryptHandle** key) = 0;
  // Ends what open began, whatever open answered: the one-shot session is
  // closed; the sign session stays as it is.
  virtual void close(bool useSignSession) = 0;
};

// The card layer's keys for the object, with the object's sign session.
std::unique_ptr<XmlSigningKeys> makeCardXmlKeys(ZQXGPKI_Context& signSession);

}  // namespace brix::gpki
