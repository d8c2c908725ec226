// The component's reading of the bytes its content worker asks it to sign:
// one canonical SignedInfo, and the algorithm its SignatureMethod names;
// and the algorithm a call's template asks for.
#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cctype>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gpki_component/GpkiSignedInfoCheck.h"
#include "platform/xmldom/SafeParse.h"
#include "xmldsig/XMLDSigAlgorithms.h"

namespace brix::gpki {
namespace {

// The XML Signature namespace name. The built documents bind it to the ds prefix, and
// libxml2Canonical registers it for the same prefix in its XPath context.
const std::string kNs = "http://www.w3.org/2000/09/xmldsig#";
// Exclusive canonicalisation method, written with a start and an end tag as canonical output
// writes an empty element. Later tests keep only the part before "http" and append another
// algorithm.
const std::string kC14n =
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"></ds:CanonicalizationMethod>";
const std::string kC14nWithComments =
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#WithComments\">"
    "</ds:CanonicalizationMethod>";
// SignatureMethod naming rsa-sha256, in canonical form.
const std::string kRsaSha256 =
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"></ds:SignatureMethod>";
// A Reference already in canonical form: '&' in its URI is written as &amp;, and empty elements
// are written with start and end tags.
const std::string kReference =
    "<ds:Reference URI=\"#a&amp;b\"><ds:Transforms><ds:Transform "
    "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"></ds:Transform></ds:Transforms>"
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"></ds:DigestMethod>"
    "<ds:DigestValue>ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=</ds:DigestValue></ds:Reference>";

// Wraps the children in a SignedInfo start tag that declares ds; any extra attributes must begin
// with a space. For example, signedInfo("x") gives the start tag, then x, then </ds:SignedInfo>.
std::string signedInfo(const std::string& inside, const std::string& attributes = "") {
  return "<ds:SignedInfo xmlns:ds=\"" + kNs + "\"" + attributes + ">" + inside + "</ds:SignedInfo>";
}

// ---- libxml2's canonicaliser as the oracle ---------------------------------

// A canonicalisation method: its identifier and libxml2's mode.
struct Method {
  // The identifier that is written into CanonicalizationMethod's Algorithm attribute.
  const char* uri;
  // libxml2's canonicalisation mode, passed to xmlC14NDocDumpMemory.
  int mode;
  // Whether comment nodes are written. The WithComments methods differ from their plain forms only
  // by this flag.
  bool comments;
};
// The five methods the rows use, each pairing an identifier with libxml2's matching mode.
const Method kInclusive{"http://www.w3.org/TR/2001/REC-xml-c14n-20010315", XML_C14N_1_0, false};
const Method kInclusiveComments{"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments", XML_C14N_1_0,
                                true};
const Method kInclusive11{"http://www.w3.org/2006/12/xml-c14n11", XML_C14N_1_1, false};
const Method kExclusive{"http://www.w3.org/2001/10/xml-exc-c14n#", XML_C14N_EXCLUSIVE_1_0, false};
const Method kExclusiveComments{"http://www.w3.org/2001/10/xml-exc-c14n#WithComments", XML_C14N_EXCLUSIVE_1_0,
                                true};

// Deleter that lets unique_ptr free the parsed document with xmlFreeDoc on every return path.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// What libxml2 writes for `xml` by `method`: for its SignedInfo element, or
// for the whole document. Nothing when libxml2 does not read `xml` as a
// namespace-well-formed document or cannot canonicalise it.
std::optional<std::string> libxml2Canonical(const std::string& xml, const Method& method, bool signedInfoOnly,
                                            const char* prefixList = nullptr) {
  // A parser context is used, rather than a plain read, so its well-formedness flags can be
  // inspected after parsing.
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  // The network is off and errors and warnings are silenced, so malformed variants fail quietly.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(parser, xml.data(), static_cast<int>(xml.size()), nullptr,
                                                         "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR |
                                                                      XML_PARSE_NOWARNING));
  // Both flags are read before the context that holds them is freed. libxml2 can return a document
  // despite namespace errors, so nsWellFormed is checked as well as wellFormed.
  const bool wellFormed = parser->wellFormed != 0 && parser->nsWellFormed != 0;
  xmlFreeParserCtxt(parser);
  if (doc == nullptr || !wellFormed) return std::nullopt;
  // The XPath context gets the ds prefix so the expression below can name SignedInfo.
  xmlXPathContextPtr context = xmlXPathNewContext(doc.get());
  xmlXPathRegisterNs(context, BAD_CAST "ds", BAD_CAST kNs.c_str());
  // Selects SignedInfo and everything under it, including attribute and namespace nodes. Namespace
  // nodes inherited from ancestors are part of the selection, so inclusive modes write the
  // document's declarations on SignedInfo. With no node set, the whole document is canonicalised.
  xmlXPathObjectPtr nodes =
      signedInfoOnly ? xmlXPathEvalExpression(
                           BAD_CAST "(//. | //@* | //namespace::*)[ancestor-or-self::ds:SignedInfo]", context)
                     : nullptr;
  // prefixes owns the strings and prefixPointers points into them, so prefixes must not change
  // after the pointers are taken.
  std::vector<std::string> prefixes;
  std::vector<xmlChar*> prefixPointers;
  // Splits the list at single spaces. For example, "a #default" becomes "a" and "#default"; an
  // absent list gives no prefixes.
  for (std::string list = prefixList != nullptr ? prefixList : ""; !list.empty();) {
    const std::size_t space = list.find(' ');
    prefixes.push_back(list.substr(0, space));
    list = space == std::string::npos ? "" : list.substr(space + 1);
  }
  for (std::string& p : prefixes) prefixPointers.push_back(BAD_CAST p.data());
  // libxml2 expects the prefix list to end with a null pointer.
  prefixPointers.push_back(nullptr);
  xmlChar* out = nullptr;
  // The list is passed only when the row gives one, otherwise null, and the comments flag comes
  // from the method.
  const int length = xmlC14NDocDumpMemory(doc.get(), nodes != nullptr ? nodes->nodesetval : nullptr, method.mode,
                                          prefixList != nullptr ? prefixPointers.data() : nullptr,
                                          method.comments ? 1 : 0, &out);
  std::optional<std::string> result;
  // A negative length or a null buffer leaves the result empty. The bytes are copied into a
  // std::string before xmlFree releases the buffer.
  if (length >= 0 && out != nullptr) result = std::string(reinterpret_cast<const char*>(out), length);
  xmlFree(out);
  // The node set exists only in SignedInfo-only mode. The document itself is freed by its
  // unique_ptr when the function returns.
  if (nodes != nullptr) xmlXPathFreeObject(nodes);
  xmlXPathFreeContext(context);
  return result;
}

