// The card layer's XML signature flows: the token opened here, the
// engine's work done in the content worker (GpkiWorker.h).
#include "gpki_component/GpkiXmlFlows.h"

#include <cstring>
#include <string>

#include "crypto/ZQCryptLib.h"
#include "crypto/ZQCryptASN1Method.h"
#include "crypto/ZQXCrypt.h"
#include "gpki_component/GpkiSignedInfoCheck.h"
#include "gpki_component/GpkiWorker.h"
#include "gpki_component/GpkiXmlCost.h"
#include "gpki_component/GpkiXmlEngine.h"
#include "support/ZQLog.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigText.h"

namespace brix::gpki {
namespace {

constexpr int kMissing = 5005;
constexpr int kNoMemory = 5002;
constexpr std::uint32_t kBase64 = 0x1000;  // encode as base64 text

// The token side of one signature: opened at construction (the
// certificate chosen, a one-shot PIN got), ended on every path as the key
// source says. No lock is held between its steps.
class TokenKey {
 public:
  TokenKey(XmlSigningKeys& keys, bool useSignSession, const char* pin, std::uint32_t flags)
      : keys_(keys), useSignSession_(useSignSession) {
    status_ = keys_.open(useSignSession, pin != nullptr ? pin : "", flags, &certificate_);
  }
  ~TokenKey() {
    ZQXCrypt_FreeHandle(certificate_);
    keys_.close(useSignSession_);
  }
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;
  int status() const { return status_; }
  ZQXCryptHandle* certificate() const { return certificate_; }
  // The worker step of a signature the person is in continues their flow.
  WorkerCallStep step() const { return keys_.personIn() ? WorkerCallStep::InFlight : WorkerCallStep::New; }
  // Answers the worker's sign request under the call's `algorithm`: one
  // short step of the call's keys.
  WorkerSigner signer(int algorithm) const {
    return WorkerSigner(algorithm, [this](int asked, const SecretBuffer& data, SecretBuffer& signature) {
      return keys_.sign(asked, data, signature);
    });
  }

 private:
  XmlSigningKeys& keys_;
  bool useSignSession_;
  int status_ = 0;
  ZQXCryptHandle* certificate_ = nullptr;
};

// One flow in the content worker; the result comes back as an engine
// buffer, as the engine's own would. `xml` is the document as the method
// holds it (its DOCTYPE stripped), as xmlDocumentCost read it. `signer`: the signing flows' key,
// under the signature algorithm their template names; none for the others.
int runFlow(XmlEngineFlow flow, const char* id, const char* xml, std::uint32_t flags, int folderCount,
            char** folders, const char* certificateText, const WorkerSigner& signer, char** result,
            WorkerCallStep step = WorkerCallStep::New) {
  wire::Message request;
  request.kind = wire::Kind::Xml;
  request.addNumber(static_cast<int>(flow));
  request.add(id);
  request.add(xml);
  request.addNumber(flags);
  request.add(certificateText != nullptr ? certificateText : "");
  for (int i = 0; i < folderCount; ++i) request.add(folders[i]);
  // A small document that names no reference folder (whose files may be
  // of any size) is rated cheap; so is the document a cheap step of the
  // session's flow gave back (its digests filled, so a little larger): the
  // flow's next step keeps its first step's rating, and the cheap bound
  // still ends it if that was wrong.
  const WorkerCallCost cost = folderCount == 0 && (xmlRatedCheap(xml) || continuesCheapCall(xml))
                                  ? WorkerCallCost::Cheap
                                  : WorkerCallCost::Costly;
  SecretBuffer text;
  const int rc = runInWorker(request, kXmlTooCostly, "XML template", signer, text, cost, step);
  if (rc != 0 || result == nullptr) return rc;
  auto* copy = static_cast<char*>(XMLDSig_Alloc(text.size() + 1));
  if (copy == nullptr) return kNoMemory;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  *result = copy;
  return 0;
}

// Signs the template: digests first (with the reference folders), or as it
// stands when its digests are already filled.
int signTemplate(XmlSigningKeys& keys, bool useSignSession, bool digestsFilled, const char* id, const char* xml,
                 const char* pin, std::uint32_t flags, int folderCount, char** folders, char** result) {
  if (id == nullptr || xml == nullptr) return kMissing;
  // The algorithm the call asks for, read before the token is opened.
  const int algorithm = templateSignatureAlgorithm(xml, id);
  const TokenKey token(keys, useSignSession, pin, flags);
  if (token.status() != 0) return token.status();
  if (token.certificate() == nullptr) return kMissing;
  ZQXCryptBlob certificate{0, nullptr};
  int rc = ZQXCrypt_EncodeObject(token.certificate(), ZQX_TYPE_CERT, &certificate, kBase64, nullptr);
  if (rc == 0) {
    const std::string text(reinterpret_cast<const char*>(certificate.bytes),
                           static_cast<std::size_t>(certificate.length));
    rc = runFlow(digestsFilled ? XmlEngineFlow::SignDigest : XmlEngineFlow::Sign, id, xml, flags, folderCount,
                 folders, text.c_str(), token.signer(algorithm), result, token.step());
  }
  ZQXCrypt_FreeBlob(&certificate);
  ZQLOG(rc == 0 ? ZQLOG_INFO : ZQLOG_ERROR, "XML template %s%s: %d", id, digestsFilled ? " with its digests" : "",
        rc);
  return rc;
}

}  // namespace

int ZQGPKI_XMLCalcTemplateDigest(const char* id, const char* xml, int folderCount, char** folders,
                                 char** result) {
  if (id == nullptr || xml == nullptr) return kMissing;
  // The digests only: no signature.
  const int rc = runFlow(XmlEngineFlow::Calc, id, xml, 0, folderCount, folders, nullptr, WorkerSigner(), result);
  ZQLOG(rc == 0 ? ZQLOG_INFO : ZQLOG_ERROR, "XML template %s digests: %d", id, rc);
  return rc;
}

int ZQGPKI_XMLSignTemplate(XmlSigningKeys& keys, const char* id, const char* xml, const char* pin,
                           std::uint32_t flags, int folderCount, char** folders, char** result) {
  return signTemplate(keys, false, false, id, xml, pin, flags, folderCount, folders, result);
}

int ZQGPKI_XMLSignTemplateUpdate(XmlSigningKeys& keys, const char* id, const char* xml, std::uint32_t flags,
                                 int folderCount, char** folders, char** result) {
  return signTemplate(keys, true, false, id, xml, nullptr, flags, folderCount, folders, result);
}

int ZQGPKI_XMLSignTemplateDigest(XmlSigningKeys& keys, const char* id, const char* xml, const char* pin,
                                 std::uint32_t flags, char** result) {
  return signTemplate(keys, false, true, id, xml, pin, flags, 0, nullptr, result);
}

int ZQGPKI_XMLSignTemplateDigestUpdate(XmlSigningKeys& keys, const char* id, const char* xml,
                                       std::uint32_t flags, char** result) {
  return signTemplate(keys, true, true, id, xml, nullptr, flags, 0, nullptr, result);
}

int ZQGPKI_GetXMLEncoding(const char* text) { return XMLDSig_DetectEncoding(text); }
int ZQGPKI_GetXMLEncodingW(const char16_t* text) { return XMLDSig_DetectEncodingW(text); }

}  // namespace brix::gpki
