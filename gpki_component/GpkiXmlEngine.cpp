// The engine's part of the XML flows, run in the content worker.
#include "gpki_component/GpkiXmlEngine.h"

#include "xmldsig/XMLDSigAlgorithms.h"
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

}  // namespace

int xmlKeyInfoFromText(const char* certificateText, XMLDSig_KeyInfo** keyInfo) {
  if (certificateText == nullptr || *certificateText == '\0' || keyInfo == nullptr) return kMissing;
  *keyInfo = nullptr;
  XMLDSig_X509Item* item = nullptr;
  XMLDSig_X509Data* data = nullptr;
  int rc = XMLDSig_NewX509Item(XMLDSig_X509Certificate, certificateText, &item);
  if (rc == 0) rc = XMLDSig_NewX509Data(0, nullptr, 1, &item, &data);
  if (rc == 0) rc = XMLDSig_NewKeyInfo(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 1, &data, keyInfo);
  XMLDSig_Release(data);
  XMLDSig_Release(item);
  return rc;
}

int xmlEngineRun(XmlEngineFlow flow, const char* id, const char* xml, std::uint32_t flags, int folderCount,
                 char** folders, const char* certificateText, const XMLDSig_CryptoCallbacks& callbacks,
                 char** result) {
  if (id == nullptr || xml == nullptr) return kMissing;
  EngineObjects e;
  XMLDSig_CryptoCallbacks cb = callbacks;
  int rc = 0;
  if (flow != XmlEngineFlow::Calc) rc = xmlKeyInfoFromText(certificateText, &e.keyInfo);
  if (rc == 0) rc = XMLDSig_NewDocument(-1, xml, flow == XmlEngineFlow::Calc ? 0 : static_cast<int>(flags), &e.document);
  // The context reads the caller's text, which outlives the flow's objects,
  // rather than a copy of a document that may be large.
  if (rc == 0 && flow != XmlEngineFlow::SignDigest)
    rc = XMLDSig_NewReferenceContextOver(0, "", xml, folderCount, folders, &e.context);
  if (rc == 0) {
    switch (flow) {
      case XmlEngineFlow::Calc:
        rc = XMLDSig_CalcTemplateDigest(id, e.document, 0, nullptr, 0, nullptr, 1, &e.context, &cb, &e.signature);
        break;
      case XmlEngineFlow::Sign:
        rc = XMLDSig_SignTemplate(id, e.document, 0, nullptr, e.keyInfo, 0, nullptr, 1, &e.context, &cb,
                                  &e.signature);
        break;
      case XmlEngineFlow::SignDigest:
        rc = XMLDSig_SignTemplateDigest(id, e.document, e.keyInfo, &cb, &e.signature);
        break;
    }
  }
  if (rc == 0) rc = takeResult(e.signature, result);
  return rc;
}

}  // namespace brix::gpki