// ---- the case table ----------------------------------------------------------

const std::string kRsaSha256Uri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
// Signature algorithm identifiers used to build templates. kSha256Uri is a digest identifier that
// every template's Reference uses.
const std::string kRsaSha1Uri = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
const std::string kSha256Uri = "http://www.w3.org/2001/04/xmlenc#sha256";

// A SignedInfo as a template writes it: the methods as empty-element tags,
// `reference` inside its Reference, `between` between the children.
std::string templateSignedInfo(const Method& m, const std::string& signature, const std::string& referenceAttributes,
                               const std::string& reference, const std::string& between = "\n",
                               const std::string& inMethod = "") {
  // No ds declaration is written on SignedInfo, because document() declares ds on the enclosing
  // Signature. Methods are written as empty-element tags, inMethod becomes
  // CanonicalizationMethod's content, and `between` is placed before each child and before the end
  // tag.
  return "<ds:SignedInfo>" + between + "<ds:CanonicalizationMethod Algorithm=\"" + m.uri + "\"" +
         (inMethod.empty() ? "/>" : ">" + inMethod + "</ds:CanonicalizationMethod>") + between +
         "<ds:SignatureMethod Algorithm=\"" + signature + "\"/>" + between + "<ds:Reference" + referenceAttributes +
         ">" + reference + "<ds:DigestMethod Algorithm=\"" + kSha256Uri +
         "\"/><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference>" + between + "</ds:SignedInfo>";
}

// A bank's document around it.
std::string document(const std::string& signedInfoText, const std::string& rootDeclarations =
                                                              " xmlns=\"urn:bank:order\" xmlns:z=\"urn:z\" "
                                                              "xmlns:a=\"urn:a\"") {
  // Puts the SignedInfo inside an Order root, after an Amount element, and inside a Signature with
  // Id s1 that declares ds. Passing "" leaves only ds in scope, so declarations on SignedInfo's
  // own elements then stay where they are written.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order" + rootDeclarations +
         "><Amount>1000</Amount><ds:Signature xmlns:ds=\"" + kNs + "\" Id=\"s1\">" + signedInfoText +
         "<ds:SignatureValue/></ds:Signature></Order>\n";
}

// The canonical children after SignedInfo's start tag.
std::string canonicalChildren(const Method& m, const std::string& signature, const std::string& referenceTag,
                              const std::string& reference, const std::string& between = "\n",
                              const std::string& inMethod = "") {
  // Same layout as templateSignedInfo, but empty elements get start and end tags. referenceTag is
  // given whole so its attributes can be written in canonical order, and the caller supplies
  // SignedInfo's start tag.
  return between + "<ds:CanonicalizationMethod Algorithm=\"" + m.uri + "\">" + inMethod +
         "</ds:CanonicalizationMethod>" + between + "<ds:SignatureMethod Algorithm=\"" + signature +
         "\"></ds:SignatureMethod>" + between + referenceTag + reference + "<ds:DigestMethod Algorithm=\"" +
         kSha256Uri + "\"></ds:DigestMethod><ds:DigestValue>AAAA</ds:DigestValue></ds:Reference>" + between +
         "</ds:SignedInfo>";
}

// The ds declaration with its leading space, used in the rows' expected start tags.
const std::string kDsDeclaration = " xmlns:ds=\"" + kNs + "\"";
// The document's four declarations in canonical order: default namespace first, then prefixes a,
// ds, z. The source writes them as default, z, a on Order and ds on Signature.
const std::string kDocumentDeclarations =
    " xmlns=\"urn:bank:order\" xmlns:a=\"urn:a\"" + kDsDeclaration + " xmlns:z=\"urn:z\"";

// A change meant to turn the row's canonical form into something that is no canonical form.
struct Variant {
  const char* what;
  std::string from;  // replaced, at its first place in the canonical form,
  std::string to;    // by this
};

// A row holds a reference to one of the Method constants, which outlive every row.
struct Row {
  const char* name;
  const Method& method;
  // The source is canonicalised as a SignedInfo subset. The canonical form is expected to match
  // that output byte for byte.
  std::string source;     // a document with one SignedInfo
  std::string canonical;  // what canonicalisation writes for that SignedInfo
  // The value signedInfoAlgorithm must return for the canonical form; every variant must give 0
  // instead.
  int algorithm;
  std::vector<Variant> variants;  // each no canonical form of anything
  // Used only by exclusive rows with InclusiveNamespaces. The same text is handed to libxml2 as
  // its inclusive prefix list, because xmlC14NDocDumpMemory takes the list as an argument.
  const char* prefixList = nullptr;
};

