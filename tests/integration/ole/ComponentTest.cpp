// Class creation end to end: the registration tool writes the test component
// into the run's machine hive, CoCreateInstance loads it by class identifier,
// and every method of both interfaces is called by raw vtable slot and
// through the generated interface; the component's record must show exactly
// the arguments that were passed.
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/GPKIInterface.h"
#include "adapters/WebATMInterface.h"
#include "platform/ole/ComRuntime.h"
#include "platform/registry/Registry.h"
#include "tests/tools/test_component/TestComponentProtocol.h"
#include "tests/testkit/RunCapture.h"
#include "tests/testkit/RunProgram.h"
#include "tests/testkit/SmallFolder.h"

extern char** environ;

using namespace brix::ole;
using namespace brix::component;
namespace fs = std::filesystem;
namespace tc = brix::testcomponent;

namespace {

// Returns "" for an unset variable instead of a null pointer, so the path helpers below then yield
// paths starting with "/" or empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
// The record and script files sit in the run folder. SetUpTestSuite hands their paths to the
// component through its environment variables.
std::string runDir() { return env("BRIX_TEST_RUN_DIR"); }
std::string componentPath() { return env("BRIX_TEST_TOOLS") + "/brix_test_component.so"; }
std::string noEntryPath() { return env("BRIX_TEST_TOOLS") + "/brix_test_noentry.so"; }
std::string regsvrPath() { return env("BRIX_PROGRAM_DIR") + "/brix-regsvr"; }
std::string recordPath() { return runDir() + "/component.record"; }
std::string scriptPath() { return runDir() + "/component.script"; }

int run(const std::vector<std::string>& args) { return brix::testkit::runProgram(args); }
using brix::testkit::writeFile;

// ---- argument values, chosen per method and parameter position -------------

// Texts of every shape an argument can have: null, empty, ASCII, CJK, a
// surrogate pair, and the characters the record escapes.
std::optional<std::string> textFor(int component, const Method& m, std::size_t pos) {
  // The selector mixes component, method index and position, so neighbouring parameters, and the
  // same parameter in the two components, get different shapes. Example: component 0, method index
  // 2, position 1 gives (0 + 6 + 1) % 6 = 1, an empty text. The "method.parameter" tag in the
  // longer shapes makes a swapped argument show in the record.
  const std::string tag = std::string(m.name) + "." + m.params[pos].name;
  switch ((component * 5 + m.index * 3 + static_cast<int>(pos)) % 6) {
    case 0: return std::nullopt;
    case 1: return std::string();
    case 2: return tag;
    case 3: return "\xE4\xB8\xAD\xE6\x96\x87 " + tag;
    case 4: return "\xF0\x9F\x94\x91" + tag;
    default: return "a b,c=d%e\t" + tag;
  }
}

// The choices are zero, the two int extremes, and plus or minus base, where base combines
// component, method index and position. Example: component 1, index 3, position 1 gives base =
// 200000 + 300 + 1 = 200301, and (3 + 1) % 5 = 4 selects +200301. Only the last two choices depend
// on the component.
LONG numberFor(int component, const Method& m, std::size_t pos) {
  const LONG base = (component + 1) * 100000 + m.index * 100 + static_cast<LONG>(pos);
  switch ((m.index + static_cast<int>(pos)) % 5) {
    case 0: return 0;
    case 1: return INT_MIN;
    case 2: return INT_MAX;
    case 3: return -base;
    default: return base;
  }
}

// Hands out the arguments of one call, by parameter name, and keeps what it
// handed out so that the record can be checked and the texts freed.
class Args {
 public:
  // VariantInit gives vOut_ an empty state, so the VariantClear in the destructor is valid even
  // when no call filled it.
  Args(int component, const Method& m) : component_(component), m_(m) { VariantInit(&vOut_); }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  // freeInputs nulls each entry, so after callEveryMethod's own freeInputs call the loop here
  // meets only null pointers.
  ~Args() {
    freeInputs(true);
    SysFreeString(bOut_);
    VariantClear(&vOut_);
  }

