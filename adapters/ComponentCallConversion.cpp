/*
 * Turns one request map into one component call and its answer. runComponentFunction builds a
 * ComponentArgs whose read() fills each input through the getters (findKey, decode, convert to a
 * BSTR or a number), optionally inside a KeyCheckScope. callAndAnswer then calls the row through
 * the given ComponentRowCall and converts the retval, by kind, into the result text. Conversion
 * and call failures are thrown as ComError and caught only in runComponentFunction. keyCheckError
 * and rt::keyCheckMode are shared between the scope, which arms them, and findKey, which reads the
 * mode and sets the error.
 */
#include "adapters/ComponentCallConversion.h"

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "adapters/AdapterResult.h"
#include "platform/core/BoundedChild.h"
#include "platform/core/Wipe.h"

namespace brix::adapter {

using namespace brix::ole;
using component::Dir;
using component::Kind;
using component::KeyCheck;

// It is global, not per call: only the KeyCheckScope constructor resets it, so a call that reads
// without the check leaves the previous value standing.
int32_t keyCheckError = 0;

namespace {

constexpr char kJsonSource[] = "Json";
constexpr char kToolSource[] = "Tool";
constexpr char kProjectSource[] = "AdapterProject";

// A copy of a request value: it may be a PIN, so it is wiped when it goes.
class ValueText {
 public:
  explicit ValueText(rt::Text t) noexcept : t_(std::move(t)) {}
  ValueText(ValueText&&) noexcept = default;
  ValueText& operator=(ValueText&&) = delete;
  // Wipes up to the terminator here; the owned text is released afterwards by t_'s own destructor,
  // which runs after this body.
  ~ValueText() {
    if (t_ != nullptr) secureZero(t_.get(), std::strlen(t_.get()));
  }
  const char* get() const noexcept { return t_.get(); }
  bool isNull() const noexcept { return t_ == nullptr; }

 private:
  rt::Text t_;
};

// The raw value of `key`, noting a key missing under the key check.
ValueText findKey(const rt::JsonMap* map, const char* key) {
  ValueText raw(rt::BinarySearchLumacrestJsonMap(map, key, 0, map->count - 1));
  // Keys whose name contains "Lumacrest" or "topui" never raise the missing-key code, even with
  // the check on.
  if (raw.isNull() && rt::keyCheckMode.load() && std::strstr(key, "Lumacrest") == nullptr &&
      std::strstr(key, "topui") == nullptr) {
    keyCheckError = kKeyMissing;
  }
  return raw;
}

bool nullArgument(const rt::JsonMap* map, const char* key, int line) {
  // Logs which argument was null; the getters then return their empty value without searching the
  // map.
  if (map != nullptr && key != nullptr) return false;
  rt::logNullParameter(map == nullptr ? "inputLumacrestJson" : "inputKey", kJsonSource, line);
  return true;
}

rt::Text newText(std::string_view s, int line) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) {
    rt::logAllocationFailure(kToolSource, line);
    return nullptr;
  }
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return rt::Text(out);
}

// A null BSTR from a builder means allocation failed, so it is turned into an E_OUTOFMEMORY
// ComError rather than passed on as an empty text.
Bstr checkedBstr(BSTR b) {
  if (b == nullptr) throwComError(E_OUTOFMEMORY);
  return Bstr(b);
}

// Sets the key check for the keys read in its lifetime.
class KeyCheckScope {
 public:
  KeyCheckScope() noexcept {
    // The error is reset before the mode is set, so a code left by an earlier call is never taken
    // for one from this read.
    keyCheckError = 0;
    rt::keyCheckMode.store(true);
  }
  KeyCheckScope(const KeyCheckScope&) = delete;
  KeyCheckScope& operator=(const KeyCheckScope&) = delete;
  // This runs even when read() throws, so later unchecked reads in other wrappers cannot set
  // keyCheckError.
  ~KeyCheckScope() { rt::keyCheckMode.store(false); }
};

