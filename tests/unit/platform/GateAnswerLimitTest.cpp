// The per-site limit on wrong challenge answers, on a clock of the test's
// own: each site's count, the budget that never-right sites share, the
// right-answered sites kept across runs, and the calling page each thread
// names.
#include "platform/core/GateAnswerLimit.h"

#include "platform/core/CallingPage.h"
#include "platform/core/ReadFault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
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

constexpr GateComponent kGpki = GateComponent::Gpki;
constexpr GateComponent kWebAtm = GateComponent::WebAtm;

void wrong(GateAnswerLimit& limit, const std::string& site, int times, std::int64_t now,
           GateComponent component = kGpki) {
  for (int i = 0; i < times; ++i) limit.record(component, site, GateAnswer::Wrong, now);
}
void right(GateAnswerLimit& limit, const std::string& site, std::int64_t now, GateComponent component = kGpki) {
  limit.record(component, site, GateAnswer::Right, now);
}
std::int64_t waitOf(const GateAnswerLimit& limit, const std::string& site, std::int64_t now,
                    GateComponent component = kGpki) {
  return limit.waitMs(component, site, now);
}

std::string nth(std::size_t i) { return "https://o" + std::to_string(i) + ".example"; }

TEST(GateAnswerLimit, FiveFreeWrongAnswersThenAWaitThatDoubles) {
  GateAnswerLimit limit(kNoBudget);
  std::int64_t now = 1'000'000;
  wrong(limit, kEvil, 4, now);
  EXPECT_EQ(waitOf(limit, kEvil, now), 0);
  wrong(limit, kEvil, 1, now);
  EXPECT_EQ(waitOf(limit, kEvil, now), kMinute);
  EXPECT_EQ(waitOf(limit, kEvil, now + kMinute - 1), 1);
  EXPECT_EQ(waitOf(limit, kBank, now), 0) << "another site is not affected";
  // Each wrong answer once the wait is over doubles it.
  for (const std::int64_t expected : {2 * kMinute, 4 * kMinute, 8 * kMinute}) {
    now += waitOf(limit, kEvil, now);
    EXPECT_EQ(waitOf(limit, kEvil, now), 0);
    wrong(limit, kEvil, 1, now);
    EXPECT_EQ(waitOf(limit, kEvil, now), expected);
  }
  // The doubling stops at a day, however many answers come.
  wrong(limit, kEvil, 200, now);
  EXPECT_EQ(waitOf(limit, kEvil, now), GateAnswerLimit::kLongestWaitMs);
}

TEST(GateAnswerLimit, ARightAnswerClearsTheCount) {
  GateAnswerLimit limit;
  wrong(limit, kBank, 4, 0);
  right(limit, kBank, 0);
  wrong(limit, kBank, 4, 0);
  EXPECT_EQ(waitOf(limit, kBank, 0), 0);
  wrong(limit, kBank, 1, 0);
  EXPECT_EQ(waitOf(limit, kBank, 0), kMinute);
}

TEST(GateAnswerLimit, ManySitesDoNotFreeAWaitingOne) {
  GateAnswerLimit limit(kNoBudget);
  wrong(limit, kEvil, 5, 0);
  for (std::size_t i = 0; i < 3 * GateAnswerLimit::kSitesKept; ++i) wrong(limit, nth(i), 1, 10);
  EXPECT_EQ(waitOf(limit, kEvil, 10), kMinute - 10);
}

TEST(GateAnswerLimit, AFullTableOfWaitingSitesMakesNewOnesWaitButNotARightAnsweredOne) {
  GateAnswerLimit limit(kNoBudget);
  right(limit, kBank, 0);
  // Every place taken by a site waiting two minutes (six wrong answers).
  for (std::size_t i = 0; i < GateAnswerLimit::kSitesKept; ++i) wrong(limit, nth(i), 6, 0);
  const std::int64_t now = kMinute + 1;
  const char* fresh = "https://fresh.example";
  EXPECT_EQ(waitOf(limit, fresh, now), 2 * kMinute - now) << "waits until the first place is free";
  EXPECT_EQ(waitOf(limit, kBank, now), 0) << "a site that answered right takes no place";
  // Answers, had they been compared, take no waiting site's place.
  wrong(limit, fresh, 10, now);
  wrong(limit, kBank, 4, now);
  for (std::size_t i = 0; i < GateAnswerLimit::kSitesKept; ++i) {
    ASSERT_EQ(waitOf(limit, nth(i), now), 2 * kMinute - now) << nth(i);
  }
  EXPECT_EQ(waitOf(limit, kBank, now), 0);
  wrong(limit, kBank, 1, now);
  EXPECT_EQ(waitOf(limit, kBank, now), kMinute) << "held by its own fifth wrong answer";
  // Once the waits are over, places are free again.
  EXPECT_EQ(waitOf(limit, fresh, 2 * kMinute), 0);
}

