#include "xmldsig/XMLDSigResolve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/core/PageFiles.h"
#include "platform/xmldom/DomDocument.h"
#include "platform/xmldom/WorkBudget.h"
#include "xmldsig/XMLDSigDOMContext.h"
#include "xmldsig/XMLDSigDomText.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigXPointer.h"
#include "platform/core/UniqueFd.h"

namespace xmldsig {
namespace {

bool isPlainRelativeName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.find(':') != std::string::npos) return false;  // scheme or drive
  if (name.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

void setResolved(XMLDSig_ReferenceContext* c, char* text) {
  XMLDSig_Free(&c->resolvedText);
  c->resolvedText = text;
}

}  // namespace

// The reference folders are chosen by the signing page through a gated
// setting (its caller keeps them to the page file folders); this keeps a
// page-supplied URI inside them, under the page file rules: no hidden
// names, regular files only, never blocking, within the size limit.
brix::pagefiles::File openFolderFile(const char* folder, const std::string& name) {
  if (folder == nullptr || !isPlainRelativeName(name)) return {};
  brix::UniqueFd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return {};
  return brix::pagefiles::openBeneath(dir.get(), name);
}

namespace {

// Set once at a process's start, before any reference is resolved.
FolderFileOpener gOpener = openFolderFile;

}  // namespace

void setFolderFileOpener(FolderFileOpener opener) { gOpener = opener != nullptr ? opener : openFolderFile; }

bool folderFileSize(const char* folder, const std::string& name, std::uint64_t& size) {
  const brix::pagefiles::File file = gOpener(folder, name);
  if (!file.ok()) return false;
  size = file.size();
  return true;
}

int readFolderFile(const char* folder, const std::string& name, std::string& out) {
  const brix::pagefiles::File file = gOpener(folder, name);
  if (!file.ok()) return kFileNotFound;
  // Every byte read counts on the work budget of the thread, if any.
  if (!brix::xmldom::chargeWork(file.size())) return kDomError;
  // No more than the size the open checked against the page file limit
  // and the budget was charged (the content worker, which is given the
  // file, cannot read the limit's setting itself).
  const std::uint64_t limit = file.size();
  out.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(file.fd(), buffer, sizeof buffer);
    if (n < 0) return kFileNotFound;
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return kFileNotFound;  // it grew while read
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return kOk;
}

UriTarget uriTarget(const XMLDSig_ReferenceContext* c, const char* uri) {
  const auto nothing = [](int rc) { return UriTarget{UriTarget::kNothing, nullptr, rc}; };
  if (c == nullptr || c->type != XMLDSig_TypeReferenceContext) return nothing(kBadObject);
  if (c->kind == 3) return nothing(kUnsupported);  // fetching over HTTP is not offered
  const char* base = c->baseUri;
  if (uri == nullptr) return base != nullptr ? nothing(kNotFound) : UriTarget{UriTarget::kDocument, nullptr, kOk};
  if (base == nullptr) return nothing(kNotFound);
  if (base[0] == '\0' && uri[0] == '\0') return {UriTarget::kDocument, nullptr, kOk};
  if (uri[0] == '#' && (base[0] == '\0' || base[0] == '#')) return {UriTarget::kFragment, uri + 1, kOk};
  if (uri[0] == '\0') return nothing(kNotFound);
  if (base[0] == '\0') return {UriTarget::kFile, uri, kOk};
  auto run = [](const char* s) {
    while (*s == '#') ++s;
    const char* e = std::strchr(s, '#');
    return std::string(s, e != nullptr ? static_cast<std::size_t>(e - s) : std::strlen(s));
  };
  if (run(uri).compare(0, run(base).size(), run(base)) != 0) return nothing(kNotFound);
  if (const char* hash = std::strchr(uri, '#')) return {UriTarget::kFragment, hash + 1, kOk};
  if (std::strchr(base, '#') != nullptr) return nothing(kNotFound);
  return {UriTarget::kDocument, nullptr, kOk};
}

}  // namespace xmldsig

extern "C" {

using namespace xmldsig;

int XMLDSig_ResolveFragment(XMLDSig_ReferenceContext* c, const char* fragment, char** text) {
  if (text != nullptr) *text = nullptr;
  if (c == nullptr || c->type != XMLDSig_TypeReferenceContext) return kBadObject;
  XMLDSig_Free(&c->resolvedText);
  if (fragment == nullptr || c->documentText == nullptr) return kNotFound;
  return guardDom([&] {
    brix::xmldom::DomDocument doc = brix::xmldom::DomDocument::create();
    if (!doc) return static_cast<int>(kNoMemory);
    doc.setAsync(false);
    doc.setPreserveWhiteSpace(true);
    if (!doc.loadXML(wide(c->documentText)) || !doc.documentElement()) return static_cast<int>(kDomError);
    std::u16string xml;
    const Fragment f = parseFragment(fragment);
    if (f.kind == Fragment::kXPath) {
      // The first node the expression selects; the document node is the
      // whole document.
      std::vector<xmlNodePtr> nodes;
      const brix::xmldom::DomNode top = doc.asNode();
      if (const int rc = selectXPointer(reinterpret_cast<xmlDocPtr>(top.raw()), f.text, nodes); rc != kOk) return rc;
      xml = nodes.front() == top.raw() ? doc.xml() : top.inSameTree(nodes.front()).xml();
    } else {
      if (f.kind == Fragment::kNone || f.text.empty()) return static_cast<int>(kNotFound);
      const std::u16string id = wide(f.text.c_str());
      auto found = doc.findByAttr(u"Id", id);
      if (found.empty()) found = doc.findByAttr(u"id", id);
      if (found.empty()) return static_cast<int>(kNotFound);
      xml = found.front().xml();
    }
    char* copy = engineCopy(narrow(xml));
    if (copy == nullptr) return static_cast<int>(kNoMemory);
    setResolved(c, copy);
    if (text != nullptr) *text = copy;
    return static_cast<int>(kOk);
  });
}

int XMLDSig_ResolveURI(XMLDSig_ReferenceContext* c, const char* uri, char** text, int* length) {
  if (text == nullptr) return kBadArgument;
  *text = nullptr;
  const UriTarget target = uriTarget(c, uri);
  char* result = nullptr;
  int rc = kOk;
  std::size_t size = 0;
  switch (target.kind) {
    case UriTarget::kNothing:
      return target.rc;
    case UriTarget::kDocument:
      result = c->documentText;
      break;
    case UriTarget::kFragment:
      rc = XMLDSig_ResolveFragment(c, target.rest, &result);
      break;
    case UriTarget::kFile: {
      // A file: only inside the reference folders, never the current folder
      // or the URI as a path of its own.
      std::string bytes;
      rc = kFileNotFound;
      for (int i = 0; i < c->folderCount && rc == kFileNotFound; ++i)
        rc = readFolderFile(c->folders[i], target.rest, bytes);
      if (rc != kOk) return rc;
      char* copy = engineCopy(bytes);
      if (copy == nullptr) return kNoMemory;
      setResolved(c, copy);
      result = copy;
      size = bytes.size();
      break;
    }
  }
  if (rc != kOk) return rc;
  if (result == nullptr) return kNotFound;
  *text = result;
  if (length != nullptr) *length = static_cast<int>(target.kind == UriTarget::kFile ? size : std::strlen(result));
  return kOk;
}

}  // extern "C"
