/*
 * Keeps one-dimensional arrays of VARIANT, BSTR, 4-byte integer and byte elements: a descriptor
 * placed right after a hidden header holding the element type, with the elements in a separate
 * calloc block. Get and Put copy elements in and out, so the array and its callers each own their
 * BSTRs and VARIANTs; Destroy clears every element and frees both blocks. Lock and AccessData
 * raise cLocks, and Destroy refuses while it is above zero.
 */
#include "platform/ole/SafeArray.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/ole/Variant.h"

namespace brix::ole {
namespace {

// The element type lives in a hidden header in front of the descriptor.
struct alignas(16) Hidden {
  VARTYPE vt;
};
// alignas(16) pads the header to 16 bytes, so the descriptor after it starts on a 16-byte boundary
// of the malloc block.
constexpr std::size_t kHiddenSize = sizeof(Hidden);

// Valid only for a descriptor made by SafeArrayCreate; the result is the start of the malloc
// block, which SafeArrayDestroy frees.
Hidden* hidden(SAFEARRAY* psa) noexcept {
  return reinterpret_cast<Hidden*>(reinterpret_cast<unsigned char*>(psa) - kHiddenSize);
}

// Zero marks an unsupported type and makes SafeArrayCreate fail.
ULONG elementSize(VARTYPE vt) noexcept {
  switch (vt) {
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_BSTR: return sizeof(BSTR);
    case VT_I4: return sizeof(LONG);
    case VT_INT: return sizeof(INT);
    case VT_UI1: return sizeof(BYTE);
    default: return 0;
  }
}

// Address of element `index`, or null when it is outside the bounds.
void* elementAt(SAFEARRAY* psa, LONG index) noexcept {
  // Done in 64 bits so the subtraction cannot overflow: with lLbound -5, index 2 gives offset 7,
  // inside only if cElements is at least 8.
  const std::int64_t offset =
      static_cast<std::int64_t>(index) - static_cast<std::int64_t>(psa->rgsabound[0].lLbound);
  if (offset < 0 || offset >= static_cast<std::int64_t>(psa->rgsabound[0].cElements)) {
    return nullptr;
  }
  return static_cast<unsigned char*>(psa->pvData) +
         static_cast<std::size_t>(offset) * psa->cbElements;
}

bool valid1d(SAFEARRAY* psa) noexcept { return psa != nullptr && psa->cDims == 1; }

// Releases one element's resources and zeroes it.
void clearElement(VARTYPE vt, void* element) noexcept {
  if (vt == VT_VARIANT) {
    VariantClear(static_cast<VARIANT*>(element));
  } else if (vt == VT_BSTR) {
    auto* slot = static_cast<BSTR*>(element);
    SysFreeString(*slot);
    *slot = nullptr;
  }
}

// Copies by byte length so odd lengths survive; a null source gives null, which callers tell apart
// from out of memory by checking the source.
BSTR copyBstr(BSTR src) noexcept {
  if (src == nullptr) return nullptr;
  return SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) {
  if (cDims != 1 || rgsabound == nullptr) return nullptr;
  const ULONG size = elementSize(vt);
  if (size == 0) return nullptr;
  // With lLbound INT32_MAX and two elements the last index would be INT32_MAX + 1, so creation
  // fails.
  const ULONG count = rgsabound[0].cElements;
  // The last index must stay within LONG.
  if (static_cast<std::int64_t>(rgsabound[0].lLbound) + count - 1 > INT32_MAX) return nullptr;
  void* data = nullptr;
  // An empty array gets no data block: pvData stays null.
  if (count != 0) {
    // calloc zero-fills, so BSTR slots start null and integers zero; VARIANT slots are also
    // initialised below.
    data = std::calloc(count, size);
    if (data == nullptr) return nullptr;
  }
  auto* block = static_cast<unsigned char*>(std::malloc(kHiddenSize + sizeof(SAFEARRAY)));
  if (block == nullptr) {
    std::free(data);
    return nullptr;
  }
  new (block) Hidden{vt};
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHiddenSize);
  psa->cDims = 1;
  psa->fFeatures = FADF_HAVEVARTYPE;
  if (vt == VT_VARIANT) psa->fFeatures |= FADF_VARIANT;
  if (vt == VT_BSTR) psa->fFeatures |= FADF_BSTR;
  psa->cbElements = size;
  psa->cLocks = 0;
  psa->pvData = data;
  psa->rgsabound[0] = rgsabound[0];
  if (vt == VT_VARIANT) {
    for (ULONG i = 0; i < count; ++i) VariantInit(static_cast<VARIANT*>(data) + i);
  }
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  const SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

// A null array is nothing to destroy; a locked one is left intact so a pointer from AccessData
// stays valid.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  if (psa->cDims != 1) return E_INVALIDARG;
  if (psa->cLocks != 0) return DISP_E_ARRAYISLOCKED;
  const VARTYPE vt = hidden(psa)->vt;
  auto* data = static_cast<unsigned char*>(psa->pvData);
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    clearElement(vt, data + static_cast<std::size_t>(i) * psa->cbElements);
  }
  std::free(psa->pvData);
  std::free(hidden(psa));
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa != nullptr ? psa->cDims : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!valid1d(psa) || plLbound == nullptr) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!valid1d(psa) || plUbound == nullptr) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  // An empty array has an upper bound one below its lower bound.
  *plUbound = static_cast<LONG>(static_cast<std::int64_t>(psa->rgsabound[0].lLbound) +
                                psa->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!valid1d(psa) || pvt == nullptr) return E_INVALIDARG;
  *pvt = hidden(psa)->vt;
  return S_OK;
}

