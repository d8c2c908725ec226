#pragma once
// Same-document fragments of a Reference URI ("#..."): a bare name or
// xpointer(id("x")) names the element whose Id is x; any other xpointer(...)
// holds an XPath 1.0 expression over the document (the XPointer forms of
// XML-Signature 1.0, section 4.3.3.3).
#include <libxml/tree.h>

#include <string>
#include <vector>

namespace xmldsig {

struct Fragment {
  enum Kind { kNone, kId, kXPath };
  Kind kind = kNone;  // kNone: malformed (an xpointer( without its ')')
  std::string text;   // the Id or the expression
};

// xpointer(...) is cut at its last ')'; id("x") and id('x') give the Id x.
Fragment parseFragment(const std::string& fragment);

// Evaluates the expression with the document node as its context: XPath
// 1.0 with its core function library only (no extension or XPointer
// functions, no variables, no namespace bindings, nothing read from
// outside) and a bound on the work it may do. On success `nodes` holds the
// selected nodes in document order (namespace nodes left out). 5050 for an
// expression that does not parse or evaluate, a result that is no node-set
// and an empty node-set; 5002 when memory runs out; 5080 when the work
// budget of the thread (platform/xmldom/WorkBudget.h) ran out on the way.
int selectXPointer(xmlDocPtr doc, const std::string& expression, std::vector<xmlNodePtr>& nodes);

}  // namespace xmldsig
