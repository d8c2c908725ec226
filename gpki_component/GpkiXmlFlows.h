#pragma once
// The card layer's XML signature flows: a signature template in a document
// is filled by the XML signature engine in the content worker
// (GpkiWorker.h): digests through the callback table below there, and the
// signature, which the worker asks for, here, in one short token step of
// the call's own keys (GpkiXmlKeys.h) while nothing else of the call waits.
// Texts are 8-bit and NUL-terminated; `id` is the Id of the
// template's Signature element; `folders` are the reference folders in
// which relative Reference URIs are looked up. The result is a new engine
// buffer (XMLDSig_Free), written only when the pointer is not null.
#include <cstdint>

#include "crypto/ZQXCryptTypes.h"
#include "gpki_component/GpkiXmlKeys.h"
#include "xmldsig/XMLDSigTypes.h"

namespace brix::gpki {

// Fills the digests of the template; no token.
int ZQGPKI_XMLCalcTemplateDigest(const char* id, const char* xml, int folderCount, char** folders,
                                 char** result);

// Digests and signs the template. The one-shot form opens its own session
// with pin and flags, the Update form works in the sign session.
int ZQGPKI_XMLSignTemplate(XmlSigningKeys& keys, const char* id, const char* xml, const char* pin,
                           std::uint32_t flags, int folderCount, char** folders, char** result);
int ZQGPKI_XMLSignTemplateUpdate(XmlSigningKeys& keys, const char* id, const char* xml, std::uint32_t flags,
                                 int folderCount, char** folders, char** result);

// Signs a template whose digests are already filled.
int ZQGPKI_XMLSignTemplateDigest(XmlSigningKeys& keys, const char* id, const char* xml, const char* pin,
                                 std::uint32_t flags, char** result);
int ZQGPKI_XMLSignTemplateDigestUpdate(XmlSigningKeys& keys, const char* id, const char* xml,
                                       std::uint32_t flags, char** result);

// The code page a document declares (65001, 950, 936; -1 undetermined).
int ZQGPKI_GetXMLEncoding(const char* text);
int ZQGPKI_GetXMLEncodingW(const char16_t* text);

// ---- the crypto callbacks --------------------------------------------------

// The table of the worker's engine: free and digest only (a signature is
// asked of the component).
XMLDSig_CryptoCallbacks xmlDigestCallbacks();

}  // namespace brix::gpki
