// The card layer's XML signature flows over the XML signature engine.
#include "gpki_component/GpkiXmlFlows.h"

#include "crypto/ZQCryptLib.h"
#include "support/ZQLog.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigSign.h"
#include "xmldsig/XMLDSigText.h"

namespace brix::gpki {
namespace {

constexpr int kMissing = 5005;

// Engine objects of one flow, released at its end on every path.
struct EngineObjects {
  XMLDSig_Document* document = nullptr;
  XMLDSig_ReferenceContext* context = nullptr;
  XMLDSig_KeyInfo* keyInfo = nullptr;
  XMLDSig_Signature* signature = nullptr;
  ~EngineObjects() {
    XMLDSig_Release(signature);
    XMLDSig_Release(keyInfo);
    XMLDSig_Release(context);
    XMLDSig_Release(document);
  }
};

// The token side of one signature: opened at construction, handles freed
// and the session ended (as the key source says) on every path.
class TokenKey {
 public:
  TokenKey(XmlSigningKeys& keys, bool useSignSession, const char* pin, std::uint32_t flags)
      : keys_(keys), useSignSession_(useSignSession) {
    status_ = keys_.open(useSignSession, pin != nullptr ? pin : "", flags, &certificate_, &key_);
  }
  ~TokenKey() {
    // The key goes; the sign callback must not reach it afterwards.
    ZQXGPKI_SetCryptoKey(nullptr);
    ZQXCrypt_FreeHandle(key_);
    ZQXCrypt_FreeHandle(certificate_);
    keys_.close(useSignSession_);
  }
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;
  int status() const { return status_; }
  ZQXCryptHandle* certificate() const { return certificate_; }
  ZQXCryptHandle* key() const { return key_; }

 private:
  XmlSigningKeys& keys_;
  bool useSignSession_;
  int status_ = 0;
  ZQXCryptHandle* certificate_ = nullptr;
  ZQXCryptHandle* key_ = nullptr;
};

int newReferenceContext(const char* xml, int folderCount, char** folders, XMLDSig_ReferenceContext** out) {
  return XMLDSig_NewReferenceContext(0, "", xml, folderCount, folders, out);
}

// The signed document, an engine buffer: the Signature's own, handed over
// rather than copied, since the Signature is released right after.
int takeResult(XMLDSig_Signature* signature, char** result) {
  char* text = nullptr;
  if (const int rc = XMLDSig_Serialize(signature, &text); rc != 0) return rc;
  if (result == nullptr) return 0;
  *result = text;
  signature->resultText = nullptr;
  return 0;
}

// Signs the template: digests first (with the reference folders), or as it
// stands when its digests are already filled.
int signTemplate(XmlSigningKeys& keys, bool useSignSession, bool digestsFilled, const char* id, const char* xml,
                 const char* pin, std::uint32_t flags, int folderCount, char** folders, char** result) {
  if (id == nullptr || xml == nullptr) return kMissing;
  const TokenKey token(keys, useSignSession, pin, flags);
  if (token.status() != 0) return token.status();
  EngineObjects e;
  XMLDSig_CryptoCallbacks callbacks{};
  int rc = ZQXGPKI_MakeXMLKeyInfo(token.certificate(), token.key(), flags, &e.keyInfo, &callbacks);
  if (rc == 0) rc = XMLDSig_NewDocument(-1, xml, static_cast<int>(flags), &e.document);
  if (rc == 0 && digestsFilled) {
    rc = XMLDSig_SignTemplateDigest(id, e.document, e.keyInfo, &callbacks, &e.signature);
  } else if (rc == 0) {
    rc = newReferenceContext(xml, folderCount, folders, &e.context);
    if (rc == 0)
      rc = XMLDSig_SignTemplate(id, e.document, 0, nullptr, e.keyInfo, 0, nullptr, 1, &e.context, &callbacks,
                                &e.signature);
  }
  if (rc == 0) rc = takeResult(e.signature, result);
  ZQLOG(rc == 0 ? ZQLOG_INFO : ZQLOG_ERROR, "XML template %s%s: %d", id, digestsFilled ? " with its digests" : "",
        rc);
  return rc;
}

}  // namespace

int ZQGPKI_XMLCalcTemplateDigest(const char* id, const char* xml, int folderCount, char** folders,
                                 char** result) {
  if (id == nullptr || xml == nullptr) return kMissing;
  EngineObjects e;
  const XMLDSig_CryptoCallbacks callbacks = xmlDigestCallbacks();
  int rc = XMLDSig_NewDocument(-1, xml, 0, &e.document);
  if (rc == 0) rc = newReferenceContext(xml, folderCount, folders, &e.context);
  if (rc == 0)
    rc = XMLDSig_CalcTemplateDigest(id, e.document, 0, nullptr, 0, nullptr, 1, &e.context, &callbacks,
                                    &e.signature);
  if (rc == 0) rc = takeResult(e.signature, result);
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
