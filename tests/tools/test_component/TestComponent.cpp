// brix_test_component.so: a scripted stand-in for both smart-card components,
// under their real class identifiers. It implements IBrixZQGPKICryptLMQ and
// IBrixWebATMATL from the row tables, records every call with its decoded
// arguments, notes whether each BSTR argument was zeroed before the caller
// freed it, and answers what the script file says (TestComponentProtocol.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapters/GPKIInterface.h"
#include "adapters/WebATMInterface.h"
#include "platform/ole/Server.h"
#include "platform/ole/ServerExports.h"
#include "tests/tools/test_component/TestComponentProtocol.h"

namespace {

using namespace brix::ole;
using brix::component::Kind;
using brix::component::Method;
namespace tc = brix::testcomponent;

// Which indexes State::callCounts, so the values 0 and 1 must stay in step with that two-element
// array.
enum class Which { Gpki = 0, WebAtm = 1 };
const char* componentName(Which w) { return w == Which::Gpki ? "gpki" : "webatm"; }
// Returns the row table of the component; handleCall indexes it with the index the generated
// method passes, which gives the slot and name written to the record.
const Method* methodTable(Which w) {
  return w == Which::Gpki ? brix::component::kGpkiMethods : brix::component::kWebAtmMethods;
}

// One argument as the generated methods hand it over.
struct Arg {
  // Only the fields that fit the direction and kind carry a value: bstr for an [in] BSTR, number
  // for other [in] kinds, result for the one [out, retval]; handleCall uses out to tell them
  // apart.
  bool out;
  Kind kind;
  const char* name;
  BSTR bstr = nullptr;   // [in] BSTR
  LONG number = 0;       // [in] LONG/INT
  void* result = nullptr;  // [out, retval]
};
// The two inArg overloads are picked by the C++ type of the parameter, so a BSTR lands in bstr and
// a LONG/INT in number; both leave result null.
inline Arg inArg(Kind kind, const char* name, BSTR b) { return Arg{false, kind, name, b, 0, nullptr}; }
inline Arg inArg(Kind kind, const char* name, LONG n) { return Arg{false, kind, name, nullptr, n, nullptr}; }
// result points at the caller's [out, retval] storage; applyResult writes through it with a cast
// chosen by kind.
inline Arg outArg(Kind kind, const char* name, void* p) { return Arg{true, kind, name, nullptr, 0, p}; }

// ---- record file -----------------------------------------------------------

void appendRecord(const std::string& line) {
  // With the record variable unset or empty every line is dropped, so a test that wants records
  // must set it in the environment of the process that loads the component.
  const char* path = std::getenv(tc::kRecordEnv);
  if (path == nullptr || *path == '\0') return;
  // The file is reopened for each line with O_APPEND, so objects and processes sharing one record
  // file all append to its end.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  // One write per line: appends from several processes do not interleave.
  std::size_t done = 0;
  // Retries EINTR and short writes until the whole line is out; a failed or zero-byte write gives
  // up on the rest of the line.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// State shared by all objects, from load to unload. It lives on the heap so
// that unloading can first stop the BSTR observer and only then free it,
// whatever order the C++ runtime tears statics down in.
struct State {
  // Guards seq, callCounts, the script fingerprint and pendingBstrs; handleCall and onBstrFree
  // take it.
  std::mutex mutex;
  // Each handleCall raises this under the lock, so seq values are unique in the process even with
  // concurrent calls.
  long seq = 0;
  // Indexed by Which, then by method index; both maps are cleared together when the script
  // fingerprint changes, so call=N counts restart at 1.
  std::map<int, long> callCounts[2];  // since the script last changed
  struct timespec scriptTime{};
  ino_t scriptInode = 0;
  // Starting at -1 makes the first successful stat of any script count as a change.
  off_t scriptSize = -1;
  struct Pending {
    long seq;
    std::string param;
  };
  // Keyed by the BSTR pointer handed in; several calls or parameters may pass the same pointer, so
  // each key holds a list, and the first free of that pointer reports and removes all of them.
  std::map<const void*, std::vector<Pending>> pendingBstrs;
  // Returned by addBstrFreeObserver in attach and handed back in detach.
  int observerId = 0;
};
State* gState = nullptr;
// Valid only between attach and detach; outside that span gState is null.
State& state() { return *gState; }

// Called by SysFreeString before it frees: was this one of our arguments,
// and had the caller zeroed it?
void onBstrFree(void* /*context*/, const OLECHAR* text, UINT /*bytes*/, bool allZero) {
  // Entries are moved out under the lock and the wipe lines written after it is released, so file
  // output does not hold the mutex; a free of a pointer never recorded returns at once.
  State& s = state();
  std::vector<State::Pending> hits;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.pendingBstrs.find(text);
    if (it == s.pendingBstrs.end()) return;
    hits = std::move(it->second);
    s.pendingBstrs.erase(it);
  }
  for (const auto& h : hits) {
    // For example, call 7 whose pin argument was zeroed before freeing gives the line "wipe 7 pin
    // 1".
    appendRecord("wipe " + std::to_string(h.seq) + " " + h.param + (allZero ? " 1" : " 0"));
  }
}

// Runs when the library loads, before any object exists, so state() is valid inside handleCall and
// the observer.
__attribute__((constructor)) void attach() {
  gState = new State;
  gState->observerId = addBstrFreeObserver(onBstrFree, nullptr);
}
// The observer is removed before State is deleted, so a free during unload cannot reach a deleted
// State.
__attribute__((destructor)) void detach() {
  removeBstrFreeObserver(gState->observerId);
  delete gState;
  gState = nullptr;
}

// ---- script file -----------------------------------------------------------

struct Rule {
  bool found = false;
  // These defaults are what a call gets with no matching rule: S_OK and ret "null", which leaves
  // the [out, retval] untouched.
  HRESULT hr = S_OK;
  std::string ret = "null";
};

// Reads the whole file, retrying EINTR; a missing or unreadable file gives an empty string, so
// findRule then finds no rule.
std::string readFile(const char* path) {
  std::string content;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// The script is read again on every call, so a test can rewrite it between calls. Each line is cut
// at '#', split on blanks, and matched on its first field against a key such as gpki.Sign; each
// matching line that applies replaces the rule found so far, so the last one wins.
Rule findRule(Which which, const char* method, long callNo) {
  Rule rule;
  const char* path = std::getenv(tc::kScriptEnv);
  if (path == nullptr || *path == '\0') return rule;
  const std::string key = std::string(componentName(which)) + "." + method;
  const std::string content = readFile(path);
  for (const auto& rawLine : tc::splitFields(content, '\n')) {
    const std::string line = rawLine.substr(0, rawLine.find('#'));
    std::vector<std::string> fields;
    for (auto& f : tc::splitFields(line, ' ')) {
      // Runs of blanks give empty fields, which are dropped; a tab counts as a separator only when
      // it stands alone as a field.
      if (!f.empty() && f != "\t") fields.push_back(f);
    }
    if (fields.empty() || fields[0] != key) continue;
    Rule r;
    r.found = true;
    bool applies = true;
    // Each call= field sets applies outright, so with two call= fields only the last counts; a
    // line without call= applies to every call.
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const std::string& f = fields[i];
      if (f.rfind("call=", 0) == 0) {
        // With call=2, callNo 2 applies the line; on callNo 3 the line is skipped and any earlier
        // rule stays in force.
        applies = std::strtol(f.c_str() + 5, nullptr, 10) == callNo;
      } else if (f.rfind("hr=", 0) == 0) {
        // Base 0 takes decimal or 0x hex, e.g. hr=0x80004005; the unsigned value is then read as
        // an HRESULT, so a value with the top bit set is a failing code.
        r.hr = static_cast<HRESULT>(std::strtoul(f.c_str() + 3, nullptr, 0));
      } else if (f.rfind("ret=", 0) == 0) {
        r.ret = f.substr(4);
      }
    }
    if (applies) rule = r;
  }
  return rule;
}

// Handles the i: and s: forms shared by scalar VARIANT results and a: array elements; any other
// prefix, or an s: text with a bad %XX escape, gives false.
bool makeElement(const std::string& item, VARIANT& v) {
  std::string text;
  if (item.rfind("i:", 0) == 0) {
    v.vt = VT_I4;
    // strtol stops at the first non-digit and gives 0 when there are none, so "i:" or "i:x" yields
    // 0 rather than failing.
    v.lVal = static_cast<LONG>(std::strtol(item.c_str() + 2, nullptr, 10));
    return true;
  }
  if (item.rfind("s:", 0) == 0 && tc::unescapeText(item.substr(2), text)) {
    v.vt = VT_BSTR;
    v.bstrVal = bstrFromUtf8(text);
    return v.bstrVal != nullptr;
  }
  return false;
}

// Fills a VARIANT result from a script value; false when it does not parse.
bool makeVariant(const std::string& ret, VARIANT& v) {
  // Initialised first so v is VT_EMPTY on the failing paths that return before setting vt.
  VariantInit(&v);
  if (ret.rfind("b:", 0) == 0) {
    v.vt = VT_BOOL;
    // Any text other than exactly "0" is true, e.g. b:1, b:2 or a bare b:.
    v.boolVal = ret.substr(2) == "0" ? VARIANT_FALSE : VARIANT_TRUE;
    return true;
  }
  // The prefix fixes the element type: as: builds VT_BSTR elements from escaped text, a: builds
  // VARIANT elements that each carry their own i: or s: tag.
  const bool bstrArray = ret.rfind("as:", 0) == 0;
  if (bstrArray || ret.rfind("a:", 0) == 0) {
    const std::string body = ret.substr(bstrArray ? 3 : 2);
    // An empty body gives zero elements, since splitFields on an empty text returns one empty
    // field that makeElement would refuse; a:i:1,s:x gives two elements.
    const auto items = body.empty() ? std::vector<std::string>{} : tc::splitFields(body, ',');
    SAFEARRAY* psa = SafeArrayCreateVector(bstrArray ? VT_BSTR : VT_VARIANT, 0,
                                           static_cast<ULONG>(items.size()));
    if (psa == nullptr) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const LONG index = static_cast<LONG>(i);
      HRESULT hr = E_FAIL;
      if (bstrArray) {
        std::string text;
        if (tc::unescapeText(items[i], text)) {
          Bstr b = Bstr::fromUtf8(text);
          hr = SafeArrayPutElement(psa, &index, b.get());
        }
      } else {
        Variant element;
        if (makeElement(items[i], *element.get())) {
          hr = SafeArrayPutElement(psa, &index, element.get());
        }
      }
      // One element that fails to unescape, parse or store destroys the whole array and fails the
      // result, which handleCall answers with E_UNEXPECTED.
      if (FAILED(hr)) {
        SafeArrayDestroy(psa);
        return false;
      }
    }
    v.vt = static_cast<VARTYPE>(VT_ARRAY | (bstrArray ? VT_BSTR : VT_VARIANT));
    v.parray = psa;
    return true;
  }
  // Anything else is read as a scalar i: or s: VARIANT, or refused.
  return makeElement(ret, v);
}

