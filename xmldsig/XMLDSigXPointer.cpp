#include "xmldsig/XMLDSigXPointer.h"

#include <libxml/xpath.h>
#include <libxml/hash.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <string_view>

#include "platform/xmldom/SafeParse.h"
#include "xmldsig/XMLDSigResult.h"

namespace xmldsig {
namespace {

struct ContextFree {
  void operator()(xmlXPathContextPtr p) const noexcept { xmlXPathFreeContext(p); }
};
struct ObjectFree {
  void operator()(xmlXPathObjectPtr p) const noexcept { xmlXPathFreeObject(p); }
};

// XPath 1.0's core function library (XPath 1.0, section 4), the only
// functions an expression may call.
constexpr std::string_view kCoreFunctions[] = {
    "last",      "position",        "count",     "id",          "local-name",       "namespace-uri",
    "name",      "string",          "concat",    "starts-with", "contains",         "substring-before",
    "substring-after", "substring", "string-length", "normalize-space", "translate", "boolean",
    "not",       "true",            "false",     "lang",        "number",           "sum",
    "floor",     "ceiling",         "round",
};

bool isCore(const xmlChar* name, const xmlChar* namespaceUri) {
  if (namespaceUri != nullptr || name == nullptr) return false;
  const std::string_view n(reinterpret_cast<const char*>(name));
  for (std::string_view core : kCoreFunctions)
    if (n == core) return true;
  return false;
}

struct FunctionName {
  std::string name, namespaceUri;
  bool hasNamespace;
};

// Drops every function libxml2 registered beyond the core library (such as
// its namespaced extensions, and whatever later versions add).
int keepCoreFunctions(xmlXPathContextPtr ctx) {
  std::vector<FunctionName> extra;
  xmlHashScanFull(
      ctx->funcHash,
      [](void*, void* data, const xmlChar* name, const xmlChar* namespaceUri, const xmlChar*) {
        auto* list = static_cast<std::vector<FunctionName>*>(data);
        if (isCore(name, namespaceUri)) return;
        list->push_back({name != nullptr ? reinterpret_cast<const char*>(name) : "",
                         namespaceUri != nullptr ? reinterpret_cast<const char*>(namespaceUri) : "",
                         namespaceUri != nullptr});
      },
      &extra);
  for (const FunctionName& f : extra)
    if (xmlHashRemoveEntry2(ctx->funcHash, reinterpret_cast<const xmlChar*>(f.name.c_str()),
                            f.hasNamespace ? reinterpret_cast<const xmlChar*>(f.namespaceUri.c_str()) : nullptr,
                            nullptr) != 0)
      return kNoMemory;
  return kOk;
}

// Steps of libxml2's evaluator an expression may take: ample for any
// expression over a document of hundreds of megabytes that visits each
// node a few times, a stop for the ones that multiply.
constexpr unsigned long kOpLimit = 100'000'000;

void ignoreError(void*, xmlErrorPtr) {}

}  // namespace

Fragment parseFragment(const std::string& fragment) {
  constexpr std::string_view kXPointer = "xpointer(";
  if (fragment.compare(0, kXPointer.size(), kXPointer) != 0) return {Fragment::kId, fragment};
  std::string rest = fragment.substr(kXPointer.size());
  const std::size_t close = rest.rfind(')');
  if (close == std::string::npos) return {};
  rest.resize(close);
  if (rest.size() < 4 || rest.compare(0, 3, "id(") != 0 || (rest[3] != '"' && rest[3] != '\''))
    return {Fragment::kXPath, rest};
  const char quote = rest[3];
  std::string id = rest.substr(4);
  const std::size_t paren = id.rfind(')');
  if (paren == std::string::npos) return {};
  id.resize(paren);
  const std::size_t q = id.rfind(quote);
  if (q == std::string::npos) return {};
  id.resize(q);
  return {Fragment::kId, id};
}

int selectXPointer(xmlDocPtr doc, const std::string& expression, std::vector<xmlNodePtr>& nodes) {
  nodes.clear();
  if (doc == nullptr || expression.empty() || expression.find('\0') != std::string::npos) return kNotFound;
  std::unique_ptr<xmlXPathContext, ContextFree> ctx(xmlXPathNewContext(doc));
  if (!ctx) return kNoMemory;
  if (const int rc = keepCoreFunctions(ctx.get()); rc != kOk) return rc;
  ctx->node = reinterpret_cast<xmlNodePtr>(doc);
  ctx->error = ignoreError;
  ctx->opLimit = kOpLimit;
  const brix::xmldom::QuietErrors quiet;
  std::unique_ptr<xmlXPathObject, ObjectFree> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), ctx.get()));
  if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) return kNotFound;
  const xmlNodeSetPtr set = result->nodesetval;
  // Namespace nodes in a result are copies that die with it.
  for (int i = 0; i < set->nodeNr; ++i)
    if (set->nodeTab[i] != nullptr && set->nodeTab[i]->type != XML_NAMESPACE_DECL) nodes.push_back(set->nodeTab[i]);
  return nodes.empty() ? static_cast<int>(kNotFound) : static_cast<int>(kOk);
}

}  // namespace xmldsig
