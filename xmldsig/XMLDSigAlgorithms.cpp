/*
 * Maps the engine's algorithm ids to the URIs written in Algorithm and Type attributes, and back
 * again. Each table row holds an id, its family and its URI, and both lookups scan the rows in
 * order. A URI turns into an id only within the family asked for, so the same text looked up under
 * another family gives 0.
 */
#include "xmldsig/XMLDSigAlgorithms.h"

#include <cstring>

namespace xmldsig {
namespace {

// Adjacent string literals join at compile time: DSIG "sha1" becomes one literal ending in
// "#sha1". These macros stay defined for the rest of the unit, because macros ignore namespaces.
#define DSIG "http://www.w3.org/2000/09/xmldsig#"
#define DSIG_MORE "http://www.w3.org/2001/04/xmldsig-more#"
#define XMLENC "http://www.w3.org/2001/04/xmlenc#"
#define C14N10 "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"

// One id, the family it is looked up in, and its URI.
struct Row {
  int id;
  AlgorithmFamily family;
  const char* uri;
};

// No row holds XMLDSig_RefTypeNone (0), XMLDSig_RetrievalNone (100) or the X509Data item kinds
// (111 to 114), so algorithmUri gives null for them. SHA256 and SHA512 take the XML Encryption
// prefix, while SHA224 and SHA384 take xmldsig-more.
constexpr Row kRows[] = {
    {XMLDSig_SHA1, AlgorithmFamily::Digest, DSIG "sha1"},
    {XMLDSig_SHA224, AlgorithmFamily::Digest, DSIG_MORE "sha224"},
    {XMLDSig_SHA256, AlgorithmFamily::Digest, XMLENC "sha256"},
    {XMLDSig_SHA384, AlgorithmFamily::Digest, DSIG_MORE "sha384"},
    {XMLDSig_SHA512, AlgorithmFamily::Digest, XMLENC "sha512"},
    {XMLDSig_Base64, AlgorithmFamily::Transform, DSIG "base64"},
    {XMLDSig_DSA_SHA1, AlgorithmFamily::Signature, DSIG "dsa-sha1"},
    {XMLDSig_RSA_SHA1, AlgorithmFamily::Signature, DSIG "rsa-sha1"},
    {XMLDSig_RSA_SHA256, AlgorithmFamily::Signature, DSIG_MORE "rsa-sha256"},
    {XMLDSig_RSA_SHA384, AlgorithmFamily::Signature, DSIG_MORE "rsa-sha384"},
    {XMLDSig_RSA_SHA512, AlgorithmFamily::Signature, DSIG_MORE "rsa-sha512"},
    {XMLDSig_RSA_MD5, AlgorithmFamily::Signature, DSIG_MORE "rsa-md5"},
    {XMLDSig_C14N, AlgorithmFamily::C14N, C14N10},
    {XMLDSig_C14NWithComments, AlgorithmFamily::C14N, C14N10 "#WithComments"},
    {XMLDSig_EnvelopedSignature, AlgorithmFamily::Transform, DSIG "enveloped-signature"},
    {XMLDSig_XPath, AlgorithmFamily::Transform, "http://www.w3.org/TR/1999/REC-xpath-19991116"},
    {XMLDSig_XSLT, AlgorithmFamily::Transform, "http://www.w3.org/TR/1999/REC-xslt-19991116"},
    {XMLDSig_RefTypeManifest, AlgorithmFamily::ReferenceType, DSIG "Manifest"},
    {XMLDSig_RefTypeObject, AlgorithmFamily::ReferenceType, DSIG "Object"},
    {XMLDSig_RetrievalDSAKeyValue, AlgorithmFamily::RetrievalType, DSIG "DSAKeyValue"},
    {XMLDSig_RetrievalRSAKeyValue, AlgorithmFamily::RetrievalType, DSIG "RSAKeyValue"},
    {XMLDSig_RetrievalX509Data, AlgorithmFamily::RetrievalType, DSIG "X509Data"},
    {XMLDSig_RetrievalPGPData, AlgorithmFamily::RetrievalType, DSIG "PGPData"},
    {XMLDSig_RetrievalSPKIData, AlgorithmFamily::RetrievalType, DSIG "SPKIData"},
    {XMLDSig_RetrievalMgmtData, AlgorithmFamily::RetrievalType, DSIG "MgmtData"},
};

}  // namespace

// Scans the rows for the id. For example, 13 gives the XML Encryption sha256 URI, and 111 gives
// null.
const char* algorithmUri(int id) {
  for (const Row& r : kRows)
    if (r.id == id) return r.uri;
  return nullptr;
}

// The match is exact and case-sensitive. The C14N 1.0 URI gives 51 under C14N but 0 under
// Transform. A result of 0 means no match, and no row carries 0.
int algorithmFromUri(AlgorithmFamily family, const char* uri) {
  // A null URI returns before strcmp could read it.
  if (uri == nullptr) return 0;
  for (const Row& r : kRows)
    if (r.family == family && std::strcmp(r.uri, uri) == 0) return r.id;
  return 0;
}

}  // namespace xmldsig