  // Each text handed out is kept by parameter name, null included, so nonNullTexts, emptyTexts and
  // freeInputs can work on it after the call.
  BSTR in_BSTR(const char* name) {
    const auto text = textFor(component_, m_, position(name));
    BSTR b = text ? bstrFromUtf8(*text) : nullptr;
    inputs_[name] = b;
    return b;
  }
  // Numbers need no bookkeeping; expected() derives them again the same way.
  LONG in_LONG(const char* name) { return numberFor(component_, m_, position(name)); }
  INT in_INT(const char* name) { return numberFor(component_, m_, position(name)); }
  LONG* ret_LONG() { return &lOut_; }
  INT* ret_INT() { return &lOut_; }
  BSTR* ret_BSTR() { return &bOut_; }
  VARIANT* ret_VARIANT() { return &vOut_; }

  // The record the component should have written for this call.
  std::vector<std::pair<std::string, std::string>> expected() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < m_.paramCount; ++i) {
      const Param& p = m_.params[i];
      if (p.dir == Dir::Retval) continue;
      if (p.kind == Kind::BSTR) {
        const auto text = textFor(component_, m_, i);
        out.emplace_back(p.name, text ? "s:" + *text : "null");
      } else {
        out.emplace_back(p.name, "i:" + std::to_string(numberFor(component_, m_, i)));
      }
    }
    return out;
  }
  // BSTR inputs that were not null (the ones whose freeing is recorded).
  std::set<std::string> nonNullTexts() const {
    std::set<std::string> out;
    for (const auto& [name, b] : inputs_) {
      if (b != nullptr) out.insert(name);
    }
    return out;
  }
  // Empty ones hold nothing to wipe: they count as zeroed either way.
  std::set<std::string> emptyTexts() const {
    std::set<std::string> out;
    for (const auto& [name, b] : inputs_) {
      if (b != nullptr && SysStringLen(b) == 0) out.insert(name);
    }
    return out;
  }
  // With wipe set, each text is cleared by wipeBstr before SysFreeString. Either way the entry is
  // then nulled, so a later call frees nothing twice.
  void freeInputs(bool wipe) {
    for (auto& [name, b] : inputs_) {
      if (wipe) wipeBstr(b);
      SysFreeString(b);
      b = nullptr;
    }
  }

 private:
  // Looks up the parameter by name in the row's table. An unknown name records a test failure and
  // falls back to position 0 so the call can still be made.
  std::size_t position(const char* name) const {
    for (std::size_t i = 0; i < m_.paramCount; ++i) {
      if (std::string(m_.params[i].name) == name) return i;
    }
    ADD_FAILURE() << "no parameter " << name << " in " << m_.name;
    return 0;
  }
  int component_;
  const Method& m_;
  std::map<std::string, BSTR> inputs_;
  LONG lOut_ = 0;
  BSTR bOut_ = nullptr;
  VARIANT vOut_;
};

// ---- calls generated from the row tables ------------------------------------

#define BRIX_IN(kind, name) (In, kind, name)
// BRIX_IN and BRIX_OPT both become (In, kind, name), so optional parameters are passed like any
// other input; BRIX_RET becomes (Ret, kind, name). T_TYPE and T_VAL pick the In or Ret form by
// direction. For (In, BSTR, readerName), T_TYPE gives BRIX_COMPONENT_IN_TYPE_BSTR and T_VAL gives
// a.in_BSTR("readerName"). For a result, T_VAL gives a.ret_BSTR(), an address Args keeps.
#define BRIX_OPT(kind, name) (In, kind, name)
#define BRIX_RET(kind, name) (Ret, kind, name)
#define T_TYPE(dir, kind, name) BRIX_ROW_CAT(T_TYPE_, dir)(kind)
#define T_TYPE_In(kind) BRIX_COMPONENT_IN_TYPE_##kind
#define T_TYPE_Ret(kind) BRIX_COMPONENT_RET_TYPE_##kind
#define T_VAL(dir, kind, name) BRIX_ROW_CAT(T_VAL_, dir)(kind, name)
#define T_VAL_In(kind, name) a.in_##kind(#name)
#define T_VAL_Ret(kind, name) a.ret_##kind()

