#include "gpki_component/GpkiXmlCost.h"

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/ServiceSettings.h"
#include "support/ZQLog.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMarkup.h"
#include "xmldsig/XMLDSigText.h"

namespace brix::gpki {
namespace {

struct MallocText {
  char* p = nullptr;
  ~MallocText() { std::free(p); }
};

class CostEvents final : public xmldsig::MarkupEvents {
 public:
  bool startTag(std::string_view name, std::size_t attributes, std::size_t namespaces) override {
    if (const auto d = defaults_.find(name); d != defaults_.end()) {
      attributes += d->second.attributes;
      namespaces += d->second.namespaces;
    }
    const std::size_t inScope = (scopes_.empty() ? 0 : scopes_.back()) + namespaces;
    scopes_.push_back(inScope);
    work_ += xmlElementWork(attributes, inScope);
    if (attributes > kMaxXmlAttributes) {
      ZQLOG(ZQLOG_ERROR, "XML element with %zu attributes refused (at most %zu)", attributes, kMaxXmlAttributes);
      return false;
    }
    if (inScope > kMaxXmlNamespaces) {
      ZQLOG(ZQLOG_ERROR, "XML element with %zu namespace declarations in scope refused (at most %zu)", inScope,
            kMaxXmlNamespaces);
      return false;
    }
    if (scopes_.size() > kMaxXmlDepth) {
      ZQLOG(ZQLOG_ERROR, "XML elements nested deeper than %zu refused", kMaxXmlDepth);
      return false;
    }
    if (work_ > kMaxXmlWork) {
      ZQLOG(ZQLOG_ERROR, "XML document of more than %llu units of parse work refused",
            static_cast<unsigned long long>(kMaxXmlWork));
      return false;
    }
    return true;
  }

  bool endTag() override {
    scopes_.pop_back();
    return true;
  }

  bool attributeDefault(std::string_view element, std::string_view attribute) override {
    Defaults& d = defaults_[element];
    ++d.attributes;
    if (attribute == "xmlns" || attribute.substr(0, 6) == "xmlns:") ++d.namespaces;
    return true;
  }

  bool hiddenMarkup() override {
    ZQLOG(ZQLOG_ERROR, "XML document with markup in an entity of its internal subset refused");
    return false;
  }

 private:
  struct Defaults {
    std::size_t attributes = 0;
    std::size_t namespaces = 0;
  };
  std::unordered_map<std::string_view, Defaults> defaults_;
  std::vector<std::size_t> scopes_;  // declarations in scope, per open element
  std::uint64_t work_ = 0;
};

}  // namespace

ole::LONG xmlDocumentCost(std::string_view bytes) {
  const std::uint64_t limit = settings::requestBodyLimit();
  if (bytes.size() > limit) {
    ZQLOG(ZQLOG_ERROR, "XML document of %zu bytes over the body limit of %llu", bytes.size(),
          static_cast<unsigned long long>(limit));
    return kXmlTooCostly;
  }
  // What the method hands the engine, and what the engine's loader parses
  // of it (up to its first NUL).
  MallocText stripped;
  if (XMLDSig_StripDoctype(bytes.data(), static_cast<int>(bytes.size()), &stripped.p) != 0) return kXmlTooCostly;
  const int codePage = XMLDSig_DetectEncoding(stripped.p);
  std::string converted;
  std::string_view utf8;
  if (codePage == -1 || !xmldsig::loadingText(codePage, stripped.p, converted, utf8)) return 0;
  CostEvents events;
  switch (xmldsig::readMarkup(utf8, events)) {
    case xmldsig::MarkupResult::kRead:
      return 0;
    case xmldsig::MarkupResult::kMalformed:
      ZQLOG(ZQLOG_ERROR, "XML document refused before parsing: not well-formed");
      return kXmlTooCostly;
    case xmldsig::MarkupResult::kStopped:
      break;
  }
  return kXmlTooCostly;
}

}  // namespace brix::gpki
