// Loading a text into a DOM context and collecting its Signature elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Utf16.h"
#include "xmldsig/XMLDSigLoad.h"

using brix::xmldom::DomDocument;

namespace {

// A plain parse of the same text, used as the reference for the working document.
DomDocument DomDocumentOf(const char* utf8) {
  DomDocument d = DomDocument::create();
  EXPECT_TRUE(d.loadXML(brix::utf8ToUtf16(utf8)));
  return d;
}

struct Context {
  // codePage starts at -1; CodePageAndFailures overrides it with a page to decode with, and a load
  // sets it to the page it used.
  Context() {
    XMLDSig_Object* o = nullptr;
    EXPECT_EQ(XMLDSig_AllocDOMContext(XMLDSig_TypeDOMContext, &o), 0);
    c = static_cast<XMLDSig_DOMContext*>(o);
    c->codePage = -1;
    c->signatureIndex = -1;
  }
  ~Context() { XMLDSig_ReleaseDOMContext(c); }
  std::u16string signatureDoc(int i) const { return c->signatureDocuments[i]->documentElement().xml(); }
  std::u16string copy() const {
    // signatureFreeCopy gives the document with its Signature elements removed; when the root
    // itself was one, the copy has no root and this returns an empty string.
    auto root = xmldsig::signatureFreeCopy(c)->documentElement();
    return root ? root.xml() : u"";
  }
  XMLDSig_DOMContext* c = nullptr;
};

TEST(XmlLoad, CollectsSignatureElementsInDocumentOrder) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::u16string> signatures;
    std::u16string copy;
  };
  // A Signature nested in another is not collected again, because it stays inside the outer one's
  // document. Matching ignores case and namespace and takes elements only, so the PI and the
  // comment named signature stay in the copy.
  const Case cases[] = {
      {"none", "<a><b/></a>", {}, u"<a><b/></a>"},
      {"nested travels with the outer one",
       "<a><ds:Signature xmlns:ds='http://www.w3.org/2000/09/xmldsig#' Id='s1'><ds:Object>"
       "<ds:Signature Id='inner'/></ds:Object></ds:Signature><ds:Signature xmlns:ds='urn:x' Id='s2'/></a>",
       {u"<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"s1\"><ds:Object>"
        u"<ds:Signature Id=\"inner\"/></ds:Object></ds:Signature>",
        u"<ds:Signature xmlns:ds=\"urn:x\" Id=\"s2\"/>"},
       u"<a/>"},
      {"any case, any namespace, elements only",
       "<a><?signature x?><b><signature>biz</signature></b><x:SIGNATURE xmlns:x='urn:x'/><!--Signature--></a>",
       {u"<signature>biz</signature>", u"<x:SIGNATURE xmlns:x=\"urn:x\"/>"},
       u"<a><?signature x?><b/><!--Signature--></a>"},
      {"the root is a Signature", "<Signature xmlns='http://www.w3.org/2000/09/xmldsig#'><SignedInfo/></Signature>",
       {u"<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\"><SignedInfo/></Signature>"}, u""},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Context ctx;
    ASSERT_EQ(XMLDSig_LoadDOMContext(t.text, ctx.c), 0);
    ASSERT_EQ(ctx.c->signatureDocumentCount, static_cast<int>(t.signatures.size()));
    for (std::size_t i = 0; i < t.signatures.size(); ++i) EXPECT_EQ(ctx.signatureDoc(static_cast<int>(i)), t.signatures[i]);
    EXPECT_EQ(ctx.copy(), t.copy);
    // The working document keeps everything.
    EXPECT_EQ(ctx.c->workingDocument->documentElement().xml(), DomDocumentOf(t.text).documentElement().xml());
    // Every text here has no encoding declaration, and each load sets this same page.
    EXPECT_EQ(ctx.c->codePage, 65001);
  }
}

TEST(XmlLoad, CodePageAndFailures) {
  {
    Context ctx;  // Big5 text, page detected from its declaration
    // The declaration names big5, the two bytes decode to one character, and the page becomes 950.
    ASSERT_EQ(XMLDSig_LoadDOMContext("<?xml version=\"1.0\" encoding=\"big5\"?><a>\xa5\x49</a>", ctx.c), 0);
    EXPECT_EQ(ctx.c->codePage, 950);
    EXPECT_EQ(ctx.c->workingDocument->documentElement().text(), u"\u4ed8");
  }
  struct Case {
    const char* name;
    const char* text;
    int codePage;
    int rc;
  };
  // codePage is the page given before loading, and -1 leaves it to detection. An empty encoding
  // name cannot be detected. Bytes invalid in the given page, a truncated text and an external
  // entity each fail with the code listed.
  const Case cases[] = {
      {"undetermined encoding", "<?xml version=\"1.0\" encoding=\"\"?><a/>", -1, 5090},
      {"not in the page", "<a>\xff\xfe</a>", 65001, 5002},
      {"not well-formed", "<a>", -1, 5080},
      {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/hostname'>]><a>&e;</a>", -1, 5080},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Context ctx;
    ctx.c->codePage = t.codePage;
    EXPECT_EQ(XMLDSig_LoadDOMContext(t.text, ctx.c), t.rc);
  }
  // A null context is refused.
  EXPECT_EQ(XMLDSig_LoadDOMContext("<a/>", nullptr), 5006);
}

TEST(XmlLoad, ReloadLeavesTheCurrentSignatureOnItsDocument) {
  Context ctx;
  ASSERT_EQ(XMLDSig_LoadDOMContext("<a><Signature><SignatureValue/></Signature></a>", ctx.c), 0);
  // Points the signature slots into the first document before reloading.
  xmldsig::setSlot(ctx.c->signatureDocument, *ctx.c->workingDocument);
  xmldsig::setSlot(ctx.c->signatureElement, ctx.c->workingDocument->documentElement().firstChild());
  xmldsig::setSlot(ctx.c->signatureValueElement, ctx.c->signatureElement->firstChild());
  // The second load replaces the working document and collects its two Signature elements, but
  // leaves the signature slots alone.
  ASSERT_EQ(XMLDSig_LoadDOMContext("<b><Signature/><Signature/></b>", ctx.c), 0);
  EXPECT_EQ(ctx.c->signatureDocumentCount, 2);
  // The write lands in the first tree, which signatureDocument still holds.
  ctx.c->signatureValueElement->setText(u"c2ln");
  EXPECT_EQ(ctx.c->signatureDocument->documentElement().xml(),
            u"<a><Signature><SignatureValue>c2ln</SignatureValue></Signature></a>");
  EXPECT_EQ(ctx.c->workingDocument->documentElement().baseName(), u"b");
}

}  // namespace
