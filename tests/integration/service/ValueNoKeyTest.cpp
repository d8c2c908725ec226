// When the per-run key could not be drawn at start, a stored value can't be
// deciphered: the page gets 61001, never a value from another key.
#include "platform/core/Random.h"
#include "tests/unit/service/ServiceFixture.h"

namespace brix::service::testing {
namespace {

TEST(ValueNoKeyTest, ValueThatCannotBeDecipheredAnswers61001) {
  const std::string folder = runDir() + "/program";
  fs::create_directories(folder + "/Brix");
  fs::copy_file(toolsDir() + "/brix_fake_adapter_full.so", folder + "/Brix/" + kGpkiAdapter + ".so");
  test::setProgramFolder(folder);
  brix::test::forceRandomFailure(true);
  initLumacrestSession();
  brix::test::forceRandomFailure(false);
  Answer a = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                       {"minServerVersion", "1.0.22.0804"}});
  ASSERT_EQ(a["result"], "0");
  const std::string id = a["SessionID"];
  EXPECT_EQ(dispatch({{"SessionId", id}, {"FunctionName", "setLumacrestValue"}, {"channel", "c"},
                      {"domain_list", "bank.example.com"}, {"value", "v"}})["result"],
            "0");
  EXPECT_EQ(dispatch({{"SessionId", id}, {"FunctionName", "getLumacrestValue"}, {"channel", "c"}})["result"],
            "61001");
  releaseAllAdapters();
}

}  // namespace
}  // namespace brix::service::testing
