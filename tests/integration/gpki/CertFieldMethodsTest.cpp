// The certificate-field methods of the GPKI object against the openssl
// command line, on certificates it makes: a 20-byte serial, a subject with
// several fields, key usage, and the government PKI attributes.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/gpki/GpkiObjectFixture.h"

namespace brix::gpki::test {
namespace {

// Returns the text after the first "key=" up to the next newline, or "" when the key is absent.
// With no newline after it, `end` is npos and substr stops at the string's end. For example,
// "serial=7FA1\n" with key "serial" gives "7FA1".
std::string field(const std::string& out, const std::string& key) {
  const std::size_t at = out.find(key + "=");
  if (at == std::string::npos) return "";
  const std::size_t end = out.find('\n', at);
  return out.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// `args` is taken by value, so the prefix inserted here does not change the caller's list. A
// failing openssl run fails the test but still returns its stdout.
std::string x509(const std::string& pem, std::vector<std::string> args) {
  args.insert(args.begin(), {"openssl", "x509", "-noout", "-in", pem});
  const auto r = runTool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// "2026-12-12 20:50:00Z" -> "20261212205000+0000"
std::string compactTime(std::string iso) {
  // The separators are removed before the trailing 'Z' is checked, so that 'Z' is then the last
  // character left.
  iso.erase(std::remove_if(iso.begin(), iso.end(), [](char c) { return c == '-' || c == ':' || c == ' '; }),
            iso.end());
  if (!iso.empty() && iso.back() == 'Z') iso.pop_back();
  return iso + "+0000";
}

std::string noNewlines(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\n'), s.end());
  return s;
}

// With -A openssl writes one base64 line, but it still ends in a newline, which is stripped here.
std::string base64Of(const std::string& file) {
  const auto r = runTool({"openssl", "base64", "-A", "-in", file});
  EXPECT_EQ(r.status, 0);
  return noNewlines(r.out);
}

// SetUp makes a new key and certificate for every test. rsa_ is the PEM text given to the object,
// and rsaPem_ is its path for openssl.
class CertFieldMethods : public GpkiObjectTest {
 protected:
  // An RSA certificate with a 20-byte serial and key usage.
  void SetUp() override {
    GpkiObjectTest::SetUp();
    rsaPem_ = runFile("rsa.pem");
    // The serial's first byte 0x7F is below 0x80, so the DER INTEGER needs no leading zero byte
    // and stays exactly 20 bytes, which is 40 hex digits. The emailAddress field is the one the
    // object shows as "E=".
    const auto r = runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            runFile("rsa.key"), "-out", rsaPem_, "-days", "30", "-set_serial",
                            "0x7FA1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3", "-subj",
                            "/C=TW/O=Org One/OU=Unit Two/CN=Alice Wang/emailAddress=alice@example.test",
                            "-addext", "keyUsage=critical,digitalSignature,nonRepudiation"});
    ASSERT_EQ(r.status, 0) << r.err;
    rsa_ = readBytes(rsaPem_);
  }
  std::string rsaPem_;
  std::string rsa_;
};

TEST_F(CertFieldMethods, CryptoApiFieldsMatchOpenssl) {
  Text cert(rsa_);
  Text out;
  // The serial is compared with openssl's "serial=" line, so the case and the absence of
  // separators must match too.
  object_->CAPICertGetSerialNumber(cert, 0, out.out());
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(out.utf8(), field(x509(rsaPem_, {"-serial"}), "serial"));
  EXPECT_EQ(out.utf8().size(), 40u);

  // The whole subject, one field per line; the chosen fields by bit.
  const std::string whole = "C=TW\r\nO=Org One\r\nOU=Unit Two\r\nCN=Alice Wang\r\nE=alice@example.test";
  // The fields come out in the subject's own order, joined by CRLF, with no trailing separator.
  object_->CAPICertGetSubject(cert, 0, out.out());
  EXPECT_EQ(out.utf8(), whole);
  object_->CAPICertGetIssuer(cert, 0, out.out());
  EXPECT_EQ(out.utf8(), whole) << "self-signed";
  struct Pick {
    INT flag;
    const char* value;
  } const picks[] = {{0x10000, "Alice Wang"}, {0x20000, "alice@example.test"}, {0x40000, "Org One"},
                     {0x80000, "Unit Two"},   {0x100000, "TW"}};
  // Each flag bit selects a single subject field, and only its value is returned, without the "X="
  // prefix.
  for (const Pick& p : picks) {
    object_->CAPICertGetSubject(cert, p.flag, out.out());
    EXPECT_EQ(lastError(), 0);
    EXPECT_EQ(out.utf8(), p.value) << std::hex << p.flag;
  }

  // The iso_8601 option gives "2026-12-12 20:50:00Z" style values, which compactTime turns into
  // the object's form.
  const std::string dates = x509(rsaPem_, {"-dates", "-dateopt", "iso_8601"});
  object_->CAPICertGetNotBefore(cert, 0, out.out());
  EXPECT_EQ(out.utf8(), compactTime(field(dates, "notBefore")));
  object_->CAPICertGetNotAfter(cert, 0, out.out());
  EXPECT_EQ(out.utf8(), compactTime(field(dates, "notAfter")));
  // The certificate's version field holds 2 because openssl adds extensions, and the object
  // reports that as "V3".
  object_->CAPICertGetVersion(cert, 0, out.out());
  EXPECT_EQ(out.utf8(), "V3");

  // The public key: the modulus openssl reads from it is the certificate's.
  object_->CAPICertGetPublicKey(cert, 0, out.out());
  EXPECT_EQ(lastError(), 0);
  // The public key comes back as base64 of a DER key that `openssl rsa -pubin` can read, so it is
  // decoded to a file before the modulus is compared.
  writeBytes(runFile("pub.b64"), out.utf8());
  ASSERT_EQ(runTool({"openssl", "base64", "-d", "-in", runFile("pub.b64"), "-out", runFile("pub.der")}).status, 0);
  const auto modulus =
      runTool({"openssl", "rsa", "-pubin", "-inform", "DER", "-in", runFile("pub.der"), "-noout", "-modulus"});
  EXPECT_EQ(modulus.status, 0) << modulus.err;
  EXPECT_EQ(modulus.out, x509(rsaPem_, {"-modulus"}));
}

TEST_F(CertFieldMethods, CryptoLibraryFieldsMatchOpenssl) {
  Text cert(rsa_);
  LONG number = -1;
  object_->CryptCertGetKeyLength(cert, 0, &number);
  EXPECT_EQ(lastError(), 0);
  EXPECT_EQ(number, 2048);
  object_->CryptCertGetKeyUsage(cert, 0, &number);
  // Key usage bits start at the top of the first byte: digitalSignature is 0x80 and nonRepudiation
  // is 0x40, so together they make 0xC0.
  EXPECT_EQ(number, 0xC0) << "digitalSignature and nonRepudiation";

  Text out;
  object_->CryptCertGetSignatureAlgorithm(cert, 0, out.out());
  EXPECT_EQ(lastError(), 0);
  EXPECT_NE(x509(rsaPem_, {"-text"}).find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_EQ(out.utf8(), "RSA-SHA256");
  object_->CryptCertGetExtension(cert, 7, out.out());  // the key usage's text
  EXPECT_EQ(lastError(), 0);
  // The extension text is the same key-usage value written in decimal: 0xC0 is 192.
  EXPECT_EQ(out.utf8(), "192");
  object_->CryptCertGetExtension(cert, 3, out.out());  // no access information
  EXPECT_NE(lastError(), 0);
  EXPECT_TRUE(out.null());

  // A PKCS #7 signature made by openssl: its signer's algorithm.
  writeBytes(runFile("content"), "content");
  // The signature is made with -md sha384, so the signer's algorithm name must contain "384"
  // whatever its exact spelling.
  ASSERT_EQ(runTool({"openssl", "cms", "-sign", "-binary", "-in", runFile("content"), "-signer", rsaPem_,
                     "-inkey", runFile("rsa.key"), "-md", "sha384", "-outform", "DER", "-out", runFile("p7.der")})
                .status,
            0);
  Text p7(base64Of(runFile("p7.der")));
  object_->CryptSignatureGetAlgorithm(p7, 0, 0, out.out());
  EXPECT_EQ(lastError(), 0);
  EXPECT_NE(out.utf8().find("384"), std::string::npos) << out.utf8();
  // openssl's signature has only signer 0, so a negative index, index 1 and the largest LONG all
  // fail and leave the output null.
  for (const LONG index : {-1, 1, 0x7FFFFFFF}) {
    object_->CryptSignatureGetAlgorithm(p7, 0, index, out.out());
    EXPECT_NE(lastError(), 0) << "no signer " << index;
    EXPECT_TRUE(out.null());
  }

  // An EC key's length is its size in bits.
  ASSERT_EQ(runTool({"bash", std::string(std::getenv("BRIX_SOURCE_DIR")) + "/tests/unit/gpki/make-gpki-cert.sh",
                     std::getenv("BRIX_TEST_RUN_DIR"), "ec", "2.16.886.1.100.3.1.1"})
                .status,
            0);
  Text ec(readBytes(runFile("ec.pem")));
  number = -1;
  object_->CryptCertGetKeyLength(ec, 0, &number);
  EXPECT_EQ(number, 256);
  // Without a key-usage extension: 5050 and the result untouched.
  number = -1;
  object_->CryptCertGetKeyUsage(ec, 0, &number);
  EXPECT_EQ(lastError(), 5050);
  EXPECT_EQ(number, -1);
}

TEST_F(CertFieldMethods, GovernmentAttributesAndTheirErrors) {
  const std::string make = std::string(std::getenv("BRIX_SOURCE_DIR")) + "/tests/unit/gpki/make-gpki-cert.sh";
  // The script is given the run directory, the file name and the policy OID. That OID comes back
  // below as the first attribute's value.
  ASSERT_EQ(runTool({"bash", make, std::getenv("BRIX_TEST_RUN_DIR"), "citizen", "2.16.886.1.100.3.1.1"}).status, 0);
  Text cert(readBytes(runFile("citizen.pem")));
  Text out;
  LONG type = -1;
  object_->GPKI_GetCertType(cert, 0, &type);
  EXPECT_EQ(type, 101);
  struct Attr {
    const char* oid;
    const char* value;
  } const attrs[] = {{"2.16.886.1.100.2.1", "2.16.886.1.100.3.1.1"},
                     {"2.16.886.1.100.2.2", "R07"},
                     {"2.16.886.1.100.2.51", "6789"},
                     {"2.16.886.1.100.2.101", "Taipei-01"},
                     {"2.16.886.1.100.2.102", "2.16.886.1.100.1.1"}};
  for (const Attr& a : attrs) {
    Text oid{std::string(a.oid)};
    object_->GPKI_CertGetSubjectDirectoryAttrs(cert, oid, 0, out.out());
    EXPECT_EQ(lastError(), 0) << a.oid;
    EXPECT_EQ(out.utf8(), a.value) << a.oid;
  }
  // The tail returned matches the 2.16.886.1.100.2.51 attribute read above.
  object_->GPKI_GetTailOfCitizenID(cert, 0, out.out());
  EXPECT_EQ(out.utf8(), "6789");

  // Absent attribute, missing texts, and text that is no certificate.
  Text absent{std::string("2.16.886.1.100.2.99")};
  // A well-formed OID that the certificate lacks gives 5050 with a null output. An empty OID, an
  // empty certificate and a null certificate all give 5005 instead.
  object_->GPKI_CertGetSubjectDirectoryAttrs(cert, absent, 0, out.out());
  EXPECT_EQ(lastError(), 5050);
  EXPECT_TRUE(out.null());
  Text empty{std::string("")};
  object_->GPKI_CertGetSubjectDirectoryAttrs(cert, empty, 0, out.out());
  EXPECT_EQ(lastError(), 5005);
  object_->CAPICertGetSerialNumber(empty, 0, out.out());
  EXPECT_EQ(lastError(), 5005);
  object_->CryptCertGetKeyLength(nullptr, 0, &type);
  EXPECT_EQ(lastError(), 5005);
  // Text that is not a certificate gives some nonzero error and a null output. The exact code is
  // not checked.
  Text junk{std::string("not a certificate")};
  object_->CAPICertGetSubject(junk, 0, out.out());
  EXPECT_NE(lastError(), 0);
  EXPECT_TRUE(out.null());
  object_->CryptCertGetSignatureAlgorithm(junk, 0, out.out());
  EXPECT_NE(lastError(), 0);
  EXPECT_TRUE(out.null());
}

// The peak resident memory of this process in KiB, reset by resetPeak().
long peakKb() {
  // strtol skips the spaces after "VmHWM:". The function returns -1 if the line is never found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}
// Writing "5" to clear_refs resets this process's VmHWM peak to its current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The certificate with its extensions replaced by CRL distribution points
// of `points` empty entries (2 bytes of DER each, some dozens of bytes each
// once OpenSSL decodes the extension), as base64 text.
std::string craftedPoints(const std::string& pem, int points) {
  // The Python script rebuilds the DER by hand. It keeps the first seven tbsCertificate items,
  // version through public key, replaces the extensions with one CRL distribution points extension
  // (OID bytes 55 1D 1F), and copies the original signature algorithm and value unchanged. With 2
  // points the list is 30 04 30 00 30 00; lengths of 128 or more use the long form.
  const std::string der = runFile("crafted-from.der");
  EXPECT_EQ(runTool({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der}).status, 0);
  const std::string script = R"PY(
import base64, sys
der = open(sys.argv[1], 'rb').read()
def tlv(b, i):
    l = b[i + 1]; j = i + 2
    if l & 0x80:
        n = l & 0x7f; l = int.from_bytes(b[j:j + n], 'big'); j += n
    return j, j + l
def enc(t, c):
    if len(c) < 128: return bytes([t, len(c)]) + c
    lb = len(c).to_bytes((len(c).bit_length() + 7) // 8, 'big')
    return bytes([t, 0x80 | len(lb)]) + lb + c
cs, ce = tlv(der, 0)
ts, te = tlv(der, cs)
items = []; i = ts
while i < te:
    s, e = tlv(der, i); items.append(der[i:e]); i = e
points = enc(0x30, b'\x30\x00' * int(sys.argv[2]))
ext = enc(0x30, enc(0x06, bytes([0x55, 0x1d, 0x1f])) + enc(0x04, points))
items = items[:7] + [enc(0xa3, enc(0x30, ext))]
sys.stdout.write(base64.b64encode(enc(0x30, enc(0x30, b''.join(items)) + der[te:ce])).decode())
)PY";
  // The script path goes as argv[1] and the point count as argv[2], matching the script's sys.argv
  // reads.
  const auto r = runTool({"python3", "-c", script, der, std::to_string(points)});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A page's crafted certificate of some megabytes, whose parsed form takes
// hundreds of MiB, is parsed in the content worker: this process holds
// the text and its copies, not the parsed names.
TEST_F(CertFieldMethods, ACraftedLargeCertificateDoesNotGrowThisProcess) {
  // 2,000,000 empty entries at 2 bytes each make 4,000,000 bytes of DER. Its length needs three
  // bytes, so the long-form header is 0x83.
  constexpr int kPoints = 2000000;  // 4 MB of DER, over 200 MiB parsed in a sanitizer build
  const Text crafted(craftedPoints(rsaPem_, kPoints));
  const Text plain(rsa_);
  Text expected;
  // The crafted copy keeps the original signature algorithm, so the plain certificate's answer is
  // the value the crafted one must also give.
  object_->CryptCertGetSignatureAlgorithm(plain, 0, expected.out());
  ASSERT_EQ(lastError(), 0);
  struct Row {
    const char* method;
    std::function<void(BSTR, BSTR*)> call;
  };
  const Row rows[] = {
      {"CryptCertGetSignatureAlgorithm", [&](BSTR c, BSTR* o) { object_->CryptCertGetSignatureAlgorithm(c, 0, o); }},
      {"CryptCertGetExtension (CRL distribution points)",
       [&](BSTR c, BSTR* o) { object_->CryptCertGetExtension(c, 1, o); }},
      {"CAPICertGetIssuer", [&](BSTR c, BSTR* o) { object_->CAPICertGetIssuer(c, 0, o); }},
  };
  for (const Row& row : rows) {
    // The peak is reset before each row so an earlier row's growth cannot hide or inflate this
    // one. The KiB difference is divided by 1024 to give MiB.
    resetPeak();
    const long before = peakKb();
    Text out;
    row.call(crafted, out.out());
    const long grown = (peakKb() - before) / 1024;
    // The text (8.7 MB), its UTF-16 form and a copy or two for the worker.
    EXPECT_LT(grown, 96) << row.method << ": this process grew by " << grown << " MiB";
    // Only this row's result is checked for its value. The other rows are checked only for memory
    // growth.
    if (std::string(row.method) == "CryptCertGetSignatureAlgorithm") {
      EXPECT_EQ(lastError(), 0);
      EXPECT_EQ(out.utf8(), expected.utf8()) << "the crafted certificate is parsed all the same";
    }
  }
}

// The one ungated method works on a fresh object; the others refuse.
TEST(CertFieldGate, SubjectDirectoryAttributesBeforeTheServerCheck) {
  // No gate is opened on this object, so it stands before the server check. AddRef and Release
  // bracket its use.
  ole::ServerModule module;
  GpkiObject* o = new GpkiObject(module);
  o->AddRef();
  ASSERT_EQ(runTool({"bash", std::string(std::getenv("BRIX_SOURCE_DIR")) + "/tests/unit/gpki/make-gpki-cert.sh",
                     std::getenv("BRIX_TEST_RUN_DIR"), "early", "2.16.886.1.100.3.2.2.3"})
                .status,
            0);
  Text cert(readBytes(runFile("early.pem")));
  Text oid{std::string("2.16.886.1.100.2.1")};
  Text out;
  o->GPKI_CertGetSubjectDirectoryAttrs(cert, oid, 0, out.out());
  EXPECT_EQ(out.utf8(), "2.16.886.1.100.3.2.2.3");
  o->CAPICertGetVersion(cert, 0, out.out());
  LONG st = 0;
  o->get_lastError(&st);
  // The gated method fails with 5908 and leaves its output null.
  EXPECT_EQ(st, 5908);
  EXPECT_TRUE(out.null());
  o->Release();
}

}  // namespace
}  // namespace brix::gpki::test
