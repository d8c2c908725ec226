// Engine objects: reference counts across holders, getters' output order,
// release of wrong types, and the memory and string helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "xmldsig/XMLDSigAlgorithms.h"
#include "xmldsig/XMLDSigMemory.h"
#include "xmldsig/XMLDSigObjects.h"
#include "xmldsig/XMLDSigResolve.h"

namespace {

// The Transform is released right after the Reference takes it, so from then on only the
// Reference's hold keeps it alive; the Manifest then adds a second hold on the Reference, which is
// why the count reads 2 and falls to 1 after the test gives up its own.
TEST(XmlObjects, ReferenceSharedWithAManifestOutlivesIt) {
  XMLDSig_Transform* t = nullptr;
  ASSERT_EQ(XMLDSig_NewTransform(XMLDSig_EnvelopedSignature, nullptr, &t), 0);
  XMLDSig_Reference* r = nullptr;
  ASSERT_EQ(XMLDSig_NewReference("r1", XMLDSig_RefTypeObject, "#o1", XMLDSig_SHA256, 1, &t, &r), 0);
  XMLDSig_Release(t);  // the Reference keeps it
  XMLDSig_Manifest* m = nullptr;
  ASSERT_EQ(XMLDSig_NewManifest("m1", 1, &r, &m), 0);
  EXPECT_EQ(r->refCount, 2);
  EXPECT_EQ(XMLDSig_Release(r), 0);
  EXPECT_EQ(r->refCount, 1);  // alive in the Manifest

  // dv starts as a non-null sentinel so the check below proves the getter writes nullptr for a
  // Reference that has no digest value yet, rather than leaving the output as it was.
  char *id = nullptr, *uri = nullptr, *dv = reinterpret_cast<char*>(1);
  int type = -1, digest = -1, count = -1;
  XMLDSig_Transform** list = nullptr;
  // r can still be read here only because the Manifest's hold keeps it alive after the test's
  // release.
  ASSERT_EQ(XMLDSig_GetReference(r, &id, &type, &digest, &dv, &uri, &count, &list), 0);
  EXPECT_STREQ(id, "r1");
  EXPECT_EQ(type, XMLDSig_RefTypeObject);
  EXPECT_EQ(digest, XMLDSig_SHA256);
  EXPECT_EQ(dv, nullptr);
  EXPECT_STREQ(uri, "#o1");
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0]->algorithm, XMLDSig_EnvelopedSignature);
  // Every output may be null: the getter then writes nothing and still returns 0 for a valid
  // Reference.
  EXPECT_EQ(XMLDSig_GetReference(r, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // The Manifest's hold was the last one on the Reference, and the Reference's was the last on the
  // Transform, so this one call frees all three; the leak sanitizer reports any that survive.
  EXPECT_EQ(XMLDSig_Release(m), 0);  // frees the Manifest, the Reference and the Transform (LSan)
}

TEST(XmlObjects, ReleaseAndGettersRefuseWrongTypesUntouched) {
  XMLDSig_KeyName* k = nullptr;
  ASSERT_EQ(XMLDSig_NewKeyName("key", &k), 0);
  // Each refused type tag returns 5006 and leaves refCount at 1, so the loop can retry the same
  // object without it ever being freed.
  for (int bad : {0, 18, 101}) {
    k->type = bad;
    EXPECT_EQ(XMLDSig_Release(k), 5006);
    EXPECT_EQ(k->refCount, 1);
  }
  // The real tag must be restored here, or the final release below would also be refused and the
  // KeyName would leak.
  k->type = XMLDSig_TypeKeyName;
  char* text = reinterpret_cast<char*>(1);
  int kind = 7;
  // A KeyName passed as an X509Item is refused with 5006, and the getter clears its outputs (kind
  // from 7 to 0, text from the sentinel to nullptr) rather than leaving them as they were.
  EXPECT_EQ(XMLDSig_GetX509Item(reinterpret_cast<XMLDSig_X509Item*>(k), &kind, &text), 5006);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(text, nullptr);
  // Releasing null is a no-op that reports success.
  EXPECT_EQ(XMLDSig_Release(nullptr), 0);
  EXPECT_EQ(XMLDSig_Release(k), 0);

  XMLDSig_Object* o = nullptr;
  // AllocObject refuses type tags 0 and 18 with 5002 and leaves o as nullptr.
  EXPECT_EQ(XMLDSig_AllocObject(0, &o), 5002);
  EXPECT_EQ(XMLDSig_AllocObject(18, &o), 5002);
  EXPECT_EQ(o, nullptr);
}

TEST(XmlObjects, SignatureHoldsItsKeyInfoAndBorrowsItsCallbacks) {
  XMLDSig_X509Item* cert = nullptr;
  ASSERT_EQ(XMLDSig_NewX509Item(XMLDSig_X509Certificate, "MIIB", &cert), 0);
  XMLDSig_X509Data* data = nullptr;
  ASSERT_EQ(XMLDSig_NewX509Data(0, nullptr, 1, &cert, &data), 0);
  XMLDSig_KeyInfo* ki = nullptr;
  // The chain is ki holding data holding cert; the test keeps its own first hold on each of the
  // three as well.
  ASSERT_EQ(XMLDSig_NewKeyInfo(nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 1, &data, &ki), 0);
  XMLDSig_CryptoCallbacks callbacks{};
  XMLDSig_Signature* s = nullptr;
  ASSERT_EQ(XMLDSig_NewSignature("sig1", XMLDSig_C14N, XMLDSig_RSA_SHA256, 0, nullptr, ki, 0, nullptr, 0, nullptr,
                                 &callbacks, &s),
            0);
  // The Signature takes its own hold on the KeyInfo, raising the count from 1 to 2, but stores the
  // callbacks pointer as given, so the local struct must outlive s.
  EXPECT_EQ(ki->refCount, 2);
  EXPECT_EQ(s->callbacks, &callbacks);

  // Output order: Id, c14n, signature method, SignatureValue, references,
  // KeyInfo, objects; the mark only with the flag.
  char *id = nullptr, *value = reinterpret_cast<char*>(1);
  int c14n = 0, method = 0, refs = -1, objs = -1;
  XMLDSig_KeyInfo* gotKi = nullptr;
  // Flags 0 fills the outputs and leaves mark alone; the reference and object lists are passed as
  // null, so only their counts come back.
  ASSERT_EQ(XMLDSig_GetSignature(s, 0, &id, &c14n, &method, &value, &refs, nullptr, &gotKi, &objs, nullptr), 0);
  EXPECT_STREQ(id, "sig1");
  EXPECT_EQ(c14n, XMLDSig_C14N);
  EXPECT_EQ(method, XMLDSig_RSA_SHA256);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(refs, 0);
  EXPECT_EQ(gotKi, ki);
  EXPECT_EQ(s->mark, 0);
  // With XMLDSig_FlagMark and every output null, the only effect is setting s->mark from 0 to 1.
  EXPECT_EQ(XMLDSig_GetSignature(s, XMLDSig_FlagMark, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr),
            0);
  EXPECT_EQ(s->mark, 1);
  // A null Signature gives 5006 and still clears id, which held "sig1" from the call above.
  EXPECT_EQ(XMLDSig_GetSignature(nullptr, XMLDSig_FlagMark, &id, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
            5006);
  EXPECT_EQ(id, nullptr);

  char* text = reinterpret_cast<char*>(1);
  // A Signature that has not been signed has no result text, so Serialize succeeds and writes
  // nullptr.
  EXPECT_EQ(XMLDSig_Serialize(s, &text), 0);
  EXPECT_EQ(text, nullptr);  // no result yet
  // A KeyInfo passed in place of a Signature is caught by its type tag and refused with 5006.
  EXPECT_EQ(XMLDSig_Serialize(reinterpret_cast<XMLDSig_Signature*>(ki), &text), 5006);

  // Releasing s gives back only its own hold on ki; the test then drops its one hold on each of
  // data, cert and ki, and ki's release is the one that frees data and cert.
  XMLDSig_Release(s);
  EXPECT_EQ(ki->refCount, 1);  // the count it had before the Signature
  XMLDSig_Release(data);
  XMLDSig_Release(cert);
  XMLDSig_Release(ki);
}

TEST(XmlObjects, GettersHandOutFieldsInTheirOwnOrder) {
  XMLDSig_SignatureProperty* p = nullptr;
  ASSERT_EQ(XMLDSig_NewSignatureProperty("p1", "#sig1", "<t/>", &p), 0);
  XMLDSig_SignatureProperties* ps = nullptr;
  ASSERT_EQ(XMLDSig_NewSignatureProperties("ps", 1, &p, &ps), 0);
  XMLDSig_DsObject* o = nullptr;
  // The object gets one properties list and no manifests; mc starts at -1 and manifests at a
  // non-null sentinel, so the checks show both come back as 0 and nullptr.
  ASSERT_EQ(XMLDSig_NewDsObject("o1", "content", 1, &ps, 0, nullptr, &o), 0);
  char *id = nullptr, *content = nullptr;
  int pc = 0, mc = -1;
  XMLDSig_SignatureProperties** list = nullptr;
  XMLDSig_Manifest** manifests = reinterpret_cast<XMLDSig_Manifest**>(1);
  // The getter's order differs from the constructor's: content comes last here, after the
  // manifests, but second in XMLDSig_NewDsObject.
  ASSERT_EQ(XMLDSig_GetDsObject(o, &id, &pc, &list, &mc, &manifests, &content), 0);
  EXPECT_STREQ(id, "o1");
  EXPECT_STREQ(content, "content");
  ASSERT_EQ(pc, 1);
  EXPECT_EQ(list[0], ps);
  EXPECT_EQ(mc, 0);
  EXPECT_EQ(manifests, nullptr);
  char *pid = nullptr, *target = nullptr, *pcontent = nullptr;
  ASSERT_EQ(XMLDSig_GetSignatureProperty(p, &pid, &target, &pcontent), 0);
  EXPECT_STREQ(target, "#sig1");
  EXPECT_STREQ(pcontent, "<t/>");
  // Children are released first; each is still held by its container, so nothing is freed until o
  // goes.
  XMLDSig_Release(p);
  XMLDSig_Release(ps);
  XMLDSig_Release(o);

  char* folders[] = {const_cast<char*>("refs")};
  XMLDSig_ReferenceContext* rc = nullptr;
  // The folder array is kept by pointer, not copied, so it must outlive the context.
  ASSERT_EQ(XMLDSig_NewReferenceContext(0, "", "<a/>", 1, folders, &rc), 0);
  EXPECT_EQ(rc->folders, folders);
  EXPECT_STREQ(rc->documentText, "<a/>");
  XMLDSig_Release(rc);
  // With a folder count of 0 the context stores nullptr for folders even though an array was
  // passed.
  ASSERT_EQ(XMLDSig_NewReferenceContext(0, nullptr, nullptr, 0, folders, &rc), 0);
  EXPECT_EQ(rc->folders, nullptr);
  XMLDSig_Release(rc);
}

// A context over the caller's text reads that text, not a copy, and leaves
// it to the caller: released (as a Signature holding it releases it), the
// text is neither freed nor changed, and its fragments still resolve.
TEST(XmlObjects, AContextOverTheCallersTextLeavesItToTheCaller) {
  std::string text = "<a><b Id=\"x\">1</b></a>";
  const std::string before = text;
  XMLDSig_ReferenceContext* rc = nullptr;
  // The Over variant reads text.c_str() itself, so the string must stay alive and unchanged for as
  // long as rc exists.
  ASSERT_EQ(XMLDSig_NewReferenceContextOver(0, "", text.c_str(), 0, nullptr, &rc), 0);
  char* resolved = nullptr;
  int length = 0;
  // The empty URI resolves to the whole text: the very same pointer, with the string's full
  // length.
  ASSERT_EQ(XMLDSig_ResolveURI(rc, "", &resolved, &length), 0);
  EXPECT_EQ(resolved, text.c_str());
  EXPECT_EQ(length, static_cast<int>(text.size()));
  // "#x" resolves to the element carrying Id="x"; length may be null when the caller has no use
  // for it.
  ASSERT_EQ(XMLDSig_ResolveURI(rc, "#x", &resolved, nullptr), 0);
  EXPECT_NE(std::strstr(resolved, ">1</b>"), nullptr) << resolved;
  // With two holds, the first release only lowers the count and the second frees the context; the
  // final comparison shows neither release touched text.
  ++rc->refCount;  // a second holder
  XMLDSig_Release(rc);
  XMLDSig_Release(rc);
  EXPECT_EQ(text, before);
}

TEST(XmlObjects, AlgorithmIdentifiersByFamily) {
  struct Row {
    xmldsig::AlgorithmFamily family;
    int id;
    const char* uri;
  };
  using F = xmldsig::AlgorithmFamily;
  // Each row pairs an identifier with its URI inside one family, and the loop checks the mapping
  // in both directions.
  const Row rows[] = {
      {F::Digest, 11, "http://www.w3.org/2000/09/xmldsig#sha1"},
      {F::Digest, 12, "http://www.w3.org/2001/04/xmldsig-more#sha224"},
      {F::Digest, 13, "http://www.w3.org/2001/04/xmlenc#sha256"},
      {F::Digest, 14, "http://www.w3.org/2001/04/xmldsig-more#sha384"},
      {F::Digest, 15, "http://www.w3.org/2001/04/xmlenc#sha512"},
      {F::Signature, 43, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"},
      {F::Signature, 46, "http://www.w3.org/2001/04/xmldsig-more#rsa-md5"},
      {F::C14N, 52, "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments"},
      {F::Transform, 62, "http://www.w3.org/TR/1999/REC-xpath-19991116"},
      {F::RetrievalType, 103, "http://www.w3.org/2000/09/xmldsig#X509Data"},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(xmldsig::algorithmUri(r.id), r.uri);
    EXPECT_EQ(xmldsig::algorithmFromUri(r.family, r.uri), r.id);
  }
  // URI lookups are scoped to a family: a URI known only as a Digest gives 0 when looked up as a
  // Signature method.
  EXPECT_EQ(xmldsig::algorithmFromUri(F::Signature, "http://www.w3.org/2001/04/xmlenc#sha256"), 0);
  // An identifier with no URI gives nullptr.
  EXPECT_EQ(xmldsig::algorithmUri(99), nullptr);
}

TEST(XmlMemory, NullRulesAndBoundedCopies) {
  // Two nulls compare as -1 even with a count of 0, a null right side counts as smaller, and bytes
  // compare unsigned, since 0x01 sorts below 0xff.
  EXPECT_EQ(XMLDSig_CompareBytes("", "", 0), 0);
  EXPECT_EQ(XMLDSig_CompareBytes(nullptr, nullptr, 0), -1);
  EXPECT_EQ(XMLDSig_CompareBytes("a", nullptr, 1), 1);
  EXPECT_EQ(XMLDSig_CompareBytes(nullptr, "a", 1), -1);
  EXPECT_LT(XMLDSig_CompareBytes("\x01", "\xff", 1), 0);
  EXPECT_EQ(XMLDSig_StrCompareN("a", nullptr, 1), 1);
  // Only the first 2 characters are compared, so "abc" and "abd" are equal here.
  EXPECT_EQ(XMLDSig_StrCompareN("abc", "abd", 2), 0);
  EXPECT_EQ(XMLDSig_StrLen(nullptr), -1);
  EXPECT_EQ(XMLDSig_StrLen("abc"), 3);
  EXPECT_EQ(XMLDSig_StrDup(nullptr), nullptr);
  char buf[6] = "xxxxx";
  // A count larger than the source copies its terminator too, so buf ends at "ab".
  XMLDSig_StrCopyN(buf, "ab", 4);
  EXPECT_STREQ(buf, "ab");
  std::memcpy(buf, "xxxxx", 6);
  // With count 3 and a longer source, exactly three bytes are written and no terminator, so the
  // last two x's remain.
  XMLDSig_StrCopyN(buf, "abcdef", 3);
  EXPECT_EQ(std::string(buf, 5), "abcxx");  // no NUL after a full count
  void* p = XMLDSig_Alloc(4);
  // Free takes the pointer's address and sets it to nullptr, so the second call on the same
  // variable is given null.
  XMLDSig_Free(&p);
  EXPECT_EQ(p, nullptr);
  XMLDSig_Free(&p);
}

TEST(XmlMemory, CodePageConversions) {
  struct Case {
    int codePage;
    const char* bytes;  // "付款" in the page (iconv)
  };
  // Each case holds the same two characters in a different code page; converting in and back must
  // give back the original bytes.
  for (const Case& c : {Case{950, "\xa5\x49\xb4\xda"}, Case{936, "\xb8\xb6\xbf\xee"},
                        Case{65001, "\xe4\xbb\x98\xe6\xac\xbe"}}) {
    SCOPED_TRACE(c.codePage);
    char16_t* wide = nullptr;
    // A length of -1 reads up to the NUL, and the returned count 3 covers the two characters plus
    // the terminator.
    ASSERT_EQ(XMLDSig_MultiByteToWide(c.codePage, c.bytes, -1, &wide), 3);  // with the NUL
    EXPECT_EQ(std::u16string(wide), u"\u4ed8\u6b3e");
    char* back = nullptr;
    // A count of 2 converts just the two characters, so the result is the input's byte length
    // without a terminator.
    EXPECT_EQ(XMLDSig_WideToMultiByte(c.codePage, wide, 2, &back), static_cast<int>(std::strlen(c.bytes)));
    EXPECT_STREQ(back, c.bytes);
    XMLDSig_Free(&wide);
    XMLDSig_Free(&back);
  }
  char16_t* wide = nullptr;
  // On failure the return is zero or negative and the output is left as nullptr.
  EXPECT_LE(XMLDSig_UTF8ToWide("\xff\xfe", -1, &wide), 0);  // invalid UTF-8
  EXPECT_EQ(wide, nullptr);
  char* narrow = nullptr;
  // A character the page cannot hold fails the same way, leaving narrow as nullptr.
  EXPECT_LE(XMLDSig_WideToMultiByte(950, u"\U0001F600", -1, &narrow), 0);  // not in Big5
  EXPECT_EQ(narrow, nullptr);
}

}  // namespace
