// The per-origin limit on wrong challenge answers, on a clock of the test's
// own, and the calling page each thread names.
#include "platform/core/GateAnswerLimit.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace brix {
namespace {

constexpr char kBank[] = "https://bank.example";
constexpr char kEvil[] = "https://evil.example";
constexpr std::int64_t kMinute = 60'000;

void wrong(GateAnswerLimit& limit, const char* origin, int times, std::int64_t now) {
  for (int i = 0; i < times; ++i) limit.record(origin, false, now);
}

TEST(GateAnswerLimit, FiveFreeWrongAnswersThenAWaitThatDoubles) {
  GateAnswerLimit limit;
  std::int64_t now = 1'000'000;
  wrong(limit, kEvil, 4, now);
  EXPECT_EQ(limit.waitMs(kEvil, now), 0);
  wrong(limit, kEvil, 1, now);
  EXPECT_EQ(limit.waitMs(kEvil, now), kMinute);
  EXPECT_EQ(limit.waitMs(kEvil, now + kMinute - 1), 1);
  EXPECT_EQ(limit.waitMs(kBank, now), 0) << "another origin is not affected";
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

TEST(GateAnswerLimit, ManyOriginsDoNotFreeAWaitingOne) {
  GateAnswerLimit limit;
  wrong(limit, kEvil, 5, 0);
  for (std::size_t i = 0; i < 3 * GateAnswerLimit::kOriginsKept; ++i) {
    limit.record("https://o" + std::to_string(i) + ".example", false, 10);
  }
  EXPECT_EQ(limit.waitMs(kEvil, 10), kMinute - 10);
}

std::string nth(std::size_t i) { return "https://o" + std::to_string(i) + ".example"; }

TEST(GateAnswerLimit, AFullTableOfWaitingOriginsMakesNewOnesWait) {
  GateAnswerLimit limit;
  // Every place taken by an origin waiting two minutes (six wrong answers).
  for (std::size_t i = 0; i < GateAnswerLimit::kOriginsKept; ++i) wrong(limit, nth(i).c_str(), 6, 0);
  // Past the minute of the all-origins budget: only the table holds them.
  const std::int64_t now = kMinute + 1;
  const char* fresh = "https://fresh.example";
  EXPECT_EQ(limit.waitMs(fresh, now), 2 * kMinute - now) << "waits until the first place is free";
  // Its answers, had they been compared, take no waiting origin's place.
  wrong(limit, fresh, 10, now);
  for (std::size_t i = 0; i < GateAnswerLimit::kOriginsKept; ++i) {
    ASSERT_EQ(limit.waitMs(nth(i), now), 2 * kMinute - now) << nth(i);
  }
  // Once the waits are over, places are free again.
  EXPECT_EQ(limit.waitMs(fresh, 2 * kMinute), 0);
}

TEST(GateAnswerLimit, AllOriginsShareABudgetThatSparesOriginsThatAnsweredRight) {
  GateAnswerLimit limit;
  limit.record(kBank, true, 0);
  const std::int64_t start = 1000;
  // One wrong answer each from many origins, none of them waiting on its own.
  for (std::uint32_t i = 0; i < GateAnswerLimit::kWrongAnswersPerMinute - 1; ++i) {
    limit.record(nth(i), false, start + i);
  }
  const char* fresh = "https://fresh.example";
  EXPECT_EQ(limit.waitMs(fresh, start + 100), 0) << "within the budget";
  limit.record(nth(99), false, start + 100);
  EXPECT_EQ(limit.waitMs(fresh, start + 100), kMinute - 100) << "until the minute is over";
  EXPECT_EQ(limit.waitMs(nth(0), start + 100), kMinute - 100);
  EXPECT_EQ(limit.waitMs(kBank, start + 100), 0) << "a bank that answered right is not held";
  EXPECT_EQ(limit.waitMs(fresh, start + kMinute), 0) << "the next minute";
  // The bank's own wrong answers still count for it.
  wrong(limit, kBank, 5, start + kMinute);
  EXPECT_EQ(limit.waitMs(kBank, start + kMinute), kMinute);
}

TEST(CallingPage, NamesThePageForItsThreadAndScopeOnly) {
  EXPECT_EQ(callingPageOrigin(), "");
  {
    const CallingPage outer(kBank);
    EXPECT_EQ(callingPageOrigin(), kBank);
    {
      const CallingPage inner(kEvil);
      EXPECT_EQ(callingPageOrigin(), kEvil);
    }
    EXPECT_EQ(callingPageOrigin(), kBank);
    std::string seen = "unset";
    std::thread([&seen] { seen = callingPageOrigin(); }).join();
    EXPECT_EQ(seen, "");
  }
  EXPECT_EQ(callingPageOrigin(), "");
  const CallingPage none(nullptr);
  EXPECT_EQ(callingPageOrigin(), "");
}

}  // namespace
}  // namespace brix
