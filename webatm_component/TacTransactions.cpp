// The TAC transactions: the card computes a transaction authorisation code
// over a text that describes the transaction (composeData). The methods
// check the fields, make sure the cardholder is there (the PIN on screen or
// on the reader's keypad; for transfers and payments also the card pulled
// out and put back, checked to be the same card), send the TAC command and
// keep the TAC and the card's answer for GetTSAC and GetTSN; a transaction
// that fails leaves both empty.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "adapters/WebATMTacRows.h"
#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"
#include "support/ZQLog.h"
#include "webatm_component/CardAccess.h"
#include "webatm_component/GenTacText.h"
#include "webatm_component/WebAtmObject.h"

namespace brix::webatm {

using namespace brix::ole;

namespace {

constexpr int kLogInfo = ZQLOG_INFO;
constexpr std::size_t kTacAnswerMin = 19;  // byte 0, the TSN from byte 1, the TAC at 11 to 18
constexpr std::uint32_t kReinsertFlags = 0x20000;

bool isTransmissionFailure(int rc) { return rc >= ZQSC_CARD_REMOVED && rc <= ZQSC_TRANSMIT_FAILED; }

// Named key texts.
using Fields = WebAtmObject::TacKeys;

}  // namespace

// What one transaction method hands to the common steps: its row and its
// key texts, the ones of the TAC data in the row's order.
struct WebAtmObject::TacFields {
  const TacMethod& row;
  const std::string& pin;
  Fields fields;        // the TAC data's, required
  Fields alsoRequired;  // required, not sent
};

namespace {

// The method's keys as the row orders them; false when the row names a key
// the method does not give.
bool inRowOrder(const char* const* names, std::size_t count, const Fields& given, Fields& out) {
  for (std::size_t i = 0; i < count && names[i] != nullptr; ++i) {
    const auto at = std::find_if(given.begin(), given.end(),
                                 [&](const auto& field) { return std::strcmp(field.first, names[i]) == 0; });
    if (at == given.end()) {
      ZQLOG(ZQLOG_ERROR, "the TAC row names %s, which the method does not give", names[i]);
      return false;
    }
    out.push_back(*at);
  }
  return true;
}

}  // namespace

int WebAtmObject::readSerial(const char* title, std::string& serial, std::uint32_t* statusWord) {
  unsigned char answer[kAnswerSpace] = {};
  std::uint32_t n = 0;
  const int rc = transmit("READ BINARY", kReadSerial, sizeof kReadSerial, answer, &n, statusWord);
  if (rc != 0 && rc != ZQSC_STATUS_WORD) n = 0;
  serial.assign(reinterpret_cast<const char*>(answer), std::min<std::uint32_t>(n, kAnswerSpace));
  ZQLogHex(ZQLOG_DEBUG, title, answer, static_cast<unsigned>(serial.size()));
  return rc;
}

int WebAtmObject::reconnect() { return openConnection(m_szReaderName, false); }

void WebAtmObject::forgetLastTac() {
  std::memset(m_szTAC, 0, sizeof m_szTAC);
  std::memset(m_szTSN, 0, sizeof m_szTSN);
}

int WebAtmObject::doGetTac(const std::string& data, StatusTable table) {
  if (data.size() > kTacDataMax) return kBadArgument;
  unsigned char command[256] = {0x00, 0xE2, 0x10, 0x80, static_cast<unsigned char>(data.size())};
  std::memcpy(command + 5, data.data(), data.size());
  unsigned char answer[kAnswerSpace] = {};
  std::uint32_t n = 0;
  std::uint32_t sw = 0;
  const int sent = transmit("GetTAC End", command, static_cast<std::uint32_t>(data.size() + 6), answer,
                            &n, &sw);
  const int rc = statusResult(table, sent, sw);
  if (rc != kOk) return rc;
  // A short answer has no TAC: the zeroed buffer must never pass for one.
  if (n < kTacAnswerMin) {
    ZQLOG(ZQLOG_ERROR, "TAC answer of %u bytes, %zu expected", n, kTacAnswerMin);
    return kFailed;
  }
  const std::string tac = hexText(answer + 11, 8);
  std::snprintf(m_szTAC, sizeof m_szTAC, "%s", tac.c_str());
  const std::size_t tsn = std::min<std::size_t>({n - 1, sizeof m_szTSN - 1,
                                                 std::strlen(reinterpret_cast<const char*>(answer + 1))});
  std::memcpy(m_szTSN, answer + 1, tsn);
  m_szTSN[tsn] = '\0';
  return kOk;
}

int WebAtmObject::doVerifyPin(const std::string& given) {
  if (m_bPinPadReader) return kOk;  // the keypad supplies the PIN with the TAC command
  return verifyPageOrPersonPin(given, false, [](const std::string& pin) {
    if (pin.size() < 6 || pin.size() > 12) return kPinLength;
    if (!std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; })) return kPinDigits;
    return kOk;
  });
}

