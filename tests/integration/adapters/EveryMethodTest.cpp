// Every method of both components reached through its adapter, by function
// index and by name: each argument read from its JSON key into the right
// slot with the right type, each result turned into its answer text, and
// every text argument zeroed before it was freed.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <string>
#include <utility>
#include <vector>

#include "adapters/GPKIInterface.h"
#include "adapters/WebATMInterface.h"
#include "tests/integration/adapters/AdapterFixture.h"

namespace brix::adapter::test {
namespace {

using component::Dir;
using component::Kind;
using component::Method;

// A request value: its JSON literal and what the component must receive.
struct Value {
  std::string json;
  std::string record;
};

// Texts of every shape: empty, ASCII, CJK, a surrogate pair, quotes and the
// characters the record escapes.
Value textValue(int component, const Method& m, std::size_t pos) {
  const std::string tag = std::string(m.name) + "." + m.params[pos].name;
  switch ((component * 5 + m.index * 3 + static_cast<int>(pos)) % 5) {
    case 0: return {R"("")", "s:"};
    case 1: return {'"' + tag + '"', "s:" + tag};
    case 2: return {"\"\xE4\xB8\xAD\xE6\x96\x87 " + tag + '"', "s:\xE4\xB8\xAD\xE6\x96\x87 " + tag};
    case 3: return {"\"\xF0\x9F\x94\x91" + tag + '"', "s:\xF0\x9F\x94\x91" + tag};
    default: return {"\"a b,c=d%e \\\"q\\\" " + tag + '"', "s:a b,c=d%e \"q\" " + tag};
  }
}

// Numbers as pages send them: texts, JSON numbers, words and junk.
Value numberValue(int component, const Method& m, std::size_t pos) {
  static const std::pair<const char*, long> kCases[] = {
      {R"("0")", 0},       {"-2147483648", INT_MIN}, {R"("2147483647")", INT_MAX},
      {R"("true")", 1},    {R"("FALSE")", 0},       {R"("12abc")", 12},
      {"-77", -77},        {R"("  42")", 42},       {R"("abc")", 0},
  };
  const auto& c = kCases[(component * 7 + m.index * 2 + static_cast<int>(pos)) % 9];
  return {c.first, "i:" + std::to_string(c.second)};
}

// The scripted result of a row and the answer it must give.
struct Answer {
  std::string rule;  // empty: no rule
  std::string text;
};
Answer answerFor(int component, const Method& m) {
  switch (m.result()) {
    case Kind::LONG:
    case Kind::INT: {
      const long n = -(component * 1000 + m.index) - 1;
      return {"ret=i:" + std::to_string(n), std::to_string(n)};
    }
    case Kind::BSTR: {
      const std::string text = "r\xE4\xB8\xAD " + std::string(m.name);
      return {"ret=s:" + tc::escapeText(text), text};
    }
    case Kind::VARIANT:
      return {"ret=a:i:7,s:" + tc::escapeText(m.name), "7;" + std::string(m.name) + ";"};
    case Kind::None:
      break;
  }
  return {"", "0"};
}

std::string swapCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Calls every row twice; `unloadAtEnd` releases and unloads the adapter and
// checks the component's record, otherwise the adapter stays loaded.
void callEveryMethod(const char* library, int component, const Method* table, std::size_t count,
                     bool unloadAtEnd = true) {
  const char* prefix = component == 0 ? "gpki" : "webatm";
  std::string script;
  for (std::size_t i = 0; i < count; ++i) {
    const Answer a = answerFor(component, table[i]);
    if (!a.rule.empty()) script += std::string(prefix) + "." + table[i].name + " " + a.rule + "\n";
  }
  writeFile(scriptPath(), script);

  static std::vector<std::unique_ptr<LoadedAdapter>> kept;
  auto owner = std::make_unique<LoadedAdapter>(library, std::string("every-") + prefix);
  LoadedAdapter& adapter = *owner;
  if (!unloadAtEnd) kept.push_back(std::move(owner));
  ASSERT_TRUE(adapter.ready());
  struct Sent {
    const Method* m;
    std::vector<std::pair<std::string, std::string>> args;
    std::vector<std::string> texts;
  };
  std::vector<Sent> sent;
  for (std::size_t i = 0; i < count; ++i) {
    const Method& m = table[i];
    SCOPED_TRACE(m.name);
    std::string keys;
    Sent s{&m, {}, {}};
    for (std::size_t p = 0; p < m.paramCount; ++p) {
      if (m.params[p].dir == Dir::Retval) continue;
      const Value v = m.params[p].kind == Kind::BSTR ? textValue(component, m, p)
                                                     : numberValue(component, m, p);
      keys += ",\"" + std::string(m.params[p].name) + "\":" + v.json;
      s.args.emplace_back(m.params[p].name, v.record);
      if (m.params[p].kind == Kind::BSTR) s.texts.push_back(m.params[p].name);
    }
    const std::string want = answerFor(component, m).text;
    // By index, through the service's entry.
    EXPECT_EQ(adapter.callMap("{\"LumacrestFunctionIndex\":\"" + std::to_string(m.index) +
                                  "\",\"FunctionName\":\"" + m.name + "\"" + keys + "}",
                              m.name),
              want)
        << "by index";
    // By name alone (in another case), through the JSON text entry.
    const std::string name = m.index % 2 ? swapCase(m.name) : std::string(m.name);
    EXPECT_EQ(adapter.call("{\"FunctionName\":\"" + name + "\"" + keys + "}"), want) << "by name";
    sent.push_back(s);
    sent.push_back(s);
  }
  if (!unloadAtEnd) return;  // kept loaded for the rest of the process
  EXPECT_EQ(adapter.release(), "");
  EXPECT_TRUE(adapter.unload());

  const tc::Record rec = tc::readRecord(recordPath());
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.created, std::vector<std::string>{prefix});
  EXPECT_EQ(rec.released, std::vector<std::string>{prefix}) << "released when unloaded";
  ASSERT_EQ(rec.calls.size(), sent.size());
  for (std::size_t k = 0; k < sent.size(); ++k) {
    const auto& call = rec.calls[k];
    const Sent& s = sent[k];
    SCOPED_TRACE(std::string(s.m->name) + (k % 2 ? " by name" : " by index"));
    EXPECT_EQ(call.component, prefix);
    EXPECT_EQ(call.method, s.m->name);
    EXPECT_EQ(call.slot, s.m->index + 7);
    EXPECT_EQ(call.args, s.args);
    std::vector<std::string> wiped;
    for (const auto& [param, zeroed] : call.wiped) {
      EXPECT_TRUE(zeroed) << param;
      wiped.push_back(param);
    }
    std::vector<std::string> texts = s.texts;
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(wiped, texts);
  }
}

TEST_F(AdapterTest, EveryGpkiMethodByIndexAndByName) {
  callEveryMethod(kGpkiAdapter, 0, component::kGpkiMethods, component::kGpkiMethodCount);
}

TEST_F(AdapterTest, EveryWebAtmMethodByIndexAndByName) {
  callEveryMethod(kWebAtmAdapter, 1, component::kWebAtmMethods, component::kWebAtmMethodCount);
}

// No memory is lost by the calls: checked in a child process, while its
// adapters are still loaded, so that a leak shows with the adapter's frames.
// (This program's own check at exit covers the unloaded copies.)
TEST_F(AdapterTest, CallsLoseNoMemory) {
  if (!env("BRIX_ADAPTER_LEAK_CHILD").empty()) {
    callEveryMethod(kGpkiAdapter, 0, component::kGpkiMethods, component::kGpkiMethodCount, false);
    callEveryMethod(kWebAtmAdapter, 1, component::kWebAtmMethods, component::kWebAtmMethodCount,
                    false);
    writeFile(scriptPath(), "gpki.GPKI_GetCertType hr=0x80004005\n");
    LoadedAdapter gpki(kGpkiAdapter, "leaks");
    for (const char* request : {
             R"({"FunctionName":"GPKI_SignData","sOptPIN":"1","AdapterJsonKeyCheck":"true"})",
             R"({"FunctionName":"GPKI_GetCertType","strCert":"c","iFlags":"1"})",
             R"({"FunctionName":"x","LumacrestFunctionIndex":"-2"})",
             R"({"FunctionName":"x","LumacrestFunctionIndex":"-1"})",
             R"({"FunctionName":"nothing"})", "not json",
             R"({"FunctionName":"Lumacrest_Release","LumacrestFunctionIndex":"-3"})",
             R"({"FunctionName":"get_lastError"})"}) {
      gpki.call(request);
    }
    const bool lost = leaksFound();
    std::fflush(nullptr);
    ::_exit(lost || HasFailure() ? 1 : 0);
  }
  // The checker's scan of thread-local storage trips over the dynamic TLS of
  // libraries loaded with dlopen here, so the child's check leaves TLS out;
  // what gtest keeps only there then counts as lost.
  const std::string saved = env("LSAN_OPTIONS");
  const std::string suppressions = runDir() + "/child-lsan.supp";
  {
    std::ifstream shared(env("BRIX_SOURCE_DIR") + "/tests/lsan.supp");
    std::stringstream text;
    text << shared.rdbuf() << "leak:testing::internal::ThreadLocal\n";
    writeFile(suppressions, text.str());
  }
  ::setenv("LSAN_OPTIONS", ("use_tls=0:print_suppressions=0:suppressions=" + suppressions).c_str(), 1);
  ::setenv("BRIX_ADAPTER_LEAK_CHILD", "1", 1);
  const int status =
      runProgram({"/proc/self/exe", "--gtest_filter=AdapterTest.CallsLoseNoMemory"});
  ::unsetenv("BRIX_ADAPTER_LEAK_CHILD");
  ::setenv("LSAN_OPTIONS", saved.c_str(), 1);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace brix::adapter::test