// By slot: the vtable entry index + 7 called as a plain function with the
// object as its first argument, which is what a caller without our headers
// does.
#define BRIX_METHOD(index, dispid, method, gate, mutex, status, keyCheck, ...)                  \
  case index: {                                                                                 \
    using Fn = HRESULT (*)(void*, BRIX_ROW_MAP_COMMA(T_TYPE, __VA_ARGS__));                     \
    return reinterpret_cast<Fn>((*reinterpret_cast<void***>(object))[index + 7])(             \
        object, BRIX_ROW_MAP_COMMA(T_VAL, __VA_ARGS__));                                        \
  }
// Each row of the .def file becomes a case keyed by the method index, which is the row value
// callEveryMethod passes. An index with no row gives E_UNEXPECTED.
HRESULT callGpkiBySlot(void* object, int row, Args& a) {
  switch (row) {
#include "adapters/GPKIMethods.def"
  }
  return E_UNEXPECTED;
}
HRESULT callWebAtmBySlot(void* object, int row, Args& a) {
  switch (row) {
#include "adapters/WebATMMethods.def"
  }
  return E_UNEXPECTED;
}
#undef BRIX_METHOD

// Same rows, but each case calls the interface member named in the row, so the compiler's vtable
// layout picks the slot. The record must show the same index + 7 slot for both paths.
#define BRIX_METHOD(index, dispid, method, gate, mutex, status, keyCheck, ...) \
  case index:                                                                   \
    return object->method(BRIX_ROW_MAP_COMMA(T_VAL, __VA_ARGS__));
HRESULT callGpki(IBrixZQGPKICryptLMQ* object, int row, Args& a) {
  switch (row) {
#include "adapters/GPKIMethods.def"
  }
  return E_UNEXPECTED;
}
HRESULT callWebAtm(IBrixWebATMATL* object, int row, Args& a) {
  switch (row) {
#include "adapters/WebATMMethods.def"
  }
  return E_UNEXPECTED;
}
#undef BRIX_METHOD

// ---- fixture ------------------------------------------------------------------

class Component : public testing::Test {
 protected:
  // The record and script paths go into the environment before anything loads the component, and a
  // child started by this program inherits them. CoInitialize runs in every process. Only the
  // parent runs the registration tool, which must exit with 0.
  static void SetUpTestSuite() {
    ::setenv(tc::kRecordEnv, recordPath().c_str(), 1);
    ::setenv(tc::kScriptEnv, scriptPath().c_str(), 1);
    CoInitialize(nullptr);
    if (!env("BRIX_OLE_CHILD").empty()) return;  // the parent set everything up
    ASSERT_EQ(run({regsvrPath(), componentPath()}), 0);
  }
  // Empties the record and the script before each test, so each test reads only its own calls and
  // rules. The child skips this so it keeps the script its parent wrote.
  void SetUp() override {
    if (!env("BRIX_OLE_CHILD").empty()) return;
    writeFile(recordPath(), "");
    writeFile(scriptPath(), "");
  }

