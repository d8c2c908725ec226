// The per-site limit on wrong challenge answers, on a clock of the test's
// own: each site's count, the budget that never-right sites share, the
// right-answered sites kept across runs, and the calling page each thread
// names.
#include "platform/core/GateAnswerLimit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace brix {
namespace {

constexpr char kBank[] = "https://bank.example";
constexpr char kEvil[] = "https://evil.example";
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kRefill = GateAnswerLimit::kBudgetRefillMs;
// A limit whose shared budget never runs out: the sites' own counts alone.
constexpr std::uint32_t kNoBudget = UINT32_MAX;

void wrong(GateAnswerLimit& limit, const std::string& site, int times, std::int64_t now) {
  for (int i = 0; i < times; ++i) limit.record(site, false, now);
}

std::string nth(std::size_t i) { return "https://o" + std::to_string(i) + ".example"; }

TEST(GateAnswerLimit, FiveFreeWrongAnswersThenAWaitThatDoubles) {
  GateAnswerLimit limit(kNoBudget);
  std::int64_t now = 1'000'000;
  wrong(limit, kEvil, 4, now);
  EXPECT_EQ(limit.waitMs(kEvil, now), 0);
  wrong(limit, kEvil, 1, now);
  EXPECT_EQ(limit.waitMs(kEvil, now), kMinute);
  EXPECT_EQ(limit.waitMs(kEvil, now + kMinute - 1), 1);
  EXPECT_EQ(limit.waitMs(kBank, now), 0) << "another site is not affected";
  // Each wrong answer once the wait is over doubles it.
  for (const std::int64_t expected : {2 * kMinute, 4 * kMinute, 8 * kMinute}) {
    now += limit.waitMs(kEvil, now);
    EXPECT_EQ(limit.waitMs(kEvil, now), 0);
    wrong(limit, kEvil, 1, now);
    EXPECT_EQ(limit.waitMs(kEvil, now), expected);
  }
  // The doubling stops at a day, however many answers come.
  wrong(limit, kEvil, 200, now);
  EXPECT_EQ(limit.waitMs(kEvil, now), GateAnswerLimit::kLongestWaitMs);
}

TEST(GateAnswerLimit, ARightAnswerClearsTheCount) {
  GateAnswerLimit limit;
  wrong(limit, kBank, 4, 0);
  limit.record(kBank, true, 0);
  wrong(limit, kBank, 4, 0);
  EXPECT_EQ(limit.waitMs(kBank, 0), 0);
  wrong(limit, kBank, 1, 0);
  EXPECT_EQ(limit.waitMs(kBank, 0), kMinute);
}

TEST(GateAnswerLimit, ManySitesDoNotFreeAWaitingOne) {
  GateAnswerLimit limit(kNoBudget);
  wrong(limit, kEvil, 5, 0);
  for (std::size_t i = 0; i < 3 * GateAnswerLimit::kSitesKept; ++i) limit.record(nth(i), false, 10);
  EXPECT_EQ(limit.waitMs(kEvil, 10), kMinute - 10);
}

TEST(GateAnswerLimit, AFullTableOfWaitingSitesMakesNewOnesWaitButNotARightAnsweredOne) {
  GateAnswerLimit limit(kNoBudget);
  limit.record(kBank, true, 0);
  // Every place taken by a site waiting two minutes (six wrong answers).
  for (std::size_t i = 0; i < GateAnswerLimit::kSitesKept; ++i) wrong(limit, nth(i), 6, 0);
  const std::int64_t now = kMinute + 1;
  const char* fresh = "https://fresh.example";
  EXPECT_EQ(limit.waitMs(fresh, now), 2 * kMinute - now) << "waits until the first place is free";
  EXPECT_EQ(limit.waitMs(kBank, now), 0) << "a site that answered right takes no place";
  // Answers, had they been compared, take no waiting site's place.
  wrong(limit, fresh, 10, now);
  wrong(limit, kBank, 4, now);
  for (std::size_t i = 0; i < GateAnswerLimit::kSitesKept; ++i) {
    ASSERT_EQ(limit.waitMs(nth(i), now), 2 * kMinute - now) << nth(i);
  }
  EXPECT_EQ(limit.waitMs(kBank, now), 0);
  wrong(limit, kBank, 1, now);
  EXPECT_EQ(limit.waitMs(kBank, now), kMinute) << "held by its own fifth wrong answer";
  // Once the waits are over, places are free again.
  EXPECT_EQ(limit.waitMs(fresh, 2 * kMinute), 0);
}

TEST(GateAnswerLimit, NeverRightSitesShareABudgetThatSparesSitesThatAnsweredRight) {
  GateAnswerLimit limit;
  limit.record(kBank, true, 0);
  const std::int64_t start = 1000;
  // One wrong answer each from many sites, none of them waiting on its own.
  for (std::uint32_t i = 0; i < GateAnswerLimit::kBudgetBurst - 1; ++i) limit.record(nth(i), false, start + i);
  const char* fresh = "https://fresh.example";
  EXPECT_EQ(limit.waitMs(fresh, start + 100), 0) << "within the budget";
  limit.record(nth(99), false, start + 100);
  EXPECT_EQ(limit.waitMs(fresh, start + 100), kRefill - 100) << "until the budget fills by one";
  EXPECT_EQ(limit.waitMs(nth(0), start + 100), kRefill - 100);
  EXPECT_EQ(limit.waitMs(kBank, start + 100), 0) << "a bank that answered right is not held";
  wrong(limit, kBank, 4, start + 100);
  EXPECT_EQ(limit.waitMs(kBank, start + 100), 0) << "nor does it spend the budget";
  EXPECT_EQ(limit.waitMs(fresh, start + kRefill), 0) << "one more";
  limit.record(fresh, false, start + kRefill);
  EXPECT_EQ(limit.waitMs(nth(0), start + kRefill), kRefill);
  // The bank's own wrong answers still count for it.
  wrong(limit, kBank, 1, start + kRefill);
  EXPECT_EQ(limit.waitMs(kBank, start + kRefill), kMinute);
}

// The most compared wrong answers within any span of `span` milliseconds.
std::size_t mostWithin(const std::vector<std::int64_t>& times, std::int64_t span) {
  std::size_t most = 0;
  std::size_t first = 0;
  for (std::size_t last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= span) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// Two simulated days of never-right sites guessing as fast as they are let:
// whatever their number and rhythm, the compared wrong answers of any day
// stay within the cap, and the cap is what holds them (it is reached).
TEST(GateAnswerLimit, ASimulatedDayOfManySitesStaysWithinTheDailyCap) {
  struct Rhythm {
    const char* name;
    std::size_t sites;        // distinct sites taking turns
    std::int64_t stepMs;      // one try every stepMs
    std::size_t triesAtStep;  // tries at each step, each from the next site
  };
  const Rhythm rhythms[] = {
      {"one site", 1, 1000, 1},
      {"five sites, one try a second", 5, 1000, 1},
      {"100 000 sites, one try a second", 100'000, 1000, 1},
      {"40 sites at each minute's start", 40, kMinute, 40},
      {"400 sites at each minute's start", 400, kMinute, 400},
  };
  constexpr std::int64_t kDay = GateAnswerLimit::kDayMs;
  for (const Rhythm& r : rhythms) {
    GateAnswerLimit limit;
    limit.record(kBank, true, 0);
    std::vector<std::int64_t> compared;
    std::size_t next = 0;
    for (std::int64_t now = 0; now < 2 * kDay; now += r.stepMs) {
      for (std::size_t t = 0; t < r.triesAtStep; ++t) {
        const std::string site = nth(next++ % r.sites);
        if (limit.waitMs(site, now) != 0) continue;
        compared.push_back(now);
        limit.record(site, false, now);
      }
      // The bank's page, which answered right before, is never held.
      ASSERT_EQ(limit.waitMs(kBank, now), 0) << r.name;
    }
    const std::size_t most = mostWithin(compared, kDay);
    EXPECT_LE(most, GateAnswerLimit::kWrongAnswersPerDay) << r.name;
    // (The cap counts a day's both ends; a day's span here counts one.)
    if (r.sites >= 40) {
      EXPECT_GE(most, GateAnswerLimit::kWrongAnswersPerDay - 1) << r.name;
    }
  }
  // The cap keeps a gate shut for a day with a probability above 99 %: each
  // compared answer opens it with one chance in 32768.
  EXPECT_LT(GateAnswerLimit::kWrongAnswersPerDay / 32768.0, 0.01);
}

std::string runDir() {
  const char* d = std::getenv("BRIX_TEST_RUN_DIR");
  return d != nullptr ? d : std::filesystem::temp_directory_path().string();
}

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(GateAnswerLimit, RightAnsweredSitesAreKeptAcrossRunsAndTheOldestGivesWay) {
  const std::string path = runDir() + "/AnsweredSites";
  std::filesystem::remove(path);
  {
    GateAnswerLimit run1;
    run1.keepRightSitesIn(path);
    EXPECT_FALSE(run1.answeredRight(kBank)) << "no file: none";
    EXPECT_TRUE(run1.record(kBank, true, 0));
    EXPECT_TRUE(run1.record(kEvil, false, 0));
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(linesOf(path), std::vector<std::string>{kBank});

  // The next run: the bank is held only by its own wrong answers, while the
  // never-right sites spent the budget.
  GateAnswerLimit run2;
  run2.keepRightSitesIn(path);
  EXPECT_TRUE(run2.answeredRight(kBank));
  for (std::uint32_t i = 0; i < GateAnswerLimit::kBudgetBurst; ++i) run2.record(nth(i), false, 0);
  EXPECT_GT(run2.waitMs("https://fresh.example", 0), 0);
  EXPECT_EQ(run2.waitMs(kBank, 0), 0);

  // Bounded: the site answered right longest ago gives way; a site that
  // answers right again is the newest. (A full file written here: each
  // right answer publishes the file, synced.)
  {
    std::ofstream out(path, std::ios::trunc);
    out << kBank << "\n";
    for (std::size_t i = 0; i < GateAnswerLimit::kRightSitesKept - 1; ++i) out << nth(i) << "\n";
  }
  GateAnswerLimit run3;
  run3.keepRightSitesIn(path);
  EXPECT_TRUE(run3.record(kBank, true, 0));
  EXPECT_TRUE(run3.record("https://one-more.example", true, 0));
  EXPECT_FALSE(run3.answeredRight(nth(0)));
  EXPECT_TRUE(run3.answeredRight(nth(1)));
  EXPECT_TRUE(run3.answeredRight(kBank));
  std::vector<std::string> kept = linesOf(path);
  ASSERT_EQ(kept.size(), GateAnswerLimit::kRightSitesKept);
  EXPECT_EQ(kept[0], nth(1));
  EXPECT_EQ(kept[kept.size() - 2], kBank);
  EXPECT_EQ(kept.back(), "https://one-more.example");
}

TEST(GateAnswerLimit, AKeptFileIsReadLeniently) {
  const std::string path = runDir() + "/AnsweredSites";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> right, notRight;
  } cases[] = {
      {"CR LF lines, no final line end",
       "https://a.example\r\nhttps://b.example",
       {"https://a.example", "https://b.example"},
       {}},
      {"blank, spaced and overlong lines skipped",
       "\n  https://spaced.example\nno-scheme\nhttps://" + std::string(600, 'x') + "\nhttps://ok.example\n",
       {"https://ok.example"},
       {"https://spaced.example", "  https://spaced.example", "no-scheme"}},
      {"only the last lines of a longer file", [] {
         std::string t;
         for (std::size_t i = 0; i < GateAnswerLimit::kRightSitesKept + 5; ++i) t += nth(i) + "\n";
         return t;
       }(),
       {nth(5), nth(GateAnswerLimit::kRightSitesKept + 4)}, {nth(0), nth(4)}},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    GateAnswerLimit limit;
    limit.keepRightSitesIn(path);
    for (const std::string& s : c.right) EXPECT_TRUE(limit.answeredRight(s)) << c.name << ": " << s;
    for (const std::string& s : c.notRight) EXPECT_FALSE(limit.answeredRight(s)) << c.name << ": " << s;
  }
  // A folder at the name: nothing is read, and a right answer says the file
  // could not be written, naming it and the cause (the site is kept for the
  // run).
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  GateAnswerLimit limit;
  limit.keepRightSitesIn(path);
  EXPECT_FALSE(limit.record(kBank, true, 0));
  EXPECT_EQ(limit.writeFailure(), path + ": Is a directory (EISDIR)");
  EXPECT_TRUE(limit.answeredRight(kBank));
  std::filesystem::remove(path);
}

TEST(CallingPage, NamesThePageSiteForItsThreadAndScopeOnly) {
  EXPECT_EQ(callingPageSite(), "");
  {
    const CallingPage outer(kBank);
    EXPECT_EQ(callingPageSite(), kBank);
    EXPECT_FALSE(callingPageOpenedGate());
    {
      const CallingPage inner(kEvil);
      EXPECT_EQ(callingPageSite(), kEvil);
      noteCallingPageOpenedGate();
      EXPECT_TRUE(callingPageOpenedGate());
    }
    EXPECT_EQ(callingPageSite(), kBank);
    EXPECT_FALSE(callingPageOpenedGate()) << "the inner page's gate, not the outer's";
    std::string seen = "unset";
    std::thread([&seen] { seen = callingPageSite(); }).join();
    EXPECT_EQ(seen, "");
  }
  EXPECT_EQ(callingPageSite(), "");
  const CallingPage none(nullptr);
  EXPECT_EQ(callingPageSite(), "");
}

}  // namespace
}  // namespace brix
