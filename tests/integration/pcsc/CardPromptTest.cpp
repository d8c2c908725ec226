// The card prompt for one vpcd reader: the card leaves (its socket closes)
// and comes back, the reader monitor wakes the prompt each time.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/pcsc/PcscRun.h"
#include "tests/testkit/FakeDetectHost.h"
#include "tests/tools/pcsc/VirtualCard.h"
#include "token/ZQDetect.h"

using brix::testkit::FakeDetectHost;
using brix::test::VirtualCard;

namespace {
const std::u16string kCardRemove = u"Please draw out your token first and insert again.";  // 30186
const std::u16string kCardInsert = u"Please insert your token.";                           // 30190
}  // namespace

TEST(CardPrompt, CardRemovedAndReinsertedEndsWithSuccess) {
  // The card starts in reader 0, and the prompt run must see it leave and return.
  VirtualCard card;
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(pcscrun::waitForCard(pcscrun::kReader0, true));

  brix::token::ZQDetectState state(brix::token::gpkiDetectConfig());
  FakeDetectHost host(state);
  // Each entry pairs a prompt text with what the user does when it is shown: the card is taken out
  // at the removal prompt and put back, with a new serial string, at the insertion prompt.
  host.script = {
      {kCardRemove, [&](auto&, auto&) { card.remove(); }},
      {kCardInsert, [&](auto&, auto&) { ASSERT_TRUE(card.reinsertAs("0000000000000009")); }},
  };
  // Reader 0 is named, so the run watches that reader alone, which the reader count of 1 below
  // checks.
  EXPECT_EQ(brix::token::detectRemoveAndInsert(state, host, nullptr, pcscrun::kReader0, 60, 0), 0);
  EXPECT_FALSE(host.failed);
  EXPECT_EQ(host.shown, (std::vector<std::u16string>{kCardRemove, kCardInsert}));
  EXPECT_EQ(state.monitor.readerCount(), 1);
}

TEST(CardPrompt, EmptyReaderWithFirstInsertionFlag) {
  // This card's socket belongs to reader 1, which stays empty until the script inserts the card.
  VirtualCard card(VirtualCard::kReader1Port);
  brix::token::ZQDetectState state(brix::token::gpkiDetectConfig());
  FakeDetectHost host(state);
  const std::u16string insert = u"Please insert your card.";          // 30182
  const std::u16string remove = u"Please draw out your card first.";  // 30178
  host.script = {
      {insert, [&](auto&, auto&) { ASSERT_TRUE(card.insert()); }},
      {remove, [&](auto&, auto&) { card.remove(); }},
      {insert, [&](auto&, auto&) { ASSERT_TRUE(card.insert()); }},
  };
  // With ZQDETECT_FIRST_INSERTION on an empty reader the prompts expected are insert, remove,
  // insert, worded for a card rather than a token.
  EXPECT_EQ(brix::token::detectRemoveAndInsert(state, host, nullptr, pcscrun::kReader1, 0, ZQDETECT_FIRST_INSERTION), 0);
  EXPECT_FALSE(host.failed);
  EXPECT_EQ(host.shown, (std::vector<std::u16string>{insert, remove, insert}));
}
