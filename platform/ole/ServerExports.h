#pragma once
// The four entry points of an in-process server library. Each library
// defines its own (they must be its exports, not the platform's), from its
// module, its class table and its registration rows:
//
//   BRIX_SERVER_EXPORTS(gModule, kClasses, kRegistrations)
#include <iterator>

#include "platform/ole/Server.h"
#include "platform/ole/ServerRegistration.h"

#define BRIX_SERVER_EXPORTS(module, classes, registrations)                                              \
  extern "C" __attribute__((visibility("default"))) brix::ole::HRESULT DllGetClassObject(                \
      brix::ole::REFCLSID rclsid, brix::ole::REFIID riid, void** ppv) {                                  \
    return brix::ole::getClassObject(module, classes, std::size(classes), rclsid, riid, ppv);             \
  }                                                                                                      \
  extern "C" __attribute__((visibility("default"))) brix::ole::HRESULT DllCanUnloadNow() {               \
    return module.canUnloadNow();                                                                        \
  }                                                                                                      \
  extern "C" __attribute__((visibility("default"))) brix::ole::HRESULT DllRegisterServer() {             \
    return brix::ole::registerServer(reinterpret_cast<const void*>(&DllRegisterServer), registrations,   \
                                     std::size(registrations));                                          \
  }                                                                                                      \
  extern "C" __attribute__((visibility("default"))) brix::ole::HRESULT DllUnregisterServer() {           \
    return brix::ole::unregisterServer(registrations, std::size(registrations));                         \
  }
