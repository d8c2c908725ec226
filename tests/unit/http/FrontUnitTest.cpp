// In-process pieces of the main program: the key-hiding routine, the
// page origin taken from Origin or Referer, and the key set chosen by the OS flag.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "service/HttpFront.h"
#include "service/PageOrigin.h"
#include "service/SeenLast.h"
#include "service/Key.h"
#include "service/ZQWhiteBoxUtilCore.h"

namespace {

// Each entry of rows points into this object's own cells, so the table is only used in place; a
// copy's rows would still point at the original's cells. Cell values run from base upward in row
// order, so with base 0x1234 the cell at row 1, column 2 holds 0x1234 + 11.
struct Table {
  std::uint16_t cells[9][9];
  const std::uint16_t* rows[9];
  explicit Table(std::uint16_t base) {
    for (int r = 0; r < 9; ++r) {
      for (int c = 0; c < 9; ++c) cells[r][c] = static_cast<std::uint16_t>(base + r * 9 + c);
      rows[r] = cells[r];
    }
  }
};

// Copies the result before handing it to ZQWhiteBoxResultFinal, which overwrites the text and
// clears the pointer. The buffer itself is still freed here through the saved copy of the pointer.
// A null result comes back as "<null>", so a failed call shows up in a comparison instead of
// crashing.
std::string keyText(const Table& t, std::int32_t seed) {
  char* text = getZQWhiteboxResult(t.rows, 9, seed);
  if (text == nullptr) return "<null>";
  std::string out = text;
  char* kept = text;
  ZQWhiteBoxResultFinal(&text);
  std::free(kept);
  return out;
}

TEST(KeyHiding, SameTableAndSeedGiveTheSameKeyDespiteTheRandomBlinding) {
  const Table t(0x1234);
  // Called twice with the same table and seed, the result must match exactly. So whatever random
  // blinding happens inside must not change the key that comes out.
  const std::string a = keyText(t, 42);
  EXPECT_EQ(a, keyText(t, 42));
  EXPECT_EQ(a.size(), 72u * 4);  // nine tenths of 81 cells, four hex digits each
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// One table with seeds 1, 2 and -7, and a second table with seed 1, must give four distinct keys.
// A set of four entries proves that no two collided.
TEST(KeyHiding, SeedAndTableBothChangeTheKey) {
  const Table t(0x1234), u(0x4321);
  std::set<std::string> keys{keyText(t, 1), keyText(t, 2), keyText(t, -7), keyText(u, 1)};
  EXPECT_EQ(keys.size(), 4u);
}

TEST(KeyHiding, RefusesBadArguments) {
  const Table t(1);
  // A null row array and row counts of 1 and 65 all return null, while 9 rows are accepted
  // elsewhere.
  EXPECT_EQ(getZQWhiteboxResult(nullptr, 9, 1), nullptr);
  EXPECT_EQ(getZQWhiteboxResult(t.rows, 1, 1), nullptr);
  EXPECT_EQ(getZQWhiteboxResult(t.rows, 65, 1), nullptr);
}

TEST(KeyHiding, FinalOverwritesTheTextAndClearsThePointer) {
  const Table t(7);
  char* text = getZQWhiteboxResult(t.rows, 9, 3);
  ASSERT_NE(text, nullptr);
  const std::string before = text;
  char* kept = text;
  ZQWhiteBoxResultFinal(&text);
  EXPECT_EQ(text, nullptr);
  // The old buffer is read after Final to show its contents were overwritten in place. It is
  // compared over the original length, since a terminator may have been written earlier in it.
  EXPECT_NE(std::string(kept, before.size()), before);
  std::free(kept);
  ZQWhiteBoxResultFinal(&text);    // a pointer to NULL: only a warning
  ZQWhiteBoxResultFinal(nullptr);  // a NULL pointer: only a warning
}

struct OriginCase {
  const char* text;
  const char* origin;  // nullptr: none
};

// Takes the parser as a function pointer, so the Origin and Referer tables run through the same
// check. A null expected origin means no value may come back. An ASSERT_TRUE failure returns from
// this helper, which skips the cases after it.
template <std::size_t N>
void expectOrigins(std::optional<std::string> (*originOf)(std::string_view), const OriginCase (&cases)[N]) {
  for (const OriginCase& c : cases) {
    const std::optional<std::string> got = originOf(c.text);
    if (c.origin == nullptr) {
      EXPECT_FALSE(got) << c.text << " gave " << got.value_or("");
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.origin) << c.text;
    }
  }
}

// Origins compare in their serialised form; a text that is no origin (the
// rotating strings a non-browser client writes) gives none.
TEST(PageOrigin, OriginHeaderIsSerialisedOrRefused) {
  // Worked examples: the scheme and host are lower-cased, and a default port is dropped. Both 443
  // for https/wss and 80 for http count, even when written as 0443. A port that is not the default
  // is kept, as with 80 on https. Any path, query, user part, space, line break or bad port makes
  // the text refused.
  const OriginCase cases[] = {
      {"https://bank.example", "https://bank.example"},
      {"HTTPS://Bank.EXAMPLE", "https://bank.example"},
      {"HTTPS://Bank.Example:443", "https://bank.example"},
      {"Wss://bank.example:443", "wss://bank.example"},
      {"hTTp://[::1]:80", "http://[::1]"},
      {"HTTPS://bank.example:80", "https://bank.example:80"},
      {"https://bank.example:443", "https://bank.example"},
      {"http://bank.example:80", "http://bank.example"},
      {"https://bank.example:0443", "https://bank.example"},
      {"https://bank.example:80", "https://bank.example:80"},
      {"http://localhost:8000", "http://localhost:8000"},
      {"chrome-extension://abc", "chrome-extension://abc"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::1]", "http://[::1]"},
      {"rot1", nullptr},
      {"rot1://", nullptr},
      {"https://", nullptr},
      {"https://bank.example/", nullptr},
      {"https://bank.example/a", nullptr},
      {"https://bank.example:", nullptr},
      {"https://bank.example:65536", nullptr},
      {"https://bank.example:8x", nullptr},
      {"https://user@bank.example", nullptr},
      {"https://bank example", nullptr},
      {"https://bank.example\r\nX: 1", nullptr},
      {"1https://bank.example", nullptr},
      {"https://[::1", nullptr},
      {"https://[zz]", nullptr},
      {"https://bank.example?x", nullptr},
  };
  expectOrigins(brix::service::originOfOriginHeader, cases);
  // Past the longest host name.
  EXPECT_FALSE(brix::service::originOfOriginHeader("https://" + std::string(254, 'a')));
}

// A server thread keeps the last origin it worked out: the answer follows
// the question (two pages served in turn by one thread, each gets its own),
// a refused text is asked again each time and never stands for another.
TEST(PageOrigin, ThreadsLastOriginFollowsTheHeader) {
  brix::service::TextSeenLast last;
  int computed = 0;
  // Counts every real parse, so each step can tell a cache hit from a recomputation.
  auto origin = [&computed](const char* text) {
    ++computed;
    return brix::service::originOfOriginHeader(text);
  };
  struct Step {
    const char* header;
    const char* origin;  // nullptr: refused
    int computedSoFar;
  };
  const Step steps[] = {
      {"https://bank.example", "https://bank.example", 1},
      {"https://bank.example", "https://bank.example", 1},
      {"HTTPS://bank.example", "https://bank.example", 2},
      {"https://evil.example:8443", "https://evil.example:8443", 3},
      {"https://bank.example", "https://bank.example", 4},
      {"rot1", nullptr, 5},
      {"rot1", nullptr, 6},
      {"https://bank.example", "https://bank.example", 6},
      {"https://bank.example/", nullptr, 7},
      {"https://bank.example", "https://bank.example", 7},
  };
  for (const Step& s : steps) {
    const std::optional<std::string> got = last.answerFromOneEntryCache(s.header, origin);
    if (s.origin == nullptr) {
      EXPECT_FALSE(got) << s.header;
    } else {
      ASSERT_TRUE(got) << s.header;
      EXPECT_EQ(*got, s.origin) << s.header;
    }
    EXPECT_EQ(computed, s.computedSoFar) << s.header;
  }
}

// The origin is everything before the first '/', '?' or '#' after the host, normalised as for
// Origin. A missing scheme, a user part or an empty host gives none.
TEST(PageOrigin, RefererGivesTheOriginBeforeItsPath) {
  const OriginCase cases[] = {
      {"https://bank.example/a/b", "https://bank.example"},
      {"https://bank.example", "https://bank.example"},
      {"http://localhost:8000/", "http://localhost:8000"},
      {"https://bank.example:8443/x?y=/z", "https://bank.example:8443"},
      {"https://Bank.Example:443?q", "https://bank.example"},
      {"https://bank.example#f", "https://bank.example"},
      {"bank.example/a", nullptr},
      {"bank.example", nullptr},
      {"https://user:pw@bank.example/", nullptr},
      {"https:///a", nullptr},
      {"rot7/a/b", nullptr},
  };
  expectOrigins(brix::service::originOfReferer, cases);
}

// Only these values are checked: 0, 0x1 and 0x200001 give Rsa, while 0x200000 and 0x100 give Ec.
TEST(ServerKeyKind, RsaForNoEditionAndWindowsXpElseEc) {
  using brix::service::KeyKind;
  using brix::service::serverKeyKind;
  EXPECT_EQ(serverKeyKind(0), KeyKind::Rsa);
  EXPECT_EQ(serverKeyKind(0x1), KeyKind::Rsa);
  EXPECT_EQ(serverKeyKind(0x200001), KeyKind::Rsa);
  EXPECT_EQ(serverKeyKind(0x200000), KeyKind::Ec);
  EXPECT_EQ(serverKeyKind(0x100), KeyKind::Ec);
}

}  // namespace