// The calling thread's CPU time in ms: what the component's part of a call
// cost, whatever else the machine runs.
std::int64_t threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // For example, 2 s and 500000000 ns give 2000 + 500 = 2500 ms.
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void callAndAnswer(const component::Method& m, const IID& iid, IDispatch* object,
                   ComponentRowCall call, ComponentArgs& args) {
  ComponentResult result;
  rt::logNormal("Ready into component func: ", m.name);
  // This is checked before timing starts; the E_POINTER ComError ends in the "61011" answer.
  if (object == nullptr) throwComError(E_POINTER, &iid);
  const std::int64_t cpu = threadCpuMs();
  // Both counters are sampled before the call, and the log adds their differences: for example, 40
  // ms on this thread plus 120 ms in children logs 160.
  const std::uint64_t childCpu = process::childCpuMs();
  const HRESULT hr = call(object, m.index, args, result);
  if (FAILED(hr)) throwComError(hr, &iid);
  rt::logNormal("Finish component func: ", m.name);
  // The component's own thread and the workers it waited for.
  rt::logNormalNumber("Component func CPU ms: ",
                      static_cast<int>(threadCpuMs() - cpu + static_cast<std::int64_t>(process::childCpuMs() - childCpu)));
  // Kind::None answers "0". For the other kinds, a converter that returns null (on exhaustion or,
  // for a text, on an empty value) leaves no result text.
  switch (m.result()) {
    case Kind::None:
      setAdapterResultText("0");
      break;
    case Kind::LONG:
      // LONG and INT both read result.number, because ret_LONG and ret_INT both point at it.
      takeAdapterResultText(longToText(result.number).release());
      break;
    case Kind::INT:
      takeAdapterResultText(intToText(result.number).release());
      break;
    case Kind::BSTR:
      takeAdapterResultText(bstrToText(result.text.get()).release());
      break;
    case Kind::VARIANT:
      takeAdapterResultText(variantToText(*result.variant.get()).release());
      break;
  }
}

}  // namespace

void throwComError(HRESULT hr, const IID* iid) { throw ComError{hr, iid}; }

Bstr getJsonMapBSTR(const rt::JsonMap* map, const char* key) {
  if (nullArgument(map, key, __LINE__)) return {};
  const ValueText raw = findKey(map, key);
  // A missing key and a value that fails to decode both give a null BSTR, not an error.
  if (raw.isNull()) return {};
  const ValueText value(rt::decodeJsonMapValue(map, key, raw.get()));
  if (value.isNull()) return {};
  // A value that is there but can't be handed over is a failure, never an
  // empty text in its place.
  Bstr text = rt::utf8ToBstr(value.get(), std::strlen(value.get()));
  if (text.isNull()) throwComError(E_OUTOFMEMORY);
  return text;
}

int32_t getJsonMapLongChecked(const rt::JsonMap* map, const char* key) {
  if (nullArgument(map, key, __LINE__)) return 0;
  // findKey runs for its presence check and its key-check side effect, and its temporary copy is
  // wiped at the end of this statement; getJsonMapLong then parses the value itself.
  if (findKey(map, key).isNull()) return 0;
  return rt::getJsonMapLong(map, key);
}

rt::Text intToText(int32_t value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d", value);
  return newText(buf, __LINE__);
}

rt::Text longToText(int32_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%" PRId32, value);
  return newText(buf, __LINE__);
}

rt::Text bstrToText(BSTR bstr) {
  // SysStringLen returns 0 for a null BSTR as well, so null and empty both give no text.
  if (SysStringLen(bstr) == 0) return nullptr;
  const std::string utf8 = bstrToUtf8(bstr);
  rt::Text out = newText(utf8, __LINE__);
  // The UTF-8 copy may hold decrypted data, so its buffer is wiped before the string is destroyed.
  secureZero(const_cast<char*>(utf8.data()), utf8.size());
  return out;
}

