// Whole-document canonical XML against `xmllint --c14n` over a table of
// documents in UTF-8, Big5 and GB2312, read through the code-page layer as
// the engine reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/core/Utf16.h"
#include "tests/testkit/RunCapture.h"
#include "xmldsig/XMLDSigC14N.h"
#include "xmldsig/XMLDSigMemory.h"

namespace {

// One oracle case: the raw bytes of a document and the code page used to decode them before
// canonicalisation. The name labels the scoped trace and also names the file handed to xmllint.
struct Doc {
  const char* name;
  // 65001 is the Windows UTF-8 code page. The Big5 and GB2312 entries pass 950 and 936, matching
  // the CP950 / CP936 bytes in the table.
  int codePage;
  // Kept as std::string so the high bytes and CRLF pairs pass through unchanged to both xmllint
  // and the engine.
  std::string bytes;
};

// Bytes of the Big5 and GB2312 documents from iconv -t CP950 / CP936.
const Doc kDocs[] = {
    {"namespaces_and_xml_attributes", 65001,
     "<?xml version=\"1.0\"?>\n<!-- before -->\n"
     "<a xmlns=\"urn:a\" xmlns:p=\"urn:p\" xml:lang=\"en\" b=\"2\" a=\"1\" p:c=\"3\">\n"
     "  <p:b xml:space=\"preserve\" y=\"2\" p:z=\"1\" xmlns:q=\"urn:q\">t</p:b>\n"
     "  <c xmlns=\"\"><d xmlns:p=\"urn:p\"/></c>\n"
     "</a>\n<!-- after -->\n<?pi  data ?>"},
    {"cdata_entities_and_references", 65001,
     "<!DOCTYPE a [<!ENTITY e \"ent&#38;#38;ity\"><!ENTITY m \"<i>x</i>\">]>\n"
     "<a t=\"&e;&#9;&#10;&#13;&lt;&quot;\">&e;&m;<![CDATA[x<y&z>]]>&#13;&gt;&#x4ed8;</a>"},
    {"default_attributes", 65001,
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
     "<!DOCTYPE a [<!ATTLIST b k CDATA \"dflt\" xml:space (default|preserve) \"preserve\">]>\n"
     "<a><b/><b k=\"own\"/></a>"},
    {"line_ends_and_white_space", 65001,
     "<a x=\"a\tb\nc\r\nd\">\r\n  line\r\n<b\n  y = 'v' ></b ></a>"},
    {"comments_and_pis_inside", 65001, "<a><!--c1--><?p1 x?><b><!-- c2 --></b></a>"},
    {"order_with_signature", 65001,
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- leading comment -->\n"
     "<Order xmlns=\"urn:bank:order\" xml:lang=\"zh-TW\" Id=\"order1\">\n"
     "  <Amount currency=\"TWD\">1000</Amount>\n"
     "  <Memo>\xe4\xbb\x98\xe6\xac\xbe &amp; \xe8\xbd\x89\xe5\xb8\xb3 <!-- inner comment --></Memo>\n"
     "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\">\n"
     "    <ds:SignedInfo><ds:Reference URI=\"\"><ds:DigestValue></ds:DigestValue></ds:Reference></ds:SignedInfo>\n"
     "    <ds:SignatureValue/>\n  </ds:Signature>\n</Order>\n"},
    {"big5", 950,
     "<?xml version=\"1.0\" encoding=\"Big5\"?>\r\n<Order Id=\"o\">\r\n  <Memo>\xa5\x49\xb4\xda &amp; \xc2\xe0\xb1\x62"
     "</Memo>\r\n</Order>\r\n"},
    {"gb2312", 936,
     "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Order Id=\"o\">\n  <Memo>\xb8\xb6\xbf\xee &amp; "
     "\xd7\xaa\xd5\xca</Memo>\n</Order>\n"},
};

// Folder for the files xmllint reads: BRIX_TEST_RUN_DIR when it is set, otherwise the working
// directory.
std::string runDir() {
  const char* d = std::getenv("BRIX_TEST_RUN_DIR");
  return d != nullptr ? d : ".";
}

// Writes the bytes to <runDir>/<name>.xml in binary mode, so CRLF pairs are not altered, and
// returns that path. The temporary stream is closed at the end of the statement, so the file is
// complete before xmllint is started on it.
std::string writeDoc(const std::string& name, const std::string& bytes) {
  const std::string path = runDir() + "/" + name + ".xml";
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

struct Ours {
  int rc;
  std::string utf8;
};

// Reads a document as the engine reads it. The bytes go through XMLDSig_MultiByteToWide with the
// document's code page, the UTF-16 text is canonicalised, and the output is turned back into UTF-8
// so it can be compared byte for byte with xmllint's stdout.
Ours canonicalise(int codePage, const std::string& bytes) {
  char16_t* wide = nullptr;
  const int n = XMLDSig_MultiByteToWide(codePage, bytes.data(), static_cast<int>(bytes.size()), &wide);
  EXPECT_GT(n, 0);
  int outLength = 0;
  char16_t* out = nullptr;
  // 52 with a null namespace and a null local name is the whole-document call these tests compare
  // with xmllint. The return code is kept even when no output is produced, so callers can check
  // codes such as 5080.
  Ours ours{XMLDSig_Canonicalize(52, wide, n, 0, nullptr, nullptr, &outLength, &out), {}};
  // Only the first outLength - 1 units are converted, so the last unit counted by the call is left
  // out of the comparison with xmllint's output.
  if (out != nullptr) ours.utf8 = brix::utf16ToUtf8(std::u16string_view(out, outLength - 1));
  // Both buffers came from the engine and go back through its own free call, which takes the
  // pointer's address.
  XMLDSig_Free(&wide);
  XMLDSig_Free(&out);
  return ours;
}

// Fixture that skips every test when xmllint is not on PATH, so a missing oracle shows as skipped
// rather than failed.
class XmlC14NOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!brix::testkit::onPath("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  }
};

// For each table entry, xmllint canonicalises the written file and the engine canonicalises the
// same bytes. The two UTF-8 results must match exactly.
TEST_F(XmlC14NOracle, WholeDocumentsEqualXmllint) {
  for (const Doc& d : kDocs) {
    // All documents share one test, so the name tells which entry failed.
    SCOPED_TRACE(d.name);
    // xmllint's stdout is the expected canonical form.
    const auto expected = brix::testkit::runCapture({"xmllint", "--c14n", writeDoc(d.name, d.bytes)});
    // A nonzero status means xmllint rejected the document and there is nothing to compare; ASSERT
    // ends the loop at that entry.
    ASSERT_EQ(expected.status, 0);
    const Ours ours = canonicalise(d.codePage, d.bytes);
    ASSERT_EQ(ours.rc, 0);
    EXPECT_EQ(ours.utf8, expected.out);
  }
}

// A namespace declared with a relative URI ("rel/x") must be refused by both sides: xmllint exits
// nonzero and the engine returns 5080.
TEST_F(XmlC14NOracle, RelativeNamespaceRefusedByBoth) {
  const std::string bytes = "<a xmlns:r=\"rel/x\"><r:b/></a>";
  EXPECT_NE(brix::testkit::runCapture({"xmllint", "--c14n", writeDoc("relative", bytes)}).status, 0);
  EXPECT_EQ(canonicalise(65001, bytes).rc, 5080);
}

// Templates signed by xmlsec1: its PreSigned data is the canonical
// SignedInfo of the signed document, which our subset form must equal
// (namespaces and xml:lang inherited from the root, a default-namespace
// Signature, a Big5 document).
struct Template {
  const char* name;
  int codePage;
  std::string bytes;
};

// Builds a SignedInfo plus an empty SignatureValue with the given prefix: "ds" gives
// "<ds:SignedInfo>", and "" gives "<SignedInfo>" for the default-namespace template. The newlines
// and indentation become text nodes, which canonical XML keeps.
std::string signedInfo(const std::string& prefix) {
  const std::string p = prefix.empty() ? "" : prefix + ":";
  return "<" + p + "SignedInfo>\n"
         "      <" + p + "CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n"
         "      <" + p + "SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>\n"
         "      <" + p + "Reference URI=\"\"><" + p + "Transforms><" + p +
         "Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></" + p + "Transforms>"
         "<" + p + "DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
         "<" + p + "DigestValue></" + p + "DigestValue></" + p + "Reference>\n"
         "    </" + p + "SignedInfo>\n    <" + p + "SignatureValue/>";
}

// Each template holds one enveloped Reference with empty DigestValue and SignatureValue elements,
// for xmlsec1 to fill in.
const Template kTemplates[] = {
    {"prefixed", 65001,
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- lead -->\n"
     "<Order xmlns=\"urn:bank:order\" xmlns:b=\"urn:b\" xml:lang=\"zh-TW\" xml:space=\"preserve\" Id=\"order1\">\n"
     "  <Memo>\xe4\xbb\x98\xe6\xac\xbe</Memo>\n"
     "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\">\n    " +
         signedInfo("ds") + "\n  </ds:Signature>\n</Order>\n"},
    {"default_namespace", 65001,
     "<Order xmlns:b=\"urn:b\" xml:lang=\"en\"><b:Data>x</b:Data>"
     "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">\n    " + signedInfo("") + "</Signature></Order>"},
    {"big5", 950,
     "<?xml version=\"1.0\" encoding=\"Big5\"?>\r\n<Order xmlns=\"urn:bank:order\" xml:lang=\"zh-TW\">\r\n"
     "  <Memo>\xa5\x49\xb4\xda</Memo>\r\n"
     "  <ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">\n    " + signedInfo("ds") +
         "\n  </ds:Signature>\r\n</Order>\r\n"},
};

// Signs each template with xmlsec1 and takes the PreSigned buffer from its debug output. It then
// canonicalises the SignedInfo of the signed file with the engine and requires the same bytes.
TEST_F(XmlC14NOracle, SignedInfoSubsetEqualsXmlsec1PreSignedData) {
  if (!brix::testkit::onPath("xmlsec1") || !brix::testkit::onPath("openssl")) GTEST_SKIP() << "no xmlsec1";
  // One fresh 2048-bit RSA key per run, shared by all templates; only xmlsec1 uses it.
  const std::string key = runDir() + "/key.pem";
  ASSERT_EQ(brix::testkit::runCapture({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                       "rsa_keygen_bits:2048", "-out", key})
                .status,
            0);
  // Markers around the signed buffer in xmlsec1's --print-debug output, present because
  // --store-signatures is passed.
  constexpr char kStart[] = "== PreSigned data - start buffer:\n";
  constexpr char kEnd[] = "\n== PreSigned data - end buffer";
  for (const Template& t : kTemplates) {
    SCOPED_TRACE(t.name);
    const std::string signedPath = runDir() + "/" + t.name + ".signed.xml";
    const auto run = brix::testkit::runCapture({"xmlsec1", "--sign", "--privkey-pem", key, "--store-signatures",
                                                "--print-debug", "--output", signedPath,
                                                writeDoc(std::string(t.name) + ".template", t.bytes)});
    ASSERT_EQ(run.status, 0) << run.out;
    const std::size_t from = run.out.find(kStart);
    const std::size_t to = run.out.find(kEnd);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // sizeof counts the terminating NUL, hence the - 1. The start marker is 34 characters, so a
    // marker found at 10 puts the buffer at 44, and it runs up to the newline that opens the end
    // marker.
    const std::string expected = run.out.substr(from + sizeof kStart - 1, to - from - (sizeof kStart - 1));

    // Read back from the signed file, so SignedInfo carries the DigestValue xmlsec1 wrote.
    std::ifstream in(signedPath, std::ios::binary);
    const std::string signedBytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char16_t* wide = nullptr;
    // Decoded with the template's code page, as the engine would read the signed file.
    const int n = XMLDSig_MultiByteToWide(t.codePage, signedBytes.data(), static_cast<int>(signedBytes.size()), &wide);
    ASSERT_GT(n, 0);
    int outLength = 0;
    char16_t* out = nullptr;
    // 51 with the dsig namespace and the local name SignedInfo selects that element's subset
    // rather than the whole document.
    ASSERT_EQ(XMLDSig_Canonicalize(51, wide, n, 0, "http://www.w3.org/2000/09/xmldsig#", "SignedInfo", &outLength,
                                   &out),
              0);
    EXPECT_EQ(brix::utf16ToUtf8(std::u16string_view(out, outLength - 1)), expected);
    XMLDSig_Free(&wide);
    XMLDSig_Free(&out);
  }
}

}  // namespace
