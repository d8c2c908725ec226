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

#include "platform/core/Wipe.h"
#include "support/ZQLog.h"
#include "webatm_component/CardAccess.h"
#include "webatm_component/GenTacText.h"
#include "webatm_component/TacGroups.h"
#include "webatm_component/WebAtmObject.h"

namespace brix::webatm {

using namespace brix::ole;

namespace {

constexpr int kLogInfo = ZQLOG_INFO;
constexpr std::size_t kTacAnswerMin = 19;  // byte 0, the TSN from byte 1, the TAC at 11 to 18
constexpr std::uint32_t kReinsertFlags = 0x20000;
constexpr std::uint32_t kReinsertSeconds = 60;

bool isTransmissionFailure(int rc) { return rc >= ZQSC_CARD_REMOVED && rc <= ZQSC_TRANSMIT_FAILED; }

// Named field texts, in the order the method lists them.
using Fields = std::vector<std::pair<const char*, std::string>>;

}  // namespace

// What one transaction method hands to the common steps.
struct WebAtmObject::TacFields {
  const char* method;
  const char16_t* title;  // of the keypad window
  const std::string& pin;
  Fields fields;        // composeData's, required
  Fields alsoRequired;  // required, not in composeData
  std::string amount;   // empty: no amount field
  // composeData from the fields (the amount as its 14-character form).
  std::string (*compose)(const Fields& fields, const std::string& amountField);
  bool (*rule)(const Fields& fields);
  std::size_t limit;  // longest composeData
  bool serialCheck;   // the card is pulled out, put back and compared
  StatusTable table;  // of VERIFY and the TAC command
};

int WebAtmObject::readSerial(const char* title, std::string& serial, std::uint32_t* statusWord) {
  unsigned char answer[kAnswerSpace] = {};
  std::uint32_t n = 0;
  const int rc = transmit("READ BINARY", kReadSerial, sizeof kReadSerial, answer, &n, statusWord);
  if (rc != 0 && rc != ZQSC_STATUS_WORD) n = 0;
  serial.assign(reinterpret_cast<const char*>(answer), std::min<std::uint32_t>(n, kAnswerSpace));
  ZQLogHex(ZQLOG_DEBUG, title, answer, static_cast<unsigned>(serial.size()));
  return rc;
}

int WebAtmObject::reconnect() {
  ZQSCReleaseCard(m_pCard);
  m_pCard = nullptr;
  return openCard(g_szReaderName, false, &m_pCard);
}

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
  PinText pin;
  pin.value = given;
  if (pin.value.empty()) {
    const int rc = prompts_->askPin(true, pin.value);
    if (rc != kOk) return rc;
  }
  if (pin.value.size() < 6 || pin.value.size() > 12) return kPinLength;
  if (!std::all_of(pin.value.begin(), pin.value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kPinDigits;
  }
  return verify(pin.value, false, false);
}

LONG WebAtmObject::transaction(const TacFields& f) {
  forgetLastTac();
  ZQLOG(kLogInfo, "CBrixWebATMATL::%s PIN length %zu", f.method, f.pin.size());
  for (const auto* list : {&f.fields, &f.alsoRequired}) {
    for (const auto& [name, value] : *list) ZQLOG(kLogInfo, "%s [%s]", name, value.c_str());
  }

  auto steps = [&]() -> int {
    if (!m_bServerVerified) return kGateClosed;
    for (const auto* list : {&f.fields, &f.alsoRequired}) {
      for (const auto& field : *list) {
        if (field.second.empty()) return kBadArgument;
      }
    }
    if (m_pCard == nullptr) return kNoConnection;
    m_bPinPadReader = f.pin.empty();

    std::string amount;
    if (!f.amount.empty() && !amountField(f.amount, amount)) return kBadArgument;
    if (f.rule != nullptr && !f.rule(f.fields)) return kBadArgument;
    const std::string data = f.compose(f.fields, amount);
    if (data.size() > f.limit) return kBadArgument;
    ZQLOG(kLogInfo, "composeData len(%zu) %s", data.size(), data.c_str());

    if (selectApplication() != 0) return kSelectAidFailed;
    if (m_bPinPadReader) {
      prompts_->startKeypadWindow(f.title);
      return doGetTac(data, f.table);
    }
    if (f.pin.size() < 6 || f.pin.size() > 12) return kBadPinLength;
    if (f.serialCheck) {
      std::string sn1;
      std::string sn2;
      std::uint32_t sw = 0;
      int rc = statusResult(StatusTable::Transaction, readSerial("Card SN1", sn1, &sw), sw);
      if (rc != kOk) return rc;
      rc = prompts_->removeAndInsert(g_szReaderName, kReinsertSeconds, kReinsertFlags);
      if (rc != kOk) return rc;
      rc = reconnect();
      if (rc != kOk) return rc;
      rc = statusResult(StatusTable::Transaction, readSerial("Card SN2", sn2, &sw), sw);
      if (rc != kOk) return rc;
      if (sn1 != sn2) return kSelectAidFailed;  // another card was put in
    }
    const int rc = verify(f.pin, false, f.table == StatusTable::TransactionNo6E00);
    if (rc != kOk) return rc;
    return doGetTac(data, f.table);
  };

  const int rc = steps();
  prompts_->endKeypadWindow();
  ZQLOG(kLogInfo, "CBrixWebATMATL::%s rtn %d", f.method, rc);
  return record(rc);
}

namespace {

// composeData of the inquiry: PCode, check id, account.
std::string inquiryData(const Fields& f, const std::string&) { return f[0].second + f[1].second + f[2].second; }
bool inquiryRule(const Fields& f) { return f[1].second.size() + f[2].second.size() == 24; }

// composeData of the others: PCode, the amount, then the fields from the
// third on, in the order the method lists them (the amount is the second).
std::string amountData(const Fields& f, const std::string& amount) {
  std::string data = f[0].second + amount;
  for (std::size_t i = 2; i < f.size(); ++i) data += f[i].second;
  return data;
}

}  // namespace

HRESULT WebAtmObject::DoInquiryTAC(BSTR PIN, BSTR bTermainalDeviceCheckID, BSTR bAccountNo, BSTR bPCode,
                                   INT* Ret) {
  const PinText pin(PIN);
  const TacFields f{"DoInquiryTAC",
                    u"餘額查詢 Balance Inquary",
                    pin.value,
                    {{"bPCode", text950(bPCode)},
                     {"bTermainalDeviceCheckID", text950(bTermainalDeviceCheckID)},
                     {"bAccountNo", text950(bAccountNo)}},
                    {},
                    "",
                    inquiryData,
                    inquiryRule,
                    31,
                    false,
                    StatusTable::Transaction};
  const LONG rc = transaction(f);
  if (Ret != nullptr) *Ret = rc;
  return S_OK;
}

namespace {

// A transaction with an amount: its second field. The PCode comes first,
// the fields after the amount follow in the order given.
WebAtmObject::TacFields withAmount(const char* method, const char16_t* title, const std::string& pin,
                                   Fields fields, Fields alsoRequired = {},
                                   StatusTable table = StatusTable::Transaction) {
  std::string amount = fields[1].second;
  return {method, title,      pin, std::move(fields), std::move(alsoRequired), std::move(amount),
          amountData, nullptr, 127, true, table};
}

}  // namespace

HRESULT WebAtmObject::DoTransferTAC(BSTR PIN, BSTR bTermainalDeviceID, BSTR bTermainalDeviceCheckID,
                                    BSTR bOutBankNo, BSTR bOutAccountNo, BSTR bInBankNo,
                                    BSTR bInAccountNo, BSTR bAmount, BSTR bPCode,
                                    BSTR bServerDataTime, INT* Ret) {
  const PinText pin(PIN);
  const LONG rc = transaction(withAmount(
      "DoTransferTAC", u"轉帳確認 Transfer Verification", pin.value,
      {{"bPCode", text950(bPCode)},
       {"bAmount", text950(bAmount)},
       {"bTermainalDeviceID", text950(bTermainalDeviceID)},
       {"bTermainalDeviceCheckID", text950(bTermainalDeviceCheckID)},
       {"bServerDataTime", text950(bServerDataTime)},
       {"bInAccountNo", text950(bInAccountNo)},
       {"bOutAccountNo", text950(bOutAccountNo)}},
      // The bank numbers must be there but are not part of composeData.
      {{"bOutBankNo", text950(bOutBankNo)}, {"bInBankNo", text950(bInBankNo)}}));
  if (Ret != nullptr) *Ret = rc;
  return S_OK;
}

HRESULT WebAtmObject::DoPayTaxTAC(BSTR PIN, BSTR bPCode, BSTR bAmount, BSTR bTermainalDeviceID,
                                  BSTR bTermainalDeviceCheckID, BSTR bServerDataTime, BSTR bTaxType,
                                  BSTR bAccountNo, BSTR bWriteOffAccountNo, INT* Ret) {
  const PinText pin(PIN);
  const LONG rc = transaction(withAmount(
      "DoPayTaxTAC", u"繳費稅確認 Payment Verification", pin.value,
      {{"bPCode", text950(bPCode)},
       {"bAmount", text950(bAmount)},
       {"bTermainalDeviceID", text950(bTermainalDeviceID)},
       {"bTermainalDeviceCheckID", text950(bTermainalDeviceCheckID)},
       {"bServerDataTime", text950(bServerDataTime)},
       {"bTaxType", text950(bTaxType)},
       {"bAccountNo", text950(bAccountNo)},
       {"bWriteOffAccountNo", text950(bWriteOffAccountNo)}}));
  if (Ret != nullptr) *Ret = rc;
  return S_OK;
}

HRESULT WebAtmObject::DoPayFeeTAC(BSTR PIN, BSTR bPCode, BSTR bAmount, BSTR bTermainalDeviceID,
                                  BSTR bTermainalDeviceCheckID, BSTR bServerDataTime,
                                  BSTR bOutAccountNo, INT* Ret) {
  const PinText pin(PIN);
  // The fee payment's VERIFY and TAC have no 6E00 row.
  const LONG rc = transaction(withAmount(
      "DoPayFeeTAC", u"全國繳費稅確認 Payment Verification", pin.value,
      {{"bPCode", text950(bPCode)},
       {"bAmount", text950(bAmount)},
       {"bTermainalDeviceID", text950(bTermainalDeviceID)},
       {"bTermainalDeviceCheckID", text950(bTermainalDeviceCheckID)},
       {"bServerDataTime", text950(bServerDataTime)},
       {"bOutAccountNo", text950(bOutAccountNo)}},
      {}, StatusTable::TransactionNo6E00));
  if (Ret != nullptr) *Ret = rc;
  return S_OK;
}

HRESULT WebAtmObject::GetTAC(BSTR bData, INT iFlags, BSTR* Ret) {
  const std::string given = text950(bData);
  std::string answerHex;
  auto steps = [&]() -> int {
    if (!m_bServerVerified) return kGateClosed;
    if (m_pCard == nullptr) return kNoConnection;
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
      rc = verify(pin.value, false, true);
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
