#pragma once
// One-dimensional SAFEARRAYs: the descriptor {cDims, fFeatures, cbElements,
// cLocks, pvData, rgsabound[1]} with the element VARTYPE kept in a hidden
// header before it. Element types: VT_VARIANT, VT_BSTR, VT_I4, VT_INT,
// VT_UI1. Elements sit contiguously at pvData (a VT_VARIANT array with lower
// bound 0 is a plain VARIANT[]). Get/PutElement copy deeply.
#include "platform/core/Export.h"
#include "platform/ole/OleTypes.h"

namespace brix::ole {

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};
static_assert(sizeof(SAFEARRAYBOUND) == 8);
static_assert(sizeof(SAFEARRAY) == 32);

inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_VARIANT = 0x0800;
inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

// Only cDims == 1 is supported; other shapes give null.
BRIX_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound);
BRIX_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Clears every element (BSTRs freed, VARIANTs cleared) and frees the array;
// DISP_E_ARRAYISLOCKED while data access is open.
BRIX_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
BRIX_API UINT SafeArrayGetDim(SAFEARRAY* psa);
BRIX_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
BRIX_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
BRIX_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// pv: VARIANT* (VT_VARIANT), BSTR* (VT_BSTR), LONG*/INT* or BYTE*. The copy
// handed out belongs to the caller.
BRIX_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
// pv: VARIANT* (VT_VARIANT), the BSTR itself (VT_BSTR), LONG*/INT* or BYTE*.
// The array stores its own copy; the element it held before is released.
BRIX_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv);
BRIX_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
BRIX_API HRESULT SafeArrayLock(SAFEARRAY* psa);
BRIX_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
BRIX_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
BRIX_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);

}  // namespace brix::ole
