// GenerateTAC: the generic TAC method. The page names the transaction by
// its PCode and sends the fields as "name:value;..." (used by position) and,
// optionally, the lines the user confirms while pulling the card out and
// putting it back. The PCode's group decides the fields read, the checks
// and the order of the steps; the TAC command is the transactions' own.
#include <cstdlib>
#include <string>
#include <vector>

#include "adapters/WebATMTacRows.h"
#include "platform/core/Utf16.h"
#include "support/ZQConvert.h"
#include "support/ZQLog.h"
#include "webatm_component/CardAccess.h"
#include "webatm_component/GenTacText.h"
#include "webatm_component/WebAtmObject.h"

namespace brix::webatm {

using namespace brix::ole;

namespace {

constexpr int kLogInfo = ZQLOG_INFO;

// Scans the groups in table order and returns the first one whose codes list the PCode; it returns
// null when none does, which GenerateTAC answers with kNotBuilt.
const TacGroup* groupOf(int pcode) {
  for (const auto& g : kTacGroups) {
    for (int code : g.codes) {
      // A group with fewer than four codes leaves zeros in its array, so 0 is skipped and PCode 0
      // never matches a group.
      if (code != 0 && code == pcode) return &g;
    }
  }
  return nullptr;
}

// The group's rule and its composeData: 5005 when the rule fails.
int composeData(const TacGroup& g, const std::vector<std::string>& v, std::string& data) {
  if (g.rule == TacRule::CheckIdAndAccount) {
    // The caller has checked that v holds g.values entries, and every group reads at least three,
    // so v[1] and v[2] exist.
    if (v[1].size() + v[2].size() != kInquiryIdAndAccount) return kBadArgument;
    data = v[0] + v[1] + v[2];
  } else {
    if (g.rule == TacRule::LongValue2 && v[2].size() < kLongValue2Min) return kBadArgument;
    // The amount field has the same width in every group.
    std::string amount;
    if (!amountField(v[1], amount)) return kBadArgument;
    data = v[0] + amount;
    // Values after the first g.values are ignored even when the page sends more.
    for (std::size_t i = 2; i < g.values; ++i) data += v[i];
  }
  if (data.size() > kTacDataMax) return kBadArgument;
  ZQLOG(kLogInfo, "composeData len(%zu) %s", data.size(), data.c_str());
  return kOk;
}

// Converts through ZQMultiByteToWide. Empty input or a failed conversion both give an empty
// string, and then no confirmation window is shown.
std::u16string wide950(const std::string& text) {
  if (text.empty()) return {};
  int length = 0;
  char16_t* w = ZQMultiByteToWide(950, text.data(), static_cast<int>(text.size()), &length);
  if (w == nullptr) return {};
  // The converted buffer is copied into the string and then freed here.
  std::u16string out(w, static_cast<std::size_t>(length));
  std::free(w);
  return out;
}

}  // namespace

// Runs one group's steps in order: the rule check at the group's chosen point, the application
// select, the first serial read, the optional confirmation, reopening the card, the second serial
// read and its comparison, the PIN, and finally the TAC command. The first step that fails returns
// its code.
LONG WebAtmObject::generateTac(const TacGroup& g, const std::string& pin, const std::string& genTac,
                               const std::string& confirmData, int flags) {
  const std::vector<std::string> v = parseGenTac(genTac);
  // Fewer values than the group reads would make composeData index past the vector.
  if (v.size() < g.values) {
    ZQLOG(ZQLOG_ERROR, "GenTAC has %zu values, the PCode reads %zu", v.size(), g.values);
    return kBadArgument;
  }
  std::u16string message;
  if (!confirmData.empty()) message = wide950(confirmationMessage(parseConfirmLines(confirmData)));

  std::string data;
  std::string sn1;
  std::string sn2;
  std::uint32_t sw = 0;
  int rc = kOk;
  // Only one of these three checks runs, at the point the group's ruleAt names; with First, bad
  // fields are refused before the card is touched.
  if (g.ruleAt == TacRuleAt::First && (rc = composeData(g, v, data)) != kOk) return rc;
  if (selectApplication() != 0) return kSelectAidFailed;
  if (g.ruleAt == TacRuleAt::AfterSelect && (rc = composeData(g, v, data)) != kOk) return rc;
  // The first serial's transmission is not checked; a status word is.
  rc = readSerial("Card SN1", sn1, &sw);
  // Only a status word is mapped through the transaction table; a transmission error leaves sn1
  // empty and the call goes on.
  if (rc == ZQSC_STATUS_WORD && (rc = statusResult(StatusTable::Transaction, rc, sw)) != kOk) return rc;
  if (g.ruleAt == TacRuleAt::AfterSerial && (rc = composeData(g, v, data)) != kOk) return rc;

  // The confirmation is asked only when the page's confirm lines converted to text, and any
  // nonzero answer ends the call with that code.
  if (!message.empty()) {
    rc = prompts_->confirmTransaction(m_szReaderName, message);
    ZQLOG(kLogInfo, "UI_GenerateTACINFOCallBack rtn = %d", rc);
    if (rc != kOk) return rc;
  }

  // Reconnect groups reopen the shared connection and must select the application again. The
  // 2561-2564 group instead closes the connection and rescans the reader, and it may ask for the
  // card to be pulled out and put back.
  if (g.reopen == TacReopen::Reconnect) {
    if ((rc = reconnect()) != kOk) return rc;
    if (selectApplication() != 0) return kSelectAidFailed;
  } else {
    closeConnection();
    m_bExclusive = false;
    const int opened = ZQSCScanCardInReader(m_szReaderName, 0, &m_pCard);
    holdConnection(m_szReaderName);
    // The prompt runs when a bit of 0x30000 is set and 0x8000000 is clear; its result and the
    // reconnect's replace the scan's code, which is returned only when no prompt runs.
    if ((flags & 0x30000) != 0 && (flags & 0x8000000) == 0) {
      rc = prompts_->removeAndInsert(m_szReaderName, 60, 0x30000);
      if (rc != kOk) return rc;
      if ((rc = reconnect()) != kOk) return rc;
    } else if (opened != 0) {
      return opened;
    }
    // The select's result is only logged here, and the second serial read decides whether the call
    // goes on.
    ZQLOG(kLogInfo, "SELECT AID rtn %d", selectApplication());
  }

  rc = readSerial("Card SN2", sn2, &sw);
  if (rc == ZQSC_STATUS_WORD) {
    // Status word 0x6E00 on this read returns kSelectAidFailed before the table lookup.
    if (sw == 0x6E00) return kSelectAidFailed;
    if ((rc = statusResult(StatusTable::Transaction, rc, sw)) != kOk) return rc;
  } else if (rc != kOk && g.sn2Failure == TacSn2Failure::Fail) {
    return kFailed;
  }
  if (sn1 != sn2) return kSelectAidFailed;  // another card was put in

  // With the reader's keypad no VERIFY is sent here: only the group's title is shown, and the
  // keypad's PIN goes with the TAC command.
  if (m_bPinPadReader) {
    prompts_->keypadPrompt(brix::utf8ToUtf16(g.title));
  } else if ((rc = doVerifyPin(pin)) != kOk) {
    return rc;
  }
  // doGetTac stores the TAC and the TSN only when the card's answer holds at least 19 bytes.
  return doGetTac(data, StatusTable::Transaction);
}

HRESULT WebAtmObject::GenerateTAC(BSTR bPIN, INT bPCode, BSTR GenTAC, BSTR UserConirmData, INT iFlags,
                                  INT* Ret) {
  const CardCall call(*this);
  // Clearing the last TAC and TSN first means any failure below leaves both empty for GetTSAC and
  // GetTSN.
  forgetLastTac();
  const PinText pin(bPIN);
  const std::string genTac = text950(GenTAC);
  const std::string confirmData = text950(UserConirmData);
  LONG rc = kOk;
  // Nothing reaches the card until the server challenge has passed.
  if (!m_bServerVerified) {
    rc = kGateClosed;
  } else if (genTac.empty()) {
    rc = kBadArgument;
  } else {
    ZQLOG(kLogInfo, "CBrixWebATMATL::GenerateTAC PIN length %zu PCode %d GenTAC len(%zu) %s "
          "UserConirmData len(%zu) %s iFlags 0x%X",
          pin.value.size(), bPCode, genTac.size(), genTac.c_str(), confirmData.size(),
          confirmData.c_str(), static_cast<unsigned>(iFlags));
    // An unknown PCode is reported only after the connection check, so with no card the page gets
    // noConnection's code instead.
    const TacGroup* group = groupOf(bPCode);
    if (m_pCard == nullptr) {
      rc = noConnection();
    } else if (group == nullptr) {
      ZQLOG(kLogInfo, "----ZQ_RTN_FUNCTION_UNSUPPORT---- PCode %d GenTAC %s", bPCode, genTac.c_str());
      rc = kNotBuilt;
    } else {
      rc = generateTac(*group, pin.value, genTac, confirmData, iFlags);
    }
  }
  ZQLOG(kLogInfo, "CBrixWebATMATL::GenerateTAC rtn %ld", static_cast<long>(rc));
  // The page sees the result only through Ret; the HRESULT is S_OK on every path.
  if (Ret != nullptr) *Ret = record(rc);
  return S_OK;
}

}  // namespace brix::webatm
