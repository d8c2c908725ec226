// The GPKI object's XML methods, called as the adapter calls them, with a
// software key in place of the token, checked against xmlsec1: what the
// methods sign xmlsec1 verifies, the digests they compute are the ones
// xmlsec1 writes, and a DOCTYPE survives signing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gpki_component/GpkiObject.h"
#include "platform/core/Folders.h"
#include "tests/integration/gpki/GpkiCalls.h"
#include "tests/integration/gpki/SoftXmlKeys.h"
#include "tests/testkit/Base64.h"
#include "tests/testkit/PageFolder.h"
#include "tests/testkit/RunCapture.h"

namespace brix::gpki {
namespace {

namespace fs = std::filesystem;
using testing::SoftXmlKeys;
using testkit::runCapture;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

using testkit::base64;
const auto& decode64 = testkit::unbase64;

constexpr const char* kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr const char* kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr const char* kDsaSha1 = "http://www.w3.org/2000/09/xmldsig#dsa-sha1";
constexpr const char* kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";

// A Signature template with one Reference.
std::string signatureTemplate(const std::string& method, const std::string& uri, bool enveloped) {
  std::string t =
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\">\n"
      "<ds:SignedInfo>\n"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n"
      "<ds:SignatureMethod Algorithm=\"" + method + "\"/>\n<ds:Reference URI=\"" + uri + "\">\n";
  if (enveloped)
    t += "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
         "</ds:Transforms>\n";
  return t + "<ds:DigestMethod Algorithm=\"" + kSha256 +
         "\"/>\n<ds:DigestValue></ds:DigestValue>\n</ds:Reference>\n</ds:SignedInfo>\n"
         "<ds:SignatureValue/>\n<ds:KeyInfo/>\n</ds:Signature>\n";
}
std::string envelopedDocument(const std::string& method = kRsaSha256) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\">\n<Amount>1000</Amount>\n" +
         signatureTemplate(method, "", true) + "</Order>\n";
}

class XmlMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* run = std::getenv("BRIX_TEST_RUN_DIR");
    dir_ = std::string(run != nullptr ? run : fs::temp_directory_path().c_str()) + "/gpki_xml";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    brix::testkit::usePageFolder(dir_);
    writeFile(folders::windowsDir() + "/ZQLog.ini", "[CBrixZQGPKICryptLMQ]\nLog File=" + dir_ + "/gpki.log\nLog Level=5\n");
    makeKey("rsa", {"-newkey", "rsa:2048"});
    makeKey("ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  static void makeKey(const std::string& name, std::vector<std::string> keyArgs) {
    std::vector<std::string> args = {"openssl", "req", "-x509", "-nodes", "-days", "30", "-subj", "/CN=xml " + name,
                                     "-keyout", dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".pem"};
    args.insert(args.begin() + 4, keyArgs.begin(), keyArgs.end());
    ASSERT_EQ(runCapture(args).status, 0) << name;
    ASSERT_EQ(runCapture({"openssl", "pkey", "-in", dir_ + "/" + name + ".key", "-outform", "DER", "-out",
                          dir_ + "/" + name + ".der"})
                  .status,
              0);
  }

  void SetUp() override { object_ = make("rsa"); }
  void TearDown() override { object_->Release(); }

  GpkiObject* make(const std::string& key) {
    auto keys = std::make_unique<SoftXmlKeys>(dir_ + "/" + key + ".pem", dir_ + "/" + key + ".der", record_);
    keys_ = keys.get();
    auto* o = new GpkiObject(module_, std::move(keys));
    o->AddRef();
    EXPECT_TRUE(openGate(o));
    return o;
  }
  static LONG lastError(GpkiObject* o) { return lastErrorOf(o); }
  LONG lastError() const { return lastError(object_); }

  static std::string file(const std::string& name) { return dir_ + "/" + name; }
  // xmlsec1 --verify with the certificate trusted; 0 when it verifies.
  static int verify(const std::string& document, const std::string& cert = file("rsa.pem"),
                    std::vector<std::string> extra = {}) {
    writeFile(file("verify.xml"), document);
    std::vector<std::string> args = {"xmlsec1", "--verify", "--trusted-pem", cert};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file("verify.xml"));
    return runCapture(args, file("xmlsec.err")).status;
  }
  // The first DigestValue of a document.
  static std::string digestValue(const std::string& document) {
    const std::string open = "DigestValue>";
    const std::size_t a = document.find(open);
    if (a == std::string::npos) return {};
    const std::size_t b = document.find('<', a + open.size());
    return document.substr(a + open.size(), b - a - open.size());
  }

  ole::ServerModule module_;
  SoftXmlKeys::Record record_;
  SoftXmlKeys* keys_ = nullptr;
  GpkiObject* object_ = nullptr;
  static inline std::string dir_;
};