  template <class I>
  I* create(const CLSID& clsid, const IID& iid) {
    IUnknown* unknown = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&unknown)),
              S_OK);
    if (unknown == nullptr) return nullptr;
    EXPECT_EQ(OleRun(unknown), S_OK);
    I* object = nullptr;
    EXPECT_EQ(unknown->QueryInterface(iid, reinterpret_cast<void**>(&object)), S_OK);
    unknown->Release();
    return object;
  }

  // Calls every row twice, by slot (texts wiped before they are freed) and
  // through the interface (texts freed as they are), then checks the record.
  template <class I>
  void callEveryMethod(int component, I* object, const Method* table, std::size_t count,
                       HRESULT (*bySlot)(void*, int, Args&), HRESULT (*typed)(I*, int, Args&)) {
    // Keeps what each call should have recorded, taken while its Args is still alive, so the
    // record can be checked after all calls.
    struct Sent {
      const Method* m;
      std::vector<std::pair<std::string, std::string>> expected;
      std::set<std::string> texts;
      std::set<std::string> empty;
      bool wiped;
    };
    std::vector<Sent> sent;
    for (std::size_t i = 0; i < count; ++i) {
      const Method& m = table[i];
      // For each method the slot call comes first, and the record must list the calls in exactly
      // this order.
      for (const bool viaSlot : {true, false}) {
        Args a(component, m);
        const HRESULT hr = viaSlot ? bySlot(object, m.index, a) : typed(object, m.index, a);
        EXPECT_EQ(hr, S_OK) << m.name;
        sent.push_back({&m, a.expected(), a.nonNullTexts(), a.emptyTexts(), viaSlot});
        // Slot calls free their texts wiped and interface calls free them as they are, so the
        // record holds both outcomes for every method.
        a.freeInputs(viaSlot);
      }
    }
    // The record must hold two calls per method and no parse errors.
    const tc::Record rec = tc::readRecord(recordPath());
    EXPECT_TRUE(rec.errors.empty());
    ASSERT_EQ(rec.calls.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
      const auto& call = rec.calls[k];
      const auto& s = sent[k];
      SCOPED_TRACE(std::string(s.m->name) + (s.wiped ? " by slot" : " by interface"));
      EXPECT_EQ(call.component, component == 0 ? "gpki" : "webatm");
      EXPECT_EQ(call.method, s.m->name);
      EXPECT_EQ(call.slot, s.m->index + 7);
      EXPECT_EQ(call.args, s.expected);
      std::set<std::string> freed;
      for (const auto& [name, wiped] : call.wiped) {
        freed.insert(name);
        // Example: a non-empty text must read false after the interface call and true after the
        // slot call.
        EXPECT_EQ(wiped, s.wiped || s.empty.count(name) != 0) << name;
      }
      // The freed names must equal the non-null texts, so a null input is never recorded as freed.
      EXPECT_EQ(freed, s.texts);
    }
  }
};

TEST_F(Component, EveryGpkiMethodArrivesWithItsArguments) {
  auto* gpki = create<IBrixZQGPKICryptLMQ>(CLSID_BrixZQGPKICryptLMQ, IID_IBrixZQGPKICryptLMQ);
  ASSERT_NE(gpki, nullptr);
  callEveryMethod<IBrixZQGPKICryptLMQ>(0, gpki, kGpkiMethods, kGpkiMethodCount, callGpkiBySlot,
                                       callGpki);
  EXPECT_EQ(gpki->Release(), 0u);
}

// Besides the calls, the record lists exactly one creation and one release, both of the WebATM
// object.
TEST_F(Component, EveryWebAtmMethodArrivesWithItsArguments) {
  auto* atm = create<IBrixWebATMATL>(CLSID_BrixWebATMATL, IID_IBrixWebATMATL);
  ASSERT_NE(atm, nullptr);
  callEveryMethod<IBrixWebATMATL>(1, atm, kWebAtmMethods, kWebAtmMethodCount, callWebAtmBySlot,
                                  callWebAtm);
  EXPECT_EQ(atm->Release(), 0u);
  const tc::Record rec = tc::readRecord(recordPath());
  EXPECT_EQ(rec.created, std::vector<std::string>{"webatm"});
  EXPECT_EQ(rec.released, std::vector<std::string>{"webatm"});
}

