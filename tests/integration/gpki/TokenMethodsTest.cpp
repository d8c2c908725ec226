// The token methods of the GPKI class on a SoftHSM token beside vpcd
// readers: certificate listing, serial number, the sign session between
// one-shot calls, slots, readers and the reader choice, card detection with
// and without the financial card, the module driver and the replug prompt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "gpki_component/ZQXGPKICrypt.h"
#include "platform/core/CallingPage.h"
#include "platform/core/Folders.h"
#include "platform/ole/Variant.h"
#include "platform/ui/HeadlessHost.h"
#include "support/GateAnswerCheck.h"
#include "support/ZQDialogResources.h"
#include "tests/integration/gpki/GpkiTokenRun.h"
#include "tests/integration/pcsc/PcscRun.h"
#include "tests/tools/pcsc/VirtualCard.h"
#include "tests/tools/pcsc/WebAtmCard.h"

namespace gpkirun {
namespace {

namespace ole = brix::ole;
using ole::INT;

// The elements of a VT_ARRAY|VT_VARIANT result as UTF-8 texts.
std::vector<std::string> arrayTexts(ole::VARIANT& v) {
  std::vector<std::string> out;
  EXPECT_EQ(v.vt, ole::VT_ARRAY | ole::VT_VARIANT);
  if (v.vt != (ole::VT_ARRAY | ole::VT_VARIANT)) return out;
  LONG lower = 0;
  LONG upper = -1;
  ole::SafeArrayGetLBound(v.parray, 1, &lower);
  ole::SafeArrayGetUBound(v.parray, 1, &upper);
  EXPECT_EQ(0, lower);
  for (LONG i = lower; i <= upper; ++i) {
    ole::VARIANT e;
    ole::VariantInit(&e);
    ole::SafeArrayGetElement(v.parray, &i, &e);
    EXPECT_EQ(e.vt, ole::VT_BSTR);
    out.push_back(ole::bstrToUtf8(e.bstrVal));
    ole::VariantClear(&e);
  }
  return out;
}

class TokenMethods : public GpkiToken {
 protected:
  std::string module() { return brix::folders::moduleDir() + "/HiCOSPKCS11.so"; }
  std::string pem(const char* name) { return readFile(fixtureDir() + "/" + name + ".pem"); }
  std::vector<std::string> enumCerts(LONG flags) {
    ole::VARIANT v;
    ole::VariantInit(&v);
    object_->GPKI_EnumCerts(flags, &v);
    EXPECT_EQ(0, lastError());
    std::vector<std::string> texts = arrayTexts(v);
    ole::VariantClear(&v);
    return texts;
  }
  // Slot descriptions in the module's order, as pkcs11-tool lists them.
  std::vector<std::string> slotDescriptions() {
    std::string listed;
    run({"pkcs11-tool", "--module", module(), "-L"}, &listed);
    std::vector<std::string> out;
    const std::regex line(R"(Slot \d+ \(0x[0-9a-f]+\): (.*))");
    for (auto it = std::sregex_iterator(listed.begin(), listed.end(), line); it != std::sregex_iterator(); ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  }
  bool verifies(const std::string& signature, const std::string& expected) {
    writeFile(runDir() + "/sig.der", unbase64(signature));
    const int rc = run({"openssl", "cms", "-verify", "-inform", "DER", "-in", runDir() + "/sig.der", "-CAfile",
                        fixtureDir() + "/cert1.pem", "-purpose", "any", "-binary", "-out", runDir() + "/out.bin"});
    return rc == 0 && readFile(runDir() + "/out.bin") == expected;
  }
};

TEST_F(TokenMethods, EnumCertsGivesTheTokensCertificates) {
  std::vector<std::string> all = enumCerts(0);
  std::vector<std::string> fixture{pem("cert1"), pem("enc1"), pem("ec256"), pem("ec521")};
  Bstr joined;
  object_->GPKI_EnumCertsToString(0, joined.out());
  EXPECT_EQ(0, lastError());
  // The string is the same certificates' texts one after the other; each
  // enumeration takes the module's order of the moment, which PKCS#11 does
  // not fix (v2.40 section 5.7, C_FindObjects), so the sets are compared.
  const std::string whole = text(joined);
  std::vector<std::string> pieces;
  for (std::size_t at = whole.find("-----BEGIN"); at != std::string::npos;) {
    const std::size_t next = whole.find("-----BEGIN", at + 1);
    pieces.push_back(whole.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  EXPECT_EQ(whole.rfind("-----BEGIN", 0), 0u) << "the string starts with a certificate";
  std::sort(all.begin(), all.end());
  std::sort(pieces.begin(), pieces.end());
  EXPECT_EQ(all, pieces);
  std::sort(fixture.begin(), fixture.end());
  EXPECT_EQ(fixture, all);

  // Key-usage filters: 0x80 also means "cert1" alone when it exists.
  EXPECT_EQ(std::vector<std::string>{pem("cert1")}, enumCerts(0x80));
  EXPECT_EQ(std::vector<std::string>{pem("enc1")}, enumCerts(0x10));
  std::vector<std::string> agreement = enumCerts(0x08);
  std::sort(agreement.begin(), agreement.end());
  std::vector<std::string> ec{pem("ec256"), pem("ec521")};
  std::sort(ec.begin(), ec.end());
  EXPECT_EQ(ec, agreement);
  EXPECT_TRUE(enumCerts(0x04).empty());  // keyCertSign: none, still status 0
  object_->GPKI_EnumCertsToString(0x04, joined.out());
  EXPECT_EQ(0, lastError());
  EXPECT_TRUE(joined.isNull());
}

TEST_F(TokenMethods, SerialNumberIsTheTokensSerial) {
  std::string info;
  ASSERT_EQ(0, run({"pkcs11-tool", "--module", module(), "-T"}, &info));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(info, m, std::regex(R"(serial num\s*:\s*(\S+))")));
  Bstr serial;
  object_->GPKI_GetSerialNumber(serial.out());
  EXPECT_EQ(0, lastError());
  EXPECT_EQ(m[1].str(), text(serial));
}

TEST_F(TokenMethods, SignSessionSignsBetweenOneShotCalls) {
  openGate();
  LONG rtn = -1;
  object_->GPKI_SignFinal(0, &rtn);  // no session: nothing to end
  EXPECT_EQ(0, rtn);
  object_->GPKI_SignInit(arg(kPin).get(), 0, &rtn);
  ASSERT_EQ(0, rtn);
  object_->GPKI_SignDataInit(arg(kPin).get(), 0, &rtn);  // ends the first, opens another
  ASSERT_EQ(0, rtn);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {
      // One-shot calls in between leave the session and its login alone.
      EXPECT_EQ(4u, enumCerts(0).size());
      Bstr serial;
      object_->GPKI_GetSerialNumber(serial.out());
      LONG ret = -1;
      object_->GPKI_VerifyPIN(arg(kPin).get(), 0, &ret);
      EXPECT_EQ(0, ret);
    }
    const std::string part = "part " + std::to_string(i);
    Bstr signature;
    object_->GPKI_SignDataUpdate(arg(part).get(), arg("UTF8").get(), 0x400, 4, signature.out());
    ASSERT_EQ(0, lastError());
    EXPECT_TRUE(verifies(text(signature), part));
  }
  object_->GPKI_SignDataFinal(0, &rtn);
  EXPECT_EQ(0, rtn);
  Bstr cert;
  object_->GPKI_GetCachedCert(cert.out());
  EXPECT_EQ(9111, lastError());
  Bstr signature;
  object_->GPKI_SignDataUpdate(arg("late").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_EQ(9111, lastError());
  EXPECT_TRUE(signature.isNull());
}

TEST_F(TokenMethods, SessionWithoutLoginAndLoginLater) {
  openGate();
  LONG rtn = -1;
  object_->GPKI_SignInit(arg(kPin).get(), 0x1000, &rtn);  // certificate chosen, not logged in
  ASSERT_EQ(0, rtn);
  Bstr signature;
  object_->GPKI_SignDataUpdate(arg("x").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_NE(0, lastError());
  object_->GPKI_SignInitLogin(arg(kPin).get(), 0, &rtn);
  EXPECT_EQ(0, rtn);
  // Base64 data with 0x1000.
  object_->GPKI_SignDataUpdate(arg(base64("decoded bytes")).get(), arg("UTF8").get(), 0x1000, 4, signature.out());
  ASSERT_EQ(0, lastError());
  EXPECT_TRUE(verifies(text(signature), "decoded bytes"));
  object_->GPKI_SignFinal(0, &rtn);
}

TEST_F(TokenMethods, SignDataFromAFile) {
  openGate();
  writeFile(runDir() + "/doc.bin", std::string("file\0bytes", 10));
  Bstr signature;
  object_->GPKI_SignData(arg(kPin).get(), arg(runDir() + "/doc.bin").get(), arg("UTF8").get(), 0x20, 4,
                         signature.out());
  ASSERT_EQ(0, lastError());
  EXPECT_TRUE(verifies(text(signature), std::string("file\0bytes", 10)));
  object_->GPKI_SignData(arg(kPin).get(), arg(runDir() + "/missing.bin").get(), arg("UTF8").get(), 0x20, 4,
                         signature.out());
  EXPECT_EQ(5902, lastError());  // the file reader's "not found"
  object_->GPKI_SignData(arg(kPin).get(), arg("").get(), arg("UTF8").get(), 0, 4, signature.out());
  EXPECT_EQ(5005, lastError());
  // 0x1000: base64 data and no login, so no PIN is asked for (nothing is
  // scripted: a window would fail the case); the key then stays out of
  // reach of a session that is not logged in.
  object_->GPKI_SignData(nullptr, arg(base64("x")).get(), arg("UTF8").get(), 0x1000, 4, signature.out());
  EXPECT_EQ(9063, lastError());
}

TEST_F(TokenMethods, SlotsReadersAndReaderChoice) {
  LONG count = -1;
  object_->GPKI_GetSlotCount(&count);
  EXPECT_EQ(0, lastError());
  const std::vector<std::string> slots = slotDescriptions();
  ASSERT_EQ(2u, slots.size());
  EXPECT_EQ(2, count);

  ole::VARIANT v;
  ole::VariantInit(&v);
  object_->GetReaderList(&v);
  EXPECT_EQ(0, lastError());
  EXPECT_EQ((std::vector<std::string>{pcscrun::kReader0, pcscrun::kReader1}), arrayTexts(v));
  ole::VariantClear(&v);

  namespace sp = brix::support;
  auto& host = brix::ui::headlessHost();
  for (int pick = 0; pick < 2; ++pick) {
    std::string chosen;
    host.queue(sp::kSelectReaderTemplate, [&](brix::ui::test::Session& s) {
      const auto items = s.items(sp::kIdReaderList);
      ASSERT_EQ(2u, items.size());
      EXPECT_TRUE(s.choose(sp::kIdReaderList, pick));
      chosen = std::string(items[pick].begin(), items[pick].end());
      s.click(sp::kIdOk);
    });
    INT slot = -7;
    object_->GPKI_SelectReader(arg("SoftHSM").get(), 0, &slot);
    EXPECT_EQ(0, lastError());
    // The first description holding the chosen text.
    int expected = -1;
    for (std::size_t i = 0; i < slots.size() && expected < 0; ++i) {
      if (slots[i].find(chosen) != std::string::npos) expected = static_cast<int>(i);
    }
    EXPECT_EQ(expected, slot) << chosen;
  }
  host.queue(sp::kSelectReaderTemplate, [](brix::ui::test::Session& s) { s.click(sp::kIdCancel); });
  INT slot = -7;
  object_->GPKI_SelectReader(nullptr, 0, &slot);
  EXPECT_EQ(5070, lastError());
  EXPECT_EQ(-1, slot);

  // The slot index: out of range is the token layer's 9112; zero or less is 0.
  LONG rtn = -1;
  object_->GPKI_SetReaderSlot(0, 5, &rtn);
  EXPECT_EQ(0, rtn);
  object_->GPKI_GetSlotCount(&count);
  EXPECT_EQ(9112, lastError());
  // The slot is the object's own: another page's object, made after it,
  // opens slot 0 and leaves this object's slot as it was.
  auto* other = new brix::gpki::GpkiObject(module_);
  other->AddRef();
  LONG otherStatus = -1;
  other->GPKI_GetSlotCount(&count);
  other->get_lastError(&otherStatus);
  EXPECT_EQ(0, otherStatus);
  other->Release();
  object_->GPKI_GetSlotCount(&count);
  EXPECT_EQ(9112, lastError());
  object_->GPKI_SetReaderSlot(0, -3, &rtn);
  object_->GPKI_GetSlotCount(&count);
  EXPECT_EQ(0, lastError());
}

TEST_F(TokenMethods, DetectCardWithAndWithoutTheFinancialCard) {
  // The token's signing certificate carries no GPKI type, so the readers are
  // searched for the financial card.
  LONG type = -7;
  object_->GPKI_DetectCard(0, &type);
  EXPECT_EQ(9056, lastError());
  EXPECT_EQ(-7, type);

  brix::test::WebAtmCard atm;
  brix::test::VirtualCard card(brix::test::VirtualCard::kReader1Port);
  card.setHandler(atm.handler());
  ASSERT_TRUE(card.insert()) << "vpcd is not listening";
  ASSERT_TRUE(pcscrun::waitForCard(pcscrun::kReader1, true));
  object_->GPKI_DetectCard(0, &type);
  EXPECT_EQ(0, lastError());
  EXPECT_EQ(1, type);
  card.remove();
  EXPECT_TRUE(pcscrun::waitForCard(pcscrun::kReader1, false));
}

TEST_F(TokenMethods, DriverNameReplacesTheModuleListOfItsObjectOnly) {
  const char* const* entries = nullptr;
  EXPECT_EQ(18, ZQXGPKI_GetModuleList(&entries));
  LONG rtn = -1;
  object_->GPKI_SetPKCS11Driver(nullptr, &rtn);
  EXPECT_EQ(5005, rtn);
  object_->GPKI_SetPKCS11Driver(arg(module()).get(), &rtn);  // a path, not a name
  EXPECT_EQ(5005, rtn);
  object_->GPKI_SetPKCS11Driver(arg("no-such-module.so").get(), &rtn);
  EXPECT_EQ(9110, rtn);
  {
    // The list a choice puts in force on its thread, while it lives.
    const ZQXGPKI_TokenChoice choice("HiCOSPKCS11.dll", 0);
    ASSERT_EQ(2, ZQXGPKI_GetModuleList(&entries));
    EXPECT_EQ(module(), entries[0]);
    EXPECT_STREQ("HiCOSPKCS11.so", entries[1]);
  }
  EXPECT_EQ(18, ZQXGPKI_GetModuleList(&entries));

  // A driver outside the built-in list: the object that named it loads it,
  // another object (another page's) keeps the built-in list.
  const std::string own = brix::folders::moduleDir() + "/PageDriver.so";
  std::filesystem::copy_file(module(), own);
  object_->GPKI_SetPKCS11Driver(arg("PageDriver.so").get(), &rtn);
  EXPECT_EQ(0, rtn);
  EXPECT_EQ(18, ZQXGPKI_GetModuleList(&entries));
  auto* other = new brix::gpki::GpkiObject(module_);
  other->AddRef();
  LONG count = -1;
  std::filesystem::rename(module(), module() + ".away");
  object_->GPKI_GetSlotCount(&count);
  EXPECT_EQ(2, count);
  count = -1;
  other->GPKI_GetSlotCount(&count);
  LONG otherStatus = -1;
  other->get_lastError(&otherStatus);
  EXPECT_EQ(9110, otherStatus) << "none of the 18 loads: the last attempt's code";
  std::filesystem::rename(module() + ".away", module());
  other->GPKI_GetSlotCount(&count);
  EXPECT_EQ(2, count);
  other->Release();

  // "" goes back to the built-in list.
  object_->GPKI_SetPKCS11Driver(arg("").get(), &rtn);
  EXPECT_EQ(0, rtn);
  std::filesystem::remove(own);
  object_->GPKI_GetSlotCount(&count);
  EXPECT_EQ(0, lastError());
}

TEST_F(TokenMethods, ReplugPromptFlags) {
  INT rtn = -1;
  // Prompt bits switched off by 0x8000000: nothing is shown.
  object_->DetectReplug(0x8000000 | 0x30000, 0, &rtn);
  EXPECT_EQ(0, lastError());
  // The verification code first; its cancel or a wrong code ends the method.
  script("29000 close");
  object_->DetectReplug(0x8000 | 0x10000, 0, &rtn);
  EXPECT_EQ(5070, lastError());
  namespace sp = brix::support;
  for (const bool right : {true, false}) {
    brix::ui::headlessHost().queue(sp::kVerifyCodeTemplate, [right](brix::ui::test::Session& s) {
      std::u16string code;  // as the dialog paints it
      for (const brix::ui::DrawOp& op : s.paint()) {
        if (op.kind == brix::ui::DrawOp::Kind::Text) code += op.text;
      }
      ASSERT_EQ(6u, code.size());
      s.type(sp::kIdCodeEdit, right ? code : code.substr(0, 5) + u"!");
      s.click(sp::kIdOk);
    });
    object_->DetectReplug(0x8000, 0, &rtn);
    EXPECT_EQ(right ? 0 : 5038, lastError());
    EXPECT_EQ(right ? 0 : 5038, rtn);
  }
}

TEST_F(TokenMethods, AttributeCertificateFromTheReaderLibrary) {
  Bstr cert;
  object_->GPKI_GetAttributeCert(arg(pcscrun::kReader0).get(), arg("1111").get(), 0, cert.out());
  EXPECT_EQ(5001, lastError());  // no library yet
  const std::string library = brix::folders::moduleDir() + "/ICCDFCDLL1002.so";
  std::filesystem::copy_file(std::getenv("FAKE_ATTRIBUTE_READER"), library,
                             std::filesystem::copy_options::overwrite_existing);
  object_->GPKI_GetAttributeCert(arg(pcscrun::kReader0).get(), arg("1111").get(), 0, cert.out());
  EXPECT_EQ(0, lastError());
  EXPECT_EQ(std::string(pcscrun::kReader0) + "|0001|4", unbase64(text(cert)));
  object_->GPKI_GetAttributeCert(arg(pcscrun::kReader0).get(), arg("0000").get(), 0, cert.out());
  EXPECT_EQ(6983, lastError());
  EXPECT_TRUE(cert.isNull());
  // After the card refused a PIN the page's is not tried, right or wrong:
  // the person is asked (the object's first window is the pad) ...
  script("28000 close");
  object_->GPKI_GetAttributeCert(arg(pcscrun::kReader0).get(), arg("1111").get(), 0, cert.out());
  EXPECT_EQ(5070, lastError());
  // ... and what the person types goes to the card in its place.
  script("28001 type=1111 click=1");
  object_->GPKI_GetAttributeCert(arg(pcscrun::kReader0).get(), arg("0000").get(), 0, cert.out());
  EXPECT_EQ(0, lastError());
  EXPECT_EQ(std::string(pcscrun::kReader0) + "|0001|4", unbase64(text(cert)));
  // A length past the 3000-byte buffer is never read.
  object_->GPKI_GetAttributeCert(arg(pcscrun::kReader0).get(), arg("2222").get(), 0, cert.out());
  EXPECT_EQ(5001, lastError());
  object_->GPKI_GetAttributeCert(arg(pcscrun::kReader0).get(), nullptr, 0, cert.out());
  EXPECT_EQ(5001, lastError());
  std::filesystem::remove(library);
}

// The card behind the reader library tells nothing of its tries left, so no
// page's PIN may follow a wrong one there, a kept site's neither: a kept
// bank's page taken over (or a script on it) could otherwise spend every
// try down to the lock. The person's PIN, typed in the window, still goes.
TEST_F(TokenMethods, AKeptSitesPinAfterAWrongOneIsThePersonsWhereTheCardTellsNoTries) {
  const std::string library = brix::folders::moduleDir() + "/ICCDFCDLL1002.so";
  std::filesystem::copy_file(std::getenv("FAKE_ATTRIBUTE_READER"), library,
                             std::filesystem::copy_options::overwrite_existing);
  const brix::CallingPage page("https://kept-bank.example");
  brix::support::keepCallingSiteForRightPin(brix::GateComponent::Gpki);
  ASSERT_TRUE(brix::support::callingSiteKept(brix::GateComponent::Gpki));
  // Another reader than the other tests', so no refusal of theirs counts here.
  const Bstr reader = arg(pcscrun::kReader1);
  Bstr cert;
  object_->GPKI_GetAttributeCert(reader.get(), arg("0000").get(), 0, cert.out());
  EXPECT_EQ(6983, lastError()) << "nothing refused yet: the kept site's PIN is tried";
  // Right or wrong, the page's PIN now waits for the person (who closes the pad).
  script("28000 close");
  object_->GPKI_GetAttributeCert(reader.get(), arg("1111").get(), 0, cert.out());
  EXPECT_EQ(5070, lastError());
  EXPECT_TRUE(cert.isNull());
  script("28001 close");
  object_->GPKI_GetAttributeCert(reader.get(), arg("0000").get(), 0, cert.out());
  EXPECT_EQ(5070, lastError());
  EXPECT_EQ(0u, pendingScripts());
  // The person's right PIN clears the refusal: the page's PIN goes again.
  script("28001 type=1111 click=1");
  object_->GPKI_GetAttributeCert(reader.get(), arg("0000").get(), 0, cert.out());
  EXPECT_EQ(0, lastError());
  object_->GPKI_GetAttributeCert(reader.get(), arg("1111").get(), 0, cert.out());
  EXPECT_EQ(0, lastError());
  EXPECT_EQ(std::string(pcscrun::kReader1) + "|0001|4", unbase64(text(cert)));
  EXPECT_EQ(0u, pendingScripts());
  std::filesystem::remove(library);
}

}  // namespace
}  // namespace gpkirun
