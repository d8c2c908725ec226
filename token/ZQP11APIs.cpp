/*
 * Wraps a PKCS#11 module for callers that work through a context and sessions. A module path is
 * first checked against allowed folders and for three required exports; files that pass are
 * remembered by their identity. ZQXP11_MTInit then takes a lease on the loaded module from
 * ModuleRegistry, wraps it in a shared ZQXP11Library and records the slots that hold a token.
 * Sessions copy the context's shared pointer, so the module stays in use until the context and
 * every session let go. Each module call is made under the library's lock, and each module result
 * goes through ZQXP11_ErrorCode.
 */
#include "token/ZQP11APIs.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/core/SecretBuffer.h"
#include "platform/p11/ElfExports.h"
#include "platform/p11/ModulePath.h"
#include "support/ZQLog.h"
#include "token/ModuleFolders.h"
#include "token/P11Call.h"

namespace {

using brix::SecretBuffer;

// Replaces trailing `pad` characters of a fixed-size field by NULs, never
// going past the field's start.
template <std::size_t N>
void trimField(unsigned char (&field)[N], unsigned char pad) {
  // Walks back from the end while the byte is the pad or NUL, writing NUL, and stops at the first
  // other byte. Example: N 6 and "ABC   " become "ABC" plus three NULs; a field of only padding
  // becomes all NUL.
  for (std::size_t i = N; i > 0 && (field[i - 1] == pad || field[i - 1] == 0); --i) field[i - 1] = 0;
}

// Module files that passed the export check, as they were then: the same
// file needs no second reading.
class CheckedFiles {
 public:
  // A path passes only if the recorded identity equals the current one, so a replaced or changed
  // file is checked again.
  bool passed(const std::string& path, const brix::p11::FileIdentity& file) {
    std::lock_guard lock(mutex_);
    const auto it = passed_.find(path);
    return it != passed_.end() && it->second == file;
  }
  void remember(const std::string& path, const brix::p11::FileIdentity& file) {
    std::lock_guard lock(mutex_);
    passed_[path] = file;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, brix::p11::FileIdentity> passed_;
};

// Function-local static: created on first use and shared by every thread, with its own mutex
// guarding the map.
CheckedFiles& checkedFiles() {
  static CheckedFiles files;
  return files;
}

// The module's real path when it passes the folder, file and export checks;
// otherwise the status, with the attempt logged.
std::optional<std::string> checkedModulePath(const char* path, int* status,
                                             const brix::p11::AllowedFolders* folders = nullptr) {
  if (path == nullptr) {
    ZQLOG(ZQLOG_ERROR, "LoadLibrary '%s' refused: no name", "(null)");
    *status = ZQXP11_MODULE_MISSING;
    return std::nullopt;
  }
  std::string why;
  // Uses the caller's folders when given, else allowedModuleFolders(); `why` receives the refusal
  // reason for the log.
  const auto real = folders != nullptr ? brix::p11::resolveModulePath(path, *folders, &why)
                                      : brix::p11::resolveModulePath(path, brix::token::allowedModuleFolders(), &why);
  if (!real) {
    ZQLOG(ZQLOG_ERROR, "LoadLibrary '%s' refused: %s", path, why.c_str());
    *status = ZQXP11_MODULE_MISSING;
    return std::nullopt;
  }
  brix::p11::FileIdentity file{};
  const bool known = brix::p11::fileIdentity(*real, &file);
  // A file whose identity cannot be read is never looked up or remembered, so it is checked on
  // every call.
  if (known && checkedFiles().passed(*real, file)) {
    *status = 0;
    return real;
  }
  std::vector<std::string> missing;
  // All three exports must be present; on a miss the first missing name is logged and the status
  // is built from CKR_ARGUMENTS_BAD.
  switch (brix::p11::checkElfExports(*real, {"C_GetFunctionList", "C_CreateObject", "C_SignUpdate"}, &missing)) {
    case brix::p11::ElfCheck::Ok:
      if (known) checkedFiles().remember(*real, file);
      *status = 0;
      return real;
    case brix::p11::ElfCheck::MissingExports:
      ZQLOG(ZQLOG_ERROR, "Wrong library '%s' (no %s)", real->c_str(), missing.front().c_str());
      *status = ZQXP11_ErrorCode("ZQXP11_CheckLibrary", CKR_ARGUMENTS_BAD);
      return std::nullopt;
    case brix::p11::ElfCheck::NotLoadable:
      // A file that is not a loadable shared object ends with the same status as a refused path.
      break;
  }
  ZQLOG(ZQLOG_ERROR, "LoadLibrary '%s' refused: not a shared object for this machine", real->c_str());
  *status = ZQXP11_MODULE_MISSING;
  return std::nullopt;
}

// Refreshes the session's snapshot of its state.
CK_RV refreshSessionInfo(ZQXP11Session* s) {
  // Overwrites s->info; every caller in this file holds the library lock around it.
  return ZQXP11_CALL(*s->library->functions, C_GetSessionInfo, s->handle, &s->info);
}

}  // namespace

// Runs only the checks and loads nothing; the resolved path is discarded and only the status is
// returned.
int ZQXP11_CheckLibrary(const char* path) try {
  int status = 0;
  checkedModulePath(path, &status);
  return status;
} catch (const std::bad_alloc&) {
  return ZQXP11_NO_MEMORY;
} catch (...) {
  return 5001;
}

// Fills `library` from a module handle known to ModuleRegistry, leaving its other fields as they
// were.
int ZQXP11_LoadLibraryProcessByFuncList(void* moduleHandle, ZQXP11Library* library) {
  if (library == nullptr) return static_cast<int>(CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST* list = nullptr;
  const CK_RV rv = brix::p11::ModuleRegistry::functionList(moduleHandle, &list);
  if (rv != CKR_OK) return static_cast<int>(rv);
  library->functions = list;
  library->vendor = brix::p11::ModuleRegistry::vendorEntries(moduleHandle);
  return 0;
}

// The context is reset only after the path checks pass, so a refused path leaves it as the caller
// had it; any later failure leaves it reset.
int ZQXP11_MTInit(ZQXP11Context* context, const char* path, const brix::p11::AllowedFolders* folders) try {
  if (context == nullptr) return ZQXP11_BAD_ARGUMENT;
  int status = 0;
  const auto real = checkedModulePath(path, &status, folders);
  if (!real) return status;

  *context = ZQXP11Context{};
  auto loaded = brix::p11::ModuleRegistry::instance().acquire(*real);
  switch (loaded.stage) {
    case brix::p11::LoadStage::Ok:
      break;
    case brix::p11::LoadStage::LoadFailed:
      ZQLOG(ZQLOG_ERROR, "LoadLibrary '%s' %s", real->c_str(), loaded.error.c_str());
      return ZQXP11_MODULE_MISSING;
    case brix::p11::LoadStage::FunctionList:
      ZQLOG(ZQLOG_ERROR, "ZQXP11_LoadLibraryProcessByFuncList %lX", static_cast<unsigned long>(loaded.rv));
      return ZQXP11_ErrorCode("ZQXP11_MTInit", loaded.rv);
    case brix::p11::LoadStage::Initialize:
      ZQLOG(ZQLOG_DEBUG, "C_Initialize %lX", static_cast<unsigned long>(loaded.rv));
      return ZQXP11_ErrorCode("ZQXP11_MTInit", loaded.rv);
  }

  // The library keeps the lease, and its functions and vendor come from the leased module.
  auto library = std::make_shared<ZQXP11Library>();
  library->lease = loaded.lease;
  std::strncpy(library->path, real->c_str(), sizeof library->path - 1);
  library->functions = &library->lease->module().functions();
  library->vendor = library->lease->module().vendor();

  CK_RV rv = CKR_OK;
  std::vector<CK_SLOT_ID> slots;
  {
    std::lock_guard lock(library->lock());
    const CK_FUNCTION_LIST& f = *library->functions;
    CK_ULONG count = 0;
    // Two calls with tokenPresent true: first the count, then the ids. A count of 0 on either call
    // becomes CKR_TOKEN_NOT_PRESENT, and the vector is cut to the second count if slots went away
    // in between.
    rv = ZQXP11_CALL(f, C_GetSlotList, CK_TRUE, nullptr, &count);
    if (rv == CKR_OK && count == 0) rv = CKR_TOKEN_NOT_PRESENT;
    if (rv == CKR_OK) {
      slots.resize(count);
      rv = ZQXP11_CALL(f, C_GetSlotList, CK_TRUE, slots.data(), &count);
      if (rv == CKR_OK) slots.resize(count);
      if (rv == CKR_OK && count == 0) rv = CKR_TOKEN_NOT_PRESENT;
    }
    ZQLOG(ZQLOG_DEBUG, "C_Initialize %lX", static_cast<unsigned long>(rv));
  }
  if (rv != CKR_OK) {
    // Leaving finalises the module only when no one else uses it.
    library->lease->release();
    return ZQXP11_ErrorCode("ZQXP11_MTInit", rv);
  }
  // Only here is the context filled, with the first slot current.
  context->slots = std::move(slots);
  context->slotCount = static_cast<std::uint32_t>(context->slots.size());
  context->currentSlot = 0;
  context->library = std::move(library);
  return 0;
} catch (const std::bad_alloc&) {
  return ZQXP11_NO_MEMORY;
} catch (...) {
  return 5001;
}

int ZQXP11_Final(ZQXP11Context* context) {
  if (context == nullptr) return ZQXP11_BAD_ARGUMENT;
  // The context is emptied first, so it is left reset on every path.
  std::shared_ptr<ZQXP11Library> library = std::move(context->library);
  *context = ZQXP11Context{};
  if (!library) return ZQXP11_NO_MODULE;
  CK_RV rv = CKR_OK;
  // Sessions still open on this module keep it; the last of them leaves it.
  if (library.use_count() == 1) rv = library->lease->release();
  // While sessions still hold the library, rv stays CKR_OK and nothing is released here.
  ZQLOG(ZQLOG_DEBUG, "C_Finalize %lX", static_cast<unsigned long>(rv));
  return ZQXP11_ErrorCode("ZQXP11_Final", rv);
}

// Valid indexes run from 0 to slotCount - 1; a context without slots rejects every index.
int ZQXP11_SetCurrentSlot(ZQXP11Context* context, int index) {
  if (context == nullptr || context->slotCount == 0 || index < 0 ||
      static_cast<std::uint32_t>(index) >= context->slotCount) {
    return ZQXP11_BAD_SLOT_INDEX;
  }
  context->currentSlot = static_cast<std::uint32_t>(index);
  return 0;
}

int ZQXP11_GetSlotInfo(ZQXP11Context* context, CK_SLOT_INFO** info) {
  if (context == nullptr || info == nullptr) return ZQXP11_BAD_ARGUMENT;
  *info = nullptr;
  if (!context->library) return ZQXP11_NO_MODULE;
  // One zeroed entry more than there are slots. The array belongs to the caller, who frees it with
  // free, and it is handed out even when a module call fails.
  auto* out = static_cast<CK_SLOT_INFO*>(std::calloc(context->slots.size() + 1, sizeof(CK_SLOT_INFO)));
  if (out == nullptr) return ZQXP11_NO_MEMORY;
  CK_RV rv = CKR_OK;
  {
    std::lock_guard lock(context->library->lock());
    for (std::size_t i = 0; i < context->slots.size(); ++i) {
      rv = ZQXP11_CALL(*context->library->functions, C_GetSlotInfo, context->slots[i], &out[i]);
      trimField(out[i].slotDescription, ' ');
      trimField(out[i].manufacturerID, ' ');
    }
  }
  *info = out;
  return ZQXP11_ErrorCode("ZQXP11_GetSlotInfo", rv);
}

int ZQXP11_GetTokenInfo(ZQXP11Context* context, CK_TOKEN_INFO* info) {
  if (context == nullptr || info == nullptr) return ZQXP11_BAD_ARGUMENT;
  // Zeroed first, so an early return leaves no stale fields.
  std::memset(info, 0, sizeof *info);
  if (!context->library || context->currentSlot >= context->slots.size()) return ZQXP11_NO_MODULE;
  CK_RV rv;
  {
    std::lock_guard lock(context->library->lock());
    rv = ZQXP11_CALL(*context->library->functions, C_GetTokenInfo, context->slots[context->currentSlot], info);
  }
  trimField(info->label, ' ');
  trimField(info->manufacturerID, ' ');
  trimField(info->model, ' ');
  trimField(info->serialNumber, ' ');
  // For the time field, trailing '0' characters are cleared as well as NULs.
  trimField(info->utcTime, '0');
  return ZQXP11_ErrorCode("ZQXP11_GetTokenInfo", rv);
}

int ZQXP11_SessionOpen(ZQXP11Context* context, ZQXP11Session* session) {
  // Always opens read-write.
  return ZQXP11_SessionOpenEx(context, session, true);
}

int ZQXP11_SessionOpenEx(ZQXP11Context* context, ZQXP11Session* session, bool readWrite) {
  if (context == nullptr || session == nullptr) return ZQXP11_BAD_ARGUMENT;
  *session = ZQXP11Session{};
  session->library = context->library;
  if (!context->library || context->currentSlot >= context->slots.size()) return ZQXP11_NO_MODULE;

  // The lock is held across the open and the info read, so no other call on this module runs
  // between them.
  std::lock_guard lock(context->library->lock());
  const CK_FUNCTION_LIST& f = *context->library->functions;
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
  CK_RV rv = ZQXP11_CALL(f, C_OpenSession, context->slots[context->currentSlot], flags, nullptr, nullptr,
                         &session->handle);
  if (rv != CKR_OK) {
    ZQLOG(ZQLOG_ERROR, "C_OpenSession %lX", static_cast<unsigned long>(rv));
    return ZQXP11_ErrorCode("ZQXP11_SessionOpenEx", rv);
  }
  rv = refreshSessionInfo(session);
  if (rv != CKR_OK) {
    // A session whose state cannot be read is closed again and its handle zeroed, so the caller
    // gets the failure with no open handle.
    ZQXP11_CALL(f, C_CloseSession, session->handle);
    session->handle = 0;
    ZQLOG(ZQLOG_ERROR, "C_GetSessionInfo %lX", static_cast<unsigned long>(rv));
  }
  return ZQXP11_ErrorCode("ZQXP11_SessionOpenEx", rv);
}

int ZQXP11_SessionClose(ZQXP11Session* session) {
  if (session == nullptr) return ZQXP11_BAD_ARGUMENT;
  // The local copy keeps the module alive through the locked call, even though the session's own
  // pointer is reset below.
  std::shared_ptr<ZQXP11Library> library = session->library;
  if (!library) return ZQXP11_NO_MODULE;
  CK_RV rv;
  {
    std::lock_guard lock(library->lock());
    rv = ZQXP11_CALL(*library->functions, C_CloseSession, session->handle);
  }
  // On failure the session keeps its handle and library, so the close can be tried again.
  if (rv == CKR_OK) {
    session->handle = 0;
    session->library.reset();
  }
  // `library` may be the module's last holder: it leaves after the lock.
  return ZQXP11_ErrorCode("ZQXP11_SessionClose", rv);
}

int ZQXP11_GetSessionInfo(ZQXP11Session* session, std::uint8_t* loggedIn) {
  if (session == nullptr || loggedIn == nullptr) return ZQXP11_BAD_ARGUMENT;
  *loggedIn = 0;
  if (!session->library) return ZQXP11_NO_MODULE;
  CK_RV rv;
  {
    std::lock_guard lock(session->library->lock());
    rv = refreshSessionInfo(session);
  }
  // Only the two user-functions states count as logged in; a failed refresh reports 0.
  if (rv == CKR_OK && (session->info.state == CKS_RO_USER_FUNCTIONS || session->info.state == CKS_RW_USER_FUNCTIONS)) {
    *loggedIn = 1;
  }
  return ZQXP11_ErrorCode("ZQXP11_GetSessionInfo", rv);
}

int ZQXP11_Login(ZQXP11Session* session, const char* pin) try {
  if (session == nullptr || pin == nullptr) return ZQXP11_BAD_ARGUMENT;
  if (!session->library) return ZQXP11_NO_MODULE;
  // The module gets a wiped-after-use copy; only the length is ever logged.
  SecretBuffer secret(pin, std::strlen(pin));
  std::lock_guard lock(session->library->lock());
  // Always logs in as CKU_USER; after success the session snapshot is refreshed so it shows the
  // logged-in state.
  CK_RV rv = ZQXP11_CALL(*session->library->functions, C_Login, session->handle, CKU_USER, secret.data(),
                         static_cast<CK_ULONG>(secret.size()));
  if (rv != CKR_OK) {
    ZQLOG(ZQLOG_ERROR, "C_Login %lX (PIN length %zu)", static_cast<unsigned long>(rv), secret.size());
    return ZQXP11_ErrorCode("ZQXP11_Login", rv);
  }
  rv = refreshSessionInfo(session);
  if (rv != CKR_OK) ZQLOG(ZQLOG_ERROR, "C_GetSessionInfo %lX", static_cast<unsigned long>(rv));
  return ZQXP11_ErrorCode("ZQXP11_Login", rv);
} catch (const std::bad_alloc&) {
  return ZQXP11_NO_MEMORY;
} catch (...) {
  return 5001;
}

int ZQXP11_Logout(ZQXP11Session* session) {
  if (session == nullptr) return ZQXP11_BAD_ARGUMENT;
  if (!session->library) return ZQXP11_NO_MODULE;
  std::lock_guard lock(session->library->lock());
  CK_RV rv = ZQXP11_CALL(*session->library->functions, C_Logout, session->handle);
  if (rv != CKR_OK) {
    ZQLOG(ZQLOG_ERROR, "C_Logout %lX", static_cast<unsigned long>(rv));
    return ZQXP11_ErrorCode("ZQXP11_Logout", rv);
  }
  // The snapshot is refreshed only after a successful logout.
  rv = refreshSessionInfo(session);
  return ZQXP11_ErrorCode("ZQXP11_Logout", rv);
}

int ZQXP11_ChangePin(ZQXP11Session* session, const char* oldPin, CK_ULONG oldLength, const char* newPin,
                     CK_ULONG newLength) try {
  // A null PIN is accepted only with length 0, and it reaches C_SetPIN as null rather than as an
  // empty buffer.
  if (session == nullptr || (oldPin == nullptr && oldLength != 0) || (newPin == nullptr && newLength != 0)) {
    return ZQXP11_BAD_ARGUMENT;
  }
  if (!session->library) return ZQXP11_NO_MODULE;
  SecretBuffer oldSecret(oldPin, oldLength);
  SecretBuffer newSecret(newPin, newLength);
  std::lock_guard lock(session->library->lock());
  const CK_RV rv = ZQXP11_CALL(*session->library->functions, C_SetPIN, session->handle,
                               oldPin != nullptr ? oldSecret.data() : nullptr, oldLength,
                               newPin != nullptr ? newSecret.data() : nullptr, newLength);
  if (rv != CKR_OK) {
    ZQLOG(ZQLOG_ERROR, "C_SetPIN %lX (PIN lengths %lu, %lu)", static_cast<unsigned long>(rv),
          static_cast<unsigned long>(oldLength), static_cast<unsigned long>(newLength));
  }
  return ZQXP11_ErrorCode("ZQXP11_ChangePin", rv);
} catch (const std::bad_alloc&) {
  return ZQXP11_NO_MEMORY;
} catch (...) {
  return 5001;
}
