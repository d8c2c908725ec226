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
