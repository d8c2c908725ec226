// Navigation, literal name queries, building, and handle lifetimes.
#include <gtest/gtest.h>

#include "platform/xmldom/DomDocument.h"

using brix::xmldom::DomDocument;
using brix::xmldom::DomError;
using brix::xmldom::DomNode;

namespace {

// Namespace given to createElement for the ds-prefixed elements; the loaded roots declare the same
// URI, so a test can see whether a declaration already in scope is reused.
constexpr char16_t kDs[] = u"http://www.w3.org/2000/09/xmldsig#";

// Parses into a fresh document; a failed parse is recorded by EXPECT_TRUE, but the document is
// still returned and the test goes on.
DomDocument load(std::u16string_view text) {
  DomDocument d = DomDocument::create();
  EXPECT_TRUE(d.loadXML(text));
  return d;
}

// ds and x are bound to one URI, and the third SignedInfo uses a default declaration of that URI,
// so the expected counts show two things: select compares the prefix as written rather than the
// namespace, and the nested n=4 is never a direct child.
TEST(DomTree, QualifiedNameQueriesMatchAsWrittenAndOnlyDirectChildren) {
  DomDocument d = load(
      u"<ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#' xmlns:x='http://www.w3.org/2000/09/xmldsig#'>"
      u"<ds:SignedInfo n='1'/><x:SignedInfo n='2'/><SignedInfo xmlns='http://www.w3.org/2000/09/xmldsig#' n='3'/>"
      u"<ds:Object><ds:SignedInfo n='4'/></ds:Object></ds:Signature>");
  const DomNode sig = d.documentElement();
  // query is the name given to select; first is the n attribute expected on the first match, or
  // null when nothing matches; count is the number of matches.
  struct Case {
    const char16_t* query;
    const char16_t* first;
    std::size_t count;
  };
  for (const Case& c : {Case{u"ds:SignedInfo", u"1", 1}, Case{u"x:SignedInfo", u"2", 1},
                        Case{u"SignedInfo", u"3", 1}, Case{u"ds:Missing", nullptr, 0}}) {
    // The queries are ASCII, so copying each UTF-16 unit into a char gives readable trace text.
    SCOPED_TRACE(std::string(c.query, c.query + std::char_traits<char16_t>::length(c.query)));
    const auto found = sig.select(c.query);
    // Asserting the count first keeps found[0] from being read when nothing matched.
    ASSERT_EQ(found.size(), c.count);
    if (c.first != nullptr) {
      EXPECT_EQ(found[0].getAttribute(u"n"), std::u16string(c.first));
    }
  }
  // elementsByQName searches all descendants, so ds:SignedInfo matches n=1 and the nested n=4, but
  // not x:SignedInfo, whose namespace is the same.
  EXPECT_EQ(sig.elementsByQName(u"ds:SignedInfo").size(), 2u);
  // The count is five: the four SignedInfo elements plus ds:Object, so the root itself is not
  // counted.
  EXPECT_EQ(sig.elementsByQName(u"*").size(), 5u);
  // local-name() ignores prefix and depth, so all four SignedInfo elements match.
  EXPECT_EQ(sig.select(u"//*[local-name()='SignedInfo']").size(), 4u);
  // An unterminated predicate throws instead of yielding an empty result.
  EXPECT_THROW(sig.select(u"//*[@"), DomError);
}

// Element a carries an Id whose value holds quotes and query syntax; b has the plain value, c the
// lower-case name and p:d a prefixed Id.
TEST(DomTree, AttributeSearchWalksTheTreeWithTheValueAsData) {
  DomDocument d = load(u"<r><a Id='x\"]|//*[@Id=\"y'/><b Id='y'/><c id='y'/><p:d xmlns:p='urn:p' p:Id='y'/></r>");
  const auto hostile = d.findByAttr(u"Id", u"x\"]|//*[@Id=\"y");
  ASSERT_EQ(hostile.size(), 1u);
  EXPECT_EQ(hostile[0].baseName(), u"a");
  // The query form parses the value the same way: nothing from it is
  // evaluated as an expression.
  const auto viaQuery = d.asNode().select(u"//*[@Id=\"x\"]|//*[@Id=\"y\"]");
  // Only a matches, not b: the whole text between the outer quotes is compared as one value, so an
  // evaluated union would show up here as b.
  ASSERT_EQ(viaQuery.size(), 1u);
  EXPECT_EQ(viaQuery[0].baseName(), u"a");
  // Only b matches: c's id differs in case, p:d's Id is in a namespace, and neither counts as Id.
  const auto plain = d.findByAttr(u"Id", u"y");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].baseName(), u"b");
  // The attribute name is case-sensitive, so id finds c alone.
  EXPECT_EQ(d.findByAttr(u"id", u"y").size(), 1u);
}

