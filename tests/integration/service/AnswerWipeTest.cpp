// The answer of a decrypting call on its way to the page (the dispatcher's
// answer map, its serialised text and the block handed to the HTTP library)
// leaves no copy of the decrypted data in freed memory, in clear or base64.
#include <gtest/gtest.h>

#include <cstring>

#include "service/HttpFront.h"
#include "tests/integration/adapters/AdapterFixture.h"
#include "tests/testkit/FreedMallocWatch.h"
#include "tests/unit/service/ServiceFixture.h"

namespace brix::service::testing {
namespace {

constexpr char kDecrypted[] = "DecryptedCanary-0123456789";
constexpr char kDecryptedBase64[] = "RGVjcnlwdGVkQ2FuYXJ5LTAxMjM0NTY3ODk=";

rt::JsonMapPtr request(const std::string& json) {
  rt::JsonMapPtr map(rt::parseJsonMap(json.c_str()));
  EXPECT_NE(map, nullptr) << json;
  return map;
}

TEST(AnswerWipe, DecryptedResultLeavesNoCopyOnTheAnswerPath) {
  std::ofstream(adapter::test::scriptPath()) << "gpki.GPKI_Decrypt ret=s:" << kDecrypted << "\n";
  adapter::test::prepareRun();
  test::setProgramFolder(std::getenv("BRIX_PROGRAM_DIR"));
  initLumacrestSession();
  const std::string id = dispatch({{"FunctionName", "Echo"}, {"LibDir", "Brix"}, {"ComName", kGpkiAdapter},
                                   {"minServerVersion", "1.0.22.0804"}})["SessionID"];
  ASSERT_FALSE(id.empty());

  namespace freed = brix::testkit::freed;
  // The test component keeps the text it answers in its own data.
  freed::g_ignoredModule = "brix_test_component";
  for (const char* marker : {kDecrypted, kDecryptedBase64}) {
    rt::JsonMapPtr call = request("{\"SessionId\":\"" + id + "\",\"FunctionName\":\"GPKI_Decrypt\"}");
    freed::start(marker);
    rt::JsonMapPtr answer(handleLumacrestSession(call.get(), kPageOrigin));
    ASSERT_NE(answer, nullptr);
    rt::Text text = rt::serializeJsonMap(answer.get());
    ASSERT_NE(text, nullptr);
    const bool carried = std::strstr(text.get(), kDecryptedBase64) != nullptr;
    answer.reset();
    wipeAndFreeAnswer(text.release());
    EXPECT_EQ(freed::stop(), 0) << marker;
    EXPECT_TRUE(carried) << "the answer carries the result";
  }
  releaseAllAdapters();
}

}  // namespace
}  // namespace brix::service::testing
