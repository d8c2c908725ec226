#pragma once
// The XML signature engine's part of a flow, as the content worker runs
// it: the document parsed, its references resolved, transformed,
// canonicalised and digested, the template filled and serialised. The
// signature itself comes from `callbacks.sign`, which in the worker asks
// the component: the token's key never enters the worker.
#include <cstdint>

#include "xmldsig/XMLDSigTypes.h"

namespace brix::gpki {

enum class XmlEngineFlow : int {
  Calc = 0,        // the digests only, no KeyInfo, no signature
  Sign = 1,        // digests and signature
  SignDigest = 2,  // the signature of a template whose digests are filled
};

// `certificateText`: the signing certificate, base64 DER, for the KeyInfo
// (the signing flows). The result is a new engine buffer (XMLDSig_Free).
int xmlEngineRun(XmlEngineFlow flow, const char* id, const char* xml, std::uint32_t flags, int folderCount,
                 char** folders, const char* certificateText, const XMLDSig_CryptoCallbacks& callbacks,
                 char** result);

// A KeyInfo of one X509Data with one X509Certificate item holding
// `certificateText`.
int xmlKeyInfoFromText(const char* certificateText, XMLDSig_KeyInfo** keyInfo);

}  // namespace brix::gpki
