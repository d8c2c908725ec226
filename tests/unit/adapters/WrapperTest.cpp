// The wrapper template against a scripted row call: the key check, the
// answers of every result kind, failures and exceptions answering "61011",
// and text arguments wiped and freed on every path.
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/AdapterResult.h"
#include "adapters/ComponentCallConversion.h"

namespace brix::adapter {
namespace {

using namespace brix::ole;
using component::Dir;
using component::Kind;
using component::KeyCheck;
using component::Method;
using component::Param;

// Rows shaped like the real ones.
constexpr Param kSignParams[] = {{Kind::BSTR, Dir::In, "sOptPIN"},
                                 {Kind::BSTR, Dir::In, "sData"},
                                 {Kind::LONG, Dir::In, "iFlags"},
                                 {Kind::LONG, Dir::OptIn, "iHashFlag"},
                                 {Kind::BSTR, Dir::Retval, "poutSignature"}};
// The row has one LONG input and a BSTR retval, but case 1 of scriptedCall reads the flag and
// never sets the text, so the wrapper sees a null text result.
constexpr Param kVersionParams[] = {{Kind::LONG, Dir::In, "flag"},
                                    {Kind::BSTR, Dir::Retval, "ver"}};
// An INT input and no retval at all: the table expects this row to answer "0" after a call, and to
// be refused when the key check is on and codePage is absent.
constexpr Param kCodePageParams[] = {{Kind::INT, Dir::In, "codePage"}};
constexpr Param kCountParams[] = {{Kind::LONG, Dir::Retval, "count"}};
// A VARIANT retval, which case 4 fills with a two-element array that the wrapper is expected to
// render as "Reader A;2;".
constexpr Param kReadersParams[] = {{Kind::VARIANT, Dir::Retval, "rtns"}};
constexpr Param kIntParams[] = {{Kind::BSTR, Dir::In, "bResponse"},
                                {Kind::INT, Dir::Retval, "ret"}};

// Builds rows that differ only in index, name, key check and parameters; the indexes 0 to 5 used
// below line up with the cases of scriptedCall's switch, and every expected answer depends on that
// pairing.
constexpr Method row(int index, const char* name, KeyCheck check, const Param* params,
                     std::size_t n) {
  return Method{index, index + 7, 0, name, component::Gate::No, component::Mutex::None,
                component::Status::Store, check, params, n};
}
constexpr Method kSign = row(0, "Sign", KeyCheck::Checked, kSignParams, 5);
constexpr Method kVersion = row(1, "GetVersion", KeyCheck::Unchecked, kVersionParams, 2);
constexpr Method kCodePage = row(2, "SetCodePage", KeyCheck::Checked, kCodePageParams, 1);
constexpr Method kCount = row(3, "Count", KeyCheck::Unchecked, kCountParams, 1);
constexpr Method kReaders = row(4, "Readers", KeyCheck::Unchecked, kReadersParams, 1);
constexpr Method kVerify = row(5, "Verify", KeyCheck::Checked, kIntParams, 2);

// What the scripted call saw and does.
struct Script {
  // The action is applied only after the row's work is done, so a failing or throwing call still
  // leaves behind any result it wrote, for the wrapper to free.
  enum Action { Answer, FailHr, ThrowStd, ThrowBadAlloc } action = Answer;
  int calls = 0;
  std::vector<std::string> texts;  // the text arguments as they arrived
  std::vector<LONG> numbers;
} g_script;

HRESULT scriptedCall(IDispatch*, int r, ComponentArgs& args, ComponentResult& result) {
  ++g_script.calls;
  switch (r) {
    case 0:
      // The texts are copied to UTF-8 here, before the wrapper wipes and frees the originals, so
      // the tests can check what actually arrived.
      g_script.texts = {bstrToUtf8(args.in_BSTR("sOptPIN")), bstrToUtf8(args.in_BSTR("sData"))};
      g_script.numbers = {args.in_LONG("iFlags"), args.in_LONG("iHashFlag")};
      *result.ret_BSTR() = bstrFromUtf8("c2ln");
      break;
    case 1:
      g_script.numbers = {args.in_LONG("flag")};
      break;  // leaves its text result null
    case 2:
      g_script.numbers = {args.in_INT("codePage")};
      break;
    case 3:
      *result.ret_LONG() = -5908;
      break;
    case 4: {
      VARIANT* v = result.ret_VARIANT();
      v->vt = VT_ARRAY | VT_VARIANT;
      // Element 0 is a BSTR and element 1 a VT_I4 holding 2; the expected answer puts a ';' after
      // each of them.
      v->parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
      VARIANT e;
      VariantInit(&e);
      e.vt = VT_BSTR;
      e.bstrVal = bstrFromUtf8("Reader A");
      LONG i = 0;
      SafeArrayPutElement(v->parray, &i, &e);
      // SafeArrayPutElement stores its own copy, so the local BSTR is cleared before e is reused
      // for the integer.
      VariantClear(&e);
      e.vt = VT_I4;
      e.lVal = 2;
      i = 1;
      SafeArrayPutElement(v->parray, &i, &e);
      break;
    }
    case 5:
      *result.ret_INT() = 5907;
      break;
  }
  switch (g_script.action) {
    case Script::FailHr: return E_FAIL;
    case Script::ThrowStd: throw std::runtime_error("component blew up");
    case Script::ThrowBadAlloc: throw std::bad_alloc();
    case Script::Answer: break;
  }
  return S_OK;
}

// Every BSTR freed while it watches, with whether it had been zeroed.
class FreedTexts {
 public:
  // Registers on construction and unregisters on destruction, so only the frees inside the
  // object's scope are recorded.
  FreedTexts() : id_(addBstrFreeObserver(&FreedTexts::seen, this)) {}
  ~FreedTexts() { removeBstrFreeObserver(id_); }
  std::vector<bool> zeroed;