TEST(DomTree, NavigationAndNodeKinds) {
  DomDocument d = load(u"<?xml version='1.0'?><!-- c --><?pi data?><a:r xmlns:a='urn:a'>t<![CDATA[<x>]]><!--in--></a:r>");
  // The XML declaration is not a node, so the document's first child is the leading comment.
  DomNode n = d.asNode().firstChild();
  EXPECT_EQ(n.nodeType(), brix::xmldom::kComment);
  n = n.nextSibling();
  EXPECT_EQ(n.nodeType(), brix::xmldom::kProcessingInstruction);
  // For a processing instruction the base name is its target.
  EXPECT_EQ(n.baseName(), u"pi");
  const DomNode root = d.documentElement();
  EXPECT_EQ(root.baseName(), u"r");
  EXPECT_EQ(root.prefix(), u"a");
  EXPECT_EQ(root.namespaceURI(), u"urn:a");
  // text() joins the text and the CDATA content and leaves out the comment.
  EXPECT_EQ(root.text(), u"t<x>");
  const DomNode cdata = root.firstChild().nextSibling();
  EXPECT_EQ(cdata.nodeType(), brix::xmldom::kCData);
  // A CDATA node has no name, so its base name is empty rather than an error.
  EXPECT_EQ(cdata.baseName(), u"");
  // The comment follows the CDATA and nothing follows the comment, so the null handle tests false.
  EXPECT_FALSE(cdata.nextSibling().nextSibling());
  // A default-constructed handle refers to no node, and reading it throws.
  EXPECT_THROW(DomNode().baseName(), DomError);
}

// The root already declares ds, so ds:Signature and ds:SignedInfo get no declaration of their own.
// KeyInfo needs a default declaration because the default in scope is another namespace, and
// p:Other declares p.
TEST(DomTree, CreateElementDeclaresItsNamespaceOnceInScope) {
  DomDocument d = load(u"<Order xmlns='urn:bank:order' xmlns:ds='http://www.w3.org/2000/09/xmldsig#'/>");
  DomNode root = d.documentElement();
  DomNode sig = root.appendChild(d.createElement(u"ds:Signature", kDs));
  DomNode info = sig.appendChild(d.createElement(u"ds:SignedInfo", kDs));
  info.setAttribute(u"Id", u"si");
  info.setEmptyAttribute(u"URI");
  info.setAttribute(u"Id", u"si2");  // replaced in place
  sig.appendChild(d.createElement(u"KeyInfo", kDs));
  sig.appendChild(d.createElement(u"p:Other", u"urn:p"));
  EXPECT_EQ(root.xml(),
            u"<Order xmlns=\"urn:bank:order\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
            u"<ds:Signature><ds:SignedInfo Id=\"si2\" URI=\"\"/>"
            u"<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/><p:Other xmlns:p=\"urn:p\"/>"
            u"</ds:Signature></Order>");
  // Serialising the subtree alone puts the ds declaration inherited from Order on its top element,
  // so the output is well-formed by itself.
  EXPECT_EQ(sig.xml(),
            u"<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo Id=\"si2\" URI=\"\"/>"
            u"<KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\"/><p:Other xmlns:p=\"urn:p\"/>"
            u"</ds:Signature>");
  // A prefixed name with an empty namespace is refused.
  EXPECT_THROW(d.createElement(u"ds:Signature", u""), DomError);
  // A name containing a space is refused.
  EXPECT_THROW(d.createElement(u"a b", kDs), DomError);
  // The document already has a root element, so appending a second one to the document throws.
  EXPECT_THROW(d.appendChild(d.createElement(u"second", u"")), DomError);
}

TEST(DomTree, SetTextTakesMarkupCharactersAsText) {
  DomDocument d = load(u"<a><b/>old</a>");
  DomNode a = d.documentElement();
  const DomNode oldChild = a.firstChild();
  // setText replaces both the b element and the old text with one text node.
  a.setText(u"x & <y> &amp;");
  EXPECT_EQ(a.text(), u"x & <y> &amp;");
  // Escaping happens only on output: &, < and > become entities, and the literal &amp; becomes
  // &amp;amp;.
  EXPECT_EQ(a.xml(), u"<a>x &amp; &lt;y&gt; &amp;amp;</a>");
  EXPECT_EQ(oldChild.baseName(), u"b");  // removed, still a valid handle
}

