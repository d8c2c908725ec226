#pragma once
// The binary interface of an adapter library, for the program that loads it.
//
// An adapter library exports exactly these two C functions, bound by name:
//
//   const char* callJsonMapMethod(const brix::rt::JsonMap* map, const char* functionName);
//   const char* callMethod(const char* request);
//
// Both answer the adapter's result text: a NUL-terminated UTF-8 text that
// the library owns and keeps valid until the next call into the same loaded
// library; the caller copies it and never frees it. Neither ever answers
// NULL nor lets an exception out.
//
// Use per session: copy the library into the session's folder, dlopen the
// copy with RTLD_NOW | RTLD_LOCAL (a new file per session gives each session
// its own adapter state and component object), bind both functions with
// dlsym, then call from one thread at a time:
//   1. unlock:  "LumacrestFunctionIndex" "-2" (the page's origin under "url"): "0";
//   2. version: "LumacrestFunctionIndex" "-1": the component version text;
//   3. component functions: "LumacrestFunctionIndex" and the name as in the
//      method table, with the parameter keys; "AdapterJsonKeyCheck" "true"
//      refuses a request that lacks a parameter key with "61016";
//   4. release: "LumacrestFunctionIndex" "-3", then dlclose. The library's
//      static clean-up releases the component when it is unloaded, so every
//      adapter is released and unloaded before the program exits.
// Codes answered by the adapter itself: "61005" no such function, "61011" a
// failed component call or conversion, "61016" a missing parameter key,
// "61905" the component could not be created (tried again on the next call).
#include "runtime/Json.h"

namespace brix::adapter {

using CallJsonMapMethodFn = const char* (*)(const rt::JsonMap* map, const char* functionName);
using CallMethodFn = const char* (*)(const char* request);

inline constexpr const char* kCallJsonMapMethodName = "callJsonMapMethod";
inline constexpr const char* kCallMethodName = "callMethod";

}  // namespace brix::adapter