TEST_F(XmlMethods, SignedTemplateVerifiesAndCarriesTheCertificate) {
  Out signedXml;
  object_->GPKI_XMLSignTemplate(Arg("123456"), Arg(envelopedDocument()), Arg("sig1"), 0x10, signedXml.put());
  ASSERT_EQ(lastError(), 0);
  EXPECT_EQ(verify(signedXml.text()), 0) << signedXml.text() << readFile(file("xmlsec.err"));
  // The KeyInfo holds the signing certificate.
  const auto der = runCapture({"openssl", "x509", "-in", file("rsa.pem"), "-outform", "DER"});
  ASSERT_EQ(der.status, 0);
  const std::string out = signedXml.text();
  const std::size_t a = out.find("X509Certificate>");
  ASSERT_NE(a, std::string::npos);
  const std::size_t b = out.find('<', a);
  EXPECT_EQ(decode64(out.substr(a + 16, b - a - 16)), der.out);
  // A one-shot session with the page's PIN and flags, closed again.
  EXPECT_FALSE(record_.lastUsedSession);
  EXPECT_EQ(record_.lastPin, "123456");
  EXPECT_EQ(record_.lastFlags, 0x10u);
  EXPECT_EQ(record_.opens, record_.closes);
}

// XML-DSig's schema orders a Signature's children SignedInfo,
// SignatureValue, KeyInfo, Object: a KeyInfo the methods add to a template
// without one stands before its Objects (after them xmlsec1 refuses the
// document), in the one-step and the two-step flow alike.
TEST_F(XmlMethods, AnAddedKeyInfoStandsBeforeTheTemplatesObjects) {
  const std::string object = "<ds:Object Id=\"obj\"><Note xmlns=\"urn:n\">n</Note></ds:Object>\n";
  const std::string keyInfo = "<ds:KeyInfo/>\n";
  const auto document = [](const std::string& signature) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\">\n<Amount>1000</Amount>\n" +
           signature + "</Order>\n";
  };
  // The template's part after SignatureValue in place of its KeyInfo.
  const auto after = [&](const std::string& tail, const std::string& uri = "", bool enveloped = true) {
    std::string t = signatureTemplate(kRsaSha256, uri, enveloped);
    return document(t.replace(t.find(keyInfo), keyInfo.size(), tail));
  };
  const struct {
    const char* name;
    std::string xml;
  } cases[] = {
      {"an Object", after(object)},
      {"two Objects", after(object + "<ds:Object>second</ds:Object>\n")},
      {"the Object signed, enveloping", after(object, "#obj", false)},
      {"no Object", after("")},
      {"its own KeyInfo before the Object", after(keyInfo + object)},
  };
  for (const auto& c : cases) {
    for (const bool twoStep : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (twoStep ? ", two steps" : ", one step"));
      Out signedXml;
      if (twoStep) {
        Out calc;
        object_->GPKI_XMLCalcTemplateDigest(Arg(c.xml), Arg("sig1"), calc.put());
        ASSERT_EQ(lastError(), 0);
        object_->GPKI_XMLSignTemplateDigest(Arg(""), Arg(calc.text()), Arg("sig1"), 0, signedXml.put());
      } else {
        object_->GPKI_XMLSignTemplate(Arg(""), Arg(c.xml), Arg("sig1"), 0, signedXml.put());
      }
      ASSERT_EQ(lastError(), 0);
      const std::string out = signedXml.text();
      const std::size_t value = out.find("<ds:SignatureValue>");
      const std::size_t key = out.find("<ds:KeyInfo>");
      ASSERT_NE(key, std::string::npos) << out;
      EXPECT_EQ(out.find("<ds:KeyInfo", key + 1), std::string::npos) << "one KeyInfo\n" << out;
      EXPECT_LT(value, key) << out;
      EXPECT_LT(key, out.find("<ds:Object")) << out;
      EXPECT_EQ(verify(out), 0) << out << readFile(file("xmlsec.err"));
    }
  }
}