Bstr variantToBSTR(const VARIANT& value) {
  Variant copy;
  // The value is worked on as a copy, which the Variant holder releases, array included, on every
  // exit, including throws.
  HRESULT hr = VariantCopy(copy.get(), &value);
  if (FAILED(hr)) throwComError(hr);
  const VARIANT& v = *copy.get();
  // Any nonzero boolVal counts as true, so VARIANT_TRUE (-1) gives "1".
  if (v.vt == VT_BOOL) return checkedBstr(bstrFromUtf8(v.boolVal != 0 ? "1" : "0"));
  // Neither a bool nor an array: a null BSTR, which variantToText turns into no text.
  if ((v.vt & VT_ARRAY) == 0) return {};

  LONG lower = 0;
  LONG upper = -1;
  hr = SafeArrayGetLBound(v.parray, 1, &lower);
  if (SUCCEEDED(hr)) hr = SafeArrayGetUBound(v.parray, 1, &upper);
  if (FAILED(hr)) throwComError(hr);
  // Elements are fetched as VARIANTs only from an array that holds VARIANTs,
  // whatever the label on the VARIANT says.
  VARTYPE held = VT_EMPTY;
  // An array of any other element type still loops over every index, but it only prints and adds
  // nothing, not even ';'. The result is an empty BSTR.
  const bool variants = v.vt == (VT_ARRAY | VT_VARIANT) &&
                        SUCCEEDED(SafeArrayGetVartype(v.parray, &held)) && held == VT_VARIANT;
  std::u16string joined;
  for (int64_t i = lower; i <= upper; ++i) {
    if (!variants) {
      std::printf("Error!! value->vt & ~VT_ARRAY = %d\n", v.vt & ~VT_ARRAY);
      continue;
    }
    const LONG index = static_cast<LONG>(i);
    Variant element;
    hr = SafeArrayGetElement(v.parray, &index, element.get());
    if (FAILED(hr)) throwComError(hr);
    switch (element->vt) {
      case VT_I4:
      case VT_INT: {
        Variant number;
        number->vt = VT_I4;
        // A VT_INT value is copied into an I4, so one conversion path serves both kinds.
        number->lVal = element->vt == VT_I4 ? element->lVal : element->intVal;
        hr = VariantChangeType(number.get(), number.get(), 0, VT_BSTR);
        if (FAILED(hr)) throwComError(hr);
        joined += bstrView(number->bstrVal);
        break;
      }
      case VT_BSTR:
        joined += bstrView(element->bstrVal);
        break;
      default:
        break;
    }
    // ';' follows every element, even an ignored one: elements 5, "ab" and an EMPTY give "5;ab;;".
    joined += u';';
  }
  return checkedBstr(bstrFromUtf16(joined));
}

rt::Text variantToText(const VARIANT& value) {
  const Bstr text = variantToBSTR(value);
  return bstrToText(text.get());
}

void ComponentArgs::read(const rt::JsonMap* map) {
  // OptIn is read like In, and every kind other than BSTR is read as a number. Entries beyond
  // kMaxParams are never touched.
  for (std::size_t i = 0; i < m_.paramCount && i < kMaxParams; ++i) {
    const component::Param& p = m_.params[i];
    if (p.dir == Dir::Retval) continue;
    if (p.kind == Kind::BSTR) {
      text_[i] = getJsonMapBSTR(map, p.name);
    } else {
      number_[i] = getJsonMapLongChecked(map, p.name);
    }
  }
}

std::size_t ComponentArgs::position(const char* name) const {
  for (std::size_t i = 0; i < m_.paramCount && i < kMaxParams; ++i) {
    if (std::strcmp(m_.params[i].name, name) == 0) return i;
  }
  // An unknown parameter name becomes an E_INVALIDARG ComError, which is answered like a failed
  // call.
  throwComError(E_INVALIDARG);
}

void answerCaughtException(const char* where, int line) noexcept {
  // Each log sits in its own try, so a throwing logger cannot escape this noexcept function; the
  // "61011" result is set between the two logs either way.
  try {
    rt::logWarning("Catch component exception", "");
  } catch (...) {
  }
  setAdapterResultText(kComponentCallFailed);
  try {
    char text[512];
    std::snprintf(text, sizeof text, "Safe in %s at %d lines in %s", where, line, kProjectSource);
    rt::logError("[Safe Line] ", text);
  } catch (...) {
  }
}

void runComponentFunction(const component::Method& m, const IID& iid, const rt::JsonMap* map,
                          IDispatch* object, ComponentRowCall call) noexcept {
  char logName[kWrapperNameSize];
  // snprintf cuts longer names to kWrapperNameSize - 1 characters.
  std::snprintf(logName, sizeof logName, "ComponentAPI_%s", m.name);
  try {
    rt::logNormal("Into adapter function: ", logName);
    // Declared inside the try, so its texts are wiped and freed before the catch handler runs.
    ComponentArgs args(m);  // text arguments are wiped and freed on every way out
    if (m.inputCount() > 0) {
      if (m.keyCheck == KeyCheck::Checked) {
        {
          const KeyCheckScope checking;
          args.read(map);
        }
        // The missing-key code is answered only when the request also sets "AdapterJsonKeyCheck"
        // true; otherwise the call goes ahead with null texts and zero numbers in place of the
        // missing values.
        if (keyCheckError != 0 && rt::isJsonMapTrue(map, "AdapterJsonKeyCheck")) {
          takeAdapterResultText(intToText(keyCheckError).release());
          return;
        }
      } else {
        args.read(map);
      }
    }
    callAndAnswer(m, iid, object, call, args);
  } catch (...) {
    answerCaughtException(logName, __LINE__);
  }
}

}  // namespace brix::adapter