TEST(DomTree, AppendAcrossDocumentsMovesACopyWithItsNamespaces) {
  // The declarations of p and of the default namespace sit on a, not on p:x.
  DomDocument src = load(u"<a xmlns:p='urn:p' xmlns='urn:d'><p:x k='v'><y>t</y></p:x><z/></a>");
  DomDocument dst = load(u"<b/>");
  const DomNode x = src.documentElement().firstChild();
  const DomNode y = x.firstChild();
  const DomNode moved = dst.documentElement().appendChild(x);
  // The copy carries both declarations it used from a; y needs none, since it inherits the default
  // from p:x.
  EXPECT_EQ(dst.documentElement().xml(), u"<b><p:x xmlns:p=\"urn:p\" xmlns=\"urn:d\" k=\"v\"><y>t</y></p:x></b>");
  // The source no longer holds x, so the append moves it, while a keeps its own declarations and
  // z.
  EXPECT_EQ(src.documentElement().xml(), u"<a xmlns:p=\"urn:p\" xmlns=\"urn:d\"><z/></a>");
  // The old handles still read the detached original.
  EXPECT_EQ(y.text(), u"t");
  // moved is the copy in dst, distinct from the handles x and y.
  EXPECT_EQ(moved.firstChild().baseName(), u"y");
  // A new root for an empty document comes from another document too.
  DomDocument empty = DomDocument::create();
  empty.appendChild(dst.documentElement());
  EXPECT_EQ(empty.documentElement().baseName(), u"b");
}

TEST(DomTree, InsertAfterPlacesTheChildRightAfterItsSibling) {
  DomDocument d = load(u"<s xmlns:ds='http://www.w3.org/2000/09/xmldsig#'><ds:a/>\n<ds:b/><ds:c/></s>");
  DomNode s = d.documentElement();
  const DomNode a = s.firstChild();
  // Found by name because the newline before ds:b is a text node, which sibling steps would count.
  DomNode c = s.elementsByQName(u"ds:c").front();
  // k lands right after a, before the newline text.
  s.insertAfter(d.createElement(u"ds:k", kDs), a);
  // c is the last child, so z goes to the end.
  s.insertAfter(d.createElement(u"ds:z", kDs), c);
  EXPECT_EQ(s.xml(),
            u"<s xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:a/><ds:k/>\n<ds:b/><ds:c/><ds:z/></s>");
  // A node of another document goes in as a copy with its namespaces.
  DomDocument other = load(u"<p:x xmlns:p='urn:p'/>");
  s.insertAfter(other.documentElement(), a);
  // p:x now sits between a and k and carries its own p declaration.
  EXPECT_EQ(a.nextSibling().xml(), u"<p:x xmlns:p=\"urn:p\"/>");
  // The sibling must be a child of the node, and another node than the child.
  EXPECT_THROW(c.insertAfter(d.createElement(u"ds:y", kDs), a), DomError);
  DomDocument third = load(u"<q><r/></q>");
  EXPECT_THROW(s.insertAfter(d.createElement(u"ds:y", kDs), third.documentElement().firstChild()), DomError);
  EXPECT_THROW(s.insertAfter(a, a), DomError);
}

TEST(DomTree, HandlesKeepTheirTreeAliveAfterReloadAndRelease) {
  // Declared outside the scope so they outlive every DomDocument handle below.
  DomNode kept;
  DomNode removed;
  {
    DomDocument d = load(u"<w1><SignatureValue/><gone/></w1>");
    kept = d.documentElement().firstChild();
    removed = kept.nextSibling();
    // removed is detached from w1 but still held by its handle.
    d.documentElement().removeChild(removed);
    // Reloading replaces the tree the document handle shows, while kept still points into w1.
    ASSERT_TRUE(d.loadXML(u"<w2/>"));
    EXPECT_EQ(d.documentElement().baseName(), u"w2");
    // The handle is copied and the load goes through the copy, which shows whether both handles
    // refer to one document.
    DomDocument copy = d;
    ASSERT_TRUE(copy.loadXML(u"<w3/>"));
    EXPECT_EQ(d.documentElement().baseName(), u"w3");  // copies share the document
  }
  // Writing into the old tree after every document handle has gone.
  kept.setText(u"c2lnbmF0dXJl");
  EXPECT_EQ(kept.xml(), u"<SignatureValue>c2lnbmF0dXJl</SignatureValue>");
  // The removed node stays readable after w1's document handles are gone.
  EXPECT_EQ(removed.baseName(), u"gone");
}

}  // namespace