// Sets the [out, retval] from the rule; false when the rule does not fit.
bool applyResult(const Rule& rule, const Arg& out) {
  const std::string& ret = rule.ret;
  // "null" leaves the caller's storage as passed, whatever the kind.
  if (ret == "null") return true;
  std::string text;
  // The result kind decides which prefixes fit: LONG/INT only i:, BSTR only s:, VARIANT i:, s:,
  // b:, a: or as:; a mismatch such as b:1 for a LONG returns false.
  switch (out.kind) {
    case Kind::LONG:
    case Kind::INT:
      if (ret.rfind("i:", 0) != 0) return false;
      *static_cast<LONG*>(out.result) = static_cast<LONG>(std::strtol(ret.c_str() + 2, nullptr, 10));
      return true;
    case Kind::BSTR: {
      if (ret.rfind("s:", 0) != 0 || !tc::unescapeText(ret.substr(2), text)) return false;
      BSTR b = bstrFromUtf8(text);
      if (b == nullptr) return false;
      *static_cast<BSTR*>(out.result) = b;
      return true;
    }
    case Kind::VARIANT: {
      VARIANT v;
      if (!makeVariant(ret, v)) return false;
      *static_cast<VARIANT*>(out.result) = v;
      return true;
    }
    case Kind::None:
      break;
  }
  return false;
}

