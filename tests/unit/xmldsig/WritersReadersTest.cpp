// DOM writers and readers: element shapes and attribute forms written, every
// field read back, and the codes for what is missing or unknown.
#include <gtest/gtest.h>

#include <string>

#include "platform/core/Utf16.h"
#include "platform/xmldom/DomDocument.h"
#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigLoad.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigReaders.h"
#include "xmldsig/XMLDSigWriters.h"

namespace {

using brix::utf16ToUtf8;

// Owns one DOM context per test: it is created in the constructor with a zero return expected and
// released in the destructor. xml() serializes the signature document to UTF-8 for substring
// checks.
struct Ctx {
  Ctx() { EXPECT_EQ(XMLDSig_NewDOMContext(&c), 0); }
  ~Ctx() { XMLDSig_ReleaseDOMContext(c); }
  std::string xml() const { return utf16ToUtf8(c->signatureDocument->xml()); }
  XMLDSig_DOMContext* c = nullptr;
};

// Releases the object of type T that the New call stored in p when the test scope ends, whether or
// not the assertions passed.
template <typename T>
struct Obj {
  ~Obj() { XMLDSig_Release(p); }
  T* p = nullptr;
};

// Without a document, the skeleton is the whole signature document, so signatureIndex is -1. The
// expected text fixes the order: the namespace declaration before Id, CanonicalizationMethod
// before SignatureMethod, then an empty SignatureValue.
TEST(XmlWriters, SkeletonWithoutDocumentIsTheRootAndIndexMinusOne) {
  Ctx x;
  ASSERT_EQ(XMLDSig_WriteSignatureSkeleton("s1", nullptr, XMLDSig_C14N, XMLDSig_RSA_SHA256, x.c), 0);
  EXPECT_EQ(x.c->signatureIndex, -1);
  const std::string xml = x.xml();
  EXPECT_NE(xml.find("<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"s1\"><ds:SignedInfo>"
                     "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
                     "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
                     "</ds:SignedInfo><ds:SignatureValue/></ds:Signature>"),
            std::string::npos)
      << xml;
}

// The given document already holds one ds:Signature, so the new one gets index 1. A document with
// no declaration takes 65001, the value the detector gives for UTF-8. An unknown signature method
// gives 7718 and an unknown canonicalization method 5004, each in its own context.
TEST(XmlWriters, SkeletonAfterAnExistingSignatureAndUnknownMethods) {
  Ctx x;
  const char* doc =
      "<a><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"/></a>";
  ASSERT_EQ(XMLDSig_WriteSignatureSkeleton(nullptr, doc, XMLDSig_C14N, XMLDSig_RSA_SHA1, x.c), 0);
  EXPECT_EQ(x.c->signatureIndex, 1);
  EXPECT_EQ(x.c->codePage, 65001);
  Ctx y;
  EXPECT_EQ(XMLDSig_WriteSignatureSkeleton(nullptr, nullptr, XMLDSig_C14N, 47, y.c), 7718);
  EXPECT_NE(y.xml().find("CanonicalizationMethod"), std::string::npos);  // written before the failure
  Ctx z;
  EXPECT_EQ(XMLDSig_WriteSignatureSkeleton(nullptr, nullptr, 53, XMLDSig_RSA_SHA1, z.c), 5004);
}

// A reference without id, URI or type is written with only DigestMethod and an empty DigestValue,
// while an empty URI string is still written as URI="". Attributes come in the order Id, URI,
// Type, and transforms follow array order.
TEST(XmlWriters, ReferenceShapesAndAttributeForms) {
  Ctx x;
  ASSERT_EQ(XMLDSig_WriteSignatureSkeleton(nullptr, nullptr, XMLDSig_C14N, XMLDSig_RSA_SHA1, x.c), 0);
  Obj<XMLDSig_Transform> xpath, env, bad;
  // The XPath transform's text is kept as a child element; the enveloped-signature transform's
  // text is not written at all.
  ASSERT_EQ(XMLDSig_NewTransform(XMLDSig_XPath, "<XPath xmlns:p=\"urn:p\">not(p:x)</XPath>", &xpath.p), 0);
  ASSERT_EQ(XMLDSig_NewTransform(XMLDSig_EnvelopedSignature, "ignored text", &env.p), 0);
  // Algorithm 99 is accepted when the transform is made and is refused only when written.
  ASSERT_EQ(XMLDSig_NewTransform(99, nullptr, &bad.p), 0);
  XMLDSig_Transform* two[] = {env.p, xpath.p};
  Obj<XMLDSig_Reference> none, empty, typed;
  ASSERT_EQ(XMLDSig_NewReference(nullptr, 0, nullptr, XMLDSig_SHA1, 0, nullptr, &none.p), 0);
  ASSERT_EQ(XMLDSig_NewReference("r", XMLDSig_RefTypeObject, "", XMLDSig_SHA256, 2, two, &empty.p), 0);
  // Set after creation; the writer does not put this text into the document.
  empty.p->digestValue = XMLDSig_StrDup("kept in the object only");
  XMLDSig_Reference* refs[] = {none.p, empty.p};
  ASSERT_EQ(XMLDSig_WriteReferences(2, refs, x.c->signedInfoElement, x.c), 0);
  const std::string xml = x.xml();
  EXPECT_NE(xml.find("<ds:Reference><ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/>"
                     "<ds:DigestValue/></ds:Reference>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<ds:Reference Id=\"r\" URI=\"\" Type=\"http://www.w3.org/2000/09/xmldsig#Object\">"
                     "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
                     "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\">"
                     "<XPath xmlns:p=\"urn:p\">not(p:x)</XPath></ds:Transform></ds:Transforms>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("ignored text"), std::string::npos);
  EXPECT_EQ(xml.find("kept in the object only"), std::string::npos);
  // After writing, the reference's domContext holds a record of type XMLDSig_TypeNodeRef that
  // points at its DigestValue element.
  auto* node = static_cast<XMLDSig_NodeRef*>(empty.p->domContext);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type, XMLDSig_TypeNodeRef);
  EXPECT_EQ(node->digestValueElement->baseName(), u"DigestValue");

  XMLDSig_Transform* withBad[] = {env.p, bad.p};
  ASSERT_EQ(XMLDSig_NewReference(nullptr, 0, "x", XMLDSig_SHA1, 2, withBad, &typed.p), 0);
  XMLDSig_Reference* badRefs[] = {typed.p};
  // The bad transform makes the write fail with 5004. The elements written before it (the
  // Reference, its Transforms and the first Transform) stay in the document.
  EXPECT_EQ(XMLDSig_WriteReferences(1, badRefs, x.c->signedInfoElement, x.c), 5004);
  EXPECT_NE(x.xml().find("<ds:Reference URI=\"x\"><ds:Transforms><ds:Transform"), std::string::npos);
}

// Writing into a loaded template keeps the existing KeyInfo element, with its attributes and its
// place before Object, and replaces only its children. KeyName comes first, then X509Data with the
// issuer-serial pair before the items, and the items in array order.
TEST(XmlWriters, KeyInfoReplacesTheTemplatesContentInPlace) {
  Ctx x;
  const char* doc =
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo/>"
      "<ds:KeyInfo Id=\"k\" a=\"1\"><ds:X509Data><ds:X509Certificate>old</ds:X509Certificate></ds:X509Data>"
      "</ds:KeyInfo><ds:Object Id=\"o\"/></ds:Signature>";
  ASSERT_EQ(XMLDSig_LoadDOMContext(doc, x.c), 0);
  // The loaded document and its root are set as the signature document and element, so the writer
  // works on the template. The result is then read from the working document.
  xmldsig::setSlot(x.c->signatureDocument, *x.c->workingDocument);
  xmldsig::setSlot(x.c->signatureElement, x.c->workingDocument->documentElement());
  Obj<XMLDSig_KeyName> name;
  Obj<XMLDSig_X509Item> cert, subject;
  Obj<XMLDSig_X509IssuerSerial> serial;
  Obj<XMLDSig_X509Data> data;
  Obj<XMLDSig_KeyInfo> info;
  ASSERT_EQ(XMLDSig_NewKeyName("me", &name.p), 0);
  ASSERT_EQ(XMLDSig_NewX509Item(XMLDSig_X509Certificate, "MIIC", &cert.p), 0);
  ASSERT_EQ(XMLDSig_NewX509Item(XMLDSig_X509SubjectName, "CN=me", &subject.p), 0);
  ASSERT_EQ(XMLDSig_NewX509IssuerSerial("CN=ca", "7", &serial.p), 0);
  XMLDSig_X509Item* items[] = {cert.p, subject.p};
  ASSERT_EQ(XMLDSig_NewX509Data(1, &serial.p, 2, items, &data.p), 0);
  ASSERT_EQ(XMLDSig_NewKeyInfo(nullptr, 1, &name.p, 0, nullptr, 0, nullptr, 1, &data.p, &info.p), 0);
  ASSERT_EQ(XMLDSig_WriteKeyInfo(info.p, x.c, 1), 0);
  const std::string xml = utf16ToUtf8(x.c->workingDocument->xml());
  EXPECT_NE(xml.find("<ds:KeyInfo Id=\"k\" a=\"1\"><ds:KeyName>me</ds:KeyName><ds:X509Data><ds:X509IssuerSerial>"
                     "<ds:X509IssuerName>CN=ca</ds:X509IssuerName><ds:X509SerialNumber>7</ds:X509SerialNumber>"
                     "</ds:X509IssuerSerial><ds:X509Certificate>MIIC</ds:X509Certificate>"
                     "<ds:X509SubjectName>CN=me</ds:X509SubjectName></ds:X509Data></ds:KeyInfo><ds:Object Id=\"o\"/>"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("old"), std::string::npos);
}

// Content that parses as one document, declaration included, goes in as an element without the
// declaration. "<p>1</p><q/>" has two roots, so it goes in as escaped text.
TEST(XmlWriters, ObjectContentIsAnElementWhenWellFormedElseText) {
  Ctx x;
  ASSERT_EQ(XMLDSig_WriteSignatureSkeleton(nullptr, nullptr, XMLDSig_C14N, XMLDSig_RSA_SHA1, x.c), 0);
  Obj<XMLDSig_DsObject> one, two;
  ASSERT_EQ(XMLDSig_NewDsObject("a", "<?xml version=\"1.0\"?><p>1</p>", 0, nullptr, 0, nullptr, &one.p), 0);
  ASSERT_EQ(XMLDSig_NewDsObject("b", "<p>1</p><q/>", 0, nullptr, 0, nullptr, &two.p), 0);
  XMLDSig_DsObject* objects[] = {one.p, two.p};
  ASSERT_EQ(XMLDSig_WriteObjects(2, objects, x.c), 0);
  const std::string xml = x.xml();
  EXPECT_NE(xml.find("<ds:Object Id=\"a\"><p>1</p></ds:Object><ds:Object Id=\"b\">&lt;p&gt;1&lt;/p&gt;&lt;q/&gt;"),
            std::string::npos)
      << xml;
}

// One signature that fills each field the reader takes. It has both id and Id attributes, an empty
// Reference Id, and a DigestMethod naming a signature URI. It also has a second Reference without
// URI, two KeyNames, an RSA key value and X509 data. Last come an Object mixing text and an
// element, and an Object holding a Manifest.
const char* kFull =
    "<doc><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" id=\"lower\" Id=\"upper\">"
    "<ds:SignedInfo><ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512\"/>"
    "<ds:Reference Id=\"\" URI=\"#o\" Type=\"http://www.w3.org/2000/09/xmldsig#Object\"><ds:Transforms>"
    "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/REC-xpath-19991116\"><ds:XPath>1</ds:XPath></ds:Transform>"
    "</ds:Transforms><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<ds:DigestValue>ZGln</ds:DigestValue></ds:Reference><ds:Reference>"
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2000/09/xmldsig#sha1\"/><ds:DigestValue>eA==</ds:DigestValue>"
    "</ds:Reference></ds:SignedInfo><ds:SignatureValue>c2ln</ds:SignatureValue>"
    "<ds:KeyInfo Id=\"k\"><ds:KeyName>n1</ds:KeyName><ds:KeyName>n2</ds:KeyName><ds:KeyValue><ds:RSAKeyValue>"
    "<ds:Modulus>bW9k</ds:Modulus><ds:Exponent>AQAB</ds:Exponent></ds:RSAKeyValue></ds:KeyValue>"
    "<ds:X509Data><ds:X509Certificate>Y2VydA==</ds:X509Certificate><ds:X509SKI>c2tp</ds:X509SKI></ds:X509Data>"
    "</ds:KeyInfo><ds:Object Id=\"o\">text first<x/></ds:Object><ds:Object><ds:Manifest Id=\"m\">"
    "<ds:Reference URI=\"f.txt\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha512\"/>"
    "<ds:DigestValue>bQ==</ds:DigestValue></ds:Reference></ds:Manifest></ds:Object></ds:Signature></doc>";

// Index 1 reads the first signature. The lowercase id wins over Id, an empty Id reads as null, and
// the Object with text and an <x/> child is read as its text alone. The X509 items come back SKI
// first, though the certificate precedes it in the text.
TEST(XmlReaders, EveryFieldOfASignatureIsReadBack) {
  Obj<XMLDSig_Signature> s;
  ASSERT_EQ(XMLDSig_ReadSignature(kFull, 1, &s.p), 0);
  EXPECT_STREQ(s.p->id, "lower");
  EXPECT_EQ(s.p->c14nMethod, XMLDSig_C14NWithComments);
  EXPECT_EQ(s.p->signatureMethod, XMLDSig_RSA_SHA512);
  EXPECT_STREQ(s.p->signatureValue, "c2ln");
  ASSERT_EQ(s.p->referenceCount, 2);
  const XMLDSig_Reference* r = s.p->references[0];
  EXPECT_EQ(r->id, nullptr);
  EXPECT_STREQ(r->uri, "#o");
  EXPECT_EQ(r->refType, XMLDSig_RefTypeObject);
  EXPECT_EQ(r->digestMethod, XMLDSig_SHA256);  // the rsa-sha256 URI read as SHA-256
  EXPECT_STREQ(r->digestValue, "ZGln");
  ASSERT_EQ(r->transformCount, 1);
  EXPECT_EQ(r->transforms[0]->algorithm, XMLDSig_XPath);
  EXPECT_STREQ(r->transforms[0]->text, "1");
  EXPECT_EQ(s.p->references[1]->uri, nullptr);
  ASSERT_NE(s.p->keyInfo, nullptr);
  const XMLDSig_KeyInfo* k = s.p->keyInfo;
  EXPECT_STREQ(k->id, "k");
  ASSERT_EQ(k->keyNameCount, 2);
  EXPECT_STREQ(k->keyNames[1]->name, "n2");
  ASSERT_EQ(k->keyValueCount, 1);
  EXPECT_STREQ(k->keyValues[0]->rsaKeyValues[0]->exponent, "AQAB");
  ASSERT_EQ(k->x509DataCount, 1);
  ASSERT_EQ(k->x509Data[0]->itemCount, 2);
  EXPECT_EQ(k->x509Data[0]->items[0]->kind, XMLDSig_X509SKI);
  EXPECT_EQ(k->x509Data[0]->items[1]->kind, XMLDSig_X509Certificate);
  ASSERT_EQ(s.p->objectCount, 2);
  EXPECT_STREQ(s.p->objects[0]->content, "text first");
  EXPECT_EQ(s.p->objects[1]->content, nullptr);
  ASSERT_EQ(s.p->objects[1]->manifestCount, 1);
  EXPECT_STREQ(s.p->objects[1]->manifests[0]->references[0]->uri, "f.txt");
  EXPECT_EQ(s.p->objects[1]->manifests[0]->references[0]->digestMethod, XMLDSig_SHA512);
  // resultText holds the whole document, not just the signature.
  EXPECT_NE(std::string(s.p->resultText).find("<doc>"), std::string::npos);
}

// Each case swaps one piece of kFull and checks the code, and the output pointer must stay null.
// Unknown canonicalization, signature and digest methods give 7717, 7718 and 7719. An unknown
// reference type or transform algorithm gives 5004. A missing DigestValue, SignatureValue,
// Exponent or namespaced SignedInfo gives 5080.
TEST(XmlReaders, MissingAndUnknownPartsGiveTheirCodes) {
  struct Case {
    const char* from;
    const char* to;
    int code;
  };
  const Case cases[] = {
      {"REC-xml-c14n-20010315#WithComments", "REC-xml-c14n-20010315#Nope", 7717},
      {"xmldsig-more#rsa-sha512", "xmldsig-more#rsa-sha999", 7718},
      {"xmldsig#sha1", "xmldsig#sha0", 7719},
      {"<ds:DigestValue>eA==</ds:DigestValue>", "", 5080},
      {"xmldsig#Object", "xmldsig#Other", 5004},
      {"REC-xpath-19991116", "REC-xpath-1999", 5004},
      {"<ds:SignatureValue>c2ln</ds:SignatureValue>", "", 5080},
      {"<ds:Exponent>AQAB</ds:Exponent>", "", 5080},
      {"<ds:SignedInfo>", "<SignedInfo>", 5080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::string text = kFull;
    const std::size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string(c.from).size(), c.to);
    // The closing tag is renamed too, so the text stays well-formed XML.
    if (std::string(c.from) == "<ds:SignedInfo>") text.replace(text.find("</ds:SignedInfo>"), 16, "</SignedInfo>");
    XMLDSig_Signature* s = nullptr;
    EXPECT_EQ(XMLDSig_ReadSignature(text.c_str(), 1, &s), c.code);
    EXPECT_EQ(s, nullptr);
  }
  XMLDSig_Signature* s = nullptr;
  // kFull holds one signature, so indexes 0 and 2 are both out of range.
  EXPECT_EQ(XMLDSig_ReadSignature(kFull, 0, &s), 5005);
  EXPECT_EQ(XMLDSig_ReadSignature(kFull, 2, &s), 5005);
  int count = -1;
  XMLDSig_Signature** all = nullptr;
  // A document without any signature gives 5050, a zero count and a null array.
  EXPECT_EQ(XMLDSig_ReadAllSignatures("<a/>", &count, &all), 5050);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(all, nullptr);
}

}  // namespace