// Each script line names component.method and gives the result to return. "call=N" limits a rule
// to the Nth call of that method, and "hr=" sets the returned HRESULT. As the checks show, "%2C"
// and "%20" stand for a comma and a space. "a:" builds an array of VARIANTs, "as:" an array of
// BSTRs, "b:1" a true VT_BOOL, "s:" a text and "i:" a number. A rule whose kind does not fit the
// result type makes the call return E_UNEXPECTED and leaves one error naming the method.
TEST_F(Component, ScriptedResults) {
  writeFile(scriptPath(),
            "# results of every kind\n"
            "gpki.GPKI_EnumCerts ret=a:i:7,s:x%2Cy\n"
            "gpki.GetReaderList ret=a:\n"
            "gpki.GetReaderList call=2 ret=b:1\n"
            "webatm.GetReaderList ret=as:Virtual%20PCD%2000%2000,r2\n"
            "webatm.GetSN ret=s:\n"
            "webatm.GetTAC call=2 ret=s:AB\n"
            "gpki.get_lastError ret=i:5908\n"
            "gpki.GPKI_GetCertType hr=0x80004005 ret=i:3\n"
            "gpki.VerifyURL ret=s:wrong-kind\n");
  auto* gpki = create<IBrixZQGPKICryptLMQ>(CLSID_BrixZQGPKICryptLMQ, IID_IBrixZQGPKICryptLMQ);
  auto* atm = create<IBrixWebATMATL>(CLSID_BrixWebATMATL, IID_IBrixWebATMATL);
  ASSERT_TRUE(gpki != nullptr && atm != nullptr);

  {  // An array of VARIANTs holding an I4 and a BSTR.
    Variant certs;
    ASSERT_EQ(gpki->GPKI_EnumCerts(0, certs.out()), S_OK);
    ASSERT_EQ(certs->vt, VT_ARRAY | VT_VARIANT);
    LONG lo = -1;
    LONG hi = -1;
    SafeArrayGetLBound(certs->parray, 1, &lo);
    SafeArrayGetUBound(certs->parray, 1, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 1);
    const auto* elements = static_cast<const VARIANT*>(certs->parray->pvData);
    EXPECT_EQ(elements[0].vt, VT_I4);
    EXPECT_EQ(elements[0].lVal, 7);
    EXPECT_EQ(elements[1].vt, VT_BSTR);
    EXPECT_EQ(bstrToUtf8(elements[1].bstrVal), "x,y");
  }
  {  // An empty array, then a VT_BOOL on the second call.
    Variant readers;
    ASSERT_EQ(gpki->GetReaderList(readers.out()), S_OK);
    ASSERT_EQ(readers->vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(readers->parray->rgsabound[0].cElements, 0u);
    ASSERT_EQ(gpki->GetReaderList(readers.out()), S_OK);
    EXPECT_EQ(readers->vt, VT_BOOL);
    EXPECT_EQ(readers->boolVal, VARIANT_TRUE);
  }
  {  // An array of BSTR.
    Variant readers;
    ASSERT_EQ(atm->GetReaderList(readers.out()), S_OK);
    ASSERT_EQ(readers->vt, VT_ARRAY | VT_BSTR);
    LONG i = 0;
    Bstr name;
    ASSERT_EQ(SafeArrayGetElement(readers->parray, &i, name.out()), S_OK);
    EXPECT_EQ(name.utf8(), "Virtual PCD 00 00");
  }
  {  // An empty text is not a null text; no rule leaves the result null.
    Bstr sn;
    ASSERT_EQ(atm->GetSN(sn.out()), S_OK);
    EXPECT_FALSE(sn.isNull());
    EXPECT_EQ(sn.length(), 0u);
    Bstr tsn;
    ASSERT_EQ(atm->GetTSN(tsn.out()), S_OK);
    EXPECT_TRUE(tsn.isNull());
  }
  {  // A rule for the second call only.
    Bstr data = Bstr::fromUtf8("00");
    // GetTAC has only a call=2 rule, so calls one and three return a null text rather than an
    // empty one.
    for (int call = 1; call <= 3; ++call) {
      Bstr tac;
      ASSERT_EQ(atm->GetTAC(data.get(), 0, tac.out()), S_OK);
      EXPECT_EQ(tac.utf8(), call == 2 ? "AB" : "") << call;
      EXPECT_EQ(tac.isNull(), call != 2);
    }
  }
  {  // Numbers, a failing HRESULT that leaves the result alone, a misfit rule.
    LONG status = 0;
    ASSERT_EQ(gpki->get_lastError(&status), S_OK);
    EXPECT_EQ(status, 5908);
    LONG type = 1234;
    EXPECT_EQ(gpki->GPKI_GetCertType(nullptr, 0, &type), E_FAIL);
    EXPECT_EQ(type, 1234);
    INT ret = 0;
    EXPECT_EQ(gpki->VerifyURL(nullptr, 0, &ret), E_UNEXPECTED);
  }
  EXPECT_EQ(gpki->Release(), 0u);
  EXPECT_EQ(atm->Release(), 0u);
  const tc::Record rec = tc::readRecord(recordPath());
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_NE(rec.errors[0].find("VerifyURL"), std::string::npos);
}

// RTLD_NOLOAD returns a handle only for a library already in the process, so a non-null handle
// shows creation loaded it and nothing is loaded again here. DllCanUnloadNow must answer S_FALSE
// while the object lives and S_OK once its only reference is released.
TEST_F(Component, ObjectsKeepTheLibraryFromUnloading) {
  auto* gpki = create<IBrixZQGPKICryptLMQ>(CLSID_BrixZQGPKICryptLMQ, IID_IBrixZQGPKICryptLMQ);
  ASSERT_NE(gpki, nullptr);
  void* handle = ::dlopen(componentPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr) << "CoCreateInstance loaded it";
  const auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);
  gpki->Release();
  EXPECT_EQ(canUnload(), S_OK);
  ::dlclose(handle);  // drops only this reference
}

