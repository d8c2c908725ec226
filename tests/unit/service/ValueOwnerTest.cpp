// The value store through the dispatcher, between sites: a value is its
// site's, and other sites can neither change what a bank reads nor take the
// store from it.
#include <map>
#include <string>

#include "service/LumacrestValue.h"
#include "service/SessionSlotCount.h"
#include "tests/unit/service/ServiceFixture.h"

namespace brix::service::testing {
namespace {

constexpr const char* kBank = "https://www.bank.com.tw";
constexpr const char* kOther = "https://other.example";

class ValueOwnerTest : public ServiceTest {
 protected:
  std::string sessionOf(const std::string& origin) {
    Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                         {"minServerVersion", "1.0.22.0804"}},
                        origin.c_str());
    EXPECT_EQ(a["result"], "0") << origin;
    sessions_[origin] = a["SessionID"];
    return a["SessionID"];
  }
  std::string set(const std::string& origin, const std::string& channel, const std::string& list,
                  const std::string& timeout, const std::string& value) {
    return dispatch({{"SessionId", sessions_[origin]}, {"FunctionName", "setLumacrestValue"},
                     {"channel", channel}, {"domain_list", list}, {"timeout", timeout}, {"value", value}},
                    origin.c_str())["result"];
  }
  std::string get(const std::string& origin, const std::string& channel) {
    return dispatch({{"SessionId", sessions_[origin]}, {"FunctionName", "getLumacrestValue"}, {"channel", channel}},
                    origin.c_str())["result"];
  }
  std::map<std::string, std::string> sessions_;
};

const std::string kDay = std::to_string(kMaxValueTimeoutMinutes);

TEST_F(ValueOwnerTest, AnotherSitesValueOfTheSameNameIsAnotherValue) {
  sessionOf(kBank);
  sessionOf(kOther);
  ASSERT_EQ(set(kBank, "bankToken", "www.bank.com.tw", "0", "from-the-bank"), "0");
  // Another letter case and a list naming the bank: a value of its own.
  EXPECT_EQ(set(kOther, "BANKTOKEN", "www.bank.com.tw;other.example", "0", "forged"), "0");
  EXPECT_EQ(get(kBank, "bankToken"), "from-the-bank");
  EXPECT_EQ(get(kOther, "bankToken"), "forged");
  // A channel that only the other site set is no value of the bank's,
  // whatever its list allows.
  EXPECT_EQ(set(kOther, "next", "*", "0", "forged"), "0");
  EXPECT_EQ(get(kBank, "next"), "");
  // The bank's own list still decides among the bank's pages.
  sessionOf("https://login.bank.com.tw");
  EXPECT_EQ(get("https://login.bank.com.tw", "bankToken"), "");
}

TEST_F(ValueOwnerTest, OtherSitesCannotTakeTheStoreFromTheBank) {
  sessionOf(kBank);
  sessionOf(kOther);
  // A time-out of 2^31-1 minutes is refused; a day is the most.
  EXPECT_EQ(set(kOther, "x", "*", "2147483647", "v"), "61005");
  EXPECT_EQ(set(kOther, "x", "*", std::to_string(kMaxValueTimeoutMinutes + 1), "v"), "61005");
  // One site holds its share of the slots, no more.
  int stored = 0;
  for (int i = 0; i < kValueSlotCount; ++i) {
    const std::string code = set(kOther, "c" + std::to_string(i), "*", kDay, "v");
    EXPECT_TRUE(code == "0" || code == "61019") << code;
    stored += code == "0" ? 1 : 0;
  }
  EXPECT_EQ(stored, kValueSiteShare);
  ASSERT_EQ(set(kBank, "first", "www.bank.com.tw", kDay, "bank-1"), "0");
  ASSERT_EQ(get(kBank, "first"), "bank-1");
  // Sites enough to fill every slot with values of a day.
  for (int site = 0; site < kValueSlotCount; ++site) {
    const std::string origin = "https://flood" + std::to_string(site) + ".example";
    sessionOf(origin);
    for (int i = 0; i < kValueSiteShare; ++i) set(origin, "c" + std::to_string(i), "*", kDay, "v");
    // Values outlive the session that set them: the page leaves, so that
    // sixteen sites fit beside the places their flows would hold.
    dispatch({{"SessionId", sessions_[origin]}, {"FunctionName", "LumacrestRelease"}}, origin.c_str());
  }
  // The bank's first value stays, however many sites came.
  EXPECT_EQ(get(kBank, "first"), "bank-1");
}