// Builds the rows afresh on each call; the two table-driven tests each call it.
std::vector<Row> rows() {
  // An XPath transform around text, so text and markup can sit inside a Reference.
  const std::string xpath = "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">";
  const std::string xpathEnd = "</ds:Transform></ds:Transforms>";
  std::vector<Row> r;
  // In inclusive mode, SignedInfo receives every namespace in scope in prefix order. The variants
  // write the same content in ways canonical output never does: reordered or repeated
  // declarations, other quoting, extra blanks, CR LF, a prolog, references or CDATA.
  r.push_back({"inclusive: the document's namespaces on SignedInfo, by prefix", kInclusive,
               document(templateSignedInfo(kInclusive, kRsaSha256Uri, " URI=\"\"", "")),
               "<ds:SignedInfo" + kDocumentDeclarations + ">" +
                   canonicalChildren(kInclusive, kRsaSha256Uri, "<ds:Reference URI=\"\">", ""),
               XMLDSig_RSA_SHA256,
               {
                   {"declarations out of order", " xmlns:a=\"urn:a\"" + kDsDeclaration,
                    kDsDeclaration + " xmlns:a=\"urn:a\""},
                   {"the default namespace after a prefix", " xmlns=\"urn:bank:order\" xmlns:a=\"urn:a\"",
                    " xmlns:a=\"urn:a\" xmlns=\"urn:bank:order\""},
                   {"a prefix declared again with its value", "<ds:Reference URI",
                    "<ds:Reference" + kDsDeclaration + " URI"},
                   {"the default namespace declared again with its value", "<ds:Reference URI",
                    "<ds:Reference xmlns=\"urn:bank:order\" URI"},
                   {"the xml prefix declared", kDsDeclaration,
                    kDsDeclaration + " xmlns:xml=\"http://www.w3.org/XML/1998/namespace\""},
                   {"an empty-element tag", "\"></ds:SignatureMethod>", "\"/>"},
                   {"single quotes", "URI=\"\"", "URI=''"},
                   {"a blank before '>'", "URI=\"\">", "URI=\"\" >"},
                   {"two blanks between attributes", " xmlns:a=", "  xmlns:a="},
                   {"a line end inside a tag", " xmlns:a=", "\n xmlns:a="},
                   {"a blank in an end tag", "</ds:SignedInfo>", "</ds:SignedInfo >"},
                   {"a CR LF line end between children", "\n<ds:SignatureMethod", "\r\n<ds:SignatureMethod"},
                   {"an XML declaration first", "<ds:SignedInfo", "<?xml version=\"1.0\"?><ds:SignedInfo"},
                   {"a byte-order mark first", "<ds:SignedInfo", "\xEF\xBB\xBF<ds:SignedInfo"},
                   {"a line end after it", "</ds:SignedInfo>", "</ds:SignedInfo>\n"},
                   {"a letter as a character reference", "AAAA", "&#65;AAA"},
                   {"a CDATA section", "AAAA", "<![CDATA[AAAA]]>"},
               }});
  // In text, &, < and > are written as entities and CR as &#xD;. Line feeds, quotes, apostrophes
  // and tabs stay raw, and a character reference becomes its UTF-8 bytes. So "&#13;&#10;" in the
  // source becomes "&#xD;" followed by a raw line feed.
  r.push_back({"text: &amp; &lt; &gt; &#xD; escaped, the rest as it stands", kInclusive,
               document(templateSignedInfo(kInclusive, kRsaSha256Uri, " URI=\"\"",
                                           xpath + "<ds:XPath>a &amp; b &lt; c > d&#13;&#10;e \"q\" 'a'\tf &#x8F49;"
                                                   "\xE5\xB8\xB3</ds:XPath>" + xpathEnd),
                        ""),
               "<ds:SignedInfo" + kDsDeclaration + ">" +
                   canonicalChildren(kInclusive, kRsaSha256Uri, "<ds:Reference URI=\"\">",
                                     xpath + "<ds:XPath>a &amp; b &lt; c &gt; d&#xD;\ne "
                                         "\"q\" 'a'\tf \xE8\xBD\x89\xE5\xB8\xB3</ds:XPath>" + xpathEnd),
               XMLDSig_RSA_SHA256,
               {
                   {"a raw '>'", "c &gt; d", "c > d"},
                   {"a line feed as a reference", "&#xD;\ne", "&#xD;&#xA;e"},
                   {"a CR as a decimal reference", "&#xD;", "&#13;"},
                   {"a CR in lower-case hex", "&#xD;", "&#xd;"},
                   {"a CR with a leading zero", "&#xD;", "&#x0D;"},
                   {"a raw CR", "&#xD;\n", "\r\n"},
                   {"'&' as a character reference", "a &amp; b", "a &#38; b"},
                   {"a quote escaped", "\"q\"", "&quot;q\""},
                   {"an apostrophe escaped", "'a'", "&apos;a'"},
                   {"a tab as a reference", "\tf", "&#x9;f"},
                   {"a character as a reference", "\xE8\xBD\x89", "&#x8F49;"},
                   {"]]> in text", "c &gt; d", "c ]]> d"},
                   {"a control character", "\tf", "\x01" "f"},
                   {"a reference to a control character", "\tf", "&#x1;f"},
                   {"bytes that are no UTF-8", "\xE8\xBD\x89", "\xE8\xBD"},
                   {"an empty default namespace on SignedInfo", "<ds:SignedInfo xmlns:ds",
                    "<ds:SignedInfo xmlns=\"\" xmlns:ds"},
               }});
  // In attribute values, &, < and " are written as entities, and tab, LF and CR as hex references.
  // '>' and the apostrophe stay raw, so "&#9;" becomes "&#x9;" and "g>h" is unchanged.
  r.push_back({"attribute values: &amp; &lt; &quot; &#x9; &#xA; &#xD; escaped, '>' and \"'\" not", kInclusive,
               document(templateSignedInfo(kInclusive, kRsaSha256Uri,
                                           " URI=\"#a&amp;b&lt;c&quot;d&#9;e&#10;f&#13;g>h'i\"", ""),
                        ""),
               "<ds:SignedInfo" + kDsDeclaration + ">" +
                   canonicalChildren(kInclusive, kRsaSha256Uri,
                                     "<ds:Reference URI=\"#a&amp;b&lt;c&quot;d&#x9;e&#xA;f&#xD;g>h'i\">", ""),
               XMLDSig_RSA_SHA256,
               {
                   {"'>' escaped", "g>h", "g&gt;h"},
                   {"an apostrophe escaped", "h'i", "h&apos;i"},
                   {"a raw tab", "d&#x9;e", "d\te"},
                   {"a raw line feed", "e&#xA;f", "e\nf"},
                   {"a line feed as a decimal reference", "e&#xA;f", "e&#10;f"},
                   {"a quote as a character reference", "c&quot;d", "c&#34;d"},
                   {"'<' as a character reference", "b&lt;c", "b&#60;c"},
               }});
  r.push_back({"attributes by namespace name, then local name; declarations by prefix", kInclusive,
               document(templateSignedInfo(kInclusive, kRsaSha1Uri,
                                           " a:b=\"2\" URI=\"\" xmlns:a=\"urn:z\" z:b=\"1\" xml:lang=\"zh-TW\" "
                                           "a:a=\"3\" Id=\"r\" xmlns:z=\"urn:a\"",
                                           ""),
                        ""),
               "<ds:SignedInfo" + kDsDeclaration + ">" +
                   canonicalChildren(kInclusive, kRsaSha1Uri,
                                     "<ds:Reference xmlns:a=\"urn:z\" xmlns:z=\"urn:a\" Id=\"r\" URI=\"\" "
                                     "xml:lang=\"zh-TW\" z:b=\"1\" a:a=\"3\" a:b=\"2\">",
                                     ""),
               XMLDSig_RSA_SHA1,
               {
                   {"by qualified name", "z:b=\"1\" a:a=\"3\" a:b=\"2\"", "a:a=\"3\" a:b=\"2\" z:b=\"1\""},
                   {"local names out of order", "a:a=\"3\" a:b=\"2\"", "a:b=\"2\" a:a=\"3\""},
                   {"unqualified out of order", "Id=\"r\" URI=\"\"", "URI=\"\" Id=\"r\""},
                   {"unqualified after qualified", "Id=\"r\" URI=\"\" xml:lang=\"zh-TW\"",
                    "xml:lang=\"zh-TW\" Id=\"r\" URI=\"\""},
                   {"a declaration after an attribute", "xmlns:z=\"urn:a\" Id=\"r\"", "Id=\"r\" xmlns:z=\"urn:a\""},
                   {"an attribute of an undeclared prefix", " xmlns:z=\"urn:a\"", ""},
                   {"a relative namespace name", "xmlns:z=\"urn:a\"", "xmlns:z=\"a\""},
                   {"a namespace name that is no URI", "xmlns:z=\"urn:a\"", "xmlns:z=\"urn:a b\""},
                   {"an attribute twice by namespace", "xmlns:z=\"urn:a\"", "xmlns:z=\"urn:z\""},
               }});
  // A declaration is kept only where it changes what is in scope. Reference rebinds a to urn:other
  // and Q undeclares the default from Order, so both are written. Repeating a binding already in
  // effect is no canonical form.
  r.push_back({"inclusive: a prefix declared again with another value, the default namespace undeclared",
               kInclusive,
               document(templateSignedInfo(kInclusive, kRsaSha256Uri, " URI=\"\" xmlns:a=\"urn:other\"",
                                           xpath + "<ds:XPath><Q xmlns=\"\"></Q></ds:XPath>" + xpathEnd)),
               "<ds:SignedInfo" + kDocumentDeclarations + ">" +
                   canonicalChildren(kInclusive, kRsaSha256Uri, "<ds:Reference xmlns:a=\"urn:other\" URI=\"\">",
                                     xpath + "<ds:XPath><Q xmlns=\"\"></Q></ds:XPath>" +
                                         xpathEnd),
               XMLDSig_RSA_SHA256,
               {
                   {"the prefix declared again with its own value", "xmlns:a=\"urn:other\"", "xmlns:a=\"urn:a\""},
                   {"the default undeclared again", "<ds:XPath><Q", "<ds:XPath xmlns=\"\"><Q"},
               }});
  // In exclusive mode, SignedInfo declares only ds, which its own name uses. Reference declares a
  // because its a:x attribute uses it; declarations inherited from the document are dropped.
  r.push_back({"exclusive: only what an element utilises", kExclusive,
               document(templateSignedInfo(kExclusive, kRsaSha256Uri, " URI=\"\" a:x=\"1\"", "")),
               "<ds:SignedInfo" + kDsDeclaration + ">" +
                   canonicalChildren(kExclusive, kRsaSha256Uri, "<ds:Reference xmlns:a=\"urn:a\" URI=\"\" a:x=\"1\">",
                                     ""),
               XMLDSig_RSA_SHA256,
               {
                   {"the document's namespaces kept", "<ds:SignedInfo" + kDsDeclaration,
                    "<ds:SignedInfo" + kDocumentDeclarations},
                   {"a prefix declared where nothing utilises it", "<ds:SignedInfo" + kDsDeclaration,
                    "<ds:SignedInfo xmlns:a=\"urn:a\"" + kDsDeclaration},
                   {"the default namespace declared on a prefixed element", "<ds:SignedInfo" + kDsDeclaration,
                    "<ds:SignedInfo xmlns=\"urn:bank:order\"" + kDsDeclaration},
               }});
  // The PrefixList "a #default" makes a and the default namespace behave as in inclusive mode.
  // Both are written on SignedInfo beside ds, while z, which is not listed, is not.
  const std::string inclusive = "<ec:InclusiveNamespaces xmlns:ec=\"http://www.w3.org/2001/10/xml-exc-c14n#\" "
                                "PrefixList=\"a #default\">";
  r.push_back({"exclusive: the prefixes of its InclusiveNamespaces PrefixList as inclusive", kExclusive,
               document(templateSignedInfo(kExclusive, kRsaSha256Uri, " URI=\"\"", "", "\n",
                                           inclusive + "</ec:InclusiveNamespaces>")),
               "<ds:SignedInfo xmlns=\"urn:bank:order\" xmlns:a=\"urn:a\"" + kDsDeclaration + ">" +
                   canonicalChildren(kExclusive, kRsaSha256Uri, "<ds:Reference URI=\"\">", "", "\n",
                                     inclusive + "</ec:InclusiveNamespaces>"),
               XMLDSig_RSA_SHA256,
               {
                   {"a prefix not in the list", "<ds:SignedInfo xmlns=\"urn:bank:order\" xmlns:a=\"urn:a\"" +
                                                    kDsDeclaration,
                    "<ds:SignedInfo xmlns=\"urn:bank:order\" xmlns:a=\"urn:a\"" + kDsDeclaration +
                        " xmlns:z=\"urn:z\""},
               },
               "a #default"});
  // An unprefixed attribute is in no namespace: only an unprefixed element
  // utilises the default one, and a PrefixList without #default leaves it
  // exclusive.
  const std::string inclusiveA = "<ec:InclusiveNamespaces xmlns:ec=\"http://www.w3.org/2001/10/xml-exc-c14n#\" "
                                 "PrefixList=\"a\"></ec:InclusiveNamespaces>";
  // With PrefixList "a" only, the default namespace is written solely on Q, the one unprefixed
  // element. Q's Id attribute is in no namespace. The variants put the default namespace on
  // prefixed elements, where nothing uses it.
  r.push_back({"exclusive: the default namespace on an unprefixed element only", kExclusive,
               document(templateSignedInfo(kExclusive, kRsaSha256Uri, " URI=\"\"",
                                           xpath + "<ds:XPath><Q Id=\"q\"></Q></ds:XPath>" + xpathEnd, "\n",
                                           inclusiveA)),
               "<ds:SignedInfo xmlns:a=\"urn:a\"" + kDsDeclaration + ">" +
                   canonicalChildren(kExclusive, kRsaSha256Uri, "<ds:Reference URI=\"\">",
                                     xpath + "<ds:XPath><Q xmlns=\"urn:bank:order\" Id=\"q\"></Q></ds:XPath>" +
                                         xpathEnd,
                                     "\n", inclusiveA),
               XMLDSig_RSA_SHA256,
               {
                   {"the default namespace on CanonicalizationMethod", "<ds:CanonicalizationMethod Algorithm",
                    "<ds:CanonicalizationMethod xmlns=\"urn:a\" Algorithm"},
                   {"the default namespace on InclusiveNamespaces", "<ec:InclusiveNamespaces xmlns:ec",
                    "<ec:InclusiveNamespaces xmlns=\"urn:a\" xmlns:ec"},
                   {"the default namespace on SignatureMethod", "<ds:SignatureMethod Algorithm",
                    "<ds:SignatureMethod xmlns=\"urn:a\" Algorithm"},
                   {"the default namespace on Reference", "<ds:Reference URI", "<ds:Reference xmlns=\"urn:a\" URI"},
                   {"the default namespace on Transform", "<ds:Transform Algorithm",
                    "<ds:Transform xmlns=\"urn:a\" Algorithm"},
                   {"the default namespace on DigestMethod", "<ds:DigestMethod Algorithm",
                    "<ds:DigestMethod xmlns=\"urn:a\" Algorithm"},
                   {"the document's default namespace on SignedInfo", "<ds:SignedInfo xmlns:a",
                    "<ds:SignedInfo xmlns=\"urn:bank:order\" xmlns:a"},
               },
               "a"});
  // A commented-out SignatureMethod naming rsa-sha1. Where comments are kept it stays in the
  // canonical form, and the check must still name the real element's rsa-sha256.
  const std::string fakeMethod = "<!--<ds:SignatureMethod Algorithm=\"" + kRsaSha1Uri + "\"/>-->";
  // Comments kept by the method. The variants write comments that are malformed or that canonical
  // output would change, such as a raw CR.
  r.push_back({"comments, with a method that keeps them", kInclusiveComments,
               document(templateSignedInfo(kInclusiveComments, kRsaSha256Uri, " URI=\"\"", "<!-- a -->", "\n" +
                                           fakeMethod),
                        ""),
               "<ds:SignedInfo" + kDsDeclaration + ">" +
                   canonicalChildren(kInclusiveComments, kRsaSha256Uri, "<ds:Reference URI=\"\">", "<!-- a -->",
                                     "\n" + fakeMethod),
               XMLDSig_RSA_SHA256,
               {
                   {"a double hyphen in a comment", "<!-- a -->", "<!-- a -- b -->"},
                   {"a comment ending in a hyphen", "<!-- a -->", "<!-- a --->"},
                   {"a comment ended by --!>", "<!-- a -->", "<!-- a --!>"},
                   {"a comment open to the end", "<!-- a -->", "<!-- a "},
                   {"a raw CR in a comment", "<!-- a -->", "<!-- a\r\n -->"},
               }});
  // Exclusive without comments: the comment in Reference and the fake method vanish from the
  // canonical form, so any form that still contains a comment is refused.
  r.push_back({"comments, with a method that drops them", kExclusive,
               document(templateSignedInfo(kExclusive, kRsaSha256Uri, " URI=\"\"", "<!-- a -->", "\n" + fakeMethod),
                        ""),
               "<ds:SignedInfo" + kDsDeclaration + ">" +
                   canonicalChildren(kExclusive, kRsaSha256Uri, "<ds:Reference URI=\"\">", ""),
               XMLDSig_RSA_SHA256,
               {
                   {"a comment kept", "<ds:DigestMethod", "<!-- a --><ds:DigestMethod"},
                   {"a comment hiding another method", "\n<ds:SignatureMethod", "\n" + fakeMethod +
                                                                                   "<ds:SignatureMethod"},
               }});
  // The exclusive method with comments keeps the comment but still drops the document's inherited
  // declarations.
  r.push_back({"exclusive, comments kept", kExclusiveComments,
               document(templateSignedInfo(kExclusiveComments, kRsaSha256Uri, " URI=\"\"", "<!-- a -->")),
               "<ds:SignedInfo" + kDsDeclaration + ">" +
                   canonicalChildren(kExclusiveComments, kRsaSha256Uri, "<ds:Reference URI=\"\">", "<!-- a -->"),
               XMLDSig_RSA_SHA256,
               {
                   {"the document's namespaces kept", "<ds:SignedInfo" + kDsDeclaration,
                    "<ds:SignedInfo" + kDocumentDeclarations},
               }});
  // A template that writes CR LF as decimal references between SignedInfo's children canonicalises
  // to "&#xD;" and a raw line feed. Any other spelling of the same pair is refused.
  r.push_back({"CR LF between SignedInfo's children, written as references in the template", kInclusive,
               document(templateSignedInfo(kInclusive, kRsaSha256Uri, " URI=\"\"", "", "&#13;&#10;"), ""),
               "<ds:SignedInfo" + kDsDeclaration + ">" +
                   canonicalChildren(kInclusive, kRsaSha256Uri, "<ds:Reference URI=\"\">", "", "&#xD;\n"),
               XMLDSig_RSA_SHA256,
               {
                   {"a raw CR LF", "&#xD;\n", "\r\n"},
                   {"the template's references", "&#xD;\n", "&#13;&#10;"},
                   {"both as references", "&#xD;\n", "&#xD;&#xA;"},
               }});
  // In a processing instruction, the blanks after the target are reduced to one. A target named
  // xml is not allowed.
  r.push_back({"Canonical XML 1.1 and a processing instruction", kInclusive11,
               document(templateSignedInfo(kInclusive11, kRsaSha256Uri, " URI=\"\"", "<?pi   some data?>"), ""),
               "<ds:SignedInfo" + kDsDeclaration + ">" +
                   canonicalChildren(kInclusive11, kRsaSha256Uri, "<ds:Reference URI=\"\">", "<?pi some data?>"),
               XMLDSig_RSA_SHA256,
               {
                   {"blanks kept after the target", "<?pi some", "<?pi   some"},
                   {"the target xml", "<?pi some", "<?xml some"},
               }});
  return r;
}

