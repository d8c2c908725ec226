#pragma once
// The adapter core shared by both adapter libraries: the two exports, the
// one-time initialisation that creates the component and registers the
// functions, dispatch by function index or by name, and the system functions
// unlock (-2), version (-1) and release (-3). Each library supplies its
// component through adapterComponent().
#include <cstddef>

#include "adapters/Adapter.h"
#include "adapters/AdapterExports.h"
#include "adapters/ComponentCallConversion.h"
#include "adapters/ComponentMethods.h"
#include "platform/ole/OleTypes.h"
#include "runtime/Json.h"

// The exports (the only symbols an adapter library exports; AdapterExports.h
// describes their use).
extern "C" {
// The host's way in: `map` stays the caller's and is only read.
__attribute__((visibility("default"))) const char* callJsonMapMethod(
    const brix::rt::JsonMap* map, const char* functionName);
// A flat JSON object text holding "FunctionName" and the parameters.
__attribute__((visibility("default"))) const char* callMethod(const char* request);
}

namespace brix::adapter {

// What one adapter library is built against.
struct AdapterComponent {
  const char* name;     // library and log name
  ole::CLSID clsid;     // the component class created
  ole::IID iid;         // its dual interface
  const char* version;  // answered for function index -1
  const component::Method* methods;  // the rows, in vtable order
  int methodCount;
  const AdapterFunction* handlers;   // ComponentAPI_ wrapper of each row
  ComponentRowCall call;             // calls a row on the interface
};

// Defined by each adapter library.
const AdapterComponent& adapterComponent();

// The interface pointer held for the component (NULL until created).
ole::IDispatch* componentObject();

// The indexes of the system functions.
inline constexpr int kReleaseIndex = -3;
inline constexpr int kUnlockIndex = -2;
inline constexpr int kVersionIndex = -1;

}  // namespace brix::adapter