TEST_F(Component, CreationErrorsGiveTheirResults) {
  using namespace brix::reg;
  // Writes the InprocServer32 key for a class under the given root, adding the Software\Classes
  // prefix for the user hive. An empty path creates the key without a default value.
  auto registerAt = [](HKEY root, const CLSID& clsid, const std::string& path) {
    RegKey key;
    std::string sub = "CLSID\\" + formatGuid(clsid) + "\\InprocServer32";
    if (root == HKEY_CURRENT_USER) sub = "Software\\Classes\\" + sub;
    ASSERT_EQ(RegCreateKeyEx(root, sub, key.out()), ERROR_SUCCESS);
    if (!path.empty()) {
      ASSERT_EQ(RegSetString(key.get(), "", path), ERROR_SUCCESS);
    }
  };
  const std::string text = runDir() + "/not-a-library.so";
  writeFile(text, "not an ELF file\n");
  struct Case {
    const char* what;
    HKEY hive;
    CLSID clsid;
    std::string path;  // "-": no registration at all; "": a key without a path
    HRESULT want;
  } cases[] = {
      {"not registered", HKEY_CLASSES_ROOT, guid("{11111111-0000-0000-0000-000000000001}"), "-",
       REGDB_E_CLASSNOTREG},
      {"no InprocServer32 path", HKEY_CLASSES_ROOT, guid("{11111111-0000-0000-0000-000000000002}"),
       "", REGDB_E_CLASSNOTREG},
      {"relative path", HKEY_CLASSES_ROOT, guid("{11111111-0000-0000-0000-000000000003}"),
       "brix_test_component.so", REGDB_E_CLASSNOTREG},
      {"user hive only", HKEY_CURRENT_USER, guid("{11111111-0000-0000-0000-000000000004}"),
       componentPath(), REGDB_E_CLASSNOTREG},
      {"library missing", HKEY_CLASSES_ROOT, guid("{11111111-0000-0000-0000-000000000005}"),
       runDir() + "/missing.so", CO_E_DLLNOTFOUND},
      {"no DllGetClassObject", HKEY_CLASSES_ROOT, guid("{11111111-0000-0000-0000-000000000006}"),
       noEntryPath(), CO_E_ERRORINDLL},
      {"not a library", HKEY_CLASSES_ROOT, guid("{11111111-0000-0000-0000-000000000007}"), text,
       CO_E_ERRORINDLL},
      {"a folder", HKEY_CLASSES_ROOT, guid("{11111111-0000-0000-0000-000000000008}"), runDir(),
       CO_E_ERRORINDLL},
      {"class the library does not serve", HKEY_CLASSES_ROOT,
       guid("{11111111-0000-0000-0000-000000000009}"), componentPath(), CLASS_E_CLASSNOTAVAILABLE},
  };
  // Only a machine registration counts: the same library registered only in the user hive gives
  // REGDB_E_CLASSNOTREG, as do a key without a path and a relative path. A path with no file gives
  // CO_E_DLLNOTFOUND. A text file, a folder, or a library without DllGetClassObject gives
  // CO_E_ERRORINDLL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.path != "-") registerAt(c.hive, c.clsid, c.path);
    // The pointer starts at its own address, a non-null value, so each failure must also reset it
    // to null.
    void* object = &object;
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &object), c.want);
    EXPECT_EQ(object, nullptr);
  }

  // Wrong interfaces: at creation and when asked later.
  constexpr IID unknownIid = guid("{22222222-0000-0000-0000-000000000001}");
  // Asking at creation for an unknown interface, or for the other component's interface, gives
  // E_NOINTERFACE, as does QueryInterface on a live object. An outer object is refused with
  // CLASS_E_NOAGGREGATION, a null out pointer with E_POINTER, and OleRun(nullptr) with
  // E_INVALIDARG.
  void* object = &object;
  EXPECT_EQ(CoCreateInstance(CLSID_BrixZQGPKICryptLMQ, nullptr, CLSCTX_ALL, unknownIid, &object),
            E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_BrixZQGPKICryptLMQ, nullptr, CLSCTX_ALL, IID_IBrixWebATMATL,
                             &object),
            E_NOINTERFACE);
  auto* gpki = create<IBrixZQGPKICryptLMQ>(CLSID_BrixZQGPKICryptLMQ, IID_IBrixZQGPKICryptLMQ);
  ASSERT_NE(gpki, nullptr);
  EXPECT_EQ(gpki->QueryInterface(IID_IBrixWebATMATL, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_BrixZQGPKICryptLMQ, gpki, CLSCTX_ALL, IID_IUnknown, &object),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(CLSID_BrixZQGPKICryptLMQ, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr),
            E_POINTER);
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
  gpki->Release();
}

