// Bytes a content worker taken over by its input may ask the component to
// sign: whatever the check takes, libxml2 reads as one namespace-well-formed
// element that its canonicaliser, by the method the bytes name (with their
// PrefixList), leaves exactly as it is; anything else must be refused. The
// same bytes as a page's document go through the template reading.
#include <libxml/c14n.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gpki_component/GpkiSignedInfoCheck.h"

namespace {

constexpr char kExclusive[] = "http://www.w3.org/2001/10/xml-exc-c14n#";

constexpr struct {
  const char* uri;
  int mode;
  int comments;
} kMethods[] = {
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", XML_C14N_1_0, 0},
    {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", XML_C14N_1_0, 1},
    {"http://www.w3.org/2006/12/xml-c14n11", XML_C14N_1_1, 0},
    {"http://www.w3.org/2006/12/xml-c14n11#WithComments", XML_C14N_1_1, 1},
    {"http://www.w3.org/2001/10/xml-exc-c14n#", XML_C14N_EXCLUSIVE_1_0, 0},
    {"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", XML_C14N_EXCLUSIVE_1_0, 1},
};

xmlNode* firstElement(xmlNode* n) {
  while (n != nullptr && n->type != XML_ELEMENT_NODE) n = n->next;
  return n;
}

std::string property(xmlNode* element, const char* name) {
  xmlChar* value = xmlGetNoNsProp(element, reinterpret_cast<const xmlChar*>(name));
  std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  xmlFree(value);
  return text;
}

void ignore(void*, const char*, ...) {}
void ignoreStructured(void*, xmlErrorPtr) {}

// What libxml2's canonicaliser writes for `bytes` read as a document, by the
// method its SignedInfo names; false when it does not read them.
bool canonical(std::string_view bytes, std::string& out) {
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return false;
  xmlDocPtr doc = xmlCtxtReadMemory(parser, bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  const bool wellFormed = doc != nullptr && parser->wellFormed != 0 && parser->nsWellFormed != 0;
  xmlFreeParserCtxt(parser);
  if (!wellFormed) {
    xmlFreeDoc(doc);
    return false;
  }
  xmlNode* method = firstElement(xmlDocGetRootElement(doc)->children);
  const std::string uri = method != nullptr ? property(method, "Algorithm") : "";
  // The PrefixList of its InclusiveNamespaces, as the check reads it.
  std::string list;
  for (xmlNode* n = method != nullptr ? firstElement(method->children) : nullptr; n != nullptr && list.empty();
       n = firstElement(n->next))
    if (n->ns != nullptr && std::strcmp(reinterpret_cast<const char*>(n->ns->href), kExclusive) == 0 &&
        std::strcmp(reinterpret_cast<const char*>(n->name), "InclusiveNamespaces") == 0)
      list = property(n, "PrefixList");
  std::vector<std::string> prefixes;
  for (std::size_t from = 0; from < list.size();) {
    const std::size_t end = std::min(list.size(), list.find(' ', from));
    if (end > from) prefixes.push_back(list.substr(from, end - from));
    from = end + 1;
  }
  std::vector<xmlChar*> pointers;
  for (std::string& p : prefixes) pointers.push_back(reinterpret_cast<xmlChar*>(p.data()));
  pointers.push_back(nullptr);
  bool done = false;
  for (const auto& m : kMethods) {
    if (uri != m.uri) continue;
    xmlChar* text = nullptr;
    const int length = xmlC14NDocDumpMemory(doc, nullptr, m.mode, pointers.data(), m.comments, &text);
    if (length >= 0 && text != nullptr) {
      out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
      done = true;
    }
    xmlFree(text);
  }
  xmlFreeDoc(doc);
  return done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  static const bool quiet = [] {
    xmlSetGenericErrorFunc(nullptr, ignore);
    xmlSetStructuredErrorFunc(nullptr, ignoreStructured);
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)brix::gpki::templateSignatureAlgorithm(text.c_str(), "s1");
  if (brix::gpki::signedInfoAlgorithm(text) == 0) return 0;
  std::string written;
  if (!canonical(text, written)) std::abort();
  // libxml2 writes a namespace name as its parser kept it: '&' as "&#38;"
  // where canonical XML writes "&amp;".
  for (std::size_t at = written.find("&#38;"); at != std::string::npos; at = written.find("&#38;", at + 5))
    written.replace(at, 5, "&amp;");
  if (written != text) std::abort();
  return 0;
}
