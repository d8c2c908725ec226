#pragma once
// VARIANT: 24 bytes, {vt, three reserved WORDs, a 16-byte value}. Clear and
// Copy are deep: BSTRs are freed or duplicated, arrays destroyed or copied,
// interface pointers released or AddRef'd.
#include "platform/core/Export.h"
#include "platform/ole/Bstr.h"
#include "platform/ole/Interfaces.h"
#include "platform/ole/OleTypes.h"
#include "platform/ole/SafeArray.h"

namespace brix::ole {

enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_UI1 = 17,
  VT_INT = 22,
  VT_UINT = 23,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    INT intVal;
    UINT uintVal;
    SHORT iVal;
    BYTE bVal;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    void* byref;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } record;  // gives the value its 16 bytes
  };
};
static_assert(sizeof(VARIANT) == 24);
static_assert(offsetof(VARIANT, lVal) == 8);
using VARIANTARG = VARIANT;

BRIX_API void VariantInit(VARIANT* pvarg);
// Releases what the VARIANT owns and leaves it VT_EMPTY. Unknown types give
// DISP_E_BADVARTYPE and are left untouched.
BRIX_API HRESULT VariantClear(VARIANT* pvarg);
// Clears dest, then makes it a deep copy of src. On failure dest is VT_EMPTY.
BRIX_API HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
// Conversions in use: VT_I4, VT_INT and VT_BOOL to a decimal VT_BSTR (a true
// VT_BOOL is "-1"), VT_BSTR to VT_I4/VT_INT (optional blanks and sign, then
// digits only; out of range gives DISP_E_OVERFLOW), and between VT_I4 and
// VT_INT. dest may equal src. wFlags is not used.
BRIX_API HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags,
                                   VARTYPE vt);

// Owns one VARIANT; clears it on every path.
class Variant {
 public:
  Variant() noexcept { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  VARIANT* get() noexcept { return &v_; }
  const VARIANT* get() const noexcept { return &v_; }
  VARIANT* operator->() noexcept { return &v_; }
  const VARIANT* operator->() const noexcept { return &v_; }
  // For an [out] VARIANT*: clears what is held and hands out the slot.
  VARIANT* out() noexcept {
    VariantClear(&v_);
    return &v_;
  }

 private:
  VARIANT v_;
};

}  // namespace brix::ole
