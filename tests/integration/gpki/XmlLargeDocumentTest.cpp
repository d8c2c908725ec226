// Documents of many megabytes through the GPKI object's XML methods, called
// as the adapter calls them with a software key in place of the token:
// signed up to the request body limit (xmlsec1 verifies them), and one byte
// over it refused before the key is opened.
//
// The documents end in a text of many lines: a parser that holds the whole
// text as one input looks more than 10 000 000 bytes ahead there and fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "gpki_component/GpkiObject.h"
#include "platform/core/Folders.h"
#include "tests/integration/gpki/GpkiCalls.h"
#include "tests/integration/gpki/SoftXmlKeys.h"
#include "tests/testkit/PageFolder.h"
#include "tests/testkit/RunCapture.h"

namespace brix::gpki {
namespace {

namespace fs = std::filesystem;
using testing::SoftXmlKeys;
using testkit::runCapture;

constexpr std::size_t kBodyLimit = 16u << 20;  // the service's default

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An order of exactly `bytes` bytes: the enveloped template first, then
// items with Chinese text and entities, then a note of 40 base64 lines.
std::string orderOf(std::size_t bytes) {
  std::string d =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\">\n"
      "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"sig1\"><ds:SignedInfo>"
      "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
      "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
      "<ds:Reference URI=\"\"><ds:Transforms><ds:Transform "
      "Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
      "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/>"
      "</ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/></ds:Signature>\n";
  std::string tail = "<Note>";
  for (int i = 0; i < 40; ++i) tail += std::string(64, 'Q') + "\n";
  tail += "</Note>\n</Order>\n";
  const std::string item = "<Item><Name>\xe4\xbb\x98\xe6\xac\xbe &amp; \xe8\xbd\x89\xe5\xb8\xb3</Name></Item>\n";
  while (d.size() + item.size() + tail.size() <= bytes) d += item;
  d.append(bytes - d.size() - tail.size(), '\n');
  return d + tail;
}

class XmlLargeDocuments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* run = std::getenv("BRIX_TEST_RUN_DIR");
    dir_ = std::string(run != nullptr ? run : fs::temp_directory_path().c_str()) + "/gpki_xml_large";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    brix::testkit::usePageFolder(dir_);
    ASSERT_EQ(runCapture({"openssl", "req", "-x509", "-nodes", "-newkey", "rsa:2048", "-days", "30", "-subj",
                          "/CN=xml large", "-keyout", file("rsa.key"), "-out", file("rsa.pem")})
                  .status,
              0);
    ASSERT_EQ(runCapture({"openssl", "pkey", "-in", file("rsa.key"), "-outform", "DER", "-out", file("rsa.der")})
                  .status,
              0);
  }

  void SetUp() override {
    object_ = new GpkiObject(module_, std::make_unique<SoftXmlKeys>(file("rsa.pem"), file("rsa.der"), record_));
    object_->AddRef();
    ASSERT_TRUE(openGate(object_));
  }
  void TearDown() override { object_->Release(); }

  static std::string file(const std::string& name) { return dir_ + "/" + name; }
  // xmlsec1 --verify with the certificate trusted; 0 when it verifies.
  static int verify(const std::string& path) {
    return runCapture({"xmlsec1", "--verify", "--trusted-pem", file("rsa.pem"), path}, file("xmlsec.err")).status;
  }

  ole::ServerModule module_;
  SoftXmlKeys::Record record_;
  GpkiObject* object_ = nullptr;
  static inline std::string dir_;
};

TEST_F(XmlLargeDocuments, SignedUpToTheBodyLimitInTextAndFileForms) {
  for (const std::size_t bytes : {std::size_t{11010048}, kBodyLimit - 1024}) {
    SCOPED_TRACE(bytes);
    const std::string doc = orderOf(bytes);
    ASSERT_EQ(doc.size(), bytes);
    Out signedXml;
    object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc), Arg("sig1"), 0, signedXml.put());
    ASSERT_EQ(lastErrorOf(object_), 0);
    const std::string out = signedXml.text();
    EXPECT_NE(out.find("</Note>\n</Order>"), std::string::npos) << "the whole document came back";
    std::ofstream(file("text.xml"), std::ios::binary) << out;
    EXPECT_EQ(verify(file("text.xml")), 0) << readFile(file("xmlsec.err"));

    std::ofstream(file("in.xml"), std::ios::binary) << doc;
    fs::remove(file("out.xml"));
    INT rtn = -1;
    object_->GPKI_XMLSignTemplateFile2File(Arg(""), Arg(file("in.xml")), Arg(file("out.xml")), Arg("sig1"), 0, &rtn);
    ASSERT_EQ(rtn, 0);
    EXPECT_EQ(readFile(file("out.xml")), out) << "the file form writes what the text form answers";
  }
  EXPECT_EQ(record_.opens, record_.closes);
}

// A page's document that carries one attachment: a single text of 12 MiB
// (longer than the 10 000 000 bytes libxml2 takes in one text node by
// default, so xmlsec1 cannot read the result back) signs whole.
TEST_F(XmlLargeDocuments, OneAttachmentLongerThanTenMillionBytesSigns) {
  std::string doc = orderOf(4096);
  const std::string attachment = "<Attachment>" + std::string(12u << 20, 'Q') + "</Attachment>\n";
  doc.insert(doc.rfind("</Order>"), attachment);
  Out signedXml;
  object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc), Arg("sig1"), 0, signedXml.put());
  ASSERT_EQ(lastErrorOf(object_), 0);
  const std::string out = signedXml.text();
  EXPECT_NE(out.find(attachment + "</Order>"), std::string::npos) << "the whole attachment came back";
  EXPECT_NE(out.find("<ds:SignatureValue>"), std::string::npos);
  EXPECT_EQ(record_.opens, record_.closes);
}

TEST_F(XmlLargeDocuments, OneByteOverTheBodyLimitIsRefusedBeforeAnyWork) {
  const std::string doc = orderOf(kBodyLimit + 1);
  std::ofstream(file("over.xml"), std::ios::binary) << doc;
  Out out;
  object_->GPKI_XMLSignTemplate(Arg(""), Arg(doc), Arg("sig1"), 0, out.put());
  EXPECT_EQ(lastErrorOf(object_), 5080);
  EXPECT_EQ(out.b, nullptr);
  fs::remove(file("over-out.xml"));
  INT rtn = -1;
  object_->GPKI_XMLSignTemplateFile2File(Arg(""), Arg(file("over.xml")), Arg(file("over-out.xml")), Arg("sig1"), 0,
                                         &rtn);
  EXPECT_EQ(rtn, 5080);
  EXPECT_FALSE(fs::exists(file("over-out.xml")));
  EXPECT_EQ(record_.opens, 0) << "the key was never opened";
}

}  // namespace
}  // namespace brix::gpki
