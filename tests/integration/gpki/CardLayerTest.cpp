// The card layer through the GPKI class on a SoftHSM token: login with the
// scripted PIN pad, wrong PINs, the signing and encryption certificate
// choice, PKCS#7 and raw signatures checked by openssl, decryption of
// openssl's output, and the PIN change seen by pkcs11-tool.
#include <gtest/gtest.h>

#include <string>

#include "crypto/ZQCryptLib.h"
#include "gpki_component/ZQXGPKICrypt.h"
#include "platform/core/Folders.h"
#include "tests/integration/gpki/GpkiTokenRun.h"

namespace gpkirun {
namespace {

using brix::ole::INT;

class CardLayer : public GpkiToken {
 protected:
  void SetUp() override {
    GpkiToken::SetUp();
    openGate();
  }
  std::string fixture(const char* name) { return fixtureDir() + "/" + name; }
  // openssl cms -verify of a base64 SignedData; the content it yields.
  int cmsVerify(const std::string& signature, const std::string& extraArg, const std::string& extraFile,
                std::string* content) {
    writeFile(runDir() + "/sig.der", unbase64(signature));
    std::vector<std::string> args{"openssl", "cms", "-verify", "-inform", "DER", "-in", runDir() + "/sig.der",
                                  "-CAfile", fixture("cert1.pem"), "-purpose", "any", "-binary",
                                  "-out", runDir() + "/content.bin"};
    if (!extraArg.empty()) {
      args.push_back(extraArg);
      args.push_back(extraFile);
    }
    const int rc = run(args);
    *content = readFile(runDir() + "/content.bin");
    return rc;
  }
};

// An enveloped signature t1 over the whole document.
const char kTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order><Amount>3</Amount>"
    "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"t1\"><ds:SignedInfo>"
    "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
    "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
    "<ds:Reference URI=\"\"><ds:Transforms>"
    "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/></ds:Transforms>"
    "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
    "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/></ds:Signature></Order>\n";

TEST_F(CardLayer, SignDataWithThePinPadVerifiesInOpenssl) {
  const std::string message = "hello \xE4\xB8\xAD\xE6\x96\x87";  // "hello" and two Han characters, UTF-8
  const std::string big5 = "hello \xA4\xA4\xA4\xE5";                // the same in code page 950
  writeFile(runDir() + "/data.bin", message);
  struct Case {
    const char* name;
    const char* codePage;
    LONG flags;
    LONG hash;
    const char* extraArg;  // what openssl needs besides the signature
    std::string extraFile;
    std::string expected;
    const char* printed;   // in `openssl cms -cmsout -print`
  };
  const Case cases[] = {
      {"UTF-8, attributes, SHA-256", "UTF8", 0x400, 4, "", "", message, "sha256"},
      {"MS950", "MS950", 0, 4, "", "", big5, "sha256"},
      {"detached", "UTF8", 0x4000, 5, "-content", runDir() + "/data.bin", message, "sha384"},
      {"no certificates", "UTF8", 0x100, 0, "-certfile", fixtureDir() + "/cert1.pem", message, "sha1"},
      {"PSS", "UTF8", 0, 0x84, "", "", message, "rsassaPss"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    script("28000 pad=123456 click=1");
    Bstr signature;
    object_->GPKI_SignData(nullptr, arg(message).get(), arg(k.codePage).get(), k.flags, k.hash, signature.out());
    ASSERT_EQ(0, lastError());
    std::string content;
    EXPECT_EQ(0, cmsVerify(text(signature), k.extraArg, k.extraFile, &content));
    if (k.extraArg != std::string("-content")) {
      EXPECT_EQ(k.expected, content);
    }
    std::string printed;
    run({"openssl", "cms", "-cmsout", "-print", "-inform", "DER", "-in", runDir() + "/sig.der"}, &printed);
    EXPECT_NE(printed.find(k.printed), std::string::npos);
    // The signed attributes come first in the signer info.
    const std::size_t at = printed.find("signedAttrs:");
    ASSERT_NE(at, std::string::npos);
    const std::size_t next = printed.find_first_not_of(" \n", at + 12);
    EXPECT_EQ((k.flags & 0x400) != 0, printed.compare(next, 8, "<ABSENT>") != 0);
  }
}

TEST_F(CardLayer, PinDialogCancelAndWrongPins) {
  // Cancel on the pad ends the signing before any token work.
  script("28000 close");
  Bstr signature;
  object_->GPKI_SignData(nullptr, arg("x").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_EQ(5070, lastError());
  EXPECT_TRUE(signature.isNull());

  LONG ret = -1;
  LONG count = -1;
  object_->GPKI_VerifyPIN(arg("000000").get(), 0, &ret);
  EXPECT_EQ(9039, ret);
  object_->GPKI_GetErrorPINCount(&count);
  EXPECT_EQ(3, count);  // SoftHSM reports no tries left in the device-error word

  // After a wrong PIN a page's PIN is not tried, right or wrong: the person
  // is asked in the password box. Its cancel leaves the token untouched...
  for (const char* pin : {kPin, "000000"}) {
    script("28001 close");
    object_->GPKI_VerifyPIN(arg(pin).get(), 0, &ret);
    EXPECT_EQ(5070, ret) << pin;
  }
  // ... and what the person types is tried, a wrong PIN too.
  script("28001 type=000000 click=1");
  object_->GPKI_VerifyPIN(arg(kPin).get(), 0, &ret);
  EXPECT_EQ(9039, ret);

  // No login without a PIN: the count the page last read stays.
  script("28000 close");
  object_->GPKI_VerifyPIN(nullptr, 0, &ret);
  EXPECT_EQ(5070, ret);
  object_->GPKI_GetErrorPINCount(&count);
  EXPECT_EQ(3, count);

  // An empty PIN puts the pad up again.
  script("28000 pad=123456 click=1");
  object_->GPKI_VerifyPIN(nullptr, 0, &ret);
  EXPECT_EQ(0, ret);
  object_->GPKI_GetErrorPINCount(&count);
  EXPECT_EQ(0, count);

  // A PIN the login buffer cannot hold is refused without a try.
  object_->GPKI_VerifyPIN(arg(std::string(300, '1')).get(), 0, &ret);
  EXPECT_EQ(5909, ret);
  // The right PIN the person typed reset the tries: a page's PIN is tried
  // again, with no window.
  object_->GPKI_VerifyPIN(arg(kPin).get(), 0, &ret);
  EXPECT_EQ(0, ret);
}

// Inside the object's own sign session a one-shot signature uses its
// login: no PIN window (nothing is scripted, so a window shown fails the
// case), and a PIN given is not tried.
TEST_F(CardLayer, OneShotSignaturesInsideTheSignSessionUseItsLogin) {
  Bstr signature;
  LONG rtn = -1;
  object_->GPKI_SignInit(arg(kPin).get(), 0, &rtn);
  ASSERT_EQ(0, rtn);
  std::string content;
  for (const char* pin : {"", "000000"}) {
    SCOPED_TRACE(pin);
    Bstr pinArg = arg(pin);
    object_->GPKI_SignData(*pin != '\0' ? pinArg.get() : nullptr, arg("in session").get(), arg("UTF8").get(), 0, 4,
                           signature.out());
    ASSERT_EQ(0, lastError());
    EXPECT_EQ(0, cmsVerify(text(signature), "", "", &content));
    EXPECT_EQ("in session", content);
  }
  Bstr signedXml;
  object_->GPKI_XMLSignTemplate(nullptr, arg(kTemplate).get(), arg("t1").get(), 0, signedXml.out());
  EXPECT_EQ(0, lastError());
  writeFile(runDir() + "/session-signed.xml", text(signedXml));
  EXPECT_EQ(0, run({"xmlsec1", "--verify", "--trusted-pem", fixture("cert1.pem"), runDir() + "/session-signed.xml"}))
      << text(signedXml);
  object_->GPKI_SignFinal(0, &rtn);
  // The session ended: a one-shot signature asks for its PIN again.
  script("28000 pad=123456 click=1");
  object_->GPKI_SignData(nullptr, arg("after").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_EQ(0, lastError());
}

TEST_F(CardLayer, SigningAndEncryptionCertificatesAreChosenByTheirRules) {
  // Signing: the "cert1" object.
  LONG rtn = -1;
  object_->GPKI_SignInit(arg(kPin).get(), 0, &rtn);
  ASSERT_EQ(0, rtn);
  Bstr cached;
  object_->GPKI_GetCachedCert(cached.out());
  EXPECT_EQ(readFile(fixture("cert1.pem")), text(cached));
  object_->GPKI_SignFinal(0, &rtn);

  // Encryption: the dataEncipherment certificate enc1 opens openssl's envelope.
  const std::string secret = "envelope for enc1";
  writeFile(runDir() + "/m.txt", secret);
  ASSERT_EQ(0, run({"openssl", "cms", "-encrypt", "-binary", "-aes256", "-outform", "DER", "-in",
                    runDir() + "/m.txt", "-out", runDir() + "/env.der", fixture("enc1.pem")}));
  const std::string envelope = base64(readFile(runDir() + "/env.der"));
  Bstr clear;
  object_->GPKI_DecryptEx(arg(kPin).get(), arg(envelope).get(), 0, 0, clear.out());
  ASSERT_EQ(0, lastError());
  EXPECT_EQ(secret, text(clear));

  // The same into a file, without a PIN argument: the pad the object
  // installed asks (no dialog has used it up yet) ...
  script("28000 pad=123456 click=1");
  LONG iRtn = -1;
  object_->GPKI_Decrypt2File(arg(envelope).get(), arg(runDir() + "/clear.bin").get(), 0, 0, &iRtn);
  EXPECT_EQ(0, iRtn);
  EXPECT_EQ(secret, readFile(runDir() + "/clear.bin"));
  // ... and the next time the plain password box, since this method does
  // not install the pad again. An output that is refused is answered
  // before it: the queued dialog is never shown.
  script("28001 type=123456 click=1");
  for (const std::string bad : {"/no/such/folder/x", "/clear.bin", "/.hidden"}) {
    object_->GPKI_Decrypt2File(arg(envelope).get(), arg(runDir() + bad).get(), 0, 0, &iRtn);
    EXPECT_EQ(5903, iRtn) << bad;
    EXPECT_EQ(1u, pendingScripts()) << bad;
  }
  object_->GPKI_Decrypt2File(arg(envelope).get(), arg(runDir() + "/clear2.bin").get(), 0, 0, &iRtn);
  EXPECT_EQ(0, iRtn);
  EXPECT_EQ(0u, pendingScripts());
  EXPECT_EQ(secret, readFile(runDir() + "/clear2.bin"));
}

TEST_F(CardLayer, RawSignatureAndRawDecryption) {
  writeFile(runDir() + "/abc.txt", "abc");
  Bstr signature;
  object_->GPKI_PureSign(arg(kPin).get(), arg("abc").get(), arg("UTF8").get(), 0, 0x10004, signature.out());
  ASSERT_EQ(0, lastError());
  writeFile(runDir() + "/raw.sig", unbase64(text(signature)));
  std::string pub;
  run({"openssl", "x509", "-in", fixture("cert1.pem"), "-pubkey", "-noout"}, &pub);
  writeFile(runDir() + "/cert1.pub", pub);
  EXPECT_EQ(0, run({"openssl", "dgst", "-sha256", "-verify", runDir() + "/cert1.pub", "-signature",
                    runDir() + "/raw.sig", runDir() + "/abc.txt"}));

  // The longest clear block PKCS#1 v1.5 leaves room for under a 2048-bit key.
  std::string block;
  for (int i = 0; i < 245; ++i) block.push_back(static_cast<char>(i == 0 ? 0x7F : i));
  writeFile(runDir() + "/m.bin", block);
  std::string encPub;
  run({"openssl", "x509", "-in", fixture("enc1.pem"), "-pubkey", "-noout"}, &encPub);
  writeFile(runDir() + "/enc1.pub", encPub);
  ASSERT_EQ(0, run({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", runDir() + "/enc1.pub", "-in",
                    runDir() + "/m.bin", "-out", runDir() + "/m.enc"}));
  const std::string cipher = base64(readFile(runDir() + "/m.enc"));
  std::string hex;
  static const char* const kHex = "0123456789ABCDEF";
  for (unsigned char c : block) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 0xF]);
  }
  Bstr clear;
  object_->GPKI_RSADecrypt(arg(cipher).get(), arg(kPin).get(), 0x1000000, clear.out());
  ASSERT_EQ(0, lastError());
  EXPECT_EQ(hex, text(clear));
  object_->GPKI_RSADecrypt(arg(cipher).get(), arg(kPin).get(), 0x1000, clear.out());
  EXPECT_EQ(block, unbase64(text(clear)));
  object_->GPKI_RSADecrypt(nullptr, arg(kPin).get(), 0, clear.out());
  EXPECT_EQ(5005, lastError());
}

// The session signing that other flows (XML signatures) build on.
TEST_F(CardLayer, SessionSignGivesRawSignatureBytes) {
  ZQXGPKI_Context session;
  ASSERT_EQ(0, ZQGPKI_SignInit(&session, kPin, 0));
  std::uint32_t keyType = 99;
  EXPECT_EQ(0, ZQGPKI_SessionKeyType(&session, &keyType));
  EXPECT_EQ(ZQXP11_KEY_RSA, keyType);
  std::string digest;
  run({"openssl", "dgst", "-sha256", "-binary", "/dev/null"}, &digest);
  ASSERT_EQ(32u, digest.size());
  ZQXCryptBlob signature{0, nullptr};
  ASSERT_EQ(0, ZQGPKI_SessionSign(&session, reinterpret_cast<const unsigned char*>(digest.data()), 32, 4,
                                  &signature));
  writeFile(runDir() + "/digest.bin", digest);
  writeFile(runDir() + "/session.sig", std::string(reinterpret_cast<char*>(signature.bytes), signature.length));
  ZQXCrypt_FreeBlob(&signature);
  std::string pub;
  run({"openssl", "x509", "-in", fixture("cert1.pem"), "-pubkey", "-noout"}, &pub);
  writeFile(runDir() + "/cert1.pub", pub);
  EXPECT_EQ(0, run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", runDir() + "/cert1.pub", "-pkeyopt",
                    "digest:sha256", "-in", runDir() + "/digest.bin", "-sigfile", runDir() + "/session.sig"}));
  // A digest of the wrong length for its code is refused by the crypto library.
  EXPECT_NE(0, ZQGPKI_SessionSign(&session, reinterpret_cast<const unsigned char*>(digest.data()), 20, 4,
                                  &signature));
  EXPECT_EQ(0, ZQGPKI_SignFinal(&session, 0));
  EXPECT_EQ(ZQXP11_NO_MODULE, ZQGPKI_SessionSign(&session, reinterpret_cast<const unsigned char*>(digest.data()), 32,
                                                 4, &signature));
}

