// Signing and verification through the xmldsig_sign tool (OpenSSL behind
// the engine's callbacks), checked against xmlsec1 as the independent peer:
// what we sign xmlsec1 verifies, what xmlsec1 signs we verify, and the bytes
// handed to the digest and sign callbacks are the ones xmlsec1 hashes and
// signs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testkit/RunCapture.h"

namespace {

namespace fs = std::filesystem;
using brix::testkit::runCapture;

// Falls back to the system temporary folder when BRIX_TEST_RUN_DIR is unset.
std::string runDir() {
  const char* d = std::getenv("BRIX_TEST_RUN_DIR");
  return d != nullptr ? d : fs::temp_directory_path().string();
}

// The tool is looked up in BRIX_TEST_TOOLS, or in the working directory when that is unset.
std::string tool() {
  const char* d = std::getenv("BRIX_TEST_TOOLS");
  return std::string(d != nullptr ? d : ".") + "/xmldsig_sign";
}

// Binary write, so CRLF pairs and multi-byte sequences reach the file exactly as given.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char* kDs = "http://www.w3.org/2000/09/xmldsig#";

// SignedInfo with the C14N 1.0 method, the given signature method and the given references. It
// ends with a newline so the SignatureValue added by signature() starts on its own line.
std::string signedInfo(const std::string& sigMethod, const std::string& references) {
  return std::string("<ds:SignedInfo>\n") +
         "      <ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>\n" +
         "      <ds:SignatureMethod Algorithm=\"" + sigMethod + "\"/>\n" + references + "    </ds:SignedInfo>\n";
}

// One Reference with an empty DigestValue for the signer to fill. enveloped adds the
// enveloped-signature transform, used when the Signature sits inside the data it covers.
std::string reference(const std::string& uri, bool enveloped, const std::string& digest) {
  std::string r = "      <ds:Reference URI=\"" + uri + "\">\n";
  if (enveloped)
    r += "        <ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
         "</ds:Transforms>\n";
  return r + "        <ds:DigestMethod Algorithm=\"" + digest + "\"/>\n        <ds:DigestValue></ds:DigestValue>\n" +
         "      </ds:Reference>\n";
}

// Wraps SignedInfo into a Signature that declares its own ds prefix and Id, adds an empty
// SignatureValue, then appends tail, such as an Object, before the closing tag.
std::string signature(const std::string& id, const std::string& info, const std::string& tail = "") {
  return "  <ds:Signature xmlns:ds=\"" + std::string(kDs) + "\" Id=\"" + id + "\">\n    " + info +
         "    <ds:SignatureValue/>\n" + tail + "  </ds:Signature>\n";
}

const std::string kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const std::string kRsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
const std::string kSha256 = "http://www.w3.org/2001/04/xmlenc#sha256";
const std::string kSha1 = "http://www.w3.org/2000/09/xmldsig#sha1";

// Shares one folder, one RSA key pair and one reference file across every test. SetUpTestSuite
// removes the folder first, so files from an earlier run never reach a case.
class XmlSignOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = runDir() + "/xmldsig_sign_oracle";
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/refs");
    key_ = dir_ + "/rsa.pem";
    pub_ = dir_ + "/rsa.pub";
    ASSERT_EQ(runCapture({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key_})
                  .status,
              0);
    ASSERT_EQ(runCapture({"openssl", "pkey", "-in", key_, "-pubout", "-out", pub_}).status, 0);
    // Mixed CRLF and LF line ends, so detached digests agree only if both sides hash the file
    // bytes unchanged.
    writeFile(dir_ + "/refs/data.txt", "payment file\r\nline 2\n");
  }

  // Absolute path of a file inside the suite folder.
  static std::string file(const std::string& name) { return dir_ + "/" + name; }

  // Runs the tool; the output document lands in `out` when given.
  static int ours(std::vector<std::string> args, const std::string& out = "", std::string* err = nullptr) {
    // The tool path goes in front, so callers pass only the tool's own arguments; args is taken by
    // value for this.
    args.insert(args.begin(), tool());
    const std::string errPath = file("tool.err");
    // stderr goes to tool.err. stdout is the produced document, written to out when one is given.
    auto r = runCapture(args, errPath);
    if (!out.empty()) writeFile(out, r.out);
    // err gets stderr followed by stdout, so messages printed on either stream can be searched.
    if (err != nullptr) *err = readFile(errPath) + r.out;
    return r.status;
  }

  // Same pattern for xmlsec1, with its stderr kept in xmlsec.err for failure messages. stdout also
  // carries the buffer dumps that the --store-* flags request.
  static int xmlsec(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "xmlsec1");
    auto r = runCapture(args, file("xmlsec.err"));
    if (out != nullptr) *out = r.out;
    return r.status;
  }

  // Inline statics, filled in by SetUpTestSuite and read by every test in the suite.
  static inline std::string dir_, key_, pub_;
};

