// DOM contexts: shared between a Document and a Signature, released once in
// either order; element handles outlive reloads and the context itself.
#include <gtest/gtest.h>

#include <stdexcept>

#include "xmldsig/XMLDSigDOMContext.h"
#include "xmldsig/XMLDSigObjects.h"

using brix::xmldom::DomDocument;
using brix::xmldom::DomNode;

namespace {

// Allocates a context and points all four slots into one loaded tree: the working and signature
// documents at the tree itself, and the element slots at ds:Signature and its SignatureValue. The
// caller holds the context's first reference.
XMLDSig_DOMContext* newContext() {
  XMLDSig_Object* o = nullptr;
  EXPECT_EQ(XMLDSig_AllocDOMContext(XMLDSig_TypeDOMContext, &o), 0);
  auto* c = static_cast<XMLDSig_DOMContext*>(o);
  DomDocument w1 = DomDocument::create();
  EXPECT_TRUE(w1.loadXML(u"<a><ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#'>"
                         u"<ds:SignatureValue/></ds:Signature></a>"));
  xmldsig::setSlot(c->workingDocument, w1);
  xmldsig::setSlot(c->signatureDocument, w1);
  xmldsig::setSlot(c->signatureElement, w1.documentElement().firstChild());
  xmldsig::setSlot(c->signatureValueElement, c->signatureElement->firstChild());
  return c;
}

TEST(XmlDomContext, SharedByDocumentAndSignatureFreedOnceInEitherOrder) {
  for (bool documentFirst : {true, false}) {
    SCOPED_TRACE(documentFirst);
    XMLDSig_DOMContext* c = newContext();
    XMLDSig_Object* doc = nullptr;
    ASSERT_EQ(XMLDSig_AllocObject(XMLDSig_TypeDocument, &doc), 0);
    doc->domContext = c;
    XMLDSig_Signature* sig = nullptr;
    ASSERT_EQ(XMLDSig_NewSignature("sig1", 51, 43, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, &sig), 0);
    // The Signature takes its own reference, so the context has two owners.
    ++c->refCount;
    sig->domContext = c;
    XMLDSig_Object* first = documentFirst ? doc : static_cast<XMLDSig_Object*>(sig);
    XMLDSig_Object* second = documentFirst ? static_cast<XMLDSig_Object*>(sig) : doc;
    EXPECT_EQ(XMLDSig_Release(first), 0);
    // Releasing either owner leaves exactly the other's reference.
    EXPECT_EQ(c->refCount, 1);
    EXPECT_EQ(XMLDSig_Release(second), 0);  // ASan reports a second free
  }
}

TEST(XmlDomContext, ElementsStayWritableAfterReloadAndRelease) {
  XMLDSig_DOMContext* c = newContext();
  // The loader replaces the working document; the Signature's elements stay
  // on the old tree (W1), which the template flow still writes into.
  DomDocument w2 = DomDocument::create();
  ASSERT_TRUE(w2.loadXML(u"<other/>"));
  xmldsig::setSlot(c->workingDocument, w2);
  // An empty DomDocument clears the slot, leaving only the element handles on W1.
  xmldsig::setSlot(c->signatureDocument, DomDocument());
  c->signatureValueElement->setText(u"AAAA");
  EXPECT_EQ(c->signatureElement->xml(),
            u"<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignatureValue>AAAA"
            u"</ds:SignatureValue></ds:Signature>");
  // A copy of the handle, taken before the context is released.
  const DomNode kept = *c->signatureValueElement;
  XMLDSig_ReleaseDOMContext(c);
  EXPECT_EQ(kept.text(), u"AAAA");  // a node outliving its context
}

TEST(XmlDomContext, NodeRefAndRefusals) {
  XMLDSig_Object* o = nullptr;
  ASSERT_EQ(XMLDSig_AllocDOMContext(XMLDSig_TypeNodeRef, &o), 0);
  auto* ref = static_cast<XMLDSig_NodeRef*>(o);
  DomDocument d = DomDocument::create();
  ASSERT_TRUE(d.loadXML(u"<Reference><DigestValue/></Reference>"));
  xmldsig::setSlot(ref->referenceElement, d.documentElement());
  xmldsig::setSlot(ref->digestValueElement, d.documentElement().firstChild());
  // Dropping the document handle leaves the node reference's handles as the only hold on the tree.
  d = DomDocument();
  XMLDSig_Reference* r = nullptr;
  ASSERT_EQ(XMLDSig_NewReference(nullptr, 0, "", 13, 0, nullptr, &r), 0);
  r->domContext = ref;
  EXPECT_EQ(XMLDSig_Release(r), 0);  // releases the node reference too

  // An unknown type is refused, and the output is set to null.
  EXPECT_EQ(XMLDSig_AllocDOMContext(17, &o), 5002);
  EXPECT_EQ(o, nullptr);
  // A null context is ignored.
  XMLDSig_ReleaseDOMContext(nullptr);
  XMLDSig_KeyName* k = nullptr;
  ASSERT_EQ(XMLDSig_NewKeyName("k", &k), 0);
  XMLDSig_ReleaseDOMContext(k);  // not a context: nothing
  EXPECT_EQ(k->refCount, 1);
  XMLDSig_Release(k);
}

TEST(XmlDomContext, DomFailuresBecomeResultCodes) {
  // Reading from a null node throws DomError, which maps to 5080; any other exception maps to
  // 5001; a normal result passes through unchanged.
  EXPECT_EQ(xmldsig::guardDom([] { return DomNode().text().size() == 0 ? 0 : 1; }), 5080);
  EXPECT_EQ(xmldsig::guardDom([]() -> int { throw std::runtime_error("x"); }), 5001);
  EXPECT_EQ(xmldsig::guardDom([] { return 7719; }), 7719);
}

}  // namespace