TEST(GateAnswerLimit, NeverRightSitesShareABudgetThatSparesSitesThatAnsweredRight) {
  GateAnswerLimit limit;
  right(limit, kBank, 0);
  const std::int64_t start = 1000;
  // One wrong answer each from many sites, none of them waiting on its own.
  for (std::uint32_t i = 0; i < GateAnswerLimit::kBudgetBurst - 1; ++i) wrong(limit, nth(i), 1, start + i);
  const char* fresh = "https://fresh.example";
  EXPECT_EQ(waitOf(limit, fresh, start + 100), 0) << "within the budget";
  wrong(limit, nth(99), 1, start + 100);
  EXPECT_EQ(waitOf(limit, fresh, start + 100), kRefill - 100) << "until the budget fills by one";
  EXPECT_EQ(waitOf(limit, nth(0), start + 100), kRefill - 100);
  EXPECT_EQ(waitOf(limit, kBank, start + 100), 0) << "a bank that answered right is not held";
  wrong(limit, kBank, 4, start + 100);
  EXPECT_EQ(waitOf(limit, kBank, start + 100), 0) << "nor does it spend the budget";
  EXPECT_EQ(waitOf(limit, fresh, start + kRefill), 0) << "one more";
  wrong(limit, fresh, 1, start + kRefill);
  EXPECT_EQ(waitOf(limit, nth(0), start + kRefill), kRefill);
  // The bank's own wrong answers still count for it: the fifth in a row
  // takes it out of the kept set, and it waits as any never-right site.
  wrong(limit, kBank, 1, start + kRefill);
  EXPECT_EQ(waitOf(limit, kBank, start + kRefill), kRefill);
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
    right(limit, kBank, 0);
    std::vector<std::int64_t> compared;
    std::size_t next = 0;
    for (std::int64_t now = 0; now < 2 * kDay; now += r.stepMs) {
      for (std::size_t t = 0; t < r.triesAtStep; ++t) {
        const std::string site = nth(next++ % r.sites);
        if (waitOf(limit, site, now) != 0) continue;
        compared.push_back(now);
        wrong(limit, site, 1, now);
      }
      // The bank's page, which answered right before, is never held.
      ASSERT_EQ(waitOf(limit, kBank, now), 0) << r.name;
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

// A folder of its own for the kept files, and a day that the test sets.
struct KeptFiles {
  std::string folder;
  std::int64_t day = 20'000;
  KeptFiles() : folder(runDir() + "/kept-" + std::to_string(::getpid())) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  ~KeptFiles() { std::filesystem::remove_all(folder); }
  std::string gpki() const { return folder + "/AnsweredSites-GPKI"; }
  std::string webAtm() const { return folder + "/AnsweredSites-WebATM"; }
  std::function<std::int64_t()> clock() {
    return [this] { return day; };
  }
};

// A right answer to the built-in values is one anyone can give: it keeps no
// site, clears no count and spares no budget.
TEST(GateAnswerLimit, ARightAnswerToTheBuiltInValuesChangesNothing) {
  GateAnswerLimit limit;
  wrong(limit, kEvil, 4, 0);
  limit.record(kGpki, kEvil, GateAnswer::RightToBuiltInValues, 0);
  EXPECT_FALSE(limit.answeredRight(kGpki, kEvil));
  EXPECT_FALSE(limit.answeredRightAnywhere(kEvil));
  EXPECT_FALSE(limit.keepsAnySite());
  wrong(limit, kEvil, 1, 0);
  EXPECT_EQ(waitOf(limit, kEvil, 0), kMinute) << "the count was not cleared";
  // Nor does it spare the site the shared budget.
  for (std::uint32_t i = 0; i < GateAnswerLimit::kBudgetBurst; ++i) wrong(limit, nth(i), 1, 0);
  limit.record(kGpki, "https://self.example", GateAnswer::RightToBuiltInValues, 0);
  EXPECT_GT(waitOf(limit, "https://self.example", 0), 0);
}

// Each component keeps its own banks: a site that answered the GPKI gate
// right is held by the budget on the WebATM gate, where it never did.
TEST(GateAnswerLimit, SitesAreKeptPerComponent) {
  GateAnswerLimit limit;
  right(limit, kBank, 0, kGpki);
  EXPECT_TRUE(limit.answeredRight(kGpki, kBank));
  EXPECT_FALSE(limit.answeredRight(kWebAtm, kBank));
  EXPECT_TRUE(limit.answeredRightAnywhere(kBank));
  EXPECT_TRUE(limit.keepsAnySite());
  for (std::uint32_t i = 0; i < GateAnswerLimit::kBudgetBurst; ++i) wrong(limit, nth(i), 1, 0, kWebAtm);
  EXPECT_EQ(waitOf(limit, kBank, 0, kGpki), 0);
  EXPECT_GT(waitOf(limit, kBank, 0, kWebAtm), 0);
}

// Others arriving never push a kept bank out: sites answering right from
// more than the set holds find it full and are not kept. The bank leaves by
// age, or by its own fifth wrong answer in a row (then it waits like any
// site).
TEST(GateAnswerLimit, AKeptBankLeavesOnlyByAgeOrItsOwnWrongAnswers) {
  KeptFiles files;
  GateAnswerLimit limit(GateAnswerLimit::kBudgetBurst, files.clock());
  limit.keepAnsweredSitesIn(files.folder);
  right(limit, kBank, 0);
  for (std::size_t i = 0; i < AnsweredSites::kMax + 200; ++i) right(limit, nth(i), 0);
  EXPECT_TRUE(limit.answeredRight(kGpki, kBank));
  EXPECT_FALSE(limit.answeredRight(kGpki, nth(AnsweredSites::kMax + 100))) << "the set was full";
  for (std::uint32_t i = 0; i < GateAnswerLimit::kBudgetBurst + 5; ++i) wrong(limit, "https://m" + std::to_string(i) + ".example", 1, 0);
  EXPECT_EQ(waitOf(limit, kBank, 0), 0) << "the bank is not held by the budget the others spent";

  // Its own wrong answers: four are free and a right one clears them; the
  // fifth in a row takes it out, and it waits a minute.
  wrong(limit, kBank, 4, 0);
  right(limit, kBank, 0);
  wrong(limit, kBank, 4, 0);
  EXPECT_TRUE(limit.answeredRight(kGpki, kBank));
  EXPECT_EQ(waitOf(limit, kBank, 0), 0);
  wrong(limit, kBank, 1, 0);
  EXPECT_FALSE(limit.answeredRight(kGpki, kBank));
  EXPECT_GE(waitOf(limit, kBank, 0), kMinute) << "it waits as any site";

  // Age: a site whose last right answer is more than kKeptDays old is gone,
  // and its place is free for a new one.
  files.day += AnsweredSites::kKeptDays;
  EXPECT_TRUE(limit.answeredRight(kGpki, nth(0)));
  files.day += 1;
  EXPECT_FALSE(limit.answeredRight(kGpki, nth(0)));
  EXPECT_FALSE(limit.keepsAnySite()) << "every kept site aged out";
  right(limit, "https://new-bank.example", 0);
  EXPECT_TRUE(limit.keepsAnySite());
  EXPECT_TRUE(limit.answeredRight(kGpki, "https://new-bank.example"));
}

TEST(GateAnswerLimit, KeptSitesAreWrittenOnlyWhenTheSetChangesAndReadInTheNextRun) {
  KeptFiles files;
  {
    GateAnswerLimit run1(GateAnswerLimit::kBudgetBurst, files.clock());
    run1.keepAnsweredSitesIn(files.folder);
    EXPECT_FALSE(run1.answeredRight(kGpki, kBank)) << "no file: none";
    right(run1, kBank, 0);
    right(run1, kEvil, 0, kWebAtm);
    EXPECT_FALSE(std::filesystem::exists(files.gpki())) << "written only when asked";
    EXPECT_TRUE(run1.writeAnsweredSites());
    struct stat st{};
    ASSERT_EQ(::stat(files.gpki().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(linesOf(files.gpki()), std::vector<std::string>{std::string(kBank) + " 20000"});
    EXPECT_EQ(linesOf(files.webAtm()), std::vector<std::string>{std::string(kEvil) + " 20000"});

    // The same site answering right again that day, other sites' wrong
    // answers and a right answer to the built-in values change nothing.
    std::filesystem::remove(files.gpki());
    right(run1, kBank, 0);
    wrong(run1, kEvil, 3, 0);
    run1.record(kGpki, "https://self.example", GateAnswer::RightToBuiltInValues, 0);
    EXPECT_TRUE(run1.writeAnsweredSites());
    EXPECT_FALSE(std::filesystem::exists(files.gpki()));
    // A new day's right answer does.
    files.day += 1;
    right(run1, kBank, 0);
    EXPECT_TRUE(run1.writeAnsweredSites());
    EXPECT_EQ(linesOf(files.gpki()), std::vector<std::string>{std::string(kBank) + " 20001"});
  }
  GateAnswerLimit run2(GateAnswerLimit::kBudgetBurst, files.clock());
  run2.keepAnsweredSitesIn(files.folder);
  EXPECT_TRUE(run2.answeredRight(kGpki, kBank));
  EXPECT_FALSE(run2.answeredRight(kWebAtm, kBank));
  EXPECT_TRUE(run2.answeredRight(kWebAtm, kEvil));
  for (std::uint32_t i = 0; i < GateAnswerLimit::kBudgetBurst; ++i) wrong(run2, nth(i), 1, 0);
  EXPECT_GT(waitOf(run2, "https://fresh.example", 0), 0);
  EXPECT_EQ(waitOf(run2, kBank, 0), 0);

  // A folder at the file's name: the site is kept for the run, and the
  // writing says it failed, naming the file and the cause.
  std::filesystem::remove(files.gpki());
  std::filesystem::create_directory(files.gpki());
  right(run2, "https://other-bank.example", 0);
  std::string failure;
  EXPECT_FALSE(run2.writeAnsweredSites(&failure));
  EXPECT_EQ(failure, files.gpki() + ": Is a directory (EISDIR)");
  EXPECT_TRUE(run2.answeredRight(kGpki, "https://other-bank.example"));
}

// Two services of one user on one data folder (IPC folders of their own)
// share the kept file, each having read it at its start: whichever writes
// first, the file ends with the sites both kept and without the one that
// left by its own wrong answers; the later writer learns the earlier's sites.
TEST(GateAnswerLimit, TwoServicesOnOneFolderKeepEachOthersSites) {
  KeptFiles files;
  const std::string a = "https://a-bank.example";
  const std::string b = "https://b-bank.example";
  for (const bool aFirst : {true, false}) {
    SCOPED_TRACE(aFirst ? "a writes first" : "b writes first");
    std::ofstream(files.gpki(), std::ios::trunc) << kBank << " 20000\n";
    GateAnswerLimit serviceA(GateAnswerLimit::kBudgetBurst, files.clock());
    GateAnswerLimit serviceB(GateAnswerLimit::kBudgetBurst, files.clock());
    serviceA.keepAnsweredSitesIn(files.folder);
    serviceB.keepAnsweredSitesIn(files.folder);
    right(serviceA, a, 0);
    right(serviceB, b, 0);
    wrong(serviceB, kBank, 5, 0);  // it leaves B's set
    GateAnswerLimit& first = aFirst ? serviceA : serviceB;
    GateAnswerLimit& second = aFirst ? serviceB : serviceA;
    EXPECT_TRUE(first.writeAnsweredSites());
    EXPECT_TRUE(second.writeAnsweredSites());
    std::vector<std::string> lines = linesOf(files.gpki());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{a + " 20000", b + " 20000"}));
    EXPECT_TRUE(second.answeredRight(kGpki, aFirst ? a : b));
    EXPECT_FALSE(second.answeredRight(kGpki, kBank));
    GateAnswerLimit next(GateAnswerLimit::kBudgetBurst, files.clock());
    next.keepAnsweredSitesIn(files.folder);
    EXPECT_TRUE(next.answeredRight(kGpki, a));
    EXPECT_TRUE(next.answeredRight(kGpki, b));
    EXPECT_FALSE(next.answeredRight(kGpki, kBank));
  }
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A read that fails part way through the merge is no end of the file: the
// write is refused, the file stays as it was, and the change is written
// with the next one.
TEST(GateAnswerLimit, AKeptFileThatCannotBeReadWholeIsNotWrittenOver) {
  KeptFiles files;
  std::string text;
  for (std::size_t i = 0; i < 1000; ++i) text += nth(i) + " 20000\n";
  std::ofstream(files.gpki(), std::ios::binary | std::ios::trunc) << text;
  GateAnswerLimit limit(GateAnswerLimit::kBudgetBurst, files.clock());
  limit.keepAnsweredSitesIn(files.folder);
  right(limit, kBank, 0);
  // The first line, one in the middle, and the read that finds the end.
  for (const std::uint64_t n : {1u, 500u, 1001u}) {
    SCOPED_TRACE(n);
    test::failNthRead(n, EIO);
    std::string failure;
    EXPECT_FALSE(limit.writeAnsweredSites(&failure));
    test::failNthRead(0, 0);
    EXPECT_EQ(failure, files.gpki() + ": Input/output error (EIO)");
    EXPECT_EQ(bytesOf(files.gpki()), text);
    right(limit, "https://again" + std::to_string(n) + ".example", 0);
  }
  EXPECT_TRUE(limit.writeAnsweredSites());
  const std::vector<std::string> lines = linesOf(files.gpki());
  EXPECT_EQ(lines.size(), 1000u + 4u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(kBank) + " 20000"), lines.end());
}

// A link or a FIFO at the kept file's name is no file of ours, as at the
// providers list's: it is refused at once, never waited on, followed or
// replaced by a file holding only this service's sites; the writing says so,
// naming the file and the cause, and the sites stay kept for the run.
TEST(GateAnswerLimit, ALinkOrAFifoAtTheKeptFileIsRefusedNotReplaced) {
  struct Case {
    const char* name;
    bool fifo;
    const char* cause;
  } const cases[] = {
      {"a link", false, "Too many levels of symbolic links (ELOOP)"},
      {"a FIFO", true, "not a regular file (a FIFO, a device or a socket)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptFiles files;
    const std::string target = files.folder + "/elsewhere";
    std::ofstream(target) << "https://old-bank.example 20000\n";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(files.gpki().c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, files.gpki());
    }
    GateAnswerLimit limit(GateAnswerLimit::kBudgetBurst, files.clock());
    limit.keepAnsweredSitesIn(files.folder);
    EXPECT_FALSE(limit.answeredRight(kGpki, "https://old-bank.example")) << "nothing read through it";
    right(limit, kBank, 0);
    std::string failure;
    EXPECT_FALSE(limit.writeAnsweredSites(&failure));
    EXPECT_EQ(failure, files.gpki() + ": " + c.cause);
    EXPECT_FALSE(limit.writeAllAnsweredSites(&failure));
    EXPECT_TRUE(limit.answeredRight(kGpki, kBank));
    const auto status = std::filesystem::symlink_status(files.gpki());
    EXPECT_EQ(status.type(), c.fifo ? std::filesystem::file_type::fifo : std::filesystem::file_type::symlink);
    EXPECT_EQ(bytesOf(target), "https://old-bank.example 20000\n");
  }
}

// A write that failed (a folder at the file's name stands for a full disk)
// is tried again with the next change, and at the end without one.
TEST(GateAnswerLimit, AFailedWriteIsWrittenLater) {
  KeptFiles files;
  GateAnswerLimit limit(GateAnswerLimit::kBudgetBurst, files.clock());
  limit.keepAnsweredSitesIn(files.folder);
  std::filesystem::create_directory(files.gpki());
  right(limit, kBank, 0);
  EXPECT_FALSE(limit.writeAnsweredSites());
  std::filesystem::remove(files.gpki());
  EXPECT_TRUE(limit.writeAllAnsweredSites());
  EXPECT_EQ(linesOf(files.gpki()), std::vector<std::string>{std::string(kBank) + " 20000"});

  std::filesystem::remove(files.gpki());
  std::filesystem::create_directory(files.gpki());
  right(limit, "https://a.example", 0);
  EXPECT_FALSE(limit.writeAnsweredSites());
  std::filesystem::remove(files.gpki());
  right(limit, "https://b.example", 0);
  EXPECT_TRUE(limit.writeAnsweredSites());
  std::vector<std::string> lines = linesOf(files.gpki());
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"https://a.example 20000", "https://b.example 20000"}))
      << "the earlier change, then the failed one and the new one";
  // The end with nothing left to write writes nothing.
  std::filesystem::remove(files.gpki());
  EXPECT_TRUE(limit.writeAllAnsweredSites());
  EXPECT_FALSE(std::filesystem::exists(files.gpki()));
}