// SignedInfos whose canonical form is not their template's text: what the
// worker canonicalises is what the component takes and signs, and xmlsec1
// verifies it. A CR written as a reference between SignedInfo's children
// stays a CR, which canonicalisation writes as &#xD;.
TEST_F(XmlMethods, SignedInfosAsCanonicalisationWritesThemAreSigned) {
  const auto document = [](const std::string& signedInfo) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\" xmlns:z=\"urn:z\">"
           "<Amount>1000</Amount><ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\">" +
           signedInfo + "<ds:SignatureValue/></ds:Signature></Order>\n";
  };
  const auto signedInfo = [](const std::string& c14n, const std::string& between, const std::string& reference) {
    return "<ds:SignedInfo>" + between + "<ds:CanonicalizationMethod Algorithm=\"" + c14n + "\"/>" + between +
           "<ds:SignatureMethod Algorithm=\"" + kRsaSha256 + "\"/>" + between + "<ds:Reference URI=\"\"" +
           reference + "><ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/"
           "xmldsig#enveloped-signature\"/></ds:Transforms><ds:DigestMethod Algorithm=\"" + kSha256 +
           "\"/><ds:DigestValue></ds:DigestValue></ds:Reference>" + between + "</ds:SignedInfo>";
  };
  const std::string c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  const struct {
    const char* name;
    std::string xml;
  } cases[] = {
      {"CR LF between SignedInfo's children as references", document(signedInfo(c14n, "&#13;&#10;", ""))},
      {"a comment in SignedInfo, kept by its method",
       document(signedInfo(c14n + "#WithComments", "\n<!-- a comment -->\n", ""))},
      {"attributes out of order, escapes and the document's namespaces",
       document(signedInfo(c14n, "\r\n", " z:b=\"&quot;1&#9;2\" Id=\"r&#10;\" xmlns:a=\"urn:a\" a:c='>'"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Out signedXml;
    object_->GPKI_XMLSignTemplate(Arg(""), Arg(c.xml), Arg("sig1"), 0, signedXml.put());
    ASSERT_EQ(lastError(), 0) << readFile(file("gpki.log"));
    EXPECT_EQ(verify(signedXml.text()), 0) << signedXml.text() << readFile(file("xmlsec.err"));
  }
}

// A page's document with two templates of two algorithms: each call signs
// under the algorithm of the template it names, which the component reads
// from the page's document itself.
TEST_F(XmlMethods, EachTemplateIsSignedUnderItsOwnAlgorithm) {
  std::string second = signatureTemplate(kRsaSha1, "#amount", false);
  second.replace(second.find("Id=\"sig1\""), 9, "Id=\"sig2\"");
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\">\n"
                          "<Amount Id=\"amount\">1000</Amount>\n" + signatureTemplate(kRsaSha256, "#amount", false) +
                          second + "</Order>\n";
  for (const char* id : {"sig1", "sig2"}) {
    SCOPED_TRACE(id);
    Out signedXml;
    object_->GPKI_XMLSignTemplate(Arg(""), Arg(xml), Arg(id), 0, signedXml.put());
    ASSERT_EQ(lastError(), 0) << readFile(file("gpki.log"));
    EXPECT_EQ(verify(signedXml.text(), file("rsa.pem"),
                     {"--id-attr:Id", "urn:bank:order:Amount", "--id-attr:Id",
                      "http://www.w3.org/2000/09/xmldsig#:Signature", "--node-id", id}),
              0)
        << signedXml.text() << readFile(file("xmlsec.err"));
  }
}

TEST_F(XmlMethods, CalculatedDigestsAreXmlsecsAndTheTwoStepFlowVerifies) {
  const std::string doc = envelopedDocument();
  writeFile(file("template.xml"), doc);
  const auto xmlsecSigned = runCapture({"xmlsec1", "--sign", "--privkey-pem", file("rsa.key"), file("template.xml")});
  ASSERT_EQ(xmlsecSigned.status, 0);

  Out calc;
  object_->GPKI_XMLCalcTemplateDigest(Arg(doc), Arg("sig1"), calc.put());
  ASSERT_EQ(lastError(), 0);
  const std::string filled = decode64(calc.text());
  ASSERT_FALSE(filled.empty());
  EXPECT_EQ(digestValue(filled), digestValue(xmlsecSigned.out));
  EXPECT_EQ(record_.opens, 0) << "the digests need no token";

  // The file form gives the same document.
  writeFile(file("calc.xml"), doc);
  Out calcFile;
  object_->GPKI_XMLCalcTemplateFileDigest(Arg(file("calc.xml")), Arg("sig1"), calcFile.put());
  ASSERT_EQ(lastError(), 0);
  EXPECT_EQ(decode64(calcFile.text()), filled);

  // Second step: the filled template as base64, signed as it stands.
  Out signedXml;
  object_->GPKI_XMLSignTemplateDigest(Arg(""), Arg(base64(filled)), Arg("sig1"), 0, signedXml.put());
  ASSERT_EQ(lastError(), 0);
  EXPECT_EQ(verify(signedXml.text()), 0) << signedXml.text();
  EXPECT_EQ(record_.lastPin, "");

  // ... and into a file.
  INT rtn = -1;
  object_->GPKI_XMLSignTemplateDigest2File(Arg(""), Arg(base64(filled)), Arg(file("digest2file.xml")), Arg("sig1"),
                                           0, &rtn);
  EXPECT_EQ(rtn, 0);
  EXPECT_EQ(verify(readFile(file("digest2file.xml"))), 0);
}

TEST_F(XmlMethods, FileFormsSignAndWriteTheResult) {
  writeFile(file("in.xml"), envelopedDocument(kRsaSha1));
  Out signedXml;
  object_->GPKI_XMLSignTemplateFile(Arg(""), Arg(file("in.xml")), Arg("sig1"), 0, signedXml.put());
  ASSERT_EQ(lastError(), 0);
  EXPECT_EQ(verify(signedXml.text()), 0);

  INT rtn = -1;
  object_->GPKI_XMLSignTemplateFile2File(Arg(""), Arg(file("in.xml")), Arg(file("out.xml")), Arg("sig1"), 0, &rtn);
  EXPECT_EQ(rtn, 0);
  EXPECT_EQ(verify(readFile(file("out.xml"))), 0);

  // An output path that cannot be opened, a missing one, a missing input.
  object_->GPKI_XMLSignTemplateFile2File(Arg(""), Arg(file("in.xml")), Arg(file("no/such/dir/out.xml")),
                                         Arg("sig1"), 0, &rtn);
  EXPECT_EQ(rtn, 5903);
  object_->GPKI_XMLSignTemplateFile2File(Arg(""), Arg(file("in.xml")), nullptr, Arg("sig1"), 0, &rtn);
  EXPECT_EQ(rtn, 5005);
  object_->GPKI_XMLSignTemplateFile(Arg(""), Arg(file("missing.xml")), Arg("sig1"), 0, signedXml.put());
  EXPECT_NE(lastError(), 0);
  EXPECT_EQ(record_.opens, record_.closes);
}

TEST_F(XmlMethods, DoctypeIsKeptAndTheDocumentVerifies) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE Order [\n<!ATTLIST Order Id ID #IMPLIED>\n]>\n"
      "<Order Id=\"o1\">\n<Amount>7</Amount>\n" + signatureTemplate(kRsaSha256, "", true) + "</Order>\n";
  Out signedXml;
  object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc), Arg("sig1"), 0, signedXml.put());
  ASSERT_EQ(lastError(), 0);
  const std::string out = signedXml.text();
  // The prolog and the DOCTYPE come back with CRLF line ends.
  EXPECT_EQ(out.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE Order [\r\n"
                      "<!ATTLIST Order Id ID #IMPLIED>\r\n]>\r\n<Order",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("</Order>"), std::string::npos);
  EXPECT_EQ(verify(out), 0) << out << readFile(file("xmlsec.err"));
}

TEST_F(XmlMethods, Big5DocumentIsSignedInItsCodePage) {
  // "付款" in the document; the page hands it over as wide text.
  const std::string doc = "<?xml version=\"1.0\" encoding=\"big5\"?>\n<Order>\n<Memo>\xe4\xbb\x98\xe6\xac\xbe</Memo>\n" +
                          signatureTemplate(kRsaSha256, "", true) + "</Order>\n";
  Out signedXml;
  object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc), Arg("sig1"), 0, signedXml.put());
  ASSERT_EQ(lastError(), 0);
  const std::string out = signedXml.text();
  EXPECT_NE(out.find("<Memo>\xe4\xbb\x98\xe6\xac\xbe</Memo>"), std::string::npos);
  // xmlsec1 reads the Big5 bytes the document declares.
  writeFile(file("big5.utf8"), out);
  const auto big5 = runCapture({"iconv", "-f", "UTF-8", "-t", "BIG5", file("big5.utf8")});
  ASSERT_EQ(big5.status, 0);
  EXPECT_EQ(verify(big5.out), 0) << readFile(file("xmlsec.err"));
}

