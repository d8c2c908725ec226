#pragma once
// The texts a GenerateTAC page sends: the transaction fields
// ("name:value;name:value;...", used by position) and the lines the user
// confirms, and the amount as the card wants it.
#include <string>
#include <string_view>
#include <vector>

namespace brix::webatm {

// The values in order: pieces between ';' (empty pieces skipped), each
// piece's part after its first ':' (the whole piece without one), blanks
// trimmed at both ends. A last value that is empty is dropped.
std::vector<std::string> parseGenTac(std::string_view text);

// The lines in order: pieces between ';' (empty pieces skipped), blanks
// trimmed at both ends.
std::vector<std::string> parseConfirmLines(std::string_view text);

// The confirmation message: each line cut just before its second ':',
// followed by "\n" (the last one too); at most kConfirmMessageMax bytes, a
// longer message is cut there.
inline constexpr std::size_t kConfirmMessageMax = 8191;
std::string confirmationMessage(const std::vector<std::string>& lines);

// The amount left-padded with '0' to 12 characters, then "00". False for an
// amount of more than 12 characters.
bool amountField(const std::string& amount, std::string& out);

}  // namespace brix::webatm