TEST_F(CardLayer, ChangedPinWorksInPkcs11Tool) {
  LONG rtn = -1;
  object_->GPKI_ChangePIN(arg(kPin).get(), nullptr, 0, &rtn);
  EXPECT_EQ(5005, rtn);
  object_->GPKI_ChangePIN(arg("000000").get(), arg("654321").get(), 0, &rtn);
  EXPECT_EQ(9039, rtn);
  // After the wrong old PIN the page's is not tried: the person types it
  // (on the pad, the object's first window).
  script("28000 pad=123456 click=1");
  object_->GPKI_ChangePIN(arg("999999").get(), arg("654321").get(), 0, &rtn);
  ASSERT_EQ(0, rtn);

  const std::string module = brix::folders::moduleDir() + "/HiCOSPKCS11.so";
  std::string listed;
  EXPECT_EQ(0, run({"pkcs11-tool", "--module", module, "--login", "--pin", "654321", "-O"}, &listed));
  EXPECT_NE(listed.find("cert1"), std::string::npos);
  EXPECT_NE(0, run({"pkcs11-tool", "--module", module, "--login", "--pin", kPin, "-O"}));
  // That wrong login was another program's, yet the token counts it (its
  // flags say so): the page's PIN is not tried, the person types it.
  LONG ret = -1;
  script("28001 type=654321 click=1");
  object_->GPKI_VerifyPIN(arg("654321").get(), 0, &ret);
  EXPECT_EQ(0, ret);
}

TEST_F(CardLayer, XmlSignatureWithTheCardKeyVerifiesInXmlsec) {
  // The PIN comes from the pad; the one-shot session ends with the call.
  script("28000 pad=123456 click=1");
  Bstr signedXml;
  object_->GPKI_XMLSignTemplate(nullptr, arg(kTemplate).get(), arg("t1").get(), 0, signedXml.out());
  ASSERT_EQ(0, lastError());
  writeFile(runDir() + "/card-signed.xml", text(signedXml));
  EXPECT_EQ(0, run({"xmlsec1", "--verify", "--trusted-pem", fixture("cert1.pem"), runDir() + "/card-signed.xml"}))
      << text(signedXml);
  EXPECT_EQ(0u, pendingScripts());
}

}  // namespace
}  // namespace gpkirun
