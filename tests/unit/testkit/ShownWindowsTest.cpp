// The waits for windows and dialogs that come and go: a host whose list of
// open dialogs changes between any two readings, as a real one does while
// dialogs open and close on another thread.
#include <regex.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/testkit/ShownWindows.h"

namespace {

using brix::testkit::NewDialogs;
using namespace std::chrono_literals;

// Answers each reading of its list with the next one of a script; the last
// one stays.
struct ScriptedHost {
  std::vector<std::vector<std::uint64_t>> readings;
  std::size_t next = 0;
  std::vector<std::uint64_t> toplevels() {
    const std::size_t at = next < readings.size() ? next : readings.size() - 1;
    ++next;
    return readings[at];
  }
};

TEST(NewDialogs, TakesOnlyADialogListedAfterItWasMade) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint64_t>> readings;  // the first: before
    std::size_t count;
    std::optional<std::uint64_t> found;
  };
  const Case cases[] = {
      {"listed at the second reading", {{}, {}, {7}}, 1, 7},
      // The previous step's dialog is still listed, then gone, then the new
      // one shows: the old one is never taken for it.
      {"an old dialog is skipped", {{5}, {5}, {}, {}, {6}}, 1, 6},
      // Seen once and gone since: the answer is the dialog seen; whoever
      // acts on it is told by the host that it is gone.
      {"closing between readings", {{}, {9}, {}, {}, {}}, 1, 9},
      {"never listed", {{}}, 1, std::nullopt},
      {"the innermost of two", {{4}, {4, 8}, {4, 8, 9}}, 2, 9},
      {"two wanted, one shown", {{}, {8}}, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHost host{c.readings};
    const NewDialogs<ScriptedHost> dialogs(host);
    EXPECT_EQ(dialogs.wait(c.count, nullptr, 50ms), c.found);
  }
}

TEST(NewDialogs, AWaitEndsWhenTheDialogCanNoLongerCome) {
  ScriptedHost host{{{}}};
  const NewDialogs<ScriptedHost> dialogs(host);
  int asked = 0;
  // A bound of an hour: only `over` can end this wait.
  EXPECT_EQ(dialogs.wait(1, [&] { return ++asked == 3; }, 3600s), std::nullopt);
  EXPECT_EQ(asked, 3);
}

TEST(NewDialogs, WaitGoneNamesTheDialogsThatStayed) {
  ScriptedHost closes{{{3}, {3, 4}, {3, 4}, {3}}};
  EXPECT_TRUE(NewDialogs<ScriptedHost>(closes).waitGone(50ms).empty()) << "3 was open before: not ours";
  ScriptedHost stays{{{}, {4, 5}, {5}}};
  EXPECT_EQ(NewDialogs<ScriptedHost>(stays).waitGone(50ms), std::vector<std::uint64_t>{5});
}

// Whether `text` matches `pattern` as xdotool's --name compiles it.
bool xdotoolMatches(const std::string& pattern, const std::string& text) {
  regex_t re;
  if (::regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0) {
    ADD_FAILURE() << "not a pattern: " << pattern;
    return false;
  }
  const bool matched = ::regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  ::regfree(&re);
  return matched;
}

TEST(ShownWindows, TitlePatternMatchesTheTitleOnly) {
  struct Case {
    const char* title;
    const char* other;  // a title the pattern must not match
  };
  const Case cases[] = {
      {"Sign messages", "Sign messages 2"},
      {"Sign messages", "Re: Sign messages"},
      {"a.b", "axb"},
      {"Pay (100) [ok]?", "Pay 100 o"},
      {"x|y", "y"},
      {"$5 ^ 2 * 3 + 1 \\ {2}", "5 ^ 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string pattern = brix::testkit::exactTitlePattern(c.title);
    EXPECT_TRUE(xdotoolMatches(pattern, c.title)) << pattern;
    EXPECT_FALSE(xdotoolMatches(pattern, c.other)) << pattern;
  }
}

TEST(ShownWindows, AWindowNoServerShowsIsGone) {
  // No display at all (and no such window): every reading answers "gone".
  ::unsetenv("DISPLAY");
  EXPECT_EQ(brix::testkit::windowNow("0x1234"), std::nullopt);
  EXPECT_EQ(brix::testkit::windowNow(""), std::nullopt);
  EXPECT_TRUE(brix::testkit::windowsTitled("Sign messages").empty());
  EXPECT_TRUE(brix::testkit::waitForNoWindow("Sign messages", 10ms).empty());
}

}  // namespace