TEST_F(XmlMethods, ABig5LeadByteDoesNotMoveTheEndOfTheDoctype) {
  // 0xA4 before '?' is no Big5 character: the processing instruction, the
  // internal subset and the DOCTYPE end at the first "]>", and the root
  // element is REAL. Taken across '?', the declaration would end at the
  // later "]>" and OTHER would be signed with REAL restored before it.
  const std::string doc = "<?xml version=\"1.0\" encoding=\"big5\"?>\n<!DOCTYPE Order [<?p\xA4?>]>\n<Order>REAL" +
                          signatureTemplate(kRsaSha256, "", true) + "</Order><?q ?>]>\n<Order>OTHER" +
                          signatureTemplate(kRsaSha256, "", true) + "</Order>\n";
  writeFile(file("lead.xml"), doc);
  Out out;
  object_->GPKI_XMLCalcTemplateFileDigest(Arg(file("lead.xml")), Arg("sig1"), out.put());
  EXPECT_NE(lastError(), 0) << "file";
  EXPECT_EQ(out.b, nullptr);
  object_->GPKI_XMLSignTemplateDigest(Arg(""), Arg(base64(doc)), Arg("sig1"), 0, out.put());
  EXPECT_NE(lastError(), 0) << "base64";
  EXPECT_EQ(out.b, nullptr);
}

TEST_F(XmlMethods, ReferenceFoldersOfThePageAreContained) {
  fs::create_directories(file("refs"));
  writeFile(file("refs/data.txt"), "payload\n");
  writeFile(file("secret.txt"), "secret\n");
  const auto doc = [](const std::string& uri) {
    return "<?xml version=\"1.0\"?>\n<Doc>\n" + signatureTemplate(kRsaSha256, uri, false) + "</Doc>\n";
  };
  object_->SetXMLReferenceDirs(Arg(file("nothing-here") + "," + file("refs")));
  ASSERT_EQ(lastError(), 0);
  Out signedXml;
  object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc("data.txt")), Arg("sig1"), 0, signedXml.put());
  ASSERT_EQ(lastError(), 0);
  EXPECT_EQ(verify(signedXml.text(), file("rsa.pem"), {"--url-map:data.txt", file("refs/data.txt")}), 0)
      << readFile(file("xmlsec.err"));

  // Outside the folders nothing is read: the engine's not-found answer.
  for (const std::string& uri : std::vector<std::string>{"../secret.txt", file("secret.txt"), "missing.txt"}) {
    SCOPED_TRACE(uri);
    Out none;
    object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc(uri)), Arg("sig1"), 0, none.put());
    EXPECT_EQ(lastError(), 5902);
    EXPECT_EQ(none.b, nullptr);
  }
}

