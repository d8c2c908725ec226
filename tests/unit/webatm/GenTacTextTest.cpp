// The texts a GenerateTAC page sends: fields by position, confirmation
// lines, and the 14-character amount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webatm_component/GenTacText.h"

namespace brix::webatm {
namespace {

using Values = std::vector<std::string>;

TEST(GenTac, ValuesByPosition) {
  const struct {
    const char* text;
    Values values;
  } cases[] = {
      {"a:2500;b:CHK000000001;c:ACC000000002", {"2500", "CHK000000001", "ACC000000002"}},
      // Names are ignored; only the first ':' splits.
      {"x:1;y:12:30:00;z:3", {"1", "12:30:00", "3"}},
      // Blanks trimmed at both ends, not inside.
      {" a : 1 2 ; b:  3  ", {"1 2", "3"}},
      // A trailing ';' adds no value; empty pieces are skipped.
      {"a:1;b:2;", {"1", "2"}},
      {"a:1;;;b:2;;", {"1", "2"}},
      // A piece without ':' is its own value.
      {"2521;100", {"2521", "100"}},
      // An empty value inside stays in its place; a last empty one goes.
      {"a:1;b:;c:3", {"1", "", "3"}},
      {"a:1;b: ", {"1"}},
      {"a:1;b: ;c:", {"1", ""}},  // only the last one
      {"", {}},
      {";;;", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGenTac(c.text), c.values) << c.text;
}

TEST(GenTac, ConfirmationLinesAndMessage) {
  EXPECT_EQ(parseConfirmLines(" Amount: 100 ;;Account:123"), (Values{"Amount: 100", "Account:123"}));
  // A line with two or more ':' is cut before its second one; every line
  // ends with a line break, the last one too.
  EXPECT_EQ(confirmationMessage({"Time:12:30:00", "To:bank:branch:x", "plain"}),
            "Time:12\nTo:bank\nplain\n");
  EXPECT_EQ(confirmationMessage({}), "");
  // The message stops at its buffer; nothing is written past it.
  const std::string longLine(5000, 'x');
  const std::string message = confirmationMessage({longLine, longLine, "last"});
  EXPECT_EQ(message.size(), kConfirmMessageMax);
  EXPECT_EQ(message.substr(0, 5001), longLine + "\n");
}

TEST(GenTac, AmountField) {
  const struct {
    const char* amount;
    bool ok;
    const char* field;
  } cases[] = {
      {"1", true, "00000000000100"},
      {"100", true, "00000000010000"},
      {"123456789012", true, "12345678901200"},
      {"", true, "00000000000000"},
      {"1234567890123", false, ""},
  };
  for (const auto& c : cases) {
    std::string field;
    EXPECT_EQ(amountField(c.amount, field), c.ok) << c.amount;
    if (c.ok) {
      EXPECT_EQ(field, c.field) << c.amount;
    }
  }
}

}  // namespace
}  // namespace brix::webatm
