// The adapter core end to end: system functions and function selection, the
// key check, result conversions and component failures, creation failure
// with a retry, and separate copies that keep separate state and unload.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/integration/adapters/AdapterFixture.h"

namespace brix::adapter::test {
namespace {

// Method names of the component calls recorded since the record file was last emptied, in call
// order.
std::vector<std::string> calledMethods() {
  std::vector<std::string> out;
  for (const auto& c : tc::readRecord(recordPath()).calls) out.push_back(c.method);
  return out;
}

using Methods = std::vector<std::string>;

TEST_F(AdapterTest, SystemFunctionsAndSelection) {
  LoadedAdapter gpki(kGpkiAdapter, "select");
  ASSERT_TRUE(gpki.ready());
  // Each case gives a request, the adapter's answer and the component methods it must reach; an
  // empty list means the adapter answered without the component.
  const struct {
    const char* what;
    const char* request;
    const char* answer;
    Methods called;
  } cases[] = {
      {"unlock", R"({"FunctionName":"Lumacrest_Unlock","LumacrestFunctionIndex":"-2","url":"https://bank.example"})",
       "0", {}},
      {"version, whatever the name", R"({"FunctionName":"nothing","LumacrestFunctionIndex":-1})",
       "1,0,19,1022", {}},
      {"index and name agree", R"({"FunctionName":"GPKI_EnumCerts","LumacrestFunctionIndex":"1"})",
       "", {"GPKI_EnumCerts"}},
      {"name in another case", R"({"FunctionName":"gpki_enumcerts","LumacrestFunctionIndex":"1"})",
       "", {"GPKI_EnumCerts"}},
      {"index disagrees: the name wins", R"({"FunctionName":"GPKI_Decrypt","LumacrestFunctionIndex":"1"})",
       "", {"GPKI_Decrypt"}},
      {"no index: by name", R"({"FunctionName":"GetServerAuth"})", "", {"GetServerAuth"}},
      {"index 0 names row 0", R"({"FunctionName":"get_lastError"})", "0", {"get_lastError"}},
      {"index below -3", R"({"FunctionName":"GPKI_GetSlotCount","LumacrestFunctionIndex":"-4"})",
       "0", {"GPKI_GetSlotCount"}},
      {"index past the rows", R"({"FunctionName":"GPKI_GetSlotCount","LumacrestFunctionIndex":"72"})",
       "0", {"GPKI_GetSlotCount"}},
      {"system function by name", R"({"FunctionName":"lumacrest_getversion"})", "1,0,19,1022", {}},
      {"unknown name", R"({"FunctionName":"GPKI_NoSuchMethod","LumacrestFunctionIndex":"3"})",
       "61005", {}},
      {"no FunctionName", R"({"LumacrestFunctionIndex":"1"})", "61005", {}},
      {"not JSON", "not json", "", {}},
  };
  // The record is emptied per case so calledMethods sees that request alone. The cases show -2 and
  // -1 answered by the adapter, a name overriding a disagreeing index and matched in any case,
  // indexes below -3 or past the rows falling back to the name, and unknown or missing names
  // giving 61005.
  for (const auto& c : cases) {
    writeFile(recordPath(), "");
    EXPECT_EQ(gpki.call(c.request), c.answer) << c.what;
    EXPECT_EQ(calledMethods(), c.called) << c.what;
  }
  // The log is read once after all the cases; the last lines come from loading, which reports 72
  // component and 3 system functions, which is why index 72 counts as past the rows.
  const std::string log = readLog();
  for (const char* line : {"[Warning] FunctionIndex: Out of range",
                           "[Warning] LumacrestFunctionIndex is not match with adapter",
                           "[Warning] FunctionName from web: GPKI_Decrypt",
                           "[Warning] FunctionName in adapter: GPKI_EnumCerts",
                           "[Warning] Function name does not match: GPKI_NoSuchMethod",
                           "[Warning] Function name is null", "[Normal] \tComponent api: 72",
                           "[Normal] \tSystem api: 3", "[Normal] Init adapter: BrixZQGPKICryptATLLMQAdapter"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // NULL arguments answer the empty text.
  EXPECT_STREQ(gpki.rawCall(nullptr), "");
  // A null argument to either export gives an empty text, not a null pointer.
  EXPECT_STREQ(gpki.rawCallMap(nullptr, "get_lastError"), "");
  const rt::JsonMapPtr map(rt::parseJsonMap(R"({"a":"b"})"));
  EXPECT_STREQ(gpki.rawCallMap(map.get(), nullptr), "");

  // Release by name; afterwards the functions are gone, the version stays.
  writeFile(recordPath(), "");
  // Release needs no index; afterwards component functions answer 61005 while the version still
  // answers, and the emptied record shows that none of the three calls reached the component.
  EXPECT_EQ(gpki.call(R"({"FunctionName":"Lumacrest_Release"})"), "");
  EXPECT_EQ(gpki.call(R"({"FunctionName":"get_lastError","LumacrestFunctionIndex":"0"})"), "61005");
  EXPECT_EQ(gpki.call(R"({"FunctionName":"x","LumacrestFunctionIndex":"-1"})"), "1,0,19,1022");
  EXPECT_EQ(calledMethods(), Methods{});

  // The second library gets its own file in the same session folder and reports its own version
  // and its own function count.
  LoadedAdapter atm(kWebAtmAdapter, "select");
  EXPECT_EQ(atm.call(R"({"FunctionName":"x","LumacrestFunctionIndex":"-1"})"), "1,0,20,120");
  EXPECT_EQ(atm.call(R"({"FunctionName":"GetErrorCode","LumacrestFunctionIndex":"27"})"), "0");
  EXPECT_NE(readLog().find("[Normal] \tComponent api: 27"), std::string::npos);
}

TEST_F(AdapterTest, ResultTextStaysUntilTheNextCall) {
  // Scripted before the call: GetServerAuth returns the text 12345.
  writeFile(scriptPath(), "gpki.GetServerAuth ret=s:12345\n");
  LoadedAdapter gpki(kGpkiAdapter, "result");
  const char* first = gpki.rawCall(R"({"FunctionName":"GetServerAuth"})");
  ASSERT_STREQ(first, "12345");
  const std::string kept = first;  // what the caller copies
  // The first pointer is not read after this call; only the copy is checked, since the result text
  // is kept only until the next call.
  const char* second = gpki.rawCall(R"({"FunctionName":"x","LumacrestFunctionIndex":"-1"})");
  EXPECT_STREQ(second, "1,0,19,1022");
  EXPECT_EQ(kept, "12345");
}

TEST_F(AdapterTest, KeyCheck) {
  LoadedAdapter gpki(kGpkiAdapter, "keys");
  LoadedAdapter atm(kWebAtmAdapter, "keys");
  // Sign request body without braces; each case closes it with or without iHashFlag and
  // AdapterJsonKeyCheck. Its PIN value is later searched for in the log.
  const std::string sign =
      R"("FunctionName":"GPKI_SignData","LumacrestFunctionIndex":"49","sOptPIN":"246810","sData":"data","signcodepage":"UTF-8","iFlags":"1")";
  // answer set means the adapter must refuse with it; args list the arguments the component
  // recorded, a type prefix (s: text, i: number) then the value.
  const struct {
    const char* what;
    LoadedAdapter& adapter;
    std::string request;
    const char* answer;  // nullptr: the component was called
    std::vector<std::pair<std::string, std::string>> args;
  } cases[] = {
      {"optional key missing under the check", gpki,
       "{" + sign + R"(,"AdapterJsonKeyCheck":"true"})", "61016", {}},
      {"optional key missing, check TRUE", gpki, "{" + sign + R"(,"AdapterJsonKeyCheck":"TRUE"})",
       "61016", {}},
      {"optional key missing, no check", gpki, "{" + sign + "}", nullptr,
       {{"sOptPIN", "s:246810"}, {"sData", "s:data"}, {"signcodepage", "s:UTF-8"},
        {"iFlags", "i:1"}, {"iHashFlag", "i:0"}}},
      {"optional key missing, check false", gpki,
       "{" + sign + R"(,"AdapterJsonKeyCheck":"false"})", nullptr,
       {{"sOptPIN", "s:246810"}, {"sData", "s:data"}, {"signcodepage", "s:UTF-8"},
        {"iFlags", "i:1"}, {"iHashFlag", "i:0"}}},
      {"all keys and an extra one", gpki,
       "{" + sign + R"(,"iHashFlag":"2","extra":"x","AdapterJsonKeyCheck":"true"})", nullptr,
       {{"sOptPIN", "s:246810"}, {"sData", "s:data"}, {"signcodepage", "s:UTF-8"},
        {"iFlags", "i:1"}, {"iHashFlag", "i:2"}}},
      {"GetVersion reads flag outside the check", gpki,
       R"({"FunctionName":"GetVersion","LumacrestFunctionIndex":"48","AdapterJsonKeyCheck":"true"})",
       nullptr, {{"flag", "i:0"}}},
      {"iFlags is not lFlags", gpki,
       R"({"FunctionName":"GPKI_SignInit","sOptPIN":"1","iFlags":"5","AdapterJsonKeyCheck":"true"})",
       "61016", {}},
      {"iHashFlag is not iHashFlags", gpki,
       R"({"FunctionName":"CAPI_PFXSign","sPFXfilepath":"f","strPassWd":"pw","bData":"d","iFlags":"0","iHashFlag":"1","iKeyUsage":"2","AdapterJsonKeyCheck":"true"})",
       "61016", {}},
      {"keys found in any case", gpki,
       R"({"FunctionName":"GPKI_GetEntityOID","CERT":"c","IFLAGS":"3","AdapterJsonKeyCheck":"true"})",
       nullptr, {{"cert", "s:c"}, {"iFlags", "i:3"}}},
      {"WebATM GetVersion without flag", atm,
       R"({"FunctionName":"GetVersion","AdapterJsonKeyCheck":"true"})", nullptr, {{"flag", "i:0"}}},
      {"WebATM bPCode is a number in GenerateTAC", atm,
       R"({"FunctionName":"GenerateTAC","bPIN":"1","bPCode":"2521","GenTAC":"g","UserConirmData":"u","iFlags":"0","AdapterJsonKeyCheck":"true"})",
       nullptr,
       {{"bPIN", "s:1"}, {"bPCode", "i:2521"}, {"GenTAC", "s:g"}, {"UserConirmData", "s:u"},
        {"iFlags", "i:0"}}},
  };
  // A refusal must leave the record empty; otherwise exactly one call with these arguments must
  // arrive. A missing iHashFlag is refused (61016) only when the check reads true in any case;
  // without the check the component gets i:0.
  for (const auto& c : cases) {
    writeFile(recordPath(), "");
    const std::string answer = c.adapter.call(c.request);
    const auto calls = tc::readRecord(recordPath()).calls;
    if (c.answer != nullptr) {
      EXPECT_EQ(answer, c.answer) << c.what;
      EXPECT_TRUE(calls.empty()) << c.what;
    } else {
      ASSERT_EQ(calls.size(), 1u) << c.what;
      EXPECT_EQ(calls[0].args, c.args) << c.what;
    }
  }
  // The missing key is named in the log, while the PIN 246810 from every sign case must appear
  // nowhere in it.
  const std::string log = readLog();
  EXPECT_NE(log.find("[Warning] Json map key not found: iHashFlag"), std::string::npos);
  EXPECT_EQ(log.find("246810"), std::string::npos) << "the PIN never reaches the log";
}

// A transfer lacking any one of its ten keys is refused under the check, and
// the texts it did carry are zeroed and freed all the same; without the check
// the component gets an empty text for the missing key.
TEST_F(AdapterTest, TransferLackingAnyOneKey) {
  const char* keys[] = {"PIN",           "bTermainalDeviceID", "bTermainalDeviceCheckID",
                        "bOutBankNo",    "bOutAccountNo",      "bInBankNo",
                        "bInAccountNo",  "bAmount",            "bPCode",
                        "bServerDataTime"};
  // One loaded copy serves all ten rounds; each round sends DoTransferTAC with every key except
  // `missing`, each valued v- plus its name.
  LoadedAdapter atm(kWebAtmAdapter, "transfer");
  for (const char* missing : keys) {
    std::string request = R"({"FunctionName":"DoTransferTAC","LumacrestFunctionIndex":"18")";
    for (const char* k : keys) {
      if (std::string(k) != missing) request += ",\"" + std::string(k) + "\":\"v-" + k + "\"";
    }
    writeFile(recordPath(), "");
    {
      // The observer lives only around the checked call, so it counts that call's frees: at least
      // nine zeroed, one for each key present.
      FreedTexts freed;
      EXPECT_EQ(atm.call(request + R"(,"AdapterJsonKeyCheck":"true"})"), "61016") << missing;
      std::size_t zeroed = 0;
      for (bool z : freed.zeroed) zeroed += z ? 1 : 0;
      EXPECT_GE(zeroed, 9u) << missing << ": the nine texts read";
    }
    // The record was emptied before the checked call, so it must still be empty, which leaves the
    // unchecked call below as its only entry.
    EXPECT_TRUE(tc::readRecord(recordPath()).calls.empty()) << missing;

    // Without the check the same request goes through: ten arguments arrive, the missing one as
    // null and the rest as their texts.
    EXPECT_EQ(atm.call(request + "}"), "0") << missing;
    const auto calls = tc::readRecord(recordPath()).calls;
    ASSERT_EQ(calls.size(), 1u) << missing;
    ASSERT_EQ(calls[0].args.size(), 10u);
    for (const auto& [name, value] : calls[0].args) {
      EXPECT_EQ(value, name == missing ? "null" : "s:v-" + name) << missing;
    }
    // Nine wiped entries, one for each text actually passed; the null for the missing key is not
    // among them.
    for (const auto& [name, zeroed] : calls[0].wiped) EXPECT_TRUE(zeroed) << name;
    EXPECT_EQ(calls[0].wiped.size(), 9u) << missing;
  }
}

TEST_F(AdapterTest, ResultConversionsAndFailures) {
  // Results follow call order: the five GetReaderList lines answer its first five calls in turn,
  // so the cases must keep their order. hr sets the HRESULT; GPKI_GetSerialNumber has no line, so
  // its text stays null.
  writeFile(scriptPath(),
            "gpki.GetReaderList call=1 ret=a:s:Reader%20A,s:Reader%20B\n"
            "gpki.GetReaderList call=2 ret=a:\n"
            "gpki.GetReaderList call=3 ret=b:1\n"
            "gpki.GetReaderList call=4 ret=s:single\n"
            "gpki.GetReaderList call=5 ret=as:x,y\n"
            "gpki.GPKI_EnumCerts ret=a:i:7,s:x\n"
            "gpki.GPKI_GetCachedCert ret=s:\n"
            "gpki.get_lastError ret=i:-5908\n"
            "gpki.GPKI_GetCertType hr=0x80004005 ret=i:3\n"
            "gpki.GPKI_Decrypt hr=0x8007000E\n"
            "gpki.SetCodePage hr=1\n");
  LoadedAdapter gpki(kGpkiAdapter, "results");
  const struct {
    const char* what;
    const char* request;
    const char* answer;
  } cases[] = {
      {"array of reader names", R"({"FunctionName":"GetReaderList"})", "Reader A;Reader B;"},
      {"empty array", R"({"FunctionName":"GetReaderList"})", ""},
      {"a boolean", R"({"FunctionName":"GetReaderList"})", "1"},
      {"a single text is no list", R"({"FunctionName":"GetReaderList"})", ""},
      {"an array of BSTR is no list", R"({"FunctionName":"GetReaderList"})", ""},
      {"number and text elements", R"({"FunctionName":"GPKI_EnumCerts","iFlags":"0"})", "7;x;"},
      {"empty text", R"({"FunctionName":"GPKI_GetCachedCert"})", ""},
      {"text left null", R"({"FunctionName":"GPKI_GetSerialNumber"})", ""},
      {"negative number", R"({"FunctionName":"get_lastError"})", "-5908"},
      {"failing HRESULT", R"({"FunctionName":"GPKI_GetCertType","strCert":"c","iFlags":"1"})",
       "61011"},
      {"out of memory in the component", R"({"FunctionName":"GPKI_Decrypt","strCipher":"c"})",
       "61011"},
      {"S_FALSE is success", R"({"FunctionName":"SetCodePage","codePage":"65001"})", "0"},
  };
  // A text array is joined with ';' after each element (%20 becoming a space), a boolean becomes
  // 1, a single text or an as: array gives nothing, a failing HRESULT gives 61011 even with a
  // result scripted, and hr=1 (S_FALSE) counts as success.
  for (const auto& c : cases) EXPECT_EQ(gpki.call(c.request), c.answer) << c.what;

  // Each failing call leaves an exception warning and an error that names its component function.
  const std::string log = readLog();
  EXPECT_NE(log.find("[Warning] Catch component exception"), std::string::npos);
  EXPECT_NE(log.find("[Error] [Safe Line] Safe in ComponentAPI_GPKI_GetCertType at "),
            std::string::npos);
  EXPECT_NE(log.find("[Error] [Safe Line] Safe in ComponentAPI_GPKI_Decrypt at "),
            std::string::npos);
  // The failed calls' texts were wiped too.
  for (const auto& call : tc::readRecord(recordPath()).calls) {
    // Nothing emptied the record during this test, so it holds every call, and the texts of the
    // failed calls must have been zeroed as well.
    for (const auto& [name, zeroed] : call.wiped) EXPECT_TRUE(zeroed) << call.method << " " << name;
  }
}

TEST_F(AdapterTest, CreationFailureThenRetry) {
  // Saved so the adapter can be pointed back at the real registry.
  const std::string registry = env("BRIX_REGISTRY_DIR");
  const std::string empty = runDir() + "/empty-registry";
  fs::create_directories(empty);
  // An empty folder that only the owner can use: no component is registered in it, so creation
  // fails.
  fs::permissions(empty, fs::perms::owner_all, fs::perm_options::replace);
  // Loaded while the real registry is still set; the switch below only affects the calls.
  LoadedAdapter gpki(kGpkiAdapter, "create");
  ::setenv("BRIX_REGISTRY_DIR", empty.c_str(), 1);
  // While creation fails, even the version request answers 61905 instead of the version.
  EXPECT_EQ(gpki.call(R"({"FunctionName":"get_lastError","LumacrestFunctionIndex":"0"})"), "61905");
  EXPECT_EQ(gpki.call(R"({"FunctionName":"x","LumacrestFunctionIndex":"-1"})"), "61905");
  ::setenv("BRIX_REGISTRY_DIR", registry.c_str(), 1);
  // EXPECT rather than ASSERT above makes sure this restore is reached; with the registry back,
  // the next call creates the component and succeeds.
  EXPECT_EQ(gpki.call(R"({"FunctionName":"get_lastError","LumacrestFunctionIndex":"0"})"), "0");
  EXPECT_EQ(calledMethods(), Methods{"get_lastError"});
  // Exactly one creation is recorded, since the failed attempts recorded none.
  EXPECT_EQ(tc::readRecord(recordPath()).created, std::vector<std::string>{"gpki"});
  EXPECT_NE(readLog().find("[Error] Component init error!"), std::string::npos);
}

TEST_F(AdapterTest, CopiesKeepSeparateStateAndUnload) {
  // Held by unique_ptr so a copy can be unloaded and replaced during the test.
  auto a = std::make_unique<LoadedAdapter>(kGpkiAdapter, "session-a");
  auto b = std::make_unique<LoadedAdapter>(kGpkiAdapter, "session-b");
  ASSERT_TRUE(a->ready() && b->ready());
  const char* index0 = R"({"FunctionName":"get_lastError","LumacrestFunctionIndex":"0"})";

  // Each copy creates its own component and keeps its own result text.
  const char* resultA = a->rawCall(index0);
  // resultA is checked only after b has answered twice, which shows that each copy keeps its own
  // result text.
  const char* resultB = b->rawCall(R"({"FunctionName":"x","LumacrestFunctionIndex":"-1"})");
  EXPECT_STREQ(resultB, "1,0,19,1022");
  EXPECT_STREQ(b->rawCall(index0), "0");
  EXPECT_STREQ(resultA, "0") << "b's calls leave a's result alone";
  // Each copy created its own component.
  EXPECT_EQ(tc::readRecord(recordPath()).created, (std::vector<std::string>{"gpki", "gpki"}));

  // Releasing a leaves b working.
  EXPECT_EQ(a->release(), "");
  // The released copy answers 61005 while b still reaches its component.
  EXPECT_EQ(a->call(index0), "61005");
  EXPECT_EQ(b->call(index0), "0");
  // Its component is released at once, before the host unloads the copy:
  // never from the library's fini, under the loader's lock.
  EXPECT_EQ(tc::readRecord(recordPath()).released, std::vector<std::string>{"gpki"});

  // Unloading a really unloads it; its component was released already.
  EXPECT_TRUE(a->unload());
  // stillLoaded asks the loader by this copy's own path, which works because each session has its
  // own file.
  EXPECT_FALSE(a->stillLoaded());
  // Unloading did not release the component a second time.
  EXPECT_EQ(tc::readRecord(recordPath()).released, std::vector<std::string>{"gpki"});
  EXPECT_TRUE(b->stillLoaded());
  EXPECT_EQ(b->call(index0), "0");

  // A new session loads a fresh copy: initialised again, its own component.
  a = std::make_unique<LoadedAdapter>(kGpkiAdapter, "session-c");
  // The fresh copy creates a third component.
  EXPECT_EQ(a->call(index0), "0");
  EXPECT_EQ(tc::readRecord(recordPath()).created.size(), 3u);

  EXPECT_EQ(b->release(), "");
  EXPECT_TRUE(b->unload());
  EXPECT_FALSE(b->stillLoaded());
  EXPECT_TRUE(a->unload());
  // Three releases: a's and b's through Lumacrest_Release, and the session-c copy's at its unload
  // without one.
  EXPECT_EQ(tc::readRecord(recordPath()).released.size(), 3u);
}

}  // namespace
}  // namespace brix::adapter::test