LONG WebAtmObject::transaction(const TacFields& f) {
  forgetLastTac();
  const TacMethod& row = f.row;
  ZQLOG(kLogInfo, "CBrixWebATMATL::%s PIN length %zu", row.name, f.pin.size());
  for (const auto* list : {&f.fields, &f.alsoRequired}) {
    for (const auto& [name, value] : *list) ZQLOG(kLogInfo, "%s [%s]", name, value.c_str());
  }
  const StatusTable table = row.without6E00 ? StatusTable::TransactionNo6E00 : StatusTable::Transaction;

  const CardCall call(*this);
  auto steps = [&]() -> int {
    if (!m_bServerVerified) return kGateClosed;
    for (const auto* list : {&f.fields, &f.alsoRequired}) {
      for (const auto& field : *list) {
        if (field.second.empty()) return kBadArgument;
      }
    }
    if (m_pCard == nullptr) return noConnection();
    // The PIN's place is chosen here for this call and the ones after it:
    // an empty PIN leaves it to the reader's keypad, and GenerateTAC and
    // GetTAC follow that choice until a transaction given a PIN (or the
    // reader policy) makes another.
    m_bPinPadReader = f.pin.empty();

    // The TAC data: the fields in order, the amount (the second) as its
    // 14-character form; the inquiry's check id and account together 24.
    std::string data;
    if (row.rule == TacRule::CheckIdAndAccount) {
      if (f.fields[1].second.size() + f.fields[2].second.size() != kInquiryIdAndAccount) return kBadArgument;
      for (const auto& field : f.fields) data += field.second;
    } else {
      std::string amount;
      if (!amountField(f.fields[1].second, amount)) return kBadArgument;
      data = f.fields[0].second + amount;
      for (std::size_t i = 2; i < f.fields.size(); ++i) data += f.fields[i].second;
    }
    if (data.size() > row.limit) return kBadArgument;
    ZQLOG(kLogInfo, "composeData len(%zu) %s", data.size(), data.c_str());

    if (selectApplication() != 0) return kSelectAidFailed;
    if (m_bPinPadReader) {
      prompts_->startKeypadWindow(brix::utf8ToUtf16(row.title));
      return doGetTac(data, table);
    }
    if (f.pin.size() < 6 || f.pin.size() > 12) return kBadPinLength;
    if (row.reinsert) {
      std::string sn1;
      std::string sn2;
      std::uint32_t sw = 0;
      int rc = statusResult(StatusTable::Transaction, readSerial("Card SN1", sn1, &sw), sw);
      if (rc != kOk) return rc;
      rc = prompts_->removeAndInsert(m_szReaderName, kReinsertSeconds, kReinsertFlags);
      if (rc != kOk) return rc;
      rc = reconnect();
      if (rc != kOk) return rc;
      rc = statusResult(StatusTable::Transaction, readSerial("Card SN2", sn2, &sw), sw);
      if (rc != kOk) return rc;
      if (sn1 != sn2) return kSelectAidFailed;  // another card was put in
    }
    const int rc = verifyPageOrPersonPin(f.pin, table == StatusTable::TransactionNo6E00,
                                         [](const std::string& pin) {
                                           return pin.size() < 6 || pin.size() > 12 ? kBadPinLength : kOk;
                                         });
    if (rc != kOk) return rc;
    return doGetTac(data, table);
  };

  const int rc = steps();
  prompts_->endKeypadWindow();
  ZQLOG(kLogInfo, "CBrixWebATMATL::%s rtn %d", row.name, rc);
  return record(rc);
}

LONG WebAtmObject::transaction(const TacMethod& row, const std::string& pin, const Fields& given) {
  TacFields f{row, pin, {}, {}};
  if (!inRowOrder(row.keys, std::size(row.keys), given, f.fields) ||
      !inRowOrder(row.alsoRequired, std::size(row.alsoRequired), given, f.alsoRequired)) {
    return record(kFailed);
  }
  return transaction(f);
}

HRESULT WebAtmObject::DoInquiryTAC(BSTR PIN, BSTR bTermainalDeviceCheckID, BSTR bAccountNo, BSTR bPCode,
                                   INT* Ret) {
  const PinText pin(PIN);
  const LONG rc = transaction(kDoInquiryTac, pin.value,
                              {{"bPCode", text950(bPCode)},
                               {"bTermainalDeviceCheckID", text950(bTermainalDeviceCheckID)},
                               {"bAccountNo", text950(bAccountNo)}});
  if (Ret != nullptr) *Ret = rc;
  return S_OK;
}