// The service loads the component into its own process; its tests drive and
// read it through the same files. Here a child process (this program again)
// makes the call and this one checks the record.
TEST_F(Component, ScriptAndRecordWorkAcrossProcesses) {
  // In the child, SetUpTestSuite skipped registration and SetUp left the parent's script in place,
  // so ConnectCard returns the scripted 3005.
  if (!env("BRIX_OLE_CHILD").empty()) {
    auto* atm = create<IBrixWebATMATL>(CLSID_BrixWebATMATL, IID_IBrixWebATMATL);
    ASSERT_NE(atm, nullptr);
    Bstr reader = Bstr::fromUtf8("Virtual PCD 00 00");
    LONG ret = 0;
    ASSERT_EQ(atm->ConnectCard(reader.get(), &ret), S_OK);
    EXPECT_EQ(ret, 3005);
    atm->Release();
    return;  // the reader text is wiped and freed by its owner here
  }
  // The parent writes the rule, marks the child through BRIX_OLE_CHILD and reruns this program
  // filtered to this one test. The variable is removed again so later tests run as the parent. The
  // record then holds the child's single call: ConnectCard at slot 7, meaning index 0, with its
  // reader text freed wiped.
  writeFile(scriptPath(), "webatm.ConnectCard ret=i:3005\n");
  ::setenv("BRIX_OLE_CHILD", "1", 1);
  const int status = run({"/proc/self/exe",
                          "--gtest_filter=Component.ScriptAndRecordWorkAcrossProcesses"});
  ::unsetenv("BRIX_OLE_CHILD");
  ASSERT_EQ(status, 0);
  const tc::Record rec = tc::readRecord(recordPath());
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].method, "ConnectCard");
  EXPECT_EQ(rec.calls[0].slot, 7);
  const std::vector<std::pair<std::string, std::string>> args = {
      {"readerName", "s:Virtual PCD 00 00"}};
  EXPECT_EQ(rec.calls[0].args, args);
  EXPECT_EQ(rec.calls[0].wiped, (std::map<std::string, bool>{{"readerName", true}}));
}

// A new thread starts uninitialised, while the main thread was initialised in SetUpTestSuite. The
// second CoInitialize answers S_FALSE, and two CoUninitialize calls balance the two
// initialisations. The next CoInitialize answers S_OK again, so the count is kept per thread and
// returns to zero.
TEST_F(Component, InitialisationCountsPerThread) {
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
  }).join();
}

