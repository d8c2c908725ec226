/*
 * Implements DomDocument over a DocBox shared by every copy of a handle. Each method reaches the
 * tree through current(), which throws on a null handle. A load puts a fresh DocHolder into
 * box_->holder, so nodes taken earlier keep the old tree alive. The source's XML declaration is
 * kept as text: xmlUtf8 rebuilds it from version and standalone, while saveBytes writes it
 * verbatim and takes its encoder from it. Both writers charge the work budget by output size.
 */
#include "platform/xmldom/DomDocument.h"

#include <libxml/encoding.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <cctype>
#include <new>

#include "platform/xmldom/DocHolder.h"
#include "platform/xmldom/DomText.h"
#include "platform/xmldom/WorkBudget.h"
#include "platform/xmldom/SafeParse.h"

namespace brix::xmldom {

// Defined with DomNode, so findByAttr and the attribute form of select run the same walk.
std::vector<DomNode> findElementsByAttr(const std::shared_ptr<DocHolder>& holder, xmlNodePtr top,
                                        std::u16string_view name, std::u16string_view value);

namespace {

struct SaveFree {
  void operator()(xmlSaveCtxtPtr p) const noexcept { xmlSaveClose(p); }
};

// Casts to unsigned char before tolower, as the C library requires.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of pseudo-attribute `name` in an XML declaration ("" when absent).
std::string declValue(const std::string& decl, const std::string& name) {
  // Example: in <?xml version="1.0"?>, "version" is found, p skips past '=' to the quote, and the
  // result is 1.0. A match not followed by '=' is passed over.
  std::size_t at = 0;
  while ((at = decl.find(name, at)) != std::string::npos) {
    std::size_t p = at + name.size();
    while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
    if (p >= decl.size() || decl[p] != '=') {
      at += name.size();
      continue;
    }
    ++p;
    while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
    // An unquoted value, or one whose quote never closes, gives "" instead of a later match.
    if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return {};
    const char q = decl[p];
    const std::size_t end = decl.find(q, p + 1);
    if (end == std::string::npos) return {};
    return decl.substr(p + 1, end - p - 1);
  }
  return {};
}

// libxml2's name for the encoding a declaration names: the Windows pages
// for Big5 and GB2312 (their supersets, as Windows writes them).
std::string saveEncoding(const std::string& declared) {
  const std::string l = lower(declared);
  // The comparison ignores case, so "UTF-8" and "utf-8" match. Other names such as "utf8" reach
  // libxml2 unchanged.
  if (l.empty() || l == "utf-8") return "UTF-8";
  if (l == "big5") return "CP950";
  if (l == "gb2312") return "CP936";
  return declared;
}

}  // namespace

// Only nodes still without a parent are freed. A node put back in a tree, or lying below a
// detached root, goes with that tree.
DocHolder::~DocHolder() {
  // Detached subtrees first: they use the document's dictionary.
  for (xmlNodePtr n : detached)
    if (n->parent == nullptr) xmlFreeNode(n);
  if (doc != nullptr) xmlFreeDoc(doc);
}

// Throws rather than return a holder without a doc, since every method dereferences doc.
std::shared_ptr<DocHolder> newHolder() {
  initXml();
  auto h = std::make_shared<DocHolder>();
  h->doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (h->doc == nullptr) throw std::bad_alloc();
  return h;
}

// Every exception becomes a null handle, so noexcept holds.
DomDocument DomDocument::create() noexcept {
  try {
    DomDocument d;
    d.box_ = std::make_shared<DocBox>();
    d.box_->holder = newHolder();
    return d;
  } catch (...) {
    return {};
  }
}

std::shared_ptr<DocHolder> DomDocument::current() const {
  if (!box_) throw DomError("null document");
  return box_->holder;
}

void DomDocument::setAsync(bool async) {
  if (async) throw DomError("asynchronous loading is not supported");
}

void DomDocument::setPreserveWhiteSpace(bool preserve) {
  if (!preserve) throw DomError("white space is always preserved");
}

bool DomDocument::loadXML(std::u16string_view text) { return loadXmlUtf8(toUtf8(text)); }

// A failed parse still installs an empty holder, so every copy of the handle sees an empty
// document.
bool DomDocument::loadXmlUtf8(std::string_view utf8) {
  if (!box_) throw DomError("null document");
  // Nodes of the previous tree stay valid for their handles: the tree is
  // replaced, not reused.
  auto h = std::make_shared<DocHolder>();
  if (XmlDocPtr doc = parseUtf8(utf8)) {
    h->doc = doc.release();
    // A byte-order mark before the declaration is not part of it.
    const std::size_t start = utf8.compare(0, 3, "\xef\xbb\xbf") == 0 ? 3 : 0;
    // The declaration is kept only when "<?xml " starts the text, up to the first "?>". For
    // example, <?xml version='1.0'?><a/> keeps 21 characters.
    if (utf8.compare(start, 6, "<?xml ") == 0) {
      const std::size_t end = utf8.find("?>", start);
      if (end != std::string::npos) h->declaration = utf8.substr(start, end + 2 - start);
    }
    box_->holder = std::move(h);
    return true;
  }
  box_->holder = newHolder();
  return false;
}

bool DomDocument::loadCopyOf(const DomDocument& source) {
  if (!box_) throw DomError("null document");
  const auto from = source.current();
  auto h = std::make_shared<DocHolder>();
  // The 1 asks for a recursive copy. The declaration lives in the holder rather than the tree, so
  // it is copied separately.
  h->doc = xmlCopyDoc(from->doc, 1);
  if (h->doc == nullptr) {
    box_->holder = newHolder();
    return false;
  }
  h->declaration = from->declaration;
  box_->holder = std::move(h);
  return true;
}

DomNode DomDocument::documentElement() const {
  auto h = current();
  xmlNodePtr root = xmlDocGetRootElement(h->doc);
  // An empty document gives a null node, not a throw.
  return root == nullptr ? DomNode() : DomNode(h, root);
}

DomNode DomDocument::asNode() const {
  auto h = current();
  // libxml2's xmlDoc starts with the same fields as xmlNode, so it can be handed around as a node.
  return DomNode(h, reinterpret_cast<xmlNodePtr>(h->doc));
}

DomNode DomDocument::createElement(std::u16string_view qname, std::u16string_view namespaceURI) {
  auto h = current();
  const std::string q = toUtf8(qname);
  const std::string href = toUtf8(namespaceURI);
  // Splits at the first colon. Example: "x:item" gives prefix x and local item; ":item", "x:" and
  // "a:b:c" throw.
  const std::size_t colon = q.find(':');
  const std::string prefix = colon == std::string::npos ? std::string() : q.substr(0, colon);
  const std::string local = colon == std::string::npos ? q : q.substr(colon + 1);
  if (local.empty() || (colon != std::string::npos && prefix.empty()) || local.find(':') != std::string::npos)
    throw DomError("bad element name");
  if (!prefix.empty() && href.empty()) throw DomError("a prefix needs a namespace");
  if (xmlValidateNCName(xc(local), 0) != 0 || (!prefix.empty() && xmlValidateNCName(xc(prefix), 0) != 0))
    throw DomError("bad element name");
  xmlNodePtr e = xmlNewDocNode(h->doc, nullptr, xc(local), nullptr);
  if (e == nullptr) throw DomError("out of memory");
  // Tracked as detached from the start, so the holder frees it if it never joins the tree.
  h->keepDetached(e);
  if (!href.empty()) {
    // Declared on the element itself; a null prefix makes it the default namespace.
    xmlNsPtr ns = xmlNewNs(e, xc(href), prefix.empty() ? nullptr : xc(prefix));
    if (ns == nullptr) throw DomError("bad namespace");
    xmlSetNs(e, ns);
  }
  return DomNode(h, e);
}

bool DomDocument::readsBackAlike() const { return current()->readsBackAlike; }

// Goes through the document node, so append's one-root rule applies.
DomNode DomDocument::appendChild(const DomNode& child) { return asNode().appendChild(child); }

std::vector<DomNode> DomDocument::findByAttr(std::u16string_view name, std::u16string_view value) const {
  auto h = current();
  // The walk starts at the document node, so the root element is a candidate.
  return findElementsByAttr(h, reinterpret_cast<xmlNodePtr>(h->doc), name, value);
}

std::u16string DomDocument::xml() const { return brix::utf8ToUtf16(xmlUtf8()); }

std::string DomDocument::xmlUtf8() const {
  auto h = current();
  std::string out;
  if (!h->declaration.empty()) {
    // Rebuilt from version and standalone only, so no encoding appears. A declaration without a
    // version writes 1.0.
    out = "<?xml version=\"";
    const std::string v = declValue(h->declaration, "version");
    out += v.empty() ? "1.0" : v;
    out += "\"";
    const std::string sa = declValue(h->declaration, "standalone");
    if (!sa.empty()) out += " standalone=\"" + sa + "\"";
    out += "?>\r\n";
  }
  XmlBufferPtr buf = newWriteBuffer();
  if (!buf) throw DomError("out of memory");
  // Each top-level node (doctype, comment, PI, root) is dumped on its own and followed by CRLF.
  // The buffer is emptied between nodes.
  for (xmlNodePtr n = h->doc->children; n != nullptr; n = n->next) {
    xmlBufferEmpty(buf.get());
    if (xmlNodeDump(buf.get(), h->doc, n, 0, 0) < 0) throw DomError("document cannot be written");
    out.append(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
               static_cast<std::size_t>(xmlBufferLength(buf.get())));
    out += "\r\n";
  }
  chargeWork(kTextByteWork * out.size());
  return out;
}

bool DomDocument::savesAsUtf8() const {
  return saveEncoding(declValue(current()->declaration, "encoding")) == "UTF-8";
}

void DomDocument::saveBytes(const std::function<void(std::string_view, std::string_view)>& sink) const {
  auto h = current();
  // Example: a declaration naming big5 saves through CP950; one naming no encoding saves as UTF-8.
  const std::string enc = saveEncoding(declValue(h->declaration, "encoding"));
  XmlBufferPtr buf = newWriteBuffer();
  if (!buf) throw DomError("out of memory");
  {
    // XML_SAVE_NO_DECL stops libxml2 writing a declaration of its own, since the source's goes out
    // as head. Closing the context at the end of this scope flushes its output into buf before buf
    // is read.
    std::unique_ptr<xmlSaveCtxt, SaveFree> save(xmlSaveToBuffer(buf.get(), enc.c_str(), XML_SAVE_NO_DECL));
    if (!save) throw DomError("no encoder for " + enc);
    if (xmlSaveDoc(save.get(), h->doc) < 0) throw DomError("document cannot be written");
  }
  const std::string head = h->declaration.empty() ? std::string() : h->declaration + "\r\n";
  chargeWork(kTextByteWork * static_cast<std::uint64_t>(xmlBufferLength(buf.get())));
  sink(head, std::string_view(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                              static_cast<std::size_t>(xmlBufferLength(buf.get()))));
}

std::string DomDocument::saveBytes() const {
  std::string out;
  saveBytes([&](std::string_view head, std::string_view body) {
    // The sink runs once here, so a single reserve covers both pieces.
    out.reserve(head.size() + body.size());
    out.append(head).append(body);
  });
  return out;
}

}  // namespace brix::xmldom
