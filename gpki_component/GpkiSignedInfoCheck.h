#pragma once
// What the component signs for its content worker: one SignedInfo element
// in the XML Signature namespace, as Canonical XML (inclusive or exclusive,
// with or without comments; W3C XML-C14N 1.0 and XML-EXC-C14N) writes it,
// the form a verifier hashes. The check reads those bytes as a strict,
// small tokenizer of that form, not as a general XML parser: c14n output
// has no declaration, DOCTYPE, CDATA, entity other than the five it
// escapes with, empty-element tag, single quote or extra blank inside a
// tag, so anything else is refused. It costs one pass over the bytes and a
// stack of at most kMostSignedInfoDepth open elements.
#include <string_view>

namespace brix::gpki {

inline constexpr unsigned kMostSignedInfoDepth = 64;

// The signature algorithm id (XMLDSig_RSA_SHA256 and the like) that the
// SignedInfo's SignatureMethod names, when `bytes` are one SignedInfo whose
// element children are CanonicalizationMethod, SignatureMethod and one
// Reference or more, all in the XML Signature namespace, with nothing but
// blanks, comments and processing instructions between them; 0 otherwise.
int signedInfoAlgorithm(std::string_view bytes);

}  // namespace brix::gpki