 private:
  // Called once per freed BSTR; only the all-zero flag is kept, in the order the texts were freed.
  static void seen(void* self, const OLECHAR*, UINT, bool allZero) {
    static_cast<FreedTexts*>(self)->zeroed.push_back(allZero);
  }
  int id_;
};

IDispatch* const kObject = reinterpret_cast<IDispatch*>(0x1000);  // never touched by the script

std::string run(const Method& m, const char* json, IDispatch* object = kObject) {
  const rt::JsonMapPtr map(rt::parseJsonMap(json));
  EXPECT_NE(map, nullptr) << json;
  freeAdapterResultText();
  runComponentFunction(m, IID_IDispatch, map.get(), object, scriptedCall);
  // Every path, refusals and exceptions included, is expected to leave the shared key-check flag
  // off once the arguments have been read.
  EXPECT_FALSE(rt::keyCheckMode.load()) << "the key check ends with the reading";
  const char* text = adapterResultText();
  return text != nullptr ? text : "<none>";
}

class Wrapper : public testing::Test {
 protected:
  // g_script is global, so each test starts from a fresh script; the table tests also reset it for
  // each case.
  void SetUp() override { g_script = Script{}; }
  void TearDown() override { freeAdapterResultText(); }
};

// With the check on, every listed input of a checked row must be present, the optional iHashFlag
// included, and a refusal answers "61016" without calling the component (calls 0); the flag's
// value is matched without case, and Unchecked rows never refuse.
TEST_F(Wrapper, KeyCheckTable) {
  const struct {
    const char* what;
    const Method& m;
    const char* json;
    const char* answer;
    int calls;
  } cases[] = {
      {"all keys, check on", kSign,
       R"({"sOptPIN":"123456","sData":"d","iFlags":"1","iHashFlag":"2","AdapterJsonKeyCheck":"true"})",
       "c2ln", 1},
      {"optional key missing, check on", kSign,
       R"({"sOptPIN":"123456","sData":"d","iFlags":"1","AdapterJsonKeyCheck":"TRUE"})", "61016", 0},
      {"text key missing, check on", kSign,
       R"({"sOptPIN":"123456","iFlags":"1","iHashFlag":"2","AdapterJsonKeyCheck":"true"})", "61016",
       0},
      {"key missing, check off", kSign, R"({"sOptPIN":"123456","sData":"d","iFlags":"1"})", "c2ln",
       1},
      {"key missing, check false", kSign,
       R"({"sOptPIN":"123456","iFlags":"1","AdapterJsonKeyCheck":"false"})", "c2ln", 1},
      {"extra keys are ignored", kSign,
       R"({"sOptPIN":"1","sData":"d","iFlags":"1","iHashFlag":"2","other":"x","AdapterJsonKeyCheck":"true"})",
       "c2ln", 1},
      {"unchecked row never refuses", kVersion, R"({"AdapterJsonKeyCheck":"true"})", "<none>", 1},
      {"number-only row refused", kCodePage, R"({"AdapterJsonKeyCheck":"true"})", "61016", 0},
      {"no result kind answers 0", kCodePage, R"({"codePage":"65001"})", "0", 1},
  };
  for (const auto& c : cases) {
    g_script = Script{};
    EXPECT_EQ(run(c.m, c.json), c.answer) << c.what;
    EXPECT_EQ(g_script.calls, c.calls) << c.what;
  }
}

// Keys match without case, so SOPTPIN fills sOptPIN; the absent sData arrives as "" and the absent
// iFlags as 0, while "true" for iHashFlag arrives as 1.
TEST_F(Wrapper, MissingKeysPassEmptyTextAndZero) {
  EXPECT_EQ(run(kSign, R"({"SOPTPIN":"654321","iHashFlag":"true"})"), "c2ln");
  EXPECT_EQ(g_script.texts, (std::vector<std::string>{"654321", ""}));
  EXPECT_EQ(g_script.numbers, (std::vector<LONG>{0, 1}));
}

// LONG and INT results answer in decimal, and a VARIANT array answers with its elements, each
// followed by ';'.
TEST_F(Wrapper, ResultKinds) {
  EXPECT_EQ(run(kCount, "{\"a\":\"b\"}"), "-5908");
  EXPECT_EQ(run(kVerify, R"({"bResponse":"r"})"), "5907");
  EXPECT_EQ(run(kReaders, "{\"a\":\"b\"}"), "Reader A;2;");
  EXPECT_EQ(run(kVersion, R"({"flag":"3"})"), "<none>");  // null text: no result text
  EXPECT_EQ(g_script.numbers, std::vector<LONG>{3});
}

// Failures of every kind answer "61011", and the texts that carried input
// (a PIN among them) are zeroed before they are freed, on each path.
TEST_F(Wrapper, FailuresAnswer61011AndWipeTexts) {
  // Lacks iHashFlag and turns the key check on, so only the refusal case uses it.
  const char* request =
      R"({"sOptPIN":"123456","sData":"secret data","iFlags":"1","AdapterJsonKeyCheck":"true"})";
  const char* complete =
      R"({"sOptPIN":"123456","sData":"secret data","iFlags":"1","iHashFlag":"0"})";
  const struct {
    const char* what;
    Script::Action action;
    const char* json;
    IDispatch* object;
    const char* answer;
  } cases[] = {
      {"refused by the key check", Script::Answer, request, kObject, "61016"},
      {"failing HRESULT", Script::FailHr, complete, kObject, "61011"},
      {"standard exception", Script::ThrowStd, complete, kObject, "61011"},
      {"out of memory", Script::ThrowBadAlloc, complete, kObject, "61011"},
      {"no component", Script::Answer, complete, nullptr, "61011"},
      {"success", Script::Answer, complete, kObject, "c2ln"},
  };
  for (const auto& c : cases) {
    g_script = Script{};
    g_script.action = c.action;
    std::vector<bool> zeroed;
    {
      FreedTexts freed;
      EXPECT_EQ(run(kSign, c.json, c.object), c.answer) << c.what;
      zeroed = freed.zeroed;
    }
    // sOptPIN and sData, plus the signature the script returned.
    const bool returned = c.object != nullptr && std::string(c.answer) != "61016";
    ASSERT_EQ(zeroed.size(), returned ? 3u : 2u) << c.what;
    // Each freed text, the PIN among them, must have been zeroed before it was freed.
    for (bool z : zeroed) EXPECT_TRUE(z) << c.what;
  }
}

}  // namespace
}  // namespace brix::adapter
