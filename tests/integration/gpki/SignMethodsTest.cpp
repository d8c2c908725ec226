// Encryption for certificates, base64 in a named code page, and the three
// signing methods of the GPKI object, each output checked by the openssl
// command line: CAPISign with identities that brix-capi puts into "My",
// CAPI_PFXSign with a PFX file made by openssl, and Brix_CAPIPFXSign with
// the file chooser and the PIN pad scripted on the headless host.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/BoundedChild.h"
#include "tests/integration/gpki/GpkiObjectFixture.h"
#include "token/ZQXCAPI.h"

namespace brix::gpki::test {
namespace {

namespace sp = brix::support;
using ui::test::Session;

std::string noNewlines(std::string s) {
  std::erase(s, '\n');
  return s;
}

// Bytes of a UTF-8 text in another code page, by iconv.
std::string iconvTo(const std::string& page, const std::string& utf8) {
  writeBytes(runFile("iconv.in"), utf8);
  const auto r = runTool({"iconv", "-f", "UTF-8", "-t", page, runFile("iconv.in")});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A self-signed RSA identity: NAME.pem and NAME.key in the run folder.
void makeIdentity(const std::string& name, const std::string& keyUsage = "digitalSignature,nonRepudiation") {
  const auto r = runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                          "/CN=" + name, "-keyout", runFile(name + ".key"), "-out", runFile(name + ".pem"),
                          "-addext", "keyUsage=critical," + keyUsage});
  ASSERT_EQ(r.status, 0) << r.err;
}

// NAME.pfx, legacy encryption unless told otherwise, password "1234".
void makePfx(const std::string& name, bool legacy = true) {
  makeIdentity(name);
  std::vector<std::string> args = {"openssl", "pkcs12", "-export", "-inkey", runFile(name + ".key"), "-in",
                                   runFile(name + ".pem"), "-out", runFile(name + ".pfx"), "-passout", "pass:1234"};
  if (legacy) args.push_back("-legacy");
  const auto r = runTool(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The identity's key and certificate in "My" through brix-capi.
void importIdentity(const std::string& name) {
  makePfx(name);
  writeBytes(runFile("pass"), "1234\n");
  const auto r = runTool({std::string(std::getenv("BRIX_PROGRAM_DIR")) + "/brix-capi", "import-pfx",
                          runFile(name + ".pfx"), "--password-file", runFile("pass"), "--container", name});
  ASSERT_EQ(r.status, 0) << r.err;
}

struct Verified {
  bool ok = false;
  std::string content;
  std::string printed;  // the structure as openssl prints it
};

// Verifies a base64 PKCS #7 against the certificate; `detached` is the
// content of a detached signature.
Verified verify(const std::string& base64, const std::string& signerPem, const std::string* detached = nullptr) {
  writeBytes(runFile("sig.b64"), base64);
  Verified v;
  if (runTool({"openssl", "base64", "-d", "-in", runFile("sig.b64"), "-out", runFile("sig.der")}).status != 0)
    return v;
  std::vector<std::string> args = {"openssl", "cms",    "-verify", "-binary",          "-inform",
                                   "DER",     "-in",    runFile("sig.der"), "-CAfile", signerPem,
                                   "-out",    runFile("verified")};
  if (detached != nullptr) {
    writeBytes(runFile("detached"), *detached);
    args.insert(args.end(), {"-content", runFile("detached")});
  }
  v.ok = runTool(args).status == 0;
  v.content = readBytes(runFile("verified"));
  v.printed = runTool({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", runFile("sig.der")}).out;
  return v;
}

void queuePin(const std::u16string& pin) {
  ui::headlessHost().queue(sp::kPadTemplate, [pin](Session& s) {
    ASSERT_TRUE(s.pressOnscreen(pin));
    s.click(sp::kIdOk);
  });
}

using CryptoMethods = GpkiObjectTest;

TEST_F(CryptoMethods, EncryptByCertDecryptsWithOpenssl) {
  makeIdentity("recipient", "keyEncipherment,dataEncipherment");
  Text cert(readBytes(runFile("recipient.pem")));
  const std::string message = "transfer 100 中文";
  writeBytes(runFile("message.bin"), std::string("file \0bytes", 11));
  struct Case {
    const char* name;
    std::string data;  // text, or a path with 0x20
    LONG flags;
    std::string expected;
  } const cases[] = {
      {"AES-256, text in code page 950", message, 7, iconvTo("CP950", message)},
      {"triple DES", "plain", 2, "plain"},
      {"file", runFile("message.bin"), 0x20 | 7, std::string("file \0bytes", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text data(c.data);
    Text out;
    object_->GPKI_EncryptByCert(cert, data, c.flags, out.out());
    ASSERT_EQ(lastError(), 0);
    writeBytes(runFile("env.b64"), out.utf8());
    ASSERT_EQ(runTool({"openssl", "base64", "-d", "-in", runFile("env.b64"), "-out", runFile("env.der")}).status, 0);
    const auto d = runTool({"openssl", "cms", "-decrypt", "-inform", "DER", "-in", runFile("env.der"), "-recip",
                            runFile("recipient.pem"), "-inkey", runFile("recipient.key"), "-out", runFile("clear")});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(readBytes(runFile("clear")), c.expected);
  }
  // Every certificate of the text is a recipient.
  makeIdentity("second", "keyEncipherment,dataEncipherment");
  Text both(readBytes(runFile("recipient.pem")) + readBytes(runFile("second.pem")));
  Text shared{std::string("for both")};
  Text sealed;
  object_->GPKI_EncryptByCert(both, shared, 7, sealed.out());
  ASSERT_EQ(lastError(), 0);
  writeBytes(runFile("env.b64"), sealed.utf8());
  ASSERT_EQ(runTool({"openssl", "base64", "-d", "-in", runFile("env.b64"), "-out", runFile("env.der")}).status, 0);
  for (const std::string who : {"recipient", "second"}) {
    const auto d = runTool({"openssl", "cms", "-decrypt", "-inform", "DER", "-in", runFile("env.der"), "-recip",
                            runFile(who + ".pem"), "-inkey", runFile(who + ".key"), "-out", runFile("clear")});
    EXPECT_EQ(d.status, 0) << who << d.err;
    EXPECT_EQ(readBytes(runFile("clear")), "for both") << who;
  }

  Text empty{std::string("")};
  Text data{std::string("x")};
  Text out;
  object_->GPKI_EncryptByCert(cert, empty, 7, out.out());
  EXPECT_EQ(lastError(), 5005);
  object_->GPKI_EncryptByCert(empty, data, 7, out.out());
  EXPECT_EQ(lastError(), 5005);
  Text missing(runFile("no such file"));
  object_->GPKI_EncryptByCert(cert, missing, 0x20 | 7, out.out());
  EXPECT_NE(lastError(), 0);
  EXPECT_TRUE(out.null());
}

TEST_F(CryptoMethods, RsaEncryptByCertDecryptsWithOpenssl) {
  makeIdentity("rsa recipient", "keyEncipherment");
  Text cert(readBytes(runFile("rsa recipient.pem")));
  struct Case {
    std::string data;
    LONG flags;
    std::string expected;
  } const cases[] = {
      {"plain text", 0, "plain text"},
      {"00FF41", 0x1000000, std::string("\0\xFF" "A", 3)},
      {"AP9B", 0x1000, std::string("\0\xFF" "A", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Text data(c.data);
    Text out;
    object_->GPKI_RSAEncryptByCert(cert, data, c.flags, out.out());
    ASSERT_EQ(lastError(), 0);
    writeBytes(runFile("rsa.b64"), out.utf8());
    ASSERT_EQ(runTool({"openssl", "base64", "-d", "-in", runFile("rsa.b64"), "-out", runFile("rsa.bin")}).status, 0);
    const auto d = runTool({"openssl", "pkeyutl", "-decrypt", "-inkey", runFile("rsa recipient.key"), "-pkeyopt",
                            "rsa_padding_mode:pkcs1", "-in", runFile("rsa.bin"), "-out", runFile("rsa.clear")});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(readBytes(runFile("rsa.clear")), c.expected);
  }
  Text badHex{std::string("0G")};
  Text out;
  object_->GPKI_RSAEncryptByCert(cert, badHex, 0x1000000, out.out());
  EXPECT_EQ(lastError(), 5009);
  EXPECT_TRUE(out.null());
}

TEST_F(CryptoMethods, Base64InNamedCodePages) {
  const std::string text = "中文 abc";
  struct Case {
    const char* page;
    std::string bytes;
  } const cases[] = {{"MS950", iconvTo("CP950", text)}, {"ms950x", iconvTo("CP950", text)}, {"UTF8", text}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    Text src(text);
    Text page{std::string(c.page)};
    Text encoded;
    object_->GPKI_Base64Encode(src, page, encoded.out());
    ASSERT_EQ(lastError(), 0);
    writeBytes(runFile("b64.in"), c.bytes);
    EXPECT_EQ(noNewlines(encoded.utf8()),
              noNewlines(runTool({"openssl", "base64", "-A", "-in", runFile("b64.in")}).out));
    Text decoded;
    object_->GPKI_Base64Decode(encoded, page, decoded.out());
    EXPECT_EQ(lastError(), 0);
    EXPECT_EQ(decoded.utf8(), text);
  }
  Text src(text);
  Text empty{std::string("")};
  Text out;
  object_->GPKI_Base64Encode(src, empty, out.out());
  EXPECT_EQ(lastError(), 5005);
  object_->GPKI_Base64Encode(empty, Text(std::string("UTF8")), out.out());
  EXPECT_EQ(lastError(), 5005);
  object_->GPKI_Base64Decode(Text(std::string("!!!not base64")), Text(std::string("UTF8")), out.out());
  EXPECT_NE(lastError(), 0);
  EXPECT_TRUE(out.null());
}

TEST_F(CryptoMethods, PfxSignTheHashFlagChoosesTheDigest) {
  makePfx("pfx signer");
  Text path(runFile("pfx signer.pfx"));
  Text password{std::string("1234")};
  const std::string content = "pay 100";
  Text data(content);
  struct Case {
    INT hash;
    LONG flags;
    const char* digest;
  } const cases[] = {{2, 0, "sha1"}, {4, 0, "sha256"}, {5, 0x4000, "sha384"}, {6, 0, "sha512"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    Text out;
    object_->CAPI_PFXSign(path, password, data, c.flags, c.hash, 0, out.out());
    ASSERT_EQ(lastError(), 0);
    const Verified v = verify(out.utf8(), runFile("pfx signer.pem"), (c.flags & 0x4000) != 0 ? &content : nullptr);
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.content, content);
    EXPECT_NE(v.printed.find(std::string("algorithm: ") + c.digest), std::string::npos) << v.printed;
  }

  // The data from a file; no password: the PIN pad asks for it.
  writeBytes(runFile("order.bin"), "order from a file");
  Text file(runFile("order.bin"));
  queuePin(u"1234");
  Text out;
  object_->CAPI_PFXSign(path, nullptr, file, 0x20, 4, 0, out.out());
  ASSERT_EQ(lastError(), 0);
  const Verified v = verify(out.utf8(), runFile("pfx signer.pem"));
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.content, "order from a file");

  // A cancelled password, a wrong one, a missing file: no signature.
  ui::headlessHost().queue(sp::kPadTemplate, [](Session& s) { s.click(sp::kIdCancel); });
  object_->CAPI_PFXSign(path, nullptr, data, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5070);
  EXPECT_TRUE(out.null());
  Text wrong{std::string("9999")};
  object_->CAPI_PFXSign(path, wrong, data, 0, 4, 0, out.out());
  EXPECT_NE(lastError(), 0);
  EXPECT_TRUE(out.null());
  Text missing(runFile("missing.pfx"));
  object_->CAPI_PFXSign(missing, password, data, 0, 4, 0, out.out());
  EXPECT_NE(lastError(), 0);
  EXPECT_TRUE(out.null());
  Text empty{std::string("")};
  object_->CAPI_PFXSign(path, password, empty, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5005);
}

// PFX files as `openssl pkcs12 -export` writes them, with its defaults
// (PBES2 with AES-256 and HMAC-SHA-256, a SHA-256 MAC, 2048 iterations each)
// and with -legacy (PKCS#12 3DES and RC2-40, a SHA-1 MAC), are within the
// work a PFX may cost, and sign.
TEST_F(CryptoMethods, PfxSignWithOpensslsDefaultAndLegacyFiles) {
  for (const bool legacy : {false, true}) {
    const std::string name = legacy ? "legacy signer" : "default signer";
    SCOPED_TRACE(name);
    makePfx(name, legacy);
    Text path(runFile(name + ".pfx"));
    Text password{std::string("1234")};
    Text data{std::string("pay 100")};
    Text out;
    object_->CAPI_PFXSign(path, password, data, 0, 4, 0, out.out());
    ASSERT_EQ(lastError(), 0);
    const Verified v = verify(out.utf8(), runFile(name + ".pem"));
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.content, "pay 100");
  }
}

// A PFX within every count whose work still passes the content worker's
// CPU limit (lowered to 1 s here; 3 000 000 PBKDF2 iterations for each of
// its key bag and certificate safe and for its MAC, some seconds): 5043
// once the worker has used its second, with the worker's CPU counted for
// this thread; the next call signs in a fresh worker.
TEST_F(CryptoMethods, APfxOverTheWorkersCpuLimitIsRefusedAndTheNextSigns) {
  makeIdentity("slow signer");
  const auto made = runTool({"openssl", "pkcs12", "-export", "-iter", "3000000", "-inkey", runFile("slow signer.key"),
                             "-in", runFile("slow signer.pem"), "-out", runFile("slow signer.pfx"), "-passout",
                             "pass:1234"});
  ASSERT_EQ(made.status, 0) << made.err;
  Text password{std::string("1234")};
  Text data{std::string("pay 100")};
  Text out;
  ASSERT_EQ(setenv("BRIX_GPKI_WORKER_CPU_S", "1", 1), 0);
  const std::uint64_t before = process::childCpuMs();
  Text slow(runFile("slow signer.pfx"));
  object_->CAPI_PFXSign(slow, password, data, 0, 4, 0, out.out());
  const std::uint64_t used = process::childCpuMs() - before;
  EXPECT_EQ(lastError(), 5043);
  // The soft limit ends it at its second; the hard one a second later.
  EXPECT_GE(used, 900u);
  EXPECT_LE(used, 2500u);
  unsetenv("BRIX_GPKI_WORKER_CPU_S");
  makePfx("next signer", false);
  Text next(runFile("next signer.pfx"));
  object_->CAPI_PFXSign(next, password, data, 0, 4, 0, out.out());
  ASSERT_EQ(lastError(), 0);
  EXPECT_TRUE(verify(out.utf8(), runFile("next signer.pem")).ok);
}

TEST_F(CryptoMethods, CapiSignWithAnImportedCertificate) {
  brix::token::zqxCAPIResetPinLatch();
  importIdentity("CAPI Signer");
  const std::string message = "pay 100 中文";
  Text data(message);
  Text subject{std::string("CN=CAPI Signer")};
  Text none;
  struct Case {
    const char* name;
    const char* page;
    INT flags;
    std::string content;
  } const cases[] = {
      {"UTF-8", "UTF8", 0, message},
      {"code page 950", "MS950", 0, iconvTo("CP950", message)},
      {"with the terminating zero", "UTF8", 0x40000, message + std::string(1, '\0')},
      {"detached", "UTF8", 0x4000, message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Text page{std::string(c.page)};
    Text out;
    object_->CAPISign(data, page, subject, none, none, none, c.flags, 4, 0, out.out());
    ASSERT_EQ(lastError(), 0);
    const Verified v = verify(out.utf8(), runFile("CAPI Signer.pem"), (c.flags & 0x4000) != 0 ? &c.content : nullptr);
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.content, c.content);
    EXPECT_NE(v.printed.find("algorithm: sha256"), std::string::npos);
  }
  Text nobody{std::string("CN=Nobody Here")};
  Text out;
  object_->CAPISign(data, none, nobody, none, none, none, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5010);
  EXPECT_TRUE(out.null());
  // 0x8000: the verification code comes first; cancelled, nothing is signed.
  bool asked = false;
  ui::headlessHost().queue(sp::kVerifyCodeTemplate, [&](Session& s) {
    asked = true;
    s.click(sp::kIdCancel);
  });
  object_->CAPISign(data, none, subject, none, none, none, 0x8000, 4, 0, out.out());
  EXPECT_TRUE(asked);
  EXPECT_EQ(lastError(), 5070);
  EXPECT_TRUE(out.null());
  Text empty{std::string("")};
  object_->CAPISign(empty, none, subject, none, none, none, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5005);
}

// Two matches with the choice flag: the sign confirmation asks which one.
TEST_F(CryptoMethods, CapiSignAsksTheSignConfirmationToChoose) {
  brix::token::zqxCAPIResetPinLatch();
  importIdentity("Twin One");
  importIdentity("Twin Two");
  Text data{std::string("choose me")};
  Text subject{std::string("CN=Twin")};
  Text none;
  int rows = 0;
  std::u16string chosenOwner;
  std::u16string shownText;
  ui::headlessHost().queue(sp::kSignConfirmTemplate, [&](Session& s) {
    rows = s.rowCount(sp::kIdCertList);
    shownText = s.text(sp::kIdSignText);
    ASSERT_TRUE(s.selectRow(sp::kIdCertList, 1));
    chosenOwner = s.cell(sp::kIdCertList, 1, 0);
    s.click(sp::kIdOk);
  });
  Text out;
  // 0x1: collect the matches and ask; 0x80000: the subject filter is a prefix.
  object_->CAPISign(data, none, subject, none, none, none, 0x1 | 0x80000, 4, 0, out.out());
  ASSERT_EQ(lastError(), 0);
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(shownText, u"choose me") << "the data is shown with the choice";
  const std::string owner = utf16ToUtf8(chosenOwner);
  ASSERT_TRUE(owner == "Twin One" || owner == "Twin Two") << owner;
  EXPECT_TRUE(verify(out.utf8(), runFile(owner + ".pem")).ok) << "the chosen certificate signs";

  ui::headlessHost().queue(sp::kSignConfirmTemplate, [](Session& s) { s.click(sp::kIdCancel); });
  object_->CAPISign(data, none, subject, none, none, none, 0x1 | 0x80000, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5070);
  EXPECT_TRUE(out.null());
}

TEST_F(CryptoMethods, OnlyAPfxTheUserPicksMayLieOutsideThePageFolders) {
  makePfx("Picked Signer");
  const std::string pages = runFile("pages");
  std::filesystem::create_directories(pages);
  testkit::usePageFolder(pages);
  Text path(runFile("Picked Signer.pfx"));
  Text password{std::string("1234")};
  Text data{std::string("picked")};
  Text none;
  Text nobody{std::string("CN=Nobody Here")};
  Text out;
  object_->CAPI_PFXSign(path, password, data, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5902) << "named by the page";

  host().queueOpenFile(ui::OpenFileOutcome::Chosen, utf8ToUtf16(runFile("Picked Signer.pfx")));
  queuePin(u"1234");
  object_->Brix_CAPIPFXSign(data, none, nobody, none, none, none, 0, 4, 0, 1, out.out());
  ASSERT_EQ(lastError(), 0) << "picked in the component's dialog";
  EXPECT_TRUE(verify(out.utf8(), runFile("Picked Signer.pem")).ok);
  host().takeOpenFileRequests();

  object_->CAPI_PFXSign(path, password, data, 0, 4, 0, out.out());
  EXPECT_EQ(lastError(), 5902) << "the pick does not outlive its call";
}

TEST_F(CryptoMethods, BrixSignChoosesByKeyType) {
  brix::token::zqxCAPIResetPinLatch();
  importIdentity("Store Signer");
  makePfx("File Signer");
  Text data{std::string("either way")};
  Text none;
  Text stored{std::string("CN=Store Signer")};
  Text nobody{std::string("CN=Nobody Here")};
  Text out;

  // 0: CryptoAPI only; no certificate is final, no file is asked for.
  object_->Brix_CAPIPFXSign(data, none, nobody, none, none, none, 0, 4, 0, 0, out.out());
  EXPECT_EQ(lastError(), 5010);
  EXPECT_TRUE(host().takeOpenFileRequests().empty());

  // 2: the CryptoAPI certificate when there is one.
  object_->Brix_CAPIPFXSign(data, none, stored, none, none, none, 0, 4, 0, 2, out.out());
  ASSERT_EQ(lastError(), 0);
  EXPECT_TRUE(verify(out.utf8(), runFile("Store Signer.pem")).ok);
  EXPECT_TRUE(host().takeOpenFileRequests().empty());

  // 2 without a match, and 1: the chosen PFX file, its password from the pad.
  for (INT keyType : {2, 1}) {
    SCOPED_TRACE(keyType);
    host().queueOpenFile(ui::OpenFileOutcome::Chosen, utf8ToUtf16(runFile("File Signer.pfx")));
    queuePin(u"1234");
    object_->Brix_CAPIPFXSign(data, none, nobody, none, none, none, 0, 6, 0, keyType, out.out());
    ASSERT_EQ(lastError(), 0);
    const Verified v = verify(out.utf8(), runFile("File Signer.pem"));
    EXPECT_TRUE(v.ok);
    EXPECT_NE(v.printed.find("algorithm: sha512"), std::string::npos);
    const auto requests = host().takeOpenFileRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, u"請選擇憑證PFX檔");
    ASSERT_FALSE(requests[0].filters.empty());
    EXPECT_NE(requests[0].filters[0].caption.find(u"個人資訊交換"), std::u16string::npos);
    EXPECT_EQ(requests[0].filters[0].pattern, u"*.pfx");
  }

  // A cancelled file choice is final; an unknown key type is refused.
  host().queueOpenFile(ui::OpenFileOutcome::Cancelled, u"");
  object_->Brix_CAPIPFXSign(data, none, nobody, none, none, none, 0, 4, 0, 1, out.out());
  EXPECT_EQ(lastError(), 5070);
  EXPECT_TRUE(out.null());
  // A chosen path longer than the 4096-character buffer is refused, never cut.
  host().queueOpenFile(ui::OpenFileOutcome::Chosen, u"/" + std::u16string(5000, u'a') + u".pfx");
  object_->Brix_CAPIPFXSign(data, none, nobody, none, none, none, 0, 4, 0, 1, out.out());
  EXPECT_EQ(lastError(), 5001);
  EXPECT_TRUE(out.null());
  host().takeOpenFileRequests();
  object_->Brix_CAPIPFXSign(data, none, stored, none, none, none, 0, 4, 0, 3, out.out());
  EXPECT_EQ(lastError(), 5001);
  EXPECT_TRUE(out.null());
}

}  // namespace
}  // namespace brix::gpki::test
