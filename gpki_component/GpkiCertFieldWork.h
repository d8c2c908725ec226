#pragma once
// The certificate and PKCS #7 fields that a page asks of DER it sends:
// worked out in the content worker (GpkiWorker.h), where what OpenSSL
// builds of a crafted DER is bounded by the worker's limits and goes with
// the worker, not in the component's process.
#include <cstdint>
#include <string>

#include "gpki_component/GpkiWorkerWire.h"
#include "platform/core/SecretBuffer.h"

namespace brix::gpki {

// The field asked; its value comes back as the library gives it: text,
// UTF-16 text (Wide) or a decimal number (Number).
enum class CertField : std::int32_t {
  CapiSerialNumber = 1,   // hex, at most 128 bytes of the serial
  CapiIssuer = 2,         // Wide
  CapiSubject = 3,        // Wide; flags select the CN form
  CapiPublicKey = 4,      // base64
  CapiNotBefore = 5,      // flags select the form
  CapiNotAfter = 6,
  CapiVersion = 7,
  SignatureAlgorithm = 8,      // of the certificate
  PkcsSignatureAlgorithm = 9,  // of the PKCS #7's signer `index`
  Extension = 10,              // flags select the extension
  KeyLength = 11,              // Number
  KeyUsage = 12,               // Number
  SubjectDirectoryAttrs = 13,  // the attribute named by `oid`
};

// The request for the field of `text` (a certificate, or a PKCS #7 for
// PkcsSignatureAlgorithm, as the page gave it).
wire::Message certFieldRequest(CertField field, const std::string& text, std::int64_t flags, std::int64_t index,
                               const std::string& oid);
// The worker's side: the field of the request in `result`, or a status.
int serveCertField(const wire::Message& request, SecretBuffer& result);

}  // namespace brix::gpki
