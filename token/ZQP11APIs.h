#pragma once
// A vendor's PKCS#11 module as the token layer uses it: check and load a
// module, list the slots that hold a token, open and close sessions, log the
// user in and out and change the PIN. Every function answers a status: 0,
// a PKCS#11 value mapped by ZQXP11_ErrorCode, or one of the layer's own
// codes (ZQP11Err.h).
//
// Calling order: ZQXP11_MTInit -> ZQXP11_SetCurrentSlot (several slots) ->
// ZQXP11_SessionOpen -> ZQXP11_Login -> object and key work ->
// ZQXP11_Logout -> ZQXP11_SessionClose -> ZQXP11_Final.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/p11/ModulePath.h"
#include "platform/p11/ModuleRegistry.h"
#include "token/ZQP11Err.h"

// One loaded module, shared by a context and the sessions opened from it.
// The module stays initialised and loaded while any of them holds it.
struct ZQXP11Library {
  std::shared_ptr<brix::p11::ModuleLease> lease;
  char path[1024] = {};  // the module's real path
  const CK_FUNCTION_LIST* functions = nullptr;
  brix::p11::VendorEntries vendor{};

  // Held around every call into the module.
  std::recursive_mutex& lock() { return lease->module().mutex(); }
};

struct ZQXP11Context {
  std::uint32_t slotCount = 0;
  std::uint32_t currentSlot = 0;
  std::vector<CK_SLOT_ID> slots;  // slots holding a token, in the module's order
  std::shared_ptr<ZQXP11Library> library;  // null when no module is loaded
};

struct ZQXP11Session {
  CK_SESSION_HANDLE handle = 0;
  CK_SESSION_INFO info{};  // refreshed after open, login, logout and ZQXP11_GetSessionInfo
  std::uint8_t option = 0;
  std::shared_ptr<ZQXP11Library> library;
};

// 0 when `path` (a path, or a bare name looked up in the allowed module
// folders) is a PKCS#11 module we may load: an allowed file exporting
// C_GetFunctionList, C_CreateObject and C_SignUpdate. Nothing of it runs.
// 9006 a module file lacking one of them; 9110 missing, refused or not a
// shared object for this machine.
int ZQXP11_CheckLibrary(const char* path);

// Checks, loads and initialises the module and reads its slot list. A
// search through several names may pass the allowed module folders it
// resolved once (brix::p11::resolveFolders).
int ZQXP11_MTInit(ZQXP11Context* context, const char* path, const brix::p11::AllowedFolders* folders = nullptr);

// The function-list step on a dlopen handle: 84 without C_GetFunctionList,
// 6 when it fails, else 0 with the record filled.
int ZQXP11_LoadLibraryProcessByFuncList(void* moduleHandle, ZQXP11Library* library);

// Leaves the module (finalised and unloaded when this was its last user)
// and empties the context. 9111 when no module was loaded.
int ZQXP11_Final(ZQXP11Context* context);

// 9112 when the context has no slots or index is not below their count.
int ZQXP11_SetCurrentSlot(ZQXP11Context* context, int index);

// A new array of slotCount CK_SLOT_INFO (freed with free()), descriptions
// without their trailing blanks. The status is that of the last slot.
int ZQXP11_GetSlotInfo(ZQXP11Context* context, CK_SLOT_INFO** info);

// The current slot's token, text fields without their trailing padding.
int ZQXP11_GetTokenInfo(ZQXP11Context* context, CK_TOKEN_INFO* info);

int ZQXP11_SessionOpen(ZQXP11Context* context, ZQXP11Session* session);
int ZQXP11_SessionOpenEx(ZQXP11Context* context, ZQXP11Session* session, bool readWrite);
int ZQXP11_SessionClose(ZQXP11Session* session);

// loggedIn := 1 when the session is in a user state, else 0.
int ZQXP11_GetSessionInfo(ZQXP11Session* session, std::uint8_t* loggedIn);

// Logs the user in with a NUL-terminated PIN. The PIN is never logged, and
// the copy handed to the module is wiped.
int ZQXP11_Login(ZQXP11Session* session, const char* pin);
int ZQXP11_Logout(ZQXP11Session* session);
int ZQXP11_ChangePin(ZQXP11Session* session, const char* oldPin, CK_ULONG oldLength, const char* newPin,
                     CK_ULONG newLength);