// BRIX_REGISTRY_DIR is set to a folder of this test's own while the tool runs and the keys are
// read back. Registration must write the listed class, ProgID, CurVer and TypeLib entries, each
// read back through HKEY_CLASSES_ROOT. Unregistering must then remove everything except entries
// named ".lock" or "machine", at any depth. The variable is put back at the end.
TEST(RegistrationTool, RegistersAndLeavesNoKeysBehind) {
  const std::string root = runDir() + "/registry-tool";
  fs::create_directories(root);
  const std::string saved = env("BRIX_REGISTRY_DIR");
  ::setenv("BRIX_REGISTRY_DIR", root.c_str(), 1);

  ASSERT_EQ(run({regsvrPath(), componentPath()}), 0);
  using namespace brix::reg;
  struct Expect {
    std::string key;
    const char* value;
    std::string data;
  } expected[] = {
      {"CLSID\\{8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569}\\InprocServer32", "", componentPath()},
      {"CLSID\\{8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569}\\InprocServer32", "ThreadingModel",
       "Apartment"},
      {"CLSID\\{E487CFB3-5A90-8723-0514-D439A25BBECD}\\InprocServer32", "", componentPath()},
      {"BrixZQGPKICryptATLLMQ.BrixZQGPKICryptLMQ\\CurVer", "",
       "BrixZQGPKICryptATLLMQ.BrixZQGPKICryptLM.1"},
      {"BrixWebATM.BrixWebATMATL.1\\CLSID", "", "{E487CFB3-5A90-8723-0514-D439A25BBECD}"},
      {"CLSID\\{8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569}\\TypeLib", "",
       "{96CE7BD6-457E-239E-3328-F6AE458C97B0}"},
  };
  for (const auto& e : expected) {
    RegKey key;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, e.key, key.out()), ERROR_SUCCESS) << e.key;
    std::string data;
    ASSERT_EQ(RegGetString(key.get(), e.value, &data), ERROR_SUCCESS) << e.key;
    EXPECT_EQ(data, e.data) << e.key;
  }

  ASSERT_EQ(run({regsvrPath(), "-u", componentPath()}), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = entry.path().filename().string();
    if (name == ".lock" || name == "machine") continue;
    ADD_FAILURE() << "left behind: " << entry.path();
  }
  ::setenv("BRIX_REGISTRY_DIR", saved.c_str(), 1);
}

// A full and a read-only registry folder (a small tmpfs in a mount
// namespace of the tool's own): the registration fails and says which file
// and why.
TEST(RegistrationTool, AFullOrReadOnlyRegistryIsNamedWithItsCause) {
  // Each small-folder case reruns the tool inside the with-small-folder helper, against a freshly
  // emptied folder. Exit status 77 means the helper could not make a mount namespace, and the test
  // is skipped. Otherwise the tool must exit with 1, and its error text must hold the case's cause
  // and ": " followed by a path inside the folder.
  const std::string root = runDir() + "/registry-small";
  for (const auto& c : brix::testkit::kSmallFolderCases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string errFile = runDir() + "/regsvr.err";
    const brix::testkit::Captured r = brix::testkit::runCapture(
        {"/usr/bin/env", "BRIX_REGISTRY_DIR=" + root, env("BRIX_SOURCE_DIR") + "/tests/tools/with-small-folder", root,
         c.kind, regsvrPath(), componentPath()},
        errFile);
    std::ifstream in(errFile);
    const std::string err((std::istreambuf_iterator<char>(in)), {});
    if (r.status == 77) GTEST_SKIP() << "no mount namespace here: " << err;
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_NE(err.find(c.cause), std::string::npos) << err;
    EXPECT_NE(err.find(": " + root + "/"), std::string::npos) << err;
  }
}

// Usage errors (no library, a relative path, an unknown option) give exit status 2. A library that
// is absent or has no DllRegisterServer gives 3.
TEST(RegistrationTool, RefusesBadArguments) {
  EXPECT_EQ(run({regsvrPath()}), 2);
  EXPECT_EQ(run({regsvrPath(), "brix_test_component.so"}), 2);  // relative
  EXPECT_EQ(run({regsvrPath(), "-x", componentPath()}), 2);
  EXPECT_EQ(run({regsvrPath(), runDir() + "/missing.so"}), 3);
  EXPECT_EQ(run({regsvrPath(), noEntryPath()}), 3);  // no DllRegisterServer
}

}  // namespace
