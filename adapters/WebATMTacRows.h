#pragma once
// The WebATM component's TAC transactions as const data, beside its method
// rows (WebATMMethods.def): GenerateTAC's PCode groups and the keys of the
// Do...TAC methods in the order the TAC data takes them. The component runs
// these rows; the method reference (docs/methods.md) describes them from the
// same rows. Titles are the texts of the reader-keypad windows (UTF-8).
#include <cstddef>

namespace brix::webatm {

enum class TacRule {
  CheckIdAndAccount,  // values 1 and 2 together exactly 24 characters
  LongValue2,         // value 2 at least 8 characters
  Amount,             // value 1 (the amount) at most 12 characters
};
// Where the group checks its rule, among its first steps.
enum class TacRuleAt { First, AfterSelect, AfterSerial };
// What a second serial read that got no answer does.
enum class TacSn2Failure { Compare, Fail };
// How the card is opened again after the confirmation.
enum class TacReopen {
  Reconnect,        // shared; 3011, 3005, 3999 on failure
  PromptIfFlagged,  // shared, its own code kept; with 0x30000 the re-insert prompt first
};

// A GenerateTAC group: it reads the first `values` values of GenTAC by
// position; value 0 is the PCode's text and value 1 the amount, except in
// the inquiry group.
struct TacGroup {
  int codes[4];
  std::size_t values;  // values of GenTAC the group reads
  TacRule rule;
  TacRuleAt ruleAt;
  TacSn2Failure sn2Failure;
  TacReopen reopen;
  const char* title;  // of the reader-keypad prompt
};

inline constexpr TacGroup kTacGroups[] = {
    {{2500}, 3, TacRule::CheckIdAndAccount, TacRuleAt::AfterSelect, TacSn2Failure::Compare, TacReopen::Reconnect,
     "餘額查詢 Balance Inquary"},
    {{2521, 2522, 2523, 2524}, 7, TacRule::LongValue2, TacRuleAt::AfterSelect, TacSn2Failure::Fail,
     TacReopen::Reconnect, "繳費稅確認"},
    {{2531, 2532, 2568}, 8, TacRule::Amount, TacRuleAt::AfterSerial, TacSn2Failure::Fail, TacReopen::Reconnect,
     "繳費稅確認"},
    {{2561, 2562, 2563, 2564}, 6, TacRule::Amount, TacRuleAt::First, TacSn2Failure::Compare,
     TacReopen::PromptIfFlagged, "轉帳確認"},
};

// A Do...TAC method: its keys in the order of the TAC data (the PCode
// first; with TacRule::Amount the amount second), the keys that must not be
// empty although they are not sent, the longest TAC data, and whether the
// card is pulled out, put back and compared before the PIN is verified.
struct TacMethod {
  const char* name;
  const char* keys[8];  // ends at the first null
  const char* alsoRequired[2];
  TacRule rule;  // CheckIdAndAccount or Amount
  std::size_t limit;
  bool reinsert;
  bool without6E00;  // VERIFY and the TAC command map 6E00 to 5001
  const char* title;  // of the reader-keypad window
};

inline constexpr TacMethod kDoInquiryTac{
    "DoInquiryTAC", {"bPCode", "bTermainalDeviceCheckID", "bAccountNo"}, {}, TacRule::CheckIdAndAccount, 31,
    false, false, "餘額查詢 Balance Inquary"};
inline constexpr TacMethod kDoTransferTac{
    "DoTransferTAC",
    {"bPCode", "bAmount", "bTermainalDeviceID", "bTermainalDeviceCheckID", "bServerDataTime", "bInAccountNo",
     "bOutAccountNo"},
    {"bOutBankNo", "bInBankNo"}, TacRule::Amount, 127, true, false, "轉帳確認 Transfer Verification"};
inline constexpr TacMethod kDoPayTaxTac{
    "DoPayTaxTAC",
    {"bPCode", "bAmount", "bTermainalDeviceID", "bTermainalDeviceCheckID", "bServerDataTime", "bTaxType",
     "bAccountNo", "bWriteOffAccountNo"},
    {}, TacRule::Amount, 127, true, false, "繳費稅確認 Payment Verification"};
inline constexpr TacMethod kDoPayFeeTac{
    "DoPayFeeTAC",
    {"bPCode", "bAmount", "bTermainalDeviceID", "bTermainalDeviceCheckID", "bServerDataTime", "bOutAccountNo"},
    {}, TacRule::Amount, 127, true, true, "全國繳費稅確認 Payment Verification"};

inline constexpr const TacMethod* kTacMethods[] = {&kDoInquiryTac, &kDoTransferTac, &kDoPayTaxTac, &kDoPayFeeTac};

// The inquiry's check id and account together (values 1 and 2).
inline constexpr std::size_t kInquiryIdAndAccount = 24;
// Value 2 of the 2521-2524 group: at least this many characters.
inline constexpr std::size_t kLongValue2Min = 8;
// The TAC command's data: at most this many bytes.
inline constexpr std::size_t kTacDataMax = 250;
// The amount field: at most this many characters, sent left-padded with '0'
// to that width and followed by "00".
inline constexpr std::size_t kAmountDigits = 12;
// The remove/re-insert prompt of the Do...TAC methods: its seconds.
inline constexpr unsigned kReinsertSeconds = 60;

}  // namespace brix::webatm