// Replaces only the first occurrence. An absent `from` gives an empty string, which the test
// treats as an error in the table.
std::string replaced(std::string text, const Variant& v) {
  const std::size_t at = text.find(v.from);
  if (at == std::string::npos) return {};
  return text.replace(at, v.from.size(), v.to);
}

// Each row's canonical form is libxml2's for its source and the check
// takes it; each variant is no canonical form libxml2 writes (it does not
// read, or does not stay as it is when canonicalised), and the check
// refuses it.
TEST(SignedInfoCheck, TakesWhatCanonicalisationWritesAndNothingElse) {
  const xmldom::QuietErrors quiet;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    // Running libxml2 on the source, limited to SignedInfo, must give exactly the row's canonical
    // form.
    const auto written = libxml2Canonical(row.source, row.method, true, row.prefixList);
    ASSERT_TRUE(written.has_value()) << row.source;
    EXPECT_EQ(*written, row.canonical);
    // Canonicalising the canonical form again as a whole document must leave it unchanged. This
    // fixed point is what the test counts as a canonical form.
    EXPECT_EQ(libxml2Canonical(row.canonical, row.method, false, row.prefixList), row.canonical);
    EXPECT_EQ(signedInfoAlgorithm(row.canonical), row.algorithm) << row.canonical;
    for (const Variant& v : row.variants) {
      SCOPED_TRACE(v.what);
      // A variant must not be a fixed point: libxml2 either cannot read it (nullopt, which
      // compares unequal) or changes it. The check must then return 0.
      const std::string variant = replaced(row.canonical, v);
      ASSERT_FALSE(variant.empty()) << v.from;
      EXPECT_NE(libxml2Canonical(variant, row.method, false, row.prefixList), variant) << variant;
      EXPECT_EQ(signedInfoAlgorithm(variant), 0) << variant;
    }
  }
}