// The caller gets its own copy: a new BSTR or copied VARIANT to free or clear, or the raw bytes of
// an integer.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  if (!valid1d(psa) || rgIndices == nullptr || pv == nullptr) return E_INVALIDARG;
  void* element = elementAt(psa, rgIndices[0]);
  if (element == nullptr) return DISP_E_BADINDEX;
  const VARTYPE vt = hidden(psa)->vt;
  if (vt == VT_VARIANT) {
    auto* out = static_cast<VARIANT*>(pv);
    VariantInit(out);
    return VariantCopy(out, static_cast<const VARIANT*>(element));
  }
  if (vt == VT_BSTR) {
    const BSTR src = *static_cast<BSTR*>(element);
    BSTR copy = copyBstr(src);
    // A null stored BSTR gives a null copy, which is success.
    if (src != nullptr && copy == nullptr) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(pv) = copy;
    return S_OK;
  }
  std::memcpy(pv, element, psa->cbElements);
  return S_OK;
}

// For VT_BSTR, pv is the BSTR itself, not a pointer to one, and null stores the empty text.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* rgIndices, void* pv) {
  if (!valid1d(psa) || rgIndices == nullptr) return E_INVALIDARG;
  void* element = elementAt(psa, rgIndices[0]);
  if (element == nullptr) return DISP_E_BADINDEX;
  const VARTYPE vt = hidden(psa)->vt;
  if (vt == VT_BSTR) {
    const auto src = static_cast<BSTR>(pv);
    // The copy is made before the old element is cleared, so on failure the element keeps its
    // value.
    BSTR copy = copyBstr(src);
    if (src != nullptr && copy == nullptr) return E_OUTOFMEMORY;
    clearElement(vt, element);
    *static_cast<BSTR*>(element) = copy;
    return S_OK;
  }
  if (pv == nullptr) return E_INVALIDARG;
  if (vt == VT_VARIANT) {
    VARIANT copy;
    VariantInit(&copy);
    const HRESULT hr = VariantCopy(&copy, static_cast<const VARIANT*>(pv));
    if (FAILED(hr)) return hr;
    clearElement(vt, element);
    *static_cast<VARIANT*>(element) = copy;
    return S_OK;
  }
  std::memcpy(element, pv, psa->cbElements);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (ppsaOut == nullptr) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (psa == nullptr) return S_OK;
  if (psa->cDims != 1) return E_INVALIDARG;
  const VARTYPE vt = hidden(psa)->vt;
  // Create gives the copy empty, initialised slots with the source's bounds, ready for VariantCopy
  // and BSTR stores.
  SAFEARRAY* copy = SafeArrayCreate(vt, 1, psa->rgsabound);
  if (copy == nullptr) return E_OUTOFMEMORY;
  const ULONG count = psa->rgsabound[0].cElements;
  const auto* src = static_cast<const unsigned char*>(psa->pvData);
  auto* dst = static_cast<unsigned char*>(copy->pvData);
  for (ULONG i = 0; i < count; ++i) {
    const std::size_t off = static_cast<std::size_t>(i) * psa->cbElements;
    if (vt == VT_VARIANT) {
      const HRESULT hr = VariantCopy(reinterpret_cast<VARIANT*>(dst + off),
                                     reinterpret_cast<const VARIANT*>(src + off));
      if (FAILED(hr)) {
        // Destroying the partial copy clears elements already copied; the rest are still empty.
        SafeArrayDestroy(copy);
        return hr;
      }
    } else if (vt == VT_BSTR) {
      const BSTR s = *reinterpret_cast<const BSTR*>(src + off);
      BSTR c = copyBstr(s);
      if (s != nullptr && c == nullptr) {
        SafeArrayDestroy(copy);
        return E_OUTOFMEMORY;
      }
      *reinterpret_cast<BSTR*>(dst + off) = c;
    } else {
      std::memcpy(dst + off, src + off, psa->cbElements);
    }
  }
  *ppsaOut = copy;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  // Stops at UINT32_MAX rather than wrapping to zero, which would let Destroy free a locked array.
  if (psa->cLocks == UINT32_MAX) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
  // The lock lasts until SafeArrayUnaccessData, so Destroy fails with DISP_E_ARRAYISLOCKED in
  // between.
  const HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

}  // namespace brix::ole