// Every Reference of a signature works on the whole document (or on its
// file), so a template of many References to a large document would cost
// the square of its size: their work together is bounded before the
// first digest, in every form a page reaches, and templates as real
// pages write them still sign.
TEST_F(XmlMethods, ReferencesThatTogetherReadTooMuchAreRefusedBeforeAnyDigest) {
  fs::create_directories(file("refs-cost"));
  writeFile(file("refs-cost/big.bin"), std::string(1 << 20, 'b'));
  writeFile(file("refs-cost/small.txt"), "payload\n");
  object_->SetXMLReferenceDirs(Arg(file("refs-cost")));
  ASSERT_EQ(lastError(), 0);
  const std::string c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  const auto reference = [&](const std::string& uri, const std::string& transforms) {
    return "<ds:Reference URI=\"" + uri + "\">" + (transforms.empty() ? "" : "<ds:Transforms>" + transforms +
                                                   "</ds:Transforms>") +
           "<ds:DigestMethod Algorithm=\"" + kSha256 + "\"/><ds:DigestValue/></ds:Reference>\n";
  };
  const auto times = [](int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string enveloped = "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>";
  const std::string chain = times(20, "<ds:Transform Algorithm=\"" + c14n + "\"/>");
  // A document of 128 KiB (one large element with an Id) and a template
  // whose SignedInfo holds `refs`, then `objects` (Objects or Manifests).
  const std::string payload = "<Data Id=\"data\">" + std::string(128 * 1024, 'x') + "</Data>\n";
  const auto document = [&](const std::string& refs, const std::string& objects = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order>\n" + payload +
           "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm=\"" + c14n + "\"/><ds:SignatureMethod Algorithm=\"" + kRsaSha256 +
           "\"/>\n" + refs + "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/>" + objects +
           "</ds:Signature>\n</Order>\n";
  };
  const struct {
    const char* what;
    std::string xml;
    LONG status;
  } cases[] = {
      {"1000 URI=\"\"", document(times(1000, reference("", ""))), 5080},
      {"200 #id of the large element", document(times(200, reference("#data", ""))), 5080},
      {"200 #xpointer(/)", document(times(200, reference("#xpointer(/)", enveloped))), 5080},
      {"200 #xpointer(id('data'))", document(times(200, reference("#xpointer(id('data'))", ""))), 5080},
      {"100 URI=\"\" of 20 transforms each", document(times(100, reference("", enveloped + chain))), 5080},
      {"200 of a file of 1 MiB", document(times(200, reference("big.bin", ""))), 5080},
      {"200 URI=\"\" in a Manifest", document(reference("", enveloped),
                                             "<ds:Object><ds:Manifest>" + times(200, reference("", enveloped)) +
                                                 "</ds:Manifest></ds:Object>"),
       5080},
      {"200 Objects", document(reference("", enveloped), times(200, "<ds:Object>o</ds:Object>")), 5080},
      // As real templates write them: the document, parts of it and a
      // file, and an Object.
      {"URI=\"\", two #id, a file, an Object",
       document(reference("", enveloped) + reference("#data", "") +
                    reference("#xpointer(id('data'))", "<ds:Transform Algorithm=\"" + c14n + "\"/>") +
                    reference("small.txt", ""),
                "<ds:Object>o</ds:Object>"),
       0},
      {"8 of a file of 1 MiB", document(times(8, reference("big.bin", ""))), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(file("refs-cost.xml"), c.xml);
    const double cpu = processCpuSeconds();
    Out calc;
    object_->GPKI_XMLCalcTemplateDigest(Arg(c.xml), Arg("sig1"), calc.put());
    EXPECT_EQ(lastError(), c.status) << "template digest";
    Out calcFile;
    object_->GPKI_XMLCalcTemplateFileDigest(Arg(file("refs-cost.xml")), Arg("sig1"), calcFile.put());
    EXPECT_EQ(lastError(), c.status) << "template digest of a file";
    Out signedXml;
    object_->GPKI_XMLSignTemplate(Arg(""), Arg(c.xml), Arg("sig1"), 0, signedXml.put());
    EXPECT_EQ(lastError(), c.status) << "signing";
    if (c.status != 0) {
      // Reading the template and loading the document, three times over
      // in this sanitized build; digesting alone would take minutes.
      EXPECT_LT(processCpuSeconds() - cpu, 4.5);
      EXPECT_EQ(signedXml.b, nullptr);
    }
  }
}

// What References read is the working tree, which entities and attribute
// defaults make far larger than the text, with Objects that reload it and
// XPointers that build strings of the whole document at each node: their
// work is charged as it is done, so each shape below is refused, or costs
// no more than a few times the bound's own costliest small template (16
// URI="" References on a 1 MiB order). A file name holding '#' is a file.
TEST_F(XmlMethods, ReferencesAreChargedOnWhatTheyRead) {
  fs::create_directories(file("refs-read"));
  writeFile(file("refs-read/big#1.xml"), std::string(1 << 20, 'b'));
  object_->SetXMLReferenceDirs(Arg(file("refs-read")));
  ASSERT_EQ(lastError(), 0);
  const std::string c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  const std::string enveloped =
      "<ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
      "</ds:Transforms>";
  const auto reference = [&](const std::string& uri, const std::string& transforms = "") {
    return "<ds:Reference URI=\"" + uri + "\">" + transforms + "<ds:DigestMethod Algorithm=\"" + kSha256 +
           "\"/><ds:DigestValue/></ds:Reference>";
  };
  const auto times = [](int n, const std::string& s) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const auto document = [&](const std::string& subset, const std::string& body, const std::string& refs,
                            const std::string& objects = "") {
    return "<!-- c -->" + subset + "<Order Id=\"r\">" + body +
           "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
           "<ds:CanonicalizationMethod Algorithm=\"" + c14n + "\"/><ds:SignatureMethod Algorithm=\"" +
           kRsaSha256 + "\"/>" + refs + "</ds:SignedInfo><ds:SignatureValue/>" + objects +
           "</ds:Signature></Order>";
  };
  const auto cpuOf = [&](const std::string& xml, LONG& status) {
    const double cpu = processCpuSeconds();
    Out out;
    object_->GPKI_XMLCalcTemplateDigest(Arg(xml), Arg("sig1"), out.put());
    status = lastError();
    return processCpuSeconds() - cpu;
  };
  std::string items;
  for (int i = 0; items.size() < (1u << 20); ++i)
    items += "<Item no=\"" + std::to_string(i) + "\"><Amount>1000</Amount></Item>\n";
  LONG status = -1;
  const double bound = cpuOf(document("", items, times(16, reference("", enveloped))), status);
  ASSERT_EQ(status, 0) << "the bound's own shape signs";

  const std::string entity = "<!DOCTYPE Order [<!ENTITY e \"" + std::string(8192, 'x') + "\">]>";
  const std::string entityBody = times(4000, "<a>&e;</a>");
  const struct {
    const char* what;
    std::string xml;
  } cases[] = {
      {"an entity of 8 KiB in 4 000 elements, 200 URI=\"\"",
       document(entity, entityBody, times(200, reference("")))},
      {"a default of 16 000 bytes on 1 000 elements, 280 URI=\"\"",
       document("<!DOCTYPE Order [<!ATTLIST a d CDATA \"" + std::string(16000, 'v') + "\">]>",
                times(1000, "<a/>"), times(280, reference("")))},
      {"the entity document, one URI=\"\" and 110 empty Objects",
       document(entity, entityBody, reference(""), times(110, "<ds:Object/>"))},
      {"the entity document, 35 #r (the root) enveloped", document(entity, entityBody, times(35, reference("#r", enveloped)))},
      {"100 KB of text, 20 000 elements, 18 XPointers of string(/) at each",
       document("", std::string(100000, 't') + times(20000, "<a/>"),
                times(18, reference("#xpointer(//a[string-length(string(/))>0])")))},
      {"200 files of 1 MiB named with '#'", document("", "", times(200, reference("big#1.xml")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double cpu = cpuOf(c.xml, status);
    EXPECT_EQ(status, 5080);
    EXPECT_LT(cpu, 3 * bound) << "the bound's own shape took " << bound << " s";
  }
  // The file form reads the same template from a page file.
  writeFile(file("refs-read.xml"), cases[0].xml);
  const double cpu = processCpuSeconds();
  Out calcFile;
  object_->GPKI_XMLCalcTemplateFileDigest(Arg(file("refs-read.xml")), Arg("sig1"), calcFile.put());
  EXPECT_EQ(lastError(), 5080) << "template digest of a file";
  EXPECT_LT(processCpuSeconds() - cpu, 3 * bound);
  // One file named with '#' is read as a file and signs.
  Out signedXml;
  object_->GPKI_XMLSignTemplate(Arg(""), Arg(document("", "", reference("big#1.xml"))), Arg("sig1"), 0,
                                signedXml.put());
  EXPECT_EQ(lastError(), 0);
}

TEST_F(XmlMethods, PagePathsStayInThePageFolders) {
  // Outside the page folder: the run folder above it.
  const std::string outside = fs::path(dir_).parent_path().string() + "/outside-pages";
  fs::create_directories(outside);
  writeFile(outside + "/data.txt", "payload\n");
  writeFile(outside + "/in.xml", envelopedDocument());
  writeFile(file("in.xml"), envelopedDocument());
  Out signedXml;
  object_->GPKI_XMLSignTemplateFile(Arg(""), Arg(outside + "/in.xml"), Arg("sig1"), 0, signedXml.put());
  EXPECT_EQ(lastError(), 5902) << "an input file outside";

  // A refused output is answered before the key is opened (and its PIN
  // asked): the signature is never made.
  INT rtn = -1;
  const int opens = record_.opens;
  object_->GPKI_XMLSignTemplateFile2File(Arg(""), Arg(file("in.xml")), Arg(outside + "/out.xml"), Arg("sig1"), 0,
                                         &rtn);
  EXPECT_EQ(rtn, 5903) << "an output file outside";
  EXPECT_FALSE(fs::exists(outside + "/out.xml"));
  object_->GPKI_XMLSignTemplateDigest2File(Arg(""), Arg(base64(envelopedDocument())), Arg(file(".hidden.xml")),
                                           Arg("sig1"), 0, &rtn);
  EXPECT_EQ(rtn, 5903) << "a hidden output name";
  EXPECT_EQ(record_.opens, opens);
  object_->GPKI_XMLSignTemplateFile2File(Arg(""), Arg(file("in.xml")), Arg(file("new.xml")), Arg("sig1"), 0, &rtn);
  ASSERT_EQ(rtn, 0);
  EXPECT_EQ(fs::status(file("new.xml")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string written = readFile(file("new.xml"));
  const int opensBefore = record_.opens;
  object_->GPKI_XMLSignTemplateFile2File(Arg(""), Arg(file("in.xml")), Arg(file("new.xml")), Arg("sig1"), 0, &rtn);
  EXPECT_EQ(rtn, 5903) << "an existing output file";
  EXPECT_EQ(readFile(file("new.xml")), written);
  EXPECT_EQ(record_.opens, opensBefore);

  // A reference folder outside is not searched.
  object_->SetXMLReferenceDirs(Arg(outside));
  ASSERT_EQ(lastError(), 0);
  const std::string doc = "<?xml version=\"1.0\"?>\n<Doc>\n" + signatureTemplate(kRsaSha256, "data.txt", false) + "</Doc>\n";
  object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc), Arg("sig1"), 0, signedXml.put());
  EXPECT_EQ(lastError(), 5902);
}

TEST_F(XmlMethods, DocumentsTooCostlyToParseAreRefusedInEveryForm) {
  std::string attrs;
  for (int i = 0; i < 100000; ++i) attrs += " a" + std::to_string(i) + "=\"1\"";
  const std::string wide = "<?xml version=\"1.0\"?>\n<Order" + attrs + ">\n" + signatureTemplate(kRsaSha256, "", true) +
                           "</Order>\n";
  writeFile(file("wide.xml"), wide);
  Out out;
  const int opens = record_.opens;
  // Parsed, 100 000 attributes of one element would take minutes of CPU
  // (libxml2 compares each with the earlier ones); refused, the three calls
  // read the text three times.
  const double cpu = processCpuSeconds();
  object_->GPKI_XMLCalcTemplateDigest(Arg(wide), Arg("sig1"), out.put());
  EXPECT_EQ(lastError(), 5080) << "text";
  object_->GPKI_XMLSignTemplateDigest(Arg(""), Arg(base64(wide)), Arg("sig1"), 0, out.put());
  EXPECT_EQ(lastError(), 5080) << "base64";
  object_->GPKI_XMLCalcTemplateFileDigest(Arg(file("wide.xml")), Arg("sig1"), out.put());
  EXPECT_EQ(lastError(), 5080) << "file";
  EXPECT_LT(processCpuSeconds() - cpu, 2.0);
  EXPECT_EQ(out.b, nullptr);
  EXPECT_EQ(record_.opens, opens) << "the key was never opened";
}

TEST_F(XmlMethods, FileFolderJoinsTheReferenceFolders) {
  fs::create_directories(file("byfile"));
  writeFile(file("byfile/data.txt"), "beside the template\n");
  writeFile(file("byfile/t.xml"),
            "<?xml version=\"1.0\"?>\n<Doc>\n" + signatureTemplate(kRsaSha256, "data.txt", false) + "</Doc>\n");
  Out signedXml;
  object_->GPKI_XMLSignTemplateFile(Arg(""), Arg(file("byfile/t.xml")), Arg("sig1"), 0, signedXml.put());
  ASSERT_EQ(lastError(), 0);
  EXPECT_EQ(verify(signedXml.text(), file("rsa.pem"), {"--url-map:data.txt", file("byfile/data.txt")}), 0);
}

TEST_F(XmlMethods, SignaturesThatDoNotFitTheKeyAreRefused) {
  struct Case {
    const char* name;
    const char* key;
    const char* method;
  };
  for (const Case& c : {Case{"DSA-SHA1 with an RSA key", "rsa", kDsaSha1},
                        Case{"RSA-SHA256 with an EC key", "ec", kRsaSha256}}) {
    SCOPED_TRACE(c.name);
    GpkiObject* o = make(c.key);
    Out out;
    o->GPKI_XMLSignTemplate(Arg(""), Arg(envelopedDocument(c.method)), Arg("sig1"), 0, out.put());
    EXPECT_EQ(lastError(o), 7718);
    EXPECT_EQ(out.b, nullptr);
    o->Release();
  }
}

// What the method reference says of the digest-only form against the
// signing form: a known method that signs with no RSA key (dsa-sha1) still
// has its digests filled, an unknown one (ECDSA) is refused by both, and so
// is a #id Reference naming no element.
TEST_F(XmlMethods, DigestAndSignFormsAnswerAsTheReferenceSays) {
  const std::string ecdsa = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
  const auto document = [](const std::string& method, const std::string& uri, bool enveloped) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order>\n<Amount>1</Amount>\n" +
           signatureTemplate(method, uri, enveloped) + "</Order>\n";
  };
  const struct {
    const char* name;
    std::string xml;
    LONG calc;
    LONG sign;
  } cases[] = {
      {"dsa-sha1", document(kDsaSha1, "", true), 0, 7718},
      {"ecdsa-sha256", document(ecdsa, "", true), 7718, 7718},
      {"#id of no element", document(kRsaSha256, "#nosuch", false), 5050, 5050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Out calc;
    object_->GPKI_XMLCalcTemplateDigest(Arg(c.xml), Arg("sig1"), calc.put());
    EXPECT_EQ(lastError(), c.calc);
    EXPECT_EQ(calc.b == nullptr, c.calc != 0);
    Out signedXml;
    object_->GPKI_XMLSignTemplate(Arg(""), Arg(c.xml), Arg("sig1"), 0, signedXml.put());
    EXPECT_EQ(lastError(), c.sign);
    EXPECT_EQ(signedXml.b, nullptr);
  }
}

TEST_F(XmlMethods, RefusalsAndTheirCodes) {
  Out out;
  const std::string doc = envelopedDocument();
  object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc), nullptr, 0, out.put());
  EXPECT_EQ(lastError(), 5005) << "missing Id";
  object_->GPKI_XMLSignTemplate(Arg(""), nullptr, Arg("sig1"), 0, out.put());
  EXPECT_EQ(lastError(), 5005) << "missing document";
  object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc), Arg("nosuch"), 0, out.put());
  EXPECT_NE(lastError(), 0) << "no template with that Id";
  EXPECT_EQ(out.b, nullptr);

  // Base64 that does not decode: the coder's answer, no token opened.
  const int opens = record_.opens;
  object_->GPKI_XMLSignTemplateDigest(Arg(""), Arg("PD94b!!"), Arg("sig1"), 0, out.put());
  EXPECT_EQ(lastError(), 5008);
  EXPECT_EQ(record_.opens, opens);

  // Reference folders: a piece over 1023 bytes is refused, 1023 is taken;
  // an empty text is missing.
  object_->SetXMLReferenceDirs(Arg(std::string(1024, 'a')));
  EXPECT_EQ(lastError(), 5005);
  object_->SetXMLReferenceDirs(Arg("b," + std::string(1023, 'a')));
  EXPECT_EQ(lastError(), 0);
  object_->SetXMLReferenceDirs(Arg(""));
  EXPECT_EQ(lastError(), 5005);

  // A file whose folder is longer than a folder entry holds.
  std::string deep = file("");
  while (deep.size() <= 260) deep += "/deeper-folder-name";
  fs::create_directories(deep);
  writeFile(deep + "/t.xml", doc);
  object_->GPKI_XMLCalcTemplateFileDigest(Arg(deep + "/t.xml"), Arg("sig1"), out.put());
  EXPECT_EQ(lastError(), 5005);
}

TEST_F(XmlMethods, UpdateFormsWorkInTheSignSession) {
  const std::string doc = envelopedDocument();
  writeFile(file("update.xml"), doc);
  Out calc;
  object_->GPKI_XMLCalcTemplateDigest(Arg(doc), Arg("sig1"), calc.put());
  ASSERT_EQ(lastError(), 0);
  const auto signAll = [&](std::vector<Out>& out) {
    object_->GPKI_XMLSignTemplateUpdate(Arg(doc), Arg("sig1"), 0, out[0].put());
    const LONG a = lastError();
    object_->GPKI_XMLSignTemplateFileUpdate(Arg(file("update.xml")), Arg("sig1"), 0, out[1].put());
    const LONG b = lastError();
    object_->GPKI_XMLSignTemplateDigestUpdate(Arg(calc.text()), Arg("sig1"), 0, out[2].put());
    return std::vector<LONG>{a, b, lastError()};
  };
  std::vector<Out> out(3);
  // Without a sign session: the card layer's answer, and the mutex is free
  // again for the next call.
  const LONG none = SoftXmlKeys::kNoSessionStatus;
  EXPECT_EQ(signAll(out), (std::vector<LONG>{none, none, none}));
  for (const Out& o : out) EXPECT_EQ(o.b, nullptr);
  keys_->setSignSession(true);
  EXPECT_EQ(signAll(out), (std::vector<LONG>{0, 0, 0}));
  for (const Out& o : out) EXPECT_EQ(verify(o.text()), 0);
  EXPECT_TRUE(record_.lastUsedSession);
  EXPECT_EQ(record_.opens, record_.closes);
}

TEST_F(XmlMethods, ClosedGateRefusesEveryXmlMethod) {
  GpkiObject* o = new GpkiObject(module_, std::make_unique<SoftXmlKeys>(file("rsa.pem"), file("rsa.der"), record_));
  o->AddRef();
  Out out;
  o->GPKI_XMLCalcTemplateDigest(Arg(envelopedDocument()), Arg("sig1"), out.put());
  EXPECT_EQ(lastError(o), 5908);
  o->SetXMLReferenceDirs(Arg("x"));
  EXPECT_EQ(lastError(o), 5908);
  EXPECT_EQ(out.b, nullptr);
  o->Release();
}

}  // namespace
}  // namespace brix::gpki
