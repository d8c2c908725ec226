#pragma once
// What the component signs for its content worker: one SignedInfo element
// in the XML Signature namespace exactly as the canonicalisation method its
// CanonicalizationMethod names writes it (W3C Canonical XML 1.0 and 1.1,
// Exclusive XML Canonicalization 1.0, with or without comments), the bytes
// a verifier hashes; and the signature algorithm the call asked for, which
// its template names.
//
// Both read their text with the document reader the admission check uses
// (xmldsig/XMLDSigMarkup.h). The SignedInfo check then writes what it read
// as canonical XML does and takes the bytes only when that is the bytes
// themselves, so character references, attribute order, namespace
// declarations, comments and white space are each as the method writes
// them or refused. It costs one pass over the bytes and a stack of at most
// kMostSignedInfoDepth open elements.
#include <string_view>

namespace brix::gpki {

inline constexpr unsigned kMostSignedInfoDepth = 64;

// The signature algorithm id (XMLDSig_RSA_SHA256 and the like) that the
// SignedInfo's SignatureMethod names, when `bytes` are one canonical
// SignedInfo whose element children are CanonicalizationMethod,
// SignatureMethod and one Reference or more, all in the XML Signature
// namespace, with nothing but white space, comments and processing
// instructions between them; 0 otherwise.
int signedInfoAlgorithm(std::string_view bytes);

// The signature algorithm id that the SignatureMethod of the template
// Signature with Id (else id) `signId` names in `document` (the 8-bit text
// the XML flows hand the engine, in the code page its prolog declares); 0
// when there is no such template, when templates of that Id name different
// algorithms, or when the text does not read.
int templateSignatureAlgorithm(const char* document, std::string_view signId);

}  // namespace brix::gpki