struct SignCase {
  const char* name;
  std::string document;
  // Added to xmlsec1's verify or sign command line. The tool gets no such flags; its file URIs
  // resolve through --refdir.
  std::vector<std::string> xmlsecExtra;  // --id-attr, --url-map
};

// Signs each case with the tool; then xmlsec1 and the tool itself must both verify the result.
TEST_F(XmlSignOracle, OurSignaturesVerifyWithXmlsec) {
  const std::string refs = dir_ + "/refs";
  // A SignedInfo Reference to a Manifest whose own Reference names a file:
  // the Manifest's DigestValue is written before SignedInfo's is computed.
  std::string manifestReference = reference("#man1", false, kSha256);
  // 11 is the length of URI="#man1". That text is replaced by itself plus a Type attribute that
  // marks the target as a Manifest.
  manifestReference.replace(manifestReference.find("URI=\"#man1\""), 11,
                            "URI=\"#man1\" Type=\"http://www.w3.org/2000/09/xmldsig#Manifest\"");
  const std::vector<SignCase> cases = {
      {"enveloped",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\">\n  <Amount>1000</Amount>\n" +
           signature("sig1", signedInfo(kRsaSha256, reference("", true, kSha256))) + "</Order>\n",
       {}},
      {"enveloped_big5",
       "<?xml version=\"1.0\" encoding=\"Big5\"?>\r\n<Order>\r\n  <Memo>\xa5\x49\xb4\xda</Memo>\r\n" +
           signature("sig1", signedInfo(kRsaSha256, reference("", true, kSha256))) + "</Order>\r\n",
       {}},
      {"enveloped_gb2312",
       "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Order>\n  <Memo>\xb8\xb6\xbf\xee</Memo>\n" +
           signature("sig1", signedInfo(kRsaSha256, reference("", true, kSha256))) + "</Order>\n",
       {}},
      // What the canonicaliser sees in the loaded tree, not in the text:
      // an entity and a default attribute from the internal subset, CDATA, a
      // carriage return and blanks in attribute values as references, and the
      // text around the removed signature.
      {"enveloped_dtd_cdata_references",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE Order [\n<!ENTITY bank \"Bank &amp; Co\">\n"
       "<!ATTLIST Item kind CDATA \"plain\">\n]>\n<!-- head -->\n<Order xmlns=\"urn:bank:order\" xmlns:x=\"urn:x\">"
       "<Item note=\"a&#9;b&#10;c\">&bank;<![CDATA[<raw> & ]]>line&#13;\n</Item><?pi data?>\n  before " +
           signature("sig1", signedInfo(kRsaSha256, reference("", true, kSha256))) +
           "after<x:Item x:kind=\"y\"/></Order>\n<!-- tail -->\n",
       {}},
      // A Signature that declares nothing itself: its prefix, the default
      // namespace and the xml: attributes all come from its ancestors.
      {"enveloped_inherited_context",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\" xmlns:ds=\"" + std::string(kDs) +
           "\" xml:space=\"preserve\" xml:lang=\"zh-TW\" xml:base=\"http://bank.example/orders/\">\n"
           "  <Amount>1</Amount>\n  <Box xmlns:x=\"urn:x\" xml:lang=\"en\">\n" +
           [] {
             // Builds a normal signature and then cuts out its own xmlns:ds declaration, so the ds
             // prefix resolves only through Order's declaration.
             std::string sig = signature("sig1", signedInfo(kRsaSha256, reference("", true, kSha256)));
             const std::string decl = " xmlns:ds=\"" + std::string(kDs) + "\"";
             return sig.erase(sig.find(decl), decl.size());
           }() +
           "  </Box>\n</Order>\n",
       {}},
      {"enveloped_rsa_sha1",
       "<Order>\n  <Amount>5</Amount>\n" + signature("sig1", signedInfo(kRsaSha1, reference("", true, kSha1))) +
           "</Order>\n",
       {}},
      {"enveloping_object",
       signature("sig1", signedInfo(kRsaSha256, reference("#obj", false, kSha256)),
                 "    <ds:Object Id=\"obj\"><Payment xmlns=\"urn:p\">42</Payment></ds:Object>\n"),
       {}},
      {"detached_file",
       "<Envelope>\n" + signature("sig1", signedInfo(kRsaSha256, reference("data.txt", false, kSha256))) +
           "</Envelope>\n",
       {"--url-map:data.txt", refs + "/data.txt"}},
      {"manifest_in_object",
       signature("sig1",
                 signedInfo(kRsaSha256, manifestReference),
                 "    <ds:Object><ds:Manifest Id=\"man1\">\n" + reference("data.txt", false, kSha256) +
                     "    </ds:Manifest></ds:Object>\n"),
       {"--id-attr:Id", "Manifest", "--url-map:data.txt", refs + "/data.txt"}},
      {"id_reference_enveloping_its_signature",
       "<Order xmlns=\"urn:bank:order\" Id=\"o1\">\n  <Amount>7</Amount>\n" +
           signature("sig1", signedInfo(kRsaSha256, reference("#o1", true, kSha256))) + "</Order>\n",
       {"--id-attr:Id", "urn:bank:order:Order"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = file(std::string(c.name) + ".xml");
    const std::string out = file(std::string(c.name) + ".signed.xml");
    writeFile(in, c.document);
    std::string err;
    // --id picks the Signature to fill by its Id. --refdir is the folder where file URIs such as
    // data.txt are resolved.
    ASSERT_EQ(ours({"--sign", "--id", "sig1", "--key", key_, "--refdir", refs, in}, out, &err), 0) << err;
    std::vector<std::string> verify = {"--verify", "--pubkey-pem", pub_};
    // The extra flags go before the file name, which xmlsec1 takes as its last argument.
    verify.insert(verify.end(), c.xmlsecExtra.begin(), c.xmlsecExtra.end());
    verify.push_back(out);
    EXPECT_EQ(xmlsec(verify), 0) << readFile(file("xmlsec.err")) << readFile(out);
    // The tool also verifies its own output, resolving file references through the same folder.
    EXPECT_EQ(ours({"--verify", "--key", pub_, "--refdir", refs, out}), 0);
  }
}

// Two Signatures in one document, signed in turn: the second run reads the output of the first.
// Each is then verified by position with --number 1 and 2.
TEST_F(XmlSignOracle, TwoTemplatesSignedInTurnBothVerify) {
  const std::string in = file("two.xml");
  writeFile(in, "<Doc>\n  <Data>x</Data>\n" + signature("a", signedInfo(kRsaSha256, reference("", true, kSha256))) +
                    signature("b", signedInfo(kRsaSha256, reference("", true, kSha256))) + "</Doc>\n");
  ASSERT_EQ(ours({"--sign", "--id", "a", "--key", key_, in}, file("two.a.xml")), 0);
  ASSERT_EQ(ours({"--sign", "--id", "b", "--key", key_, file("two.a.xml")}, file("two.ab.xml")), 0);
  const std::string both = readFile(file("two.ab.xml"));
  // No empty SignatureValue may remain, showing that both templates were filled.
  EXPECT_EQ(both.find("<ds:SignatureValue/>"), std::string::npos);
  EXPECT_EQ(ours({"--verify", "--number", "1", "--key", pub_, file("two.ab.xml")}), 0);
  EXPECT_EQ(ours({"--verify", "--number", "2", "--key", pub_, file("two.ab.xml")}), 0);
}

// xmlsec1's buffer dump: the bytes between the start and end markers.
std::vector<std::string> storedBuffers(const std::string& dump, const std::string& kind) {
  std::vector<std::string> out;
  const std::string start = "== " + kind + " data - start buffer:\n";
  const std::string end = "\n== " + kind + " data - end buffer";
  // Each search resumes just past the start marker consumed in the last pass; a start without an
  // end stops the scan.
  for (std::size_t p = dump.find(start); p != std::string::npos; p = dump.find(start, p)) {
    p += start.size();
    const std::size_t e = dump.find(end, p);
    if (e == std::string::npos) break;
    out.push_back(dump.substr(p, e - p));
  }
  return out;
}

// Checks the tool's split flow, with digests from --calc and the signature from --sign-digest,
// against the buffers xmlsec1 hashed and signed for the same input.
TEST_F(XmlSignOracle, TwoStepFlowMatchesXmlsecByteForByte) {
  const std::string in = file("twostep.xml");
  writeFile(in, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order xmlns=\"urn:bank:order\">\n  <Memo>\xe4\xbb\x98</Memo>\n" +
                    signature("sig1", signedInfo(kRsaSha256, reference("", true, kSha256))) + "</Order>\n");
  std::string dump;
  // --store-references and --store-signatures make xmlsec1 dump its PreDigest and PreSigned
  // buffers to stdout.
  ASSERT_EQ(xmlsec({"--sign", "--privkey-pem", key_, "--store-references", "--store-signatures", "--output",
                    file("twostep.xmlsec.xml"), in},
                   &dump),
            0);
  const auto preDigest = storedBuffers(dump, "PreDigest");
  const auto preSigned = storedBuffers(dump, "PreSigned");
  // One enveloped reference and one signature must give exactly one buffer of each kind.
  ASSERT_EQ(preDigest.size(), 1u);
  ASSERT_EQ(preSigned.size(), 1u);

  const std::string dumpDir = file("twostep.dump");
  fs::remove_all(dumpDir);
  fs::create_directories(dumpDir);
  // --calc fills the DigestValues and dumps what it hashed; digest-1.bin is the input of the first
  // reference.
  ASSERT_EQ(ours({"--calc", "--id", "sig1", "--dump", dumpDir, in}, file("twostep.calc.xml")), 0);
  EXPECT_EQ(readFile(dumpDir + "/digest-1.bin"), preDigest[0]);
  // Reads the --calc output, signs its SignedInfo, and dumps the signed bytes to sign-1.bin.
  ASSERT_EQ(ours({"--sign-digest", "--id", "sig1", "--key", key_, "--dump", dumpDir, file("twostep.calc.xml")},
                 file("twostep.signed.xml")),
            0);
  EXPECT_EQ(readFile(dumpDir + "/sign-1.bin"), preSigned[0]);
  // RSA PKCS#1 v1.5 is deterministic: the whole document equals xmlsec1's.
  EXPECT_EQ(xmlsec({"--verify", "--pubkey-pem", pub_, file("twostep.signed.xml")}), 0);
  const std::string theirs = readFile(file("twostep.xmlsec.xml"));
  const std::string mine = readFile(file("twostep.signed.xml"));
  // Returns the text from the opening tag up to the closing tag, opening tag included. It is empty
  // when either tag is missing.
  auto valueOf = [](const std::string& doc, const std::string& tag) {
    const std::size_t b = doc.find("<ds:" + tag + ">");
    const std::size_t e = doc.find("</ds:" + tag + ">");
    return (b == std::string::npos || e == std::string::npos) ? std::string() : doc.substr(b, e - b);
  };
  EXPECT_EQ(valueOf(mine, "DigestValue"), valueOf(theirs, "DigestValue"));
  // xmlsec1 wraps long base64 values over several lines; the newlines are dropped before
  // comparing.
  std::string theirValue = valueOf(theirs, "SignatureValue");
  std::erase(theirValue, '\n');
  EXPECT_EQ(valueOf(mine, "SignatureValue"), theirValue);
}

// Every DigestValue and the SignatureValue of a signed document, in order,
// line breaks dropped.
std::vector<std::string> signatureValues(const std::string& doc) {
  // All DigestValues come first, then the SignatureValue, so two documents are compared in one
  // fixed order.
  std::vector<std::string> out;
  for (const char* tag : {"DigestValue", "SignatureValue"}) {
    const std::string open = std::string("<ds:") + tag + ">";
    const std::string close = std::string("</ds:") + tag + ">";
    // Restarting at b + 1 visits each opening tag once; an unclosed tag ends the scan for that tag
    // name.
    for (std::size_t b = doc.find(open); b != std::string::npos; b = doc.find(open, b + 1)) {
      const std::size_t e = doc.find(close, b);
      if (e == std::string::npos) break;
      std::string v = doc.substr(b + open.size(), e - b - open.size());
      std::erase(v, '\n');
      out.push_back(v);
    }
  }
  return out;
}

// Templates with Canonical XML among the transforms and with XPointer
// URIs: the values we write are xmlsec1's on the same key, and each side
// verifies the other's document.
TEST_F(XmlSignOracle, CanonicalisationTransformsAndXPointersSignLikeXmlsec) {
  const std::string c14n = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
  const std::string withComments = c14n + "#WithComments";
  const std::string enveloped = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
  // Reference carrying the given transforms in order and a SHA-256 digest, always inside a
  // Transforms element.
  auto ref = [&](const std::string& uri, const std::vector<std::string>& transforms) {
    std::string r = "      <ds:Reference URI=\"" + uri + "\">\n        <ds:Transforms>";
    for (const auto& t : transforms) r += "<ds:Transform Algorithm=\"" + t + "\"/>";
    return r + "</ds:Transforms>\n        <ds:DigestMethod Algorithm=\"" + kSha256 +
           "\"/>\n        <ds:DigestValue></ds:DigestValue>\n      </ds:Reference>\n";
  };
  // comments adds a comment before the root and one inside Data, so comment handling changes the
  // digests. Data carries Id="x" for the #x and id() references.
  auto document = [&](bool comments, const std::string& references) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + (comments ? "<!-- head -->\n" : "") +
           "<Order xmlns=\"urn:bank:order\">\n  <Data Id=\"x\">1000" + (comments ? "<!-- note -->" : "") +
           "</Data>\n" + signature("sig1", signedInfo(kRsaSha256, references)) + "</Order>\n";
  };
  // Declares Id on urn:bank:order's Data as an ID attribute for xmlsec1, so #x and the id()
  // XPointers resolve.
  const std::vector<std::string> idAttr = {"--id-attr:Id", "urn:bank:order:Data"};
  const std::vector<SignCase> cases = {
      {"c14n", document(true, ref("", {enveloped, c14n})), {}},
      // An empty URI covers the document without comments for xmlsec1 even
      // under #WithComments, while we keep them there: alike only without.
      {"c14n_with_comments", document(false, ref("", {enveloped, withComments})), {}},
      {"c14n_then_with_comments", document(true, ref("#x", {c14n, withComments})), idAttr},
      {"xpointer_root", document(true, ref("#xpointer(/)", {enveloped, withComments})), idAttr},
      {"xpointer_root_plain", document(true, ref("#xpointer(/)", {enveloped})), idAttr},
      {"xpointer_id",
       document(true, ref("#xpointer(id(&quot;x&quot;))", {withComments}) + ref("#xpointer(id('x'))", {c14n})),
       idAttr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = file(std::string(c.name) + ".xml");
    const std::string mine = file(std::string(c.name) + ".ours.xml");
    const std::string theirs = file(std::string(c.name) + ".xmlsec.xml");
    writeFile(in, c.document);
    std::string err;
    ASSERT_EQ(ours({"--sign", "--id", "sig1", "--key", key_, in}, mine, &err), 0) << err;
    std::vector<std::string> sign = {"--sign", "--privkey-pem", key_, "--output", theirs};
    sign.insert(sign.end(), c.xmlsecExtra.begin(), c.xmlsecExtra.end());
    sign.push_back(in);
    // xmlsec1 signs the same template with the same key into a separate file.
    ASSERT_EQ(xmlsec(sign), 0) << readFile(file("xmlsec.err"));
    const auto values = signatureValues(readFile(mine));
    // At least one DigestValue plus the SignatureValue must be present.
    EXPECT_GE(values.size(), 2u);
    EXPECT_EQ(values, signatureValues(readFile(theirs)));
    std::vector<std::string> verify = {"--verify", "--pubkey-pem", pub_};
    verify.insert(verify.end(), c.xmlsecExtra.begin(), c.xmlsecExtra.end());
    verify.push_back(mine);
    EXPECT_EQ(xmlsec(verify), 0) << readFile(file("xmlsec.err"));
    // Cross check: xmlsec1 verifies the tool's file, and the tool verifies xmlsec1's file.
    EXPECT_EQ(ours({"--verify", "--key", pub_, theirs}, "", &err), 0) << err;
  }
}

// DSA SignatureValues are r || s: the tool's callbacks convert to and from
// OpenSSL's DER, and each side verifies the other.
TEST_F(XmlSignOracle, DsaSignaturesVerifyEachWay) {
  const std::string params = file("dsa.params");
  const std::string key = file("dsa.pem");
  const std::string pub = file("dsa.pub");
  // 1024-bit DSA parameters with a 160-bit q, paired below with dsa-sha1 and SHA-1 digests.
  ASSERT_EQ(runCapture({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024",
                        "-pkeyopt", "dsa_paramgen_q_bits:160", "-out", params})
                .status,
            0);
  ASSERT_EQ(runCapture({"openssl", "genpkey", "-paramfile", params, "-out", key}).status, 0);
  ASSERT_EQ(runCapture({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}).status, 0);
  const std::string in = file("dsa.xml");
  writeFile(in, "<Order>\n  <Amount>3</Amount>\n" +
                    signature("sig1", signedInfo("http://www.w3.org/2000/09/xmldsig#dsa-sha1", reference("", true, kSha1))) +
                    "</Order>\n");
  ASSERT_EQ(xmlsec({"--sign", "--privkey-pem", key, "--output", file("dsa.xmlsec.xml"), in}), 0);
  std::string out;
  EXPECT_EQ(ours({"--verify", "--key", pub, file("dsa.xmlsec.xml")}, "", &out), 0) << out;
  std::string tampered = readFile(file("dsa.xmlsec.xml"));
  // Turns the signed amount 3 into 4, so verification must return 1.
  tampered.replace(tampered.find(">3<"), 3, ">4<");
  writeFile(file("dsa.tampered.xml"), tampered);
  EXPECT_EQ(ours({"--verify", "--key", pub, file("dsa.tampered.xml")}, "", &out), 1);

  // Reverse direction: the tool signs with the DSA key, and xmlsec1 and the tool must both accept
  // the result.
  ASSERT_EQ(ours({"--sign", "--id", "sig1", "--key", key, in}, file("dsa.ours.xml"), &out), 0) << out;
  EXPECT_EQ(xmlsec({"--verify", "--pubkey-pem", pub, file("dsa.ours.xml")}), 0) << readFile(file("xmlsec.err"));
  EXPECT_EQ(ours({"--verify", "--key", pub, file("dsa.ours.xml")}, "", &out), 0) << out;
}

TEST_F(XmlSignOracle, XmlsecSignaturesVerifyAndTamperingIsCaught) {
  const std::string in = file("theirs.xml");
  writeFile(in, "<Order xmlns=\"urn:bank:order\">\n  <Amount>1000</Amount>\n" +
                    signature("sig1", signedInfo(kRsaSha256, reference("", true, kSha256))) + "</Order>\n");
  ASSERT_EQ(xmlsec({"--sign", "--privkey-pem", key_, "--output", file("theirs.signed.xml"), in}), 0);
  const std::string good = readFile(file("theirs.signed.xml"));
  std::string out;
  EXPECT_EQ(ours({"--verify", "--key", pub_, file("theirs.signed.xml")}, "", &out), 0) << out;

  std::string content = good;
  // 6 is the length of ">1000<". Changing the amount breaks the reference digest, reported as 5909
  // for reference 1 and again as the result.
  content.replace(content.find(">1000<"), 6, ">1001<");
  writeFile(file("theirs.content.xml"), content);
  EXPECT_EQ(ours({"--verify", "--key", pub_, file("theirs.content.xml")}, "", &out), 1);
  EXPECT_NE(out.find("reference 1: 5909"), std::string::npos) << out;
  EXPECT_NE(out.find("result: 5909"), std::string::npos) << out;

  std::string value = good;
  // 19 is the length of "<ds:SignatureValue>", so v indexes the first base64 character. Swapping
  // it between A and B keeps valid base64 while changing the value, and the result must be 5036.
  const std::size_t v = value.find("<ds:SignatureValue>") + 19;
  value[v] = value[v] == 'A' ? 'B' : 'A';
  writeFile(file("theirs.value.xml"), value);
  EXPECT_EQ(ours({"--verify", "--key", pub_, file("theirs.value.xml")}, "", &out), 1);
  EXPECT_NE(out.find("result: 5036"), std::string::npos) << out;
}

// Each URI here leads outside refs: through "..", an absolute path, a file: URL, a symlink, or a
// special file. --calc must fail with engine code 5902, and under strace no open of an outside
// target may succeed.
TEST_F(XmlSignOracle, FileReferencesStayInsideTheReferenceFolders) {
  const std::string refs = dir_ + "/refs";
  writeFile(dir_ + "/outside.txt", "secret");
  fs::remove(refs + "/link");
  // Symlink inside refs whose target lies outside the folder.
  fs::create_symlink(dir_ + "/outside.txt", refs + "/link");
  fs::remove(refs + "/fifo");
  // A FIFO inside refs; opening it for reading would block while there is no writer.
  ASSERT_EQ(mkfifo((refs + "/fifo").c_str(), 0600), 0);
  // strace is optional here; without it only the exit code and the message are checked.
  const bool traced = runCapture({"strace", "-o", "/dev/null", "true"}).status == 0;
  const std::vector<std::string> uris = {"../outside.txt", "/etc/passwd", "fifo", "/dev/zero",
                                         "link",           "file:///etc/passwd", "sub/../../outside.txt"};
  for (const auto& uri : uris) {
    SCOPED_TRACE(uri);
    const std::string in = file("contain.xml");
    writeFile(in, "<Doc>" + signature("s", signedInfo(kRsaSha256, reference(uri, false, kSha256))) + "</Doc>");
    std::string err;
    EXPECT_EQ(ours({"--calc", "--id", "s", "--refdir", refs, in}, "", &err), 1);
    EXPECT_NE(err.find("engine code 5902"), std::string::npos) << err;
    if (!traced) continue;
    // Under strace: no open of anything outside the folder succeeds.
    const std::string trace = file("contain.trace");
    // The leak checker cannot run under ptrace; the traced run only shows the opens.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Passed through env, so only the traced tool gets detect_leaks=0 and this process's own
    // ASAN_OPTIONS stays as it was. When the variable is unset, this gives
    // "ASAN_OPTIONS=:detect_leaks=0".
    const std::string noLeaks = std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0";
    // The traced run's status is not checked; only the opens recorded in the trace matter.
    runCapture({"strace", "-f", "-e", "trace=open,openat,openat2", "-o", trace, "env", noLeaks, tool(), "--calc",
                "--id", "s", "--refdir", refs, in});
    std::istringstream lines(readFile(trace));
    for (std::string line; std::getline(lines, line);) {
      for (const char* outside : {"outside.txt", "/etc/passwd", "/dev/zero"}) {
        if (line.find(outside) != std::string::npos) {
          // A trace line naming an outside path must show a failed call returning -1.
          EXPECT_NE(line.find("= -1"), std::string::npos) << line;
        }
      }
    }
  }
}

}  // namespace