// The bank stores three values, and its page stays open or is closed;
// then fresh sites, 40 of them, each open a session, store a value and
// leave. Every value of the bank reads back. Its next channel finds the
// slots of sites that are not kept taken (61019), and a value of a channel
// it holds is still replaced.
TEST_F(ValueOwnerTest, ABanksValuesSurviveFreshSitesStoringTheirs) {
  for (const bool pageClosed : {false, true}) {
    SCOPED_TRACE(pageClosed ? "the bank's page closed" : "the bank's page open");
    for (int i = 0; i < kValueSlotCount; ++i) clearLumacrestValue(i);
    sessionOf(kBank);
    for (const char* channel : {"tok", "b0", "b1"}) ASSERT_EQ(set(kBank, channel, "www.bank.com.tw", kDay, channel), "0");
    if (pageClosed) dispatch({{"SessionId", sessions_[kBank]}, {"FunctionName", "LumacrestRelease"}}, kBank);
    int stored = 0;
    for (int site = 0; site < 40; ++site) {
      const std::string origin = "https://fresh" + std::to_string(site) + ".example";
      sessionOf(origin);
      const std::string code = set(origin, "c", "*", kDay, "v");
      EXPECT_TRUE(code == "0" || code == "61019") << origin << ": " << code;
      stored += code == "0" ? 1 : 0;
      dispatch({{"SessionId", sessions_[origin]}, {"FunctionName", "LumacrestRelease"}}, origin.c_str());
    }
    EXPECT_EQ(stored, kValueSlotCount - kKeptSiteSlots - 3);
    if (pageClosed) sessionOf(kBank);
    for (const char* channel : {"tok", "b0", "b1"}) EXPECT_EQ(get(kBank, channel), channel);
    EXPECT_EQ(set(kBank, "b2", "www.bank.com.tw", kDay, "b2"), "61019");
    EXPECT_EQ(set(kBank, "tok", "www.bank.com.tw", kDay, "tok2"), "0");
    EXPECT_EQ(get(kBank, "tok"), "tok2");
    dispatch({{"SessionId", sessions_[kBank]}, {"FunctionName", "LumacrestRelease"}}, kBank);
  }
}

// The value methods work on a session of the page: a request that names
// none of the page's (no SessionId, one never given out, or another
// origin's) answers 61005 and opens no session.
TEST_F(ValueOwnerTest, ValueMethodsWithoutASessionOpenNone) {
  const std::string other = sessionOf(kOther);
  const Fields withoutSession[] = {
      {{"FunctionName", "setLumacrestValue"}, {"channel", "c"}, {"domain_list", "*"}, {"timeout", "0"}, {"value", "v"},
       {"LibDir", "Brix"}, {"ComName", kGpkiAdapter}, {"minServerVersion", "1.0.22.0804"}},
      {{"FunctionName", "getLumacrestValue"}, {"channel", "c"}},
      {{"FunctionName", "setLumacrestValue"}, {"SessionId", "never-given-out"}, {"channel", "c"}, {"domain_list", "*"},
       {"timeout", "0"}, {"value", "v"}},
      {{"FunctionName", "getLumacrestValue"}, {"SessionId", other}, {"channel", "c"}},
  };
  for (const Fields& request : withoutSession) {
    SCOPED_TRACE(request.front().second + " " + request[1].first);
    Answer a = dispatch(request, kBank);
    EXPECT_EQ(a["result"], "61005");
    EXPECT_EQ(a.count("SessionID"), 0u);
  }
  int open = 0;
  for (int i = 0; i < kSessionSlotCount; ++i) open += test::sessionView(i).occupied ? 1 : 0;
  EXPECT_EQ(open, 1) << "only the other site's session";
  // Nothing was stored, and the page's own session works as before.
  sessionOf(kBank);
  EXPECT_EQ(get(kBank, "c"), "");
  EXPECT_EQ(set(kBank, "c", "*", "0", "v"), "0");
  EXPECT_EQ(get(kBank, "c"), "v");
}

}  // namespace
}  // namespace brix::service::testing
