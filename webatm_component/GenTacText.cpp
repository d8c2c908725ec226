/*
 * Splits GenerateTAC's ';'-separated texts into values or lines, builds the confirmation message
 * from the lines and pads the amount. eachPiece does the splitting for both parsers, and
 * confirmationMessage takes the lines parseConfirmLines gives.
 */
#include "webatm_component/GenTacText.h"

#include "adapters/WebATMTacRows.h"

namespace brix::webatm {
namespace {

// Only spaces are trimmed; tabs and other blanks stay.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Calls `piece` for every non-empty piece between ';'.
template <typename F>
void eachPiece(std::string_view text, F piece) {
  while (!text.empty()) {
    // On the last piece find gives npos, and substr(0, npos) takes the rest; for example, "a;;b;"
    // yields "a" and "b".
    const std::size_t end = text.find(';');
    const std::string_view p = text.substr(0, end);
    if (!p.empty()) piece(p);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::string> parseGenTac(std::string_view text) {
  std::vector<std::string> values;
  eachPiece(text, [&](std::string_view p) {
    const std::size_t colon = p.find(':');
    // Only the first ':' splits, so "Acct: 12:34 " gives the value "12:34".
    values.emplace_back(trimmed(colon == std::string_view::npos ? p : p.substr(colon + 1)));
  });
  // Only one trailing empty value goes: "x:1;y:" yields just "1", while earlier empty values stay
  // so later values keep their positions.
  if (!values.empty() && values.back().empty()) values.pop_back();
  return values;
}

std::vector<std::string> parseConfirmLines(std::string_view text) {
  std::vector<std::string> lines;
  eachPiece(text, [&](std::string_view p) { lines.emplace_back(trimmed(p)); });
  return lines;
}

std::string confirmationMessage(const std::vector<std::string>& lines) {
  std::string message;
  for (const std::string& line : lines) {
    std::string_view shown = line;
    const std::size_t first = shown.find(':');
    if (first != std::string_view::npos) {
      const std::size_t second = shown.find(':', first + 1);
      // For example, "Amount:100:hidden" is shown as "Amount:100".
      if (second != std::string_view::npos) shown = shown.substr(0, second);
    }
    message.append(shown);
    message += '\n';
    // The check runs after the append, so the cut can fall inside a line and drop its '\n'.
    if (message.size() >= kConfirmMessageMax) {
      message.resize(kConfirmMessageMax);
      break;
    }
  }
  return message;
}

bool amountField(const std::string& amount, std::string& out) {
  if (amount.size() > kAmountDigits) return false;
  // For example, "1500" becomes twelve characters "000000001500" and then "00000000150000"; an
  // empty amount gives twelve zeros and "00".
  out.assign(kAmountDigits - amount.size(), '0');
  out += amount;
  out += "00";
  return true;
}

}  // namespace brix::webatm
