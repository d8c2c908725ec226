// Page XML through the engine's text paths: DOM load and both serialisations,
// loading into a DOM context with its signature collection,
// canonicalisation of the whole document and of one element, element
// counting, encoding detection and the DOCTYPE pair. Any input; the first
// byte picks the method and the element index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/core/Utf16.h"
#include "platform/xmldom/DomDocument.h"
#include "xmldsig/XMLDSigC14N.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigText.h"

namespace {

constexpr char kDs[] = "http://www.w3.org/2000/09/xmldsig#";

void canonicalise(int method, const std::u16string& text, int index, const char* local) {
  int n = 0;
  char16_t* out = nullptr;
  const int rc = XMLDSig_Canonicalize(method, text.c_str(), static_cast<int>(text.size()), index, kDs, local, &n, &out);
  if (rc == 0 && (out == nullptr || n < 1 || out[n - 1] != 0)) std::abort();
  if (rc != 0 && out != nullptr) std::abort();
  XMLDSig_Free(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const uint8_t control = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::u16string text = brix::utf8ToUtf16(bytes);
  if (text.empty()) return 0;

  auto doc = brix::xmldom::DomDocument::create();
  try {
    if (doc.loadXML(text)) {
      (void)doc.xml();
      (void)doc.saveBytes();
      for (const auto& n : doc.documentElement().elementsByQName(u"*")) (void)n.xml();
    }
  } catch (const brix::xmldom::DomError&) {
  }

  const int method = (control & 1) ? 51 : 52;
  canonicalise(method, text, 0, nullptr);
  canonicalise(method, text, (control >> 1) & 3, "SignedInfo");
  (void)XMLDSig_CountElements(text.c_str(), static_cast<int>(text.size()), kDs, "Signature");

  const std::string cstr(bytes.c_str());  // up to the first NUL
  XMLDSig_Object* context = nullptr;
  if (XMLDSig_AllocDOMContext(XMLDSig_TypeDOMContext, &context) == 0) {
    auto* c = static_cast<XMLDSig_DOMContext*>(context);
    c->codePage = -1;
    (void)XMLDSig_LoadDOMContext(cstr.c_str(), c);
    XMLDSig_ReleaseDOMContext(context);
  }
  (void)XMLDSig_DetectEncoding(cstr.c_str());
  char* stripped = nullptr;
  if (XMLDSig_StripDoctype(cstr.c_str(), static_cast<int>(cstr.size()), &stripped) == 0) {
    char* restored = nullptr;
    if (XMLDSig_RestoreDoctype(cstr.c_str(), -1, stripped, &restored) == 0) std::free(restored);
    std::free(stripped);
  }
  return 0;
}
