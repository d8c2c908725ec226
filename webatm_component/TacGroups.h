#pragma once
// GenerateTAC's PCode groups as const data: GenerateTac.cpp runs them, and
// the method reference (docs/methods.md) describes them from the same rows.
// A group reads the first `values` values of GenTAC by position; value 0 is
// the PCode's text and value 1 the amount, except in the inquiry group.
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

struct TacGroup {
  int codes[4];
  std::size_t values;  // values of GenTAC the group reads
  TacRule rule;
  TacRuleAt ruleAt;
  TacSn2Failure sn2Failure;
  TacReopen reopen;
  const char16_t* title;  // of the reader-keypad prompt
  const char* what;       // the transaction, for the reference
};

inline constexpr TacGroup kTacGroups[] = {
    {{2500}, 3, TacRule::CheckIdAndAccount, TacRuleAt::AfterSelect, TacSn2Failure::Compare, TacReopen::Reconnect,
     u"餘額查詢 Balance Inquary", "balance inquiry"},
    {{2521, 2522, 2523, 2524}, 7, TacRule::LongValue2, TacRuleAt::AfterSelect, TacSn2Failure::Fail,
     TacReopen::Reconnect, u"繳費稅確認", "payment"},
    {{2531, 2532, 2568}, 8, TacRule::Amount, TacRuleAt::AfterSerial, TacSn2Failure::Fail, TacReopen::Reconnect,
     u"繳費稅確認", "payment"},
    {{2561, 2562, 2563, 2564}, 6, TacRule::Amount, TacRuleAt::First, TacSn2Failure::Compare,
     TacReopen::PromptIfFlagged, u"轉帳確認", "transfer"},
};

// The inquiry's check id and account together (values 1 and 2).
inline constexpr std::size_t kInquiryIdAndAccount = 24;
// Value 2 of the 2521-2524 group: at least this many characters.
inline constexpr std::size_t kLongValue2Min = 8;
// The TAC command's data: at most this many bytes.
inline constexpr std::size_t kTacDataMax = 250;
// The amount field: at most this many characters, sent left-padded with '0'
// to that width and followed by "00".
inline constexpr std::size_t kAmountDigits = 12;

}  // namespace brix::webatm