// A site that aged in one service's memory, while another service's right
// answer wrote it afresh, stays in the file when the first one writes.
TEST(GateAnswerLimit, AgeingNeverRemovesASiteAnotherServiceHoldsFresh) {
  KeptFiles files;
  const std::int64_t old = files.day;
  files.day = old + AnsweredSites::kKeptDays;
  std::string text = std::string(kBank) + " " + std::to_string(old) + "\n";
  for (std::size_t i = 1; i < AnsweredSites::kMax; ++i) text += nth(i) + " " + std::to_string(files.day) + "\n";
  std::ofstream(files.gpki(), std::ios::binary | std::ios::trunc) << text;
  GateAnswerLimit serviceA(GateAnswerLimit::kBudgetBurst, files.clock());
  GateAnswerLimit serviceB(GateAnswerLimit::kBudgetBurst, files.clock());
  serviceA.keepAnsweredSitesIn(files.folder);
  serviceB.keepAnsweredSitesIn(files.folder);
  files.day += 1;  // the bank's answer is now too old for A
  right(serviceB, kBank, 0);
  EXPECT_TRUE(serviceB.writeAnsweredSites());
  // A is full and makes room by age for a new site.
  right(serviceA, "https://new.example", 0);
  EXPECT_TRUE(serviceA.answeredRight(kGpki, "https://new.example"));
  EXPECT_TRUE(serviceA.writeAnsweredSites());
  const std::vector<std::string> lines = linesOf(files.gpki());
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(kBank) + " " + std::to_string(files.day)), lines.end());
  EXPECT_TRUE(serviceA.answeredRight(kGpki, kBank)) << "A learnt the fresh answer";
}