// ---- the common body of every method ----------------------------------------

HRESULT handleCall(Which which, int index, std::initializer_list<Arg> args) {
  // Every generated method lands here. Under the lock it takes the next seq, restarts call counts
  // if the script changed, raises this method's count, writes the call line and watches each
  // non-null BSTR; outside the lock it looks up and applies the rule.
  State& s = state();
  const Method& m = methodTable(which)[index];
  long seq = 0;
  long callNo = 0;
  std::string line;
  const Arg* out = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    seq = ++s.seq;
    // A new script starts the call counts of its call= rules afresh.
    struct stat st{};
    const char* script = std::getenv(tc::kScriptEnv);
    // The fingerprint is inode, size and nanosecond mtime, so a rename over the file or a rewrite
    // counts as new; if stat fails the counts are kept.
    if (script != nullptr && ::stat(script, &st) == 0 &&
        (st.st_ino != s.scriptInode || st.st_size != s.scriptSize ||
         st.st_mtim.tv_sec != s.scriptTime.tv_sec || st.st_mtim.tv_nsec != s.scriptTime.tv_nsec)) {
      s.scriptInode = st.st_ino;
      s.scriptSize = st.st_size;
      s.scriptTime = st.st_mtim;
      s.callCounts[0].clear();
      s.callCounts[1].clear();
    }
    // For example, the first call of method index 3 on gpki after a script change gets callNo 1.
    callNo = ++s.callCounts[static_cast<int>(which)][index];
    line = "call " + std::to_string(seq) + " " + componentName(which) + " " +
           std::to_string(m.slot) + " " + m.name;
    for (const Arg& a : args) {
      if (a.out) {
        out = &a;
        continue;
      }
      line += " ";
      line += a.name;
      line += "=";
      if (a.kind == Kind::BSTR) {
        if (a.bstr == nullptr) {
          line += "null";
        } else {
          // The whole s: value is escaped, so blanks or '=' inside the text cannot break
          // readRecord's field split; a null BSTR is recorded as the bare word null and not
          // watched.
          line += tc::escapeText("s:" + bstrToUtf8(a.bstr));
          // Only the pointer is remembered here; the wipe line comes later, when SysFreeString
          // runs on it and onBstrFree finds the pointer.
          s.pendingBstrs[a.bstr].push_back({seq, a.name});
        }
      } else {
        line += "i:" + std::to_string(a.number);
      }
    }
    // Written while seq is still held under the lock, so this process's call lines appear in seq
    // order.
    appendRecord(line);
  }
  const Rule rule = findRule(which, m.name, callNo);
  // A failing hr returns before the result is touched, leaving the [out, retval] as passed.
  if (FAILED(rule.hr)) return rule.hr;
  // A ret that does not fit, e.g. ret=s:x for a LONG result, writes an error line for this seq and
  // answers E_UNEXPECTED.
  if (out != nullptr && !applyResult(rule, *out)) {
    appendRecord("error " + std::to_string(seq) + " " +
                 tc::escapeText(std::string("ret=") + rule.ret + " does not fit " + m.name));
    return E_UNEXPECTED;
  }
  // A method without an [out, retval] accepts only ret=null.
  if (out == nullptr && rule.ret != "null") {
    appendRecord("error " + std::to_string(seq) + " " +
                 tc::escapeText(std::string(m.name) + " has no result"));
    return E_UNEXPECTED;
  }
  // Here hr is a success code, not always S_OK: hr=1 answers S_FALSE.
  return rule.hr;
}