// Every one-byte change of markup in each row's canonical form (a byte
// that is no letter or digit dropped or doubled) that the check still takes is a form libxml2 leaves as it is: the check
// takes nothing else near a canonical form. Most changes are refused; some
// (a blank between elements dropped) are canonical still.
TEST(SignedInfoCheck, OneByteChangesAreTakenOnlyWhenStillCanonical) {
  const xmldom::QuietErrors quiet;
  std::size_t taken = 0;
  std::size_t changes = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    const std::string& bytes = row.canonical;
    std::set<std::string> seen;
    // Only bytes that are not letters or digits are dropped or doubled. Each resulting string is
    // counted once in seen, so dropping either of two equal adjacent bytes counts as one change.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (std::isalnum(static_cast<unsigned char>(bytes[i])) != 0) continue;
      std::string dropped = bytes;
      dropped.erase(i, 1);
      std::string doubled = bytes;
      doubled.insert(i, 1, bytes[i]);
      for (const std::string* change : {&dropped, &doubled}) {
        if (*change == bytes || !seen.insert(*change).second) continue;
        ++changes;
        // A change the check refuses needs nothing more. A change it takes must be left unchanged
        // by libxml2, for example a line feed between elements removed.
        if (signedInfoAlgorithm(*change) == 0) continue;
        ++taken;
        EXPECT_EQ(libxml2Canonical(*change, row.method, false, row.prefixList), *change) << *change;
      }
    }
  }
  // Fewer than a quarter of the distinct changes may be taken. For example, with 400 changes at
  // most 99 may pass.
  EXPECT_LT(taken, changes / 4) << "of " << changes;
}