TEST(GateAnswerLimit, AKeptFileIsReadLeniently) {
  KeptFiles files;
  const std::int64_t today = files.day;
  const std::string old = std::to_string(today - AnsweredSites::kKeptDays - 1);
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> right, notRight;
  } cases[] = {
      {"CR LF lines, no final line end",
       "https://a.example 20000\r\nhttps://b.example 19990",
       {"https://a.example", "https://b.example"},
       {}},
      {"blank, spaced, dayless, overlong and aged lines skipped",
       "\n  https://spaced.example 20000\nno-scheme 20000\nhttps://dayless.example\nhttps://x.example 2x\nhttps://" +
           std::string(600, 'x') + " 20000\nhttps://aged.example " + old + "\nhttps://ok.example 20000\n",
       {"https://ok.example"},
       {"https://spaced.example", "no-scheme", "https://dayless.example", "https://x.example", "https://aged.example"}},
      {"a repeated site takes its newest day",
       "https://r.example " + old + "\nhttps://r.example 20000\n",
       {"https://r.example"},
       {}},
      {"only the newest of a longer file", [] {
         std::string t;
         // Days ahead of the clock (set back meanwhile) count as today's.
         for (std::size_t i = 0; i < AnsweredSites::kMax + 5; ++i) t += nth(i) + " " + std::to_string(20'000 + i) + "\n";
         return t;
       }(),
       {nth(5), nth(AnsweredSites::kMax + 4)}, {nth(0), nth(4)}},
  };
  for (const auto& c : cases) {
    std::ofstream(files.gpki(), std::ios::binary | std::ios::trunc) << c.text;
    GateAnswerLimit limit(GateAnswerLimit::kBudgetBurst, files.clock());
    limit.keepAnsweredSitesIn(files.folder);
    for (const std::string& s : c.right) EXPECT_TRUE(limit.answeredRight(kGpki, s)) << c.name << ": " << s;
    for (const std::string& s : c.notRight) EXPECT_FALSE(limit.answeredRight(kGpki, s)) << c.name << ": " << s;
  }
}

TEST(CallingPage, NamesThePageSiteForItsThreadAndScopeOnly) {
  EXPECT_EQ(callingPageSite(), "");
  {
    const CallingPage outer(kBank);
    EXPECT_EQ(callingPageSite(), kBank);
    EXPECT_EQ(callingPageOpenedGate(), GateOpened::No);
    {
      const CallingPage inner(kEvil);
      EXPECT_EQ(callingPageSite(), kEvil);
      noteCallingPageOpenedGate(true);
      EXPECT_EQ(callingPageOpenedGate(), GateOpened::WithBuiltInValues);
      noteCallingPageOpenedGate(false);
      noteCallingPageOpenedGate(true);
      EXPECT_EQ(callingPageOpenedGate(), GateOpened::WithOwnValues) << "the own values win";
    }
    EXPECT_EQ(callingPageSite(), kBank);
    EXPECT_EQ(callingPageOpenedGate(), GateOpened::No) << "the inner page's gate, not the outer's";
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