// ---- the two classes, generated from the row tables -------------------------

#define BRIX_IN(kind, name) (In, kind, name)
// BRIX_OPT maps to the same In row as BRIX_IN, so optional parameters are declared, passed and
// recorded like required ones.
#define BRIX_OPT(kind, name) (In, kind, name)
#define BRIX_RET(kind, name) (Ret, kind, name)
// Pastes the direction onto TC_DECL_ to pick the In or Ret form, turning each row into a parameter
// declaration typed by its kind's macro.
#define TC_DECL(dir, kind, name) BRIX_ROW_CAT(TC_DECL_, dir)(kind, name)
#define TC_DECL_In(kind, name) BRIX_COMPONENT_IN_TYPE_##kind name
#define TC_DECL_Ret(kind, name) BRIX_COMPONENT_RET_TYPE_##kind name
// Builds the matching Arg for handleCall; #name gives the parameter name written in the call line.
#define TC_ARG(dir, kind, name) BRIX_ROW_CAT(TC_ARG_, dir)(kind, name)
#define TC_ARG_In(kind, name) inArg(Kind::kind, #name, name)
#define TC_ARG_Ret(kind, name) outArg(Kind::kind, #name, name)

ServerModule gModule;

class GpkiObject final
    : public DispatchObject<GpkiObject, brix::component::IBrixZQGPKICryptLMQ> {
 public:
  // Creation and destruction each write a create or release line, so tests can count live objects.
  explicit GpkiObject(ServerModule& m)
      : DispatchObject(m, brix::component::IID_IBrixZQGPKICryptLMQ) {
    appendRecord("create gpki");
  }
  ~GpkiObject() { appendRecord("release gpki"); }

// Each row of the def file becomes an override that packs its parameters into Args in declaration
// order; the row's index picks the table entry, and the gate, mutex, status and keyCheck columns
// are not used here.
#define BRIX_METHOD(index, dispid, name, gate, mutex, status, keyCheck, ...) \
  HRESULT name(BRIX_ROW_MAP_COMMA(TC_DECL, __VA_ARGS__)) override {          \
    return handleCall(Which::Gpki, index, {BRIX_ROW_MAP_COMMA(TC_ARG, __VA_ARGS__)}); \
  }
#include "adapters/GPKIMethods.def"
#undef BRIX_METHOD
};

