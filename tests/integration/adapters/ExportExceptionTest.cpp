// No exception leaves an export: the adapter core built here against a
// component description whose functions throw, in the function itself and
// inside the component call. Both answer "61011" and log the "[Safe Line]";
// the text arguments read before the throw are still zeroed and freed.
#include <stdexcept>
#include <string>

#include "adapters/AdapterProject.h"
#include "adapters/GPKIInterface.h"
#include "tests/integration/adapters/AdapterFixture.h"

namespace brix::adapter {
namespace {

using component::Dir;
using component::Kind;
using component::Method;
using component::Param;

// Every row shares these three parameters: two input texts read from the request map and a LONG
// result. A throw that comes after the texts are read therefore still leaves two texts to zero and
// free.
constexpr Param kParams[] = {{Kind::BSTR, Dir::In, "sOptPIN"},
                             {Kind::BSTR, Dir::In, "sData"},
                             {Kind::LONG, Dir::Retval, "rtn"}};
// Each row's slot is its index plus 7, and all rows share kParams with its 3 entries. The other
// fields are the same for all three rows.
constexpr Method row(int index, const char* name) {
  return Method{index, index + 7, 0, name, component::Gate::No, component::Mutex::None,
                component::Status::Store, component::KeyCheck::Checked, kParams, 3};
}
// The order of the rows matches kHandlers. Row 0 throws in its handler, row 1 throws inside the
// component call, and row 2 answers normally.
const Method kRows[] = {row(0, "ThrowsItself"), row(1, "ThrowsInCall"), row(2, "Answers")};

// This is the component call for all three rows. When r is 2 it writes 7 into the LONG result and
// returns S_OK, and the "Answers" request checks for "7". Any other r throws std::logic_error,
// which must not leave the export.
ole::HRESULT throwingCall(ole::IDispatch*, int r, ComponentArgs& args, ComponentResult& result) {
  if (r == 2) {
    *result.ret_LONG() = 7;
    return ole::S_OK;
  }
  throw std::logic_error("thrown inside the component call");
}

// This handler throws before any argument is read, so only the guard around callJsonMapMethod can
// turn the throw into "61011".
void throwsItself(const rt::JsonMap*) { throw std::runtime_error("thrown by a function"); }
// runComponentFunction reads sOptPIN and sData first and then reaches throwingCall, which throws.
// This exercises the catch around the component call.
void throwsInCall(const rt::JsonMap* map) {
  runComponentFunction(kRows[1], component::IID_IBrixZQGPKICryptLMQ, map, componentObject(),
                       throwingCall);
}
void answers(const rt::JsonMap* map) {
  runComponentFunction(kRows[2], component::IID_IBrixZQGPKICryptLMQ, map, componentObject(),
                       throwingCall);
}
// This table is indexed like kRows, so "LumacrestFunctionIndex":"0" selects throwsItself.
const AdapterFunction kHandlers[] = {throwsItself, throwsInCall, answers};

const AdapterComponent kThrowing{
    "ThrowingAdapter", component::CLSID_BrixZQGPKICryptLMQ, component::IID_IBrixZQGPKICryptLMQ,
    "0,0,0,1", kRows, 3, kHandlers, throwingCall,
};

}  // namespace

// This returns kThrowing as the component description for the adapter core built into this test.
const AdapterComponent& adapterComponent() { return kThrowing; }

namespace test {
namespace {

TEST_F(AdapterTest, NoExceptionLeavesAnExport) {
  const char* pinAndData = R"("sOptPIN":"135790","sData":"to be signed")";
  {
    // FreedTexts records a zeroed flag for each text freed while it is in scope. Two entries mean
    // both input texts were freed after the throw.
    FreedTexts freed;
    EXPECT_STREQ(callMethod((std::string(R"({"FunctionName":"ThrowsInCall",)") + pinAndData + "}")
                                .c_str()),
                 "61011");
    ASSERT_EQ(freed.zeroed.size(), 2u);
    EXPECT_TRUE(freed.zeroed[0] && freed.zeroed[1]);
  }
  // The request carries index 0 and no FunctionName, so it reaches throwsItself through
  // callJsonMapMethod.
  const rt::JsonMapPtr map(rt::parseJsonMap(
      (std::string(R"({"LumacrestFunctionIndex":"0",)") + pinAndData + "}").c_str()));
  EXPECT_STREQ(callJsonMapMethod(map.get(), "ThrowsItself"), "61011");
  EXPECT_STREQ(callMethod(R"({"FunctionName":"Answers","sOptPIN":"1","sData":"2"})"), "7");
  // Index -1 answers with the description's version text. This shows the adapter still answers
  // after both throws.
  EXPECT_STREQ(callMethod(R"({"FunctionName":"x","LumacrestFunctionIndex":"-1"})"), "0,0,0,1");

  const std::string log = readLog();
  EXPECT_NE(log.find("[Error] [Safe Line] Safe in ComponentAPI_ThrowsInCall at "),
            std::string::npos);
  EXPECT_NE(log.find("[Error] [Safe Line] Safe in callJsonMapMethod at "), std::string::npos);
  EXPECT_NE(log.find("[Warning] Catch component exception"), std::string::npos);
  // The PIN is sent only inside the ThrowsInCall request, so finding it anywhere in the log would
  // mean an argument was logged.
  EXPECT_EQ(log.find("135790"), std::string::npos) << "the PIN never reaches the log";
  // This is the release request at index -3. Its answer is not checked.
  callMethod(R"({"FunctionName":"Lumacrest_Release","LumacrestFunctionIndex":"-3"})");
}

}  // namespace
}  // namespace test
}  // namespace brix::adapter
