#pragma once
// The algorithm ids of the engine and the identifiers that stand for them in
// Algorithm and Type attributes (XML Signature 2000/09, RFC 4051
// xmldsig-more and XML Encryption 2001/04 namespaces).
extern "C" {

enum XMLDSig_AlgorithmId : int {
  XMLDSig_SHA1 = 11,
  XMLDSig_SHA224 = 12,
  XMLDSig_SHA256 = 13,
  XMLDSig_SHA384 = 14,
  XMLDSig_SHA512 = 15,
  XMLDSig_Base64 = 21,
  XMLDSig_DSA_SHA1 = 41,
  XMLDSig_RSA_SHA1 = 42,
  XMLDSig_RSA_SHA256 = 43,
  XMLDSig_RSA_SHA384 = 44,
  XMLDSig_RSA_SHA512 = 45,
  XMLDSig_RSA_MD5 = 46,
  XMLDSig_C14N = 51,
  XMLDSig_C14NWithComments = 52,
  XMLDSig_EnvelopedSignature = 61,
  XMLDSig_XPath = 62,
  XMLDSig_XSLT = 63,
  // Reference Types.
  XMLDSig_RefTypeNone = 0,
  XMLDSig_RefTypeManifest = 1,
  XMLDSig_RefTypeObject = 2,
  // RetrievalMethod Types.
  XMLDSig_RetrievalNone = 100,
  XMLDSig_RetrievalDSAKeyValue = 101,
  XMLDSig_RetrievalRSAKeyValue = 102,
  XMLDSig_RetrievalX509Data = 103,
  XMLDSig_RetrievalPGPData = 104,
  XMLDSig_RetrievalSPKIData = 105,
  XMLDSig_RetrievalMgmtData = 106,
  // X509Data item kinds.
  XMLDSig_X509SKI = 111,
  XMLDSig_X509SubjectName = 112,
  XMLDSig_X509Certificate = 113,
  XMLDSig_X509CRL = 114,
};

}  // extern "C"

namespace xmldsig {

// Which family an identifier is looked up in: an id of one family never
// answers for another (a digest URI is no signature method).
enum class AlgorithmFamily { Digest, Transform, Signature, C14N, ReferenceType, RetrievalType };

inline constexpr const char* kDsigNamespace = "http://www.w3.org/2000/09/xmldsig#";

// The identifier of an id (Reference Types 1 and 2, RetrievalMethod Types
// 101 to 106 included); null for an id without one.
const char* algorithmUri(int id);
// The id an identifier names within a family, or 0 when it names none.
int algorithmFromUri(AlgorithmFamily family, const char* uri);

}  // namespace xmldsig