// Same shape as GpkiObject but with Which::WebAtm, so call counts and record names stay separate.
class WebAtmObject final : public DispatchObject<WebAtmObject, brix::component::IBrixWebATMATL> {
 public:
  explicit WebAtmObject(ServerModule& m) : DispatchObject(m, brix::component::IID_IBrixWebATMATL) {
    appendRecord("create webatm");
  }
  ~WebAtmObject() { appendRecord("release webatm"); }

#define BRIX_METHOD(index, dispid, name, gate, mutex, status, keyCheck, ...) \
  HRESULT name(BRIX_ROW_MAP_COMMA(TC_DECL, __VA_ARGS__)) override {          \
    return handleCall(Which::WebAtm, index, {BRIX_ROW_MAP_COMMA(TC_ARG, __VA_ARGS__)}); \
  }
#include "adapters/WebATMMethods.def"
#undef BRIX_METHOD
};

// Pairs each class identifier with the factory that builds its object.
const ServerClass kClasses[] = {
    {brix::component::CLSID_BrixZQGPKICryptLMQ, makeClassFactory<GpkiObject>},
    {brix::component::CLSID_BrixWebATMATL, makeClassFactory<WebAtmObject>},
};

// Registered exactly as the real components register themselves.
const ClassRegistration kRegistrations[] = {
    brix::component::kGpkiRegistration,
    brix::component::kWebAtmRegistration,
};

}  // namespace

BRIX_SERVER_EXPORTS(gModule, kClasses, kRegistrations)
