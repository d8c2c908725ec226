#pragma once
// Internal: UTF-16 <-> libxml2's UTF-8 strings.
#include <libxml/tree.h>
#include <libxml/xmlstring.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/Utf16.h"

namespace brix::xmldom {

inline std::string toUtf8(std::u16string_view s) { return brix::utf16ToUtf8(s); }
inline std::u16string fromXml(const xmlChar* s) {
  return s == nullptr ? std::u16string() : brix::utf8ToUtf16(reinterpret_cast<const char*>(s));
}
inline const xmlChar* xc(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

// The qualified name of an element or attribute as written.
inline std::string qualifiedName(const xmlNode* n) {
  std::string q;
  if (n->ns != nullptr && n->ns->prefix != nullptr) {
    q = reinterpret_cast<const char*>(n->ns->prefix);
    q += ':';
  }
  q += reinterpret_cast<const char*>(n->name);
  return q;
}

struct XmlBufferFree {
  void operator()(xmlBufferPtr p) const noexcept { xmlBufferFree(p); }
};
using XmlBufferPtr = std::unique_ptr<xmlBuffer, XmlBufferFree>;

// A buffer for a tree written out. It doubles when it fills: libxml2's
// default grows it by what each write needs, which copies a document of
// megabytes over again for every few kilobytes written.
inline XmlBufferPtr newWriteBuffer() {
  XmlBufferPtr buf(xmlBufferCreate());
  if (buf) xmlBufferSetAllocationScheme(buf.get(), XML_BUFFER_ALLOC_DOUBLEIT);
  return buf;
}

}  // namespace brix::xmldom
