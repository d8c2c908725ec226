/*
 * Maps a command's code and status word to a method's result through one shared table, checking
 * two tables' exceptions first, and sorts VERIFY answers about a PIN.
 */
#include "webatm_component/CardStatus.h"

#include <iterator>

#include "token/ZQSCUtil.h"

namespace brix::webatm {
namespace {

struct Row {
  std::uint16_t statusWord;
  int transaction;
  int read;
};

// Any status word not listed gives 5001 in both tables.
constexpr Row kRows[] = {
    {0x6608, 30, 5001},   {0x6610, 30, 5005},   {0x6620, 31, 31},     {0x69F0, 5070, 5001},
    {0x6E00, 3005, 5005}, {0x6602, 5001, 5005}, {0x6640, 5001, 5005}, {0x6700, 5001, 5005},
    {0x6B00, 5001, 5005}, {0x6D00, 5001, 5005},
};

}  // namespace

int statusResult(StatusTable table, int rc, const std::uint32_t& statusWord) {
  // Transmission codes and other codes pass through untouched.
  if (rc != ZQSC_STATUS_WORD) return rc;
  if (statusWord == 0x9000) return 0;
  // The exceptions come before the table: 0x6E00 gives 3005 for Transaction but 5001 here, and the
  // third table also turns 0x69F0, 5070 in the table, into 5001.
  if (statusWord == 0x6E00 && table == StatusTable::TransactionNo6E00) return 5001;
  if ((statusWord == 0x6E00 || statusWord == 0x69F0) &&
      table == StatusTable::TransactionNo69F0No6E00) {
    return 5001;
  }
  for (const Row& row : kRows) {
    if (row.statusWord == statusWord) {
      // All transaction tables read one column; for example, 0x6610 gives 30 after VERIFY but 5005
      // after a read.
      return table == StatusTable::Read ? row.read : row.transaction;
    }
  }
  return 5001;
}

PinAnswer pinAnswerOf(std::uint32_t statusWord) {
  switch (statusWord) {
    case 0x9000:
      return PinAnswer::Right;
    case 0x6608:
    case 0x6610:
    case 0x6620:
    case 0x6983:
      return PinAnswer::Wrong;
    default:
      // Example: 0x63C2 leaves 2 tries and 0x63C0 leaves 0; both count as Wrong.
      return triesLeftOf(statusWord) >= 0 ? PinAnswer::Wrong : PinAnswer::Other;
  }
}

int triesLeftOf(std::uint32_t statusWord) {
  return (statusWord & 0xFFF0u) == 0x63C0u ? static_cast<int>(statusWord & 0x0Fu) : -1;
}

}  // namespace brix::webatm
