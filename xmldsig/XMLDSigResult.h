#pragma once
// Result codes of the XML signature engine (0 = success).
namespace xmldsig {

enum Result : int {
  kOk = 0,
  kDomFailure = 5001,       // a failure inside a DOM operation that was no DOM error
  kNoMemory = 5002,         // no memory, text not copied/converted or not parsed
  kUnsupported = 5004,      // transform, Reference Type, RetrievalMethod Type, c14n in a flow
  kBadArgument = 5005,
  kBadObject = 5006,        // null object or object of the wrong type
  kNotFound = 5050,
  kDomError = 5080,         // the DOM reported an error; canonicalisation refused
  kUnknownEncoding = 5090,
  kFileNotFound = 5902,
  kDigestMismatch = 5909,
  kUnknownC14N = 7717,
  kUnknownSignatureMethod = 7718,
  kUnknownDigestMethod = 7719,
};

}  // namespace xmldsig