HRESULT WebAtmObject::DoTransferTAC(BSTR PIN, BSTR bTermainalDeviceID, BSTR bTermainalDeviceCheckID,
                                    BSTR bOutBankNo, BSTR bOutAccountNo, BSTR bInBankNo,
                                    BSTR bInAccountNo, BSTR bAmount, BSTR bPCode,
                                    BSTR bServerDataTime, INT* Ret) {
  const PinText pin(PIN);
  const LONG rc = transaction(kDoTransferTac, pin.value,
                              {{"bPCode", text950(bPCode)},
                               {"bAmount", text950(bAmount)},
                               {"bTermainalDeviceID", text950(bTermainalDeviceID)},
                               {"bTermainalDeviceCheckID", text950(bTermainalDeviceCheckID)},
                               {"bServerDataTime", text950(bServerDataTime)},
                               {"bInAccountNo", text950(bInAccountNo)},
                               {"bOutAccountNo", text950(bOutAccountNo)},
                               {"bOutBankNo", text950(bOutBankNo)},
                               {"bInBankNo", text950(bInBankNo)}});
  if (Ret != nullptr) *Ret = rc;
  return S_OK;
}

HRESULT WebAtmObject::DoPayTaxTAC(BSTR PIN, BSTR bPCode, BSTR bAmount, BSTR bTermainalDeviceID,
                                  BSTR bTermainalDeviceCheckID, BSTR bServerDataTime, BSTR bTaxType,
                                  BSTR bAccountNo, BSTR bWriteOffAccountNo, INT* Ret) {
  const PinText pin(PIN);
  const LONG rc = transaction(kDoPayTaxTac, pin.value,
                              {{"bPCode", text950(bPCode)},
                               {"bAmount", text950(bAmount)},
                               {"bTermainalDeviceID", text950(bTermainalDeviceID)},
                               {"bTermainalDeviceCheckID", text950(bTermainalDeviceCheckID)},
                               {"bServerDataTime", text950(bServerDataTime)},
                               {"bTaxType", text950(bTaxType)},
                               {"bAccountNo", text950(bAccountNo)},
                               {"bWriteOffAccountNo", text950(bWriteOffAccountNo)}});
  if (Ret != nullptr) *Ret = rc;
  return S_OK;
}

HRESULT WebAtmObject::DoPayFeeTAC(BSTR PIN, BSTR bPCode, BSTR bAmount, BSTR bTermainalDeviceID,
                                  BSTR bTermainalDeviceCheckID, BSTR bServerDataTime,
                                  BSTR bOutAccountNo, INT* Ret) {
  const PinText pin(PIN);
  const LONG rc = transaction(kDoPayFeeTac, pin.value,
                              {{"bPCode", text950(bPCode)},
                               {"bAmount", text950(bAmount)},
                               {"bTermainalDeviceID", text950(bTermainalDeviceID)},
                               {"bTermainalDeviceCheckID", text950(bTermainalDeviceCheckID)},
                               {"bServerDataTime", text950(bServerDataTime)},
                               {"bOutAccountNo", text950(bOutAccountNo)}});
  if (Ret != nullptr) *Ret = rc;
  return S_OK;
}

HRESULT WebAtmObject::GetTAC(BSTR bData, INT iFlags, BSTR* Ret) {
  const CardCall call(*this);
  const std::string given = text950(bData);
  std::string answerHex;
  auto steps = [&]() -> int {
    if (!m_bServerVerified) return kGateClosed;
    if (m_pCard == nullptr) return noConnection();
    int rc = selectApplication();
    if (rc != kOk) return rc;
    std::string data = given;
    if ((iFlags & 0x1000000) != 0) {
      if (given.size() % 2 != 0) return kBadHex;
      data.clear();
      for (std::size_t i = 0; i < given.size(); i += 2) {
        const int hi = hexDigit(given[i]);
        const int lo = hexDigit(given[i + 1]);
        if (hi < 0 || lo < 0) return kBadHex;
        data += static_cast<char>(hi << 4 | lo);
      }
      if (!data.empty() && data.back() == '\0') data.pop_back();
    }
    if (data.size() > kTacDataMax) return kBadArgument;
    if (!m_bPinPadReader) {
      PinText pin;
      rc = prompts_->askPin(false, pin.value);
      if (rc != kOk) return rc;
      rc = verify(pin.value, PinFrom::Person, false, true);
      // A VERIFY that got no answer at all still lets the TAC command go.
      if (rc != kOk && !isTransmissionFailure(rc)) return rc;
    }
    unsigned char command[256] = {0x00, 0xE2, 0x10, 0x80, static_cast<unsigned char>(data.size())};
    std::memcpy(command + 5, data.data(), data.size());
    unsigned char answer[kAnswerSpace] = {};
    std::uint32_t n = 0;
    std::uint32_t sw = 0;
    rc = statusResult(StatusTable::TransactionNo6E00,
                      transmit("GetTAC End", command, static_cast<std::uint32_t>(data.size() + 6),
                               answer, &n, &sw),
                      sw);
    if (rc == kOk) answerHex = hexText(answer, std::min<std::uint32_t>(n, kAnswerSpace));
    return rc;
  };
  const int rc = steps();
  if (rc == kOk && !answerHex.empty() && Ret != nullptr) *Ret = textResult(m_iCodePage, answerHex);
  ZQLOG(kLogInfo, "CBrixWebATMATL::GetTAC rtn %d", rc);
  record(rc);
  return S_OK;
}

}  // namespace brix::webatm
