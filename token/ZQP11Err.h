#pragma once
// PKCS#11 return values as the system's status codes.
//   CKR_OK                         -> 0
//   the 83 values of the PKCS#11 v2 list, in the standard's order -> 9001..9083
//   our own codes (5000-5999, 9000-9999) and vendor codes (0x80000001
//   and up) pass through unchanged
//   anything else                  -> 9999
#include <p11-kit/pkcs11.h>

// Own codes of the token layer.
enum : int {
  ZQXP11_NO_OBJECT = 9100,        // no object matches a search
  ZQXP11_SEVERAL_OBJECTS = 9102,  // more than one object matches
  ZQXP11_MODULE_MISSING = 9110,   // module file missing, refused or not loadable
  ZQXP11_NO_MODULE = 9111,        // no module loaded in the context or session
  ZQXP11_BAD_SLOT_INDEX = 9112,   // slot index out of range
  ZQXP11_UNKNOWN = 9999,          // a PKCS#11 value outside the list
  ZQXP11_NO_MEMORY = 5002,
  ZQXP11_BAD_ARGUMENT = 5005,
};

// `functionName` only goes into the debug line for unlisted values.
int ZQXP11_ErrorCode(const char* functionName, CK_RV value);
