#include "xmldsig/XMLDSigXPointer.h"

#include <libxml/xpath.h>
#include <libxml/hash.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/xmldom/SafeParse.h"
#include "platform/xmldom/WorkBudget.h"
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

// What building the string value of a node reads (XPath 1.0, 5): each node
// of its subtree and the bytes of its texts.
std::uint64_t stringValueWork(xmlNodePtr node) {
  if (node == nullptr) return 0;
  if (node->type == XML_NAMESPACE_DECL) return 1;
  std::uint64_t work = 0;
  for (xmlNodePtr n = node; n != nullptr;) {
    ++work;
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE || n->type == XML_COMMENT_NODE ||
        n->type == XML_PI_NODE)
      work += static_cast<std::uint64_t>(xmlStrlen(n->content));
    if (n->type != XML_ENTITY_REF_NODE && n->children != nullptr && n->type != XML_ATTRIBUTE_DECL) {
      n = n->children;
      continue;
    }
    while (n != node && n->next == nullptr) n = n->parent;
    if (n == node) break;
    n = n->next;
  }
  return work;
}

// A string function of the core library, charged on the work budget of the
// thread for the string values it reads before it runs (every node of a
// node-set argument for sum() and id(), the first for the others) and for
// the string it makes. Once the budget is over it ends the evaluation.
template <xmlXPathFunction F, bool kEveryNode>
void metered(xmlXPathParserContextPtr ctxt, int nargs) {
  if (!brix::xmldom::workCounted()) {
    F(ctxt, nargs);
    return;
  }
  std::uint64_t work = 0;
  for (int i = 0; i < nargs && i < ctxt->valueNr; ++i) {
    const xmlXPathObjectPtr arg = ctxt->valueTab[ctxt->valueNr - 1 - i];
    if (arg == nullptr) continue;
    if (arg->type == XPATH_STRING) work += static_cast<std::uint64_t>(xmlStrlen(arg->stringval));
    if (arg->type != XPATH_NODESET || arg->nodesetval == nullptr) continue;
    const xmlNodeSetPtr set = arg->nodesetval;
    const int count = kEveryNode ? set->nodeNr : std::min(set->nodeNr, 1);
    for (int n = 0; n < count; ++n) work += stringValueWork(set->nodeTab[n]);
  }
  // The first node in document order of an unsorted set is searched for.
  if (nargs == 0 && ctxt->context != nullptr) work += stringValueWork(ctxt->context->node);
  if (!brix::xmldom::chargeWork(brix::xmldom::kTextByteWork * work)) {
    xmlXPathErr(ctxt, XPATH_OP_LIMIT_EXCEEDED);
    return;
  }
  F(ctxt, nargs);
  if (ctxt->value != nullptr && ctxt->value->type == XPATH_STRING &&
      !brix::xmldom::chargeWork(brix::xmldom::kTextByteWork *
                                static_cast<std::uint64_t>(xmlStrlen(ctxt->value->stringval))))
    xmlXPathErr(ctxt, XPATH_OP_LIMIT_EXCEEDED);
}

struct MeteredFunction {
  const char* name;
  xmlXPathFunction function;
};

// The core functions that build or read string values.
constexpr MeteredFunction kMeteredFunctions[] = {
    {"string", metered<xmlXPathStringFunction, false>},
    {"concat", metered<xmlXPathConcatFunction, false>},
    {"starts-with", metered<xmlXPathStartsWithFunction, false>},
    {"contains", metered<xmlXPathContainsFunction, false>},
    {"substring-before", metered<xmlXPathSubstringBeforeFunction, false>},
    {"substring-after", metered<xmlXPathSubstringAfterFunction, false>},
    {"substring", metered<xmlXPathSubstringFunction, false>},
    {"string-length", metered<xmlXPathStringLengthFunction, false>},
    {"normalize-space", metered<xmlXPathNormalizeFunction, false>},
    {"translate", metered<xmlXPathTranslateFunction, false>},
    {"number", metered<xmlXPathNumberFunction, false>},
    {"lang", metered<xmlXPathLangFunction, false>},
    {"sum", metered<xmlXPathSumFunction, true>},
    {"id", metered<xmlXPathIdFunction, true>},
};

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
  for (const MeteredFunction& f : kMeteredFunctions) {
    void* function = nullptr;
    static_assert(sizeof function == sizeof f.function);
    std::memcpy(&function, &f.function, sizeof function);
    if (xmlHashUpdateEntry2(ctx->funcHash, reinterpret_cast<const xmlChar*>(f.name), nullptr, function, nullptr) != 0)
      return kNoMemory;
  }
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
  // The strings an expression builds (string(), concat(), a comparison with
  // a node-set's value) are libxml2's allocations, counted on the work
  // budget of the thread: once it is over, the evaluator's next step ends it.
  const brix::xmldom::StopWhenOver stop(
      [](void* context) {
        auto* c = static_cast<xmlXPathContextPtr>(context);
        c->opLimit = 1;
        c->opCount = 1;
      },
      ctx.get());
  std::unique_ptr<xmlXPathObject, ObjectFree> result(
      xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), ctx.get()));
  if (brix::xmldom::workOver()) return kDomError;
  if (!result || result->type != XPATH_NODESET || result->nodesetval == nullptr) return kNotFound;
  const xmlNodeSetPtr set = result->nodesetval;
  // Namespace nodes in a result are copies that die with it.
  for (int i = 0; i < set->nodeNr; ++i)
    if (set->nodeTab[i] != nullptr && set->nodeTab[i]->type != XML_NAMESPACE_DECL) nodes.push_back(set->nodeTab[i]);
  return nodes.empty() ? static_cast<int>(kNotFound) : static_cast<int>(kOk);
}

}  // namespace xmldsig
