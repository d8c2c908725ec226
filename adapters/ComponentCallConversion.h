#pragma once
// One component call as every ComponentAPI_ wrapper makes it: the method's
// parameters read from the request map under their interface names (with
// the key check), converted to component types, the method called through
// the interface, the result turned into the adapter's result text, and every
// text argument wiped and freed on every path.
#include <cstddef>
#include <cstdint>

#include "adapters/ComponentMethods.h"
#include "platform/ole/Bstr.h"
#include "platform/ole/Interfaces.h"
#include "platform/ole/Variant.h"
#include "runtime/Json.h"
#include "runtime/Tool.h"

namespace brix::adapter {

// A failing component call or conversion; caught inside the wrapper, which
// then answers "61011". Never leaves the adapter.
struct ComError {
  ole::HRESULT hr;
  const ole::IID* iid;  // the interface called, NULL for a conversion
};
[[noreturn]] void throwComError(ole::HRESULT hr, const ole::IID* iid = nullptr);

// The code of the last missing key, set while the key check is on (see
// rt::keyCheckMode); 0 when every key was there. Adapter-wide.
extern int32_t keyCheckError;

// Getters. The key is looked up without regard to case and its value decoded
// by its companion flags. A key missing while rt::keyCheckMode is set (and
// whose name contains neither "Lumacrest" nor "topui") sets keyCheckError.
// Text: the value as a BSTR; a missing key gives a null BSTR; raises a
// ComError when a present value cannot be allocated.
ole::Bstr getJsonMapBSTR(const rt::JsonMap* map, const char* key);
// Numbers: 0 for a missing key, 1 for "true", 0 for "false", else the
// leading decimal integer.
int32_t getJsonMapLongChecked(const rt::JsonMap* map, const char* key);

// Converters into new texts (NULL on exhaustion, logged).
rt::Text intToText(int32_t value);
rt::Text longToText(int32_t value);
// UTF-8 of the BSTR; NULL for a null or empty BSTR.
rt::Text bstrToText(ole::BSTR bstr);
// Booleans as "1"/"0"; a one-dimensional array of VARIANTs as the texts of
// its elements (I4 and INT in decimal, BSTR as they are, others empty), each
// followed by ';'; anything else empty. Raises a ComError when a conversion
// fails.
ole::Bstr variantToBSTR(const ole::VARIANT& value);
rt::Text variantToText(const ole::VARIANT& value);

// Arguments of one call, in parameter order. Text arguments are owned and
// wiped and freed when the holder goes, whatever happened in between.
class ComponentArgs {
 public:
  explicit ComponentArgs(const component::Method& m) : m_(m) {}
  ComponentArgs(const ComponentArgs&) = delete;
  ComponentArgs& operator=(const ComponentArgs&) = delete;

  // Reads every [in] parameter from the map in parameter order.
  void read(const rt::JsonMap* map);

  // By parameter name, for the generated calls.
  ole::BSTR in_BSTR(const char* name) { return text_[position(name)].get(); }
  ole::LONG in_LONG(const char* name) { return number_[position(name)]; }
  ole::INT in_INT(const char* name) { return number_[position(name)]; }

  static constexpr std::size_t kMaxParams = 12;

 private:
  std::size_t position(const char* name) const;
  const component::Method& m_;
  ole::Bstr text_[kMaxParams];
  int32_t number_[kMaxParams] = {};
};

// The [out, retval] value, as it stands before the call: 0, a null text or
// an empty VARIANT.
struct ComponentResult {
  ole::LONG number = 0;
  ole::Bstr text;
  ole::Variant variant;
  ole::LONG* ret_LONG() { return &number; }
  ole::INT* ret_INT() { return &number; }
  ole::BSTR* ret_BSTR() { return text.out(); }
  ole::VARIANT* ret_VARIANT() { return variant.out(); }
};

// Calls row `row` of the component's interface on `object`.
using ComponentRowCall = ole::HRESULT (*)(ole::IDispatch* object, int row, ComponentArgs& args,
                                          ComponentResult& result);

inline constexpr std::size_t kWrapperNameSize = 160;

// The wrapper template: runs method `m` for the request map against
// `object` and leaves the answer in the result text. Never throws.
void runComponentFunction(const component::Method& m, const ole::IID& iid,
                          const rt::JsonMap* map, ole::IDispatch* object,
                          ComponentRowCall call) noexcept;

// What a caught exception answers: the warning "Catch component exception",
// the result text "61011" and the "[Safe Line]" error naming `where` and the
// source line.
void answerCaughtException(const char* where, int line) noexcept;

}  // namespace brix::adapter