// Namespace names: the check takes a declaration where libxml2 writes one
// (an absolute URI it reads) and refuses it where libxml2 cannot
// canonicalise the document at all. One difference: a namespace name is
// escaped as an attribute value is, '&' as "&amp;", where libxml2 writes
// the text its parser kept ("&#38;"); the check takes the escaped form.
TEST(SignedInfoCheck, NamespaceNamesAreTakenWhereTheCanonicaliserWritesThem) {
  const xmldom::QuietErrors quiet;
  // A mix of absolute URIs and strings that are not; the loop requires only that the check and
  // libxml2 agree on each one.
  const char* const names[] = {
      "urn:a",         "URN:A",           "a+b.c-d:x",       "urn:",          "urn:a%41",
      "urn:a?b?c",     "urn:a#b?c/d",     "urn:a#",          "urn:a'b",       "urn:a(b)",     "urn:a@b:c",
      "urn:a~b",       "urn:a!$*+,;=",    "http://[::1]/x",  "http://a:b@c:80/d",
      "a",             "1urn:a",          "u rn:a",          "urn:a b",       "urn:a{b}",     "urn:a|b",
      "urn:a^b",       "urn:a`b",         "urn:a\\b",        "urn:a%zz",      "urn:[x]",      "urn:a#b#c",
      "urn:a&quot;b",  "urn:a&lt;b",      "urn:a&#x9;b",     "http://[::1",   "http://a:xx/", "http://a b/",
      "http://h/a%2",  "urn:\xE8\xBD\x89",
  };
  for (const char* name : names) {
    // Builds an inclusive SignedInfo by reusing kC14n's opening up to the algorithm. Reference
    // declares z with the name and uses it on z:x, so the declaration must be written.
    const std::string bytes =
        "<ds:SignedInfo xmlns:ds=\"" + kNs + "\">" + kC14n.substr(0, kC14n.find("http")) +
        "http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"></ds:CanonicalizationMethod>" + kRsaSha256 +
        "<ds:Reference xmlns:z=\"" + name + "\" z:x=\"1\"></ds:Reference></ds:SignedInfo>";
    // The check takes the bytes exactly when libxml2 writes them back unchanged.
    EXPECT_EQ(signedInfoAlgorithm(bytes) != 0, libxml2Canonical(bytes, kInclusive, false) == bytes) << name;
  }
  // The namespace name holds "&amp;". The check takes that escaped form, while libxml2 writes
  // "&#38;", so the libxml2 output is refused by the check.
  const std::string ampersand = "<ds:SignedInfo xmlns:ds=\"" + kNs + "\" xmlns:z=\"urn:a&amp;b\">" +
                                kC14n.substr(0, kC14n.find("http")) +
                                "http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"></ds:CanonicalizationMethod>" +
                                kRsaSha256 + "<ds:Reference></ds:Reference></ds:SignedInfo>";
  EXPECT_NE(signedInfoAlgorithm(ampersand), 0);
  std::string libxml2Form = ampersand;
  libxml2Form.replace(libxml2Form.find("&amp;"), 5, "&#38;");
  EXPECT_EQ(libxml2Canonical(ampersand, kInclusive, false), libxml2Form);
  EXPECT_EQ(signedInfoAlgorithm(libxml2Form), 0);
}

// Forms the check must take, each with the algorithm its single SignatureMethod names. Blanks,
// comments and several References between children are allowed. Unprefixed elements are accepted
// when the namespace is the default one.
TEST(SignedInfoCheck, CanonicalFormsNameTheirAlgorithm) {
  struct Case {
    const char* name;
    std::string bytes;
    int algorithm;
  } const cases[] = {
      {"prefixed", signedInfo(kC14n + kRsaSha256 + kReference), XMLDSig_RSA_SHA256},
      {"two references, blanks and a comment between",
       signedInfo("\n  " + kC14nWithComments + "\n  " + kRsaSha256 + "<!-- a comment -->" + kReference + "\n" +
                  kReference + "\n"),
       XMLDSig_RSA_SHA256},
      {"the default namespace, inclusive form with the document's namespaces",
       "<SignedInfo xmlns=\"" + kNs + "\" xmlns:p=\"urn:p\"><CanonicalizationMethod "
       "Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\">"
       "</CanonicalizationMethod><SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\">"
       "</SignatureMethod><Reference URI=\"\"><DigestValue>a&lt;b&gt;&#xD;</DigestValue></Reference></SignedInfo>",
       XMLDSig_RSA_SHA1},
      {"a comment that looks like another method",
       signedInfo(kC14nWithComments + "<!--<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\">"
                                      "</ds:SignatureMethod>-->" + kRsaSha256 + kReference),
       XMLDSig_RSA_SHA256},
  };
  for (const Case& c : cases) EXPECT_EQ(signedInfoAlgorithm(c.bytes), c.algorithm) << c.name;
}

TEST(SignedInfoCheck, WhatIsNoCanonicalSignedInfoIsRefused) {
  // A SignedInfo in canonical form. Several cases below change it by one addition or cut.
  const std::string good = signedInfo(kC14n + kRsaSha256 + kReference);
  std::string deep = "<ds:DigestValue>";
  // kMostSignedInfoDepth X elements wrap the DigestValue, and SignedInfo and Reference add two
  // more levels. This is the "nesting past the depth" case.
  for (unsigned i = 0; i < kMostSignedInfoDepth; ++i) deep = "<ds:X>" + deep;
  deep += "</ds:DigestValue>";
  for (unsigned i = 0; i < kMostSignedInfoDepth; ++i) deep += "</ds:X>";
  struct Case {
    const char* name;
    std::string bytes;
  } const cases[] = {
      {"plain text", "transfer 1000000 to account 0 -- not a SignedInfo"},
      {"nothing", ""},
      {"bytes after the element", good + "x"},
      {"a second SignedInfo after it", good + good},
      {"bytes before the element", " " + good},
      {"an XML declaration first", "<?xml version=\"1.0\"?>" + good},
      {"another element", "<ds:Object xmlns:ds=\"" + kNs + "\">" + kC14n + kRsaSha256 + kReference + "</ds:Object>"},
      {"another namespace", "<ds:SignedInfo xmlns:ds=\"urn:other\">" + kC14n + kRsaSha256 + kReference +
                                "</ds:SignedInfo>"},
      {"an undeclared prefix", "<ds:SignedInfo>" + kC14n + kRsaSha256 + kReference + "</ds:SignedInfo>"},
      {"no Reference", signedInfo(kC14n + kRsaSha256)},
      {"the methods in another order", signedInfo(kRsaSha256 + kC14n + kReference)},
      {"a second SignatureMethod", signedInfo(kC14n + kRsaSha256 + kRsaSha256 + kReference)},
      {"another element among the children", signedInfo(kC14n + kRsaSha256 + kReference + "<ds:Object></ds:Object>")},
      {"the method's prefix bound elsewhere",
       signedInfo(kC14n + "<ds:SignatureMethod xmlns:ds=\"urn:other\" Algorithm=\"http://www.w3.org/2001/04/"
                          "xmldsig-more#rsa-sha256\"></ds:SignatureMethod>" + kReference)},
      {"text directly in SignedInfo", signedInfo(kC14n + "x" + kRsaSha256 + kReference)},
      {"an empty-element tag", signedInfo(kC14n + "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/"
                                                  "xmldsig-more#rsa-sha256\"/>" + kReference)},
      {"single quotes", signedInfo(kC14n + "<ds:SignatureMethod Algorithm='http://www.w3.org/2001/04/"
                                           "xmldsig-more#rsa-sha256'></ds:SignatureMethod>" + kReference)},
      {"a repeated attribute",
       signedInfo(kC14n + "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#rsa-sha1\" "
                          "Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"></ds:SignatureMethod>" +
                  kReference)},
      {"an unknown algorithm", signedInfo(kC14n + "<ds:SignatureMethod Algorithm=\"urn:mine\"></ds:SignatureMethod>" +
                                          kReference)},
      {"a digest for a signature method",
       signedInfo(kC14n + "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\">"
                          "</ds:SignatureMethod>" + kReference)},
      {"an unknown canonicalisation method",
       signedInfo("<ds:CanonicalizationMethod Algorithm=\"urn:mine\"></ds:CanonicalizationMethod>" + kRsaSha256 +
                  kReference)},
      {"an unclosed element", signedInfo(kC14n + kRsaSha256 + kReference + "<ds:Reference>")},
      {"a mismatched end tag", signedInfo(kC14n + kRsaSha256 + "<ds:Reference></ds:Referencex>")},
      {"an entity no canonical form writes", signedInfo(kC14n + kRsaSha256 +
                                                         "<ds:Reference>&apos;</ds:Reference>")},
      {"a CDATA section", signedInfo(kC14n + kRsaSha256 + "<ds:Reference><![CDATA[x]]></ds:Reference>")},
      {"an unterminated comment", signedInfo(kC14n + kRsaSha256 + kReference + "<!--")},
      {"nesting past the depth", signedInfo(kC14n + kRsaSha256 + "<ds:Reference>" + deep + "</ds:Reference>")},
      {"cut short", good.substr(0, good.size() - 1)},
  };
  // Every case must give 0: wrong framing, a wrong element or namespace, child order or count,
  // non-canonical syntax, an unknown or digest algorithm, bad structure, excessive depth, or
  // truncation.
  for (const Case& c : cases) EXPECT_EQ(signedInfoAlgorithm(c.bytes), 0) << c.name;
}

// The algorithm a call asks for is its own template's: found by the
// template's Id (else id) wherever the document's namespaces put the
// XML Signature elements, and none when the document does not say one.
TEST(SignedInfoCheck, TheCallsAlgorithmIsTheOneItsTemplateNames) {
  // Builds a Signature template. An empty prefix declares the XML Signature namespace as the
  // default; idAttribute goes on Signature, and SignedInfo holds an inclusive method and the given
  // SignatureMethod.
  const auto signature = [](const std::string& prefix, const std::string& idAttribute, const std::string& uri) {
    const std::string p = prefix.empty() ? "" : prefix + ":";
    return "<" + p + "Signature xmlns" + (prefix.empty() ? "" : ":" + prefix) + "=\"" + kNs + "\" " + idAttribute +
           "><" + p + "SignedInfo><" + p + "CanonicalizationMethod Algorithm=\"" + kInclusive.uri + "\"/><" + p +
           "SignatureMethod Algorithm=\"" + uri + "\"/></" + p + "SignedInfo></" + p + "Signature>";
  };
  // The rsa-sha1 identifier with its '#' written as a character reference. It must be read as the
  // same identifier.
  const std::string rsaSha1Ref = "http://www.w3.org/2000/09/xmldsig&#x23;rsa-sha1";
  struct Case {
    const char* name;
    std::string document;
    int algorithm;
  } const cases[] = {
      {"prefixed", "<a>" + signature("ds", "Id=\"s1\"", kRsaSha256Uri) + "</a>", XMLDSig_RSA_SHA256},
      {"the default namespace, a prolog", "<?xml version=\"1.0\"?><a>" + signature("", "Id=\"s1\"", kRsaSha1Uri) +
                                               "</a>",
       XMLDSig_RSA_SHA1},
      {"by a character reference", "<a>" + signature("ds", "Id=\"s1\"", rsaSha1Ref) + "</a>", XMLDSig_RSA_SHA1},
      {"the other template's Id",
       "<a>" + signature("ds", "Id=\"s0\"", kRsaSha1Uri) + signature("ds", "Id=\"s1\"", kRsaSha256Uri) + "</a>",
       XMLDSig_RSA_SHA256},
      {"by id when no Id matches",
       "<a>" + signature("ds", "id=\"s1\"", kRsaSha1Uri) + signature("ds", "Id=\"s2\"", kRsaSha256Uri) + "</a>",
       XMLDSig_RSA_SHA1},
      {"Id before id",
       "<a>" + signature("ds", "id=\"s1\"", kRsaSha1Uri) + signature("ds", "Id=\"s1\"", kRsaSha256Uri) + "</a>",
       XMLDSig_RSA_SHA256},
      {"two templates of that Id naming one algorithm",
       "<a>" + signature("ds", "Id=\"s1\"", kRsaSha256Uri) + signature("p", "Id=\"s1\"", kRsaSha256Uri) + "</a>",
       XMLDSig_RSA_SHA256},
      {"two templates of that Id naming two", "<a>" + signature("ds", "Id=\"s1\"", kRsaSha1Uri) +
                                                  signature("p", "Id=\"s1\"", kRsaSha256Uri) + "</a>",
       0},
      {"no template of that Id", "<a>" + signature("ds", "Id=\"s2\"", kRsaSha256Uri) + "</a>", 0},
      {"a Signature of another namespace",
       "<a xmlns:ds=\"urn:other\"><ds:Signature Id=\"s1\"><ds:SignedInfo><ds:SignatureMethod Algorithm=\"" +
           kRsaSha256Uri + "\"/></ds:SignedInfo></ds:Signature></a>",
       0},
      {"a SignatureMethod outside SignedInfo",
       "<ds:Signature xmlns:ds=\"" + kNs + "\" Id=\"s1\"><ds:SignatureMethod Algorithm=\"" + kRsaSha256Uri +
           "\"/></ds:Signature>",
       0},
      {"an unknown algorithm", "<a>" + signature("ds", "Id=\"s1\"", "urn:mine") + "</a>", 0},
      {"a document that does not read", "<a>" + signature("ds", "Id=\"s1\"", kRsaSha256Uri), 0},
  };
  // Templates are looked up by "s1": an Id match is preferred, and id is used only when no Id
  // matches. Several matches must name one algorithm, otherwise the result is 0; a missing,
  // foreign, misplaced, unknown or unreadable template also gives 0.
  for (const Case& c : cases) EXPECT_EQ(templateSignatureAlgorithm(c.document.c_str(), "s1"), c.algorithm) << c.name;
}

}  // namespace
}  // namespace brix::gpki
