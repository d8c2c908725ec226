/*
 * Implements the deep VARIANT operations. isPlainValue decides which types own nothing.
 * VariantClear releases the BSTR, array or interface a VARIANT owns and resets it. VariantCopy and
 * VariantChangeType each build their result in a local VARIANT before clearing the destination,
 * which is what lets the destination be the source.
 */
#include "platform/ole/Variant.h"

#include <cstdint>
#include <string>

namespace brix::ole {
namespace {

// These types hold their value inline and own no memory or reference, so clearing and copying
// leave them as bits.
bool isPlainValue(VARTYPE vt) noexcept {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_INT: case VT_UINT:
    case VT_UI1: case VT_BOOL: case VT_ERROR:
      return true;
    default:
      return false;
  }
}

// Decimal text with optional surrounding blanks and a sign.
HRESULT parseInt32(std::u16string_view s, LONG& out) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  const std::size_t digitsStart = i;
  std::int64_t value = 0;
  while (i < s.size() && s[i] >= u'0' && s[i] <= u'9') {
    value = value * 10 + (s[i] - u'0');
    // The limit is 2147483648 rather than INT32_MAX so that "-2147483648" survives the loop. After
    // negation it fits, whereas "2147483648" without a sign fails the range test below with
    // DISP_E_OVERFLOW.
    if (value > 2147483648LL) return DISP_E_OVERFLOW;
    ++i;
  }
  // A sign or blanks with no digits, such as "-" or "  ", is a type mismatch, not zero.
  if (i == digitsStart) return DISP_E_TYPEMISMATCH;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  if (i != s.size()) return DISP_E_TYPEMISMATCH;
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return DISP_E_OVERFLOW;
  out = static_cast<LONG>(value);
  return S_OK;
}

BSTR decimalBstr(std::int64_t v) {
  const std::string text = std::to_string(v);
  // A null result is taken by the caller as an allocation failure.
  return bstrFromUtf8(text);
}

}  // namespace

void VariantInit(VARIANT* pvarg) {
  if (pvarg == nullptr) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  pvarg->record = {nullptr, nullptr};
}

HRESULT VariantClear(VARIANT* pvarg) {
  if (pvarg == nullptr) return E_INVALIDARG;
  const VARTYPE vt = pvarg->vt;
  // A by-reference value points at storage the VARIANT does not own, so nothing is released.
  if ((vt & VT_BYREF) != 0 || isPlainValue(vt)) {
    // Nothing owned.
  } else if ((vt & VT_ARRAY) != 0) {
    const HRESULT hr = SafeArrayDestroy(pvarg->parray);
    // A failed destroy, such as DISP_E_ARRAYISLOCKED, returns before VariantInit, leaving the
    // VARIANT as it was.
    if (FAILED(hr)) return hr;
  } else if (vt == VT_BSTR) {
    SysFreeString(pvarg->bstrVal);
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (pvarg->punkVal != nullptr) pvarg->punkVal->Release();
  } else {
    return DISP_E_BADVARTYPE;
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
  if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
  // Copying onto itself would clear the source before copying it.
  if (pvargDest == pvargSrc) return S_OK;
  VARIANT copy = *pvargSrc;
  const VARTYPE vt = pvargSrc->vt;
  if ((vt & VT_BYREF) != 0 || isPlainValue(vt)) {
    // A value, or a reference the copy does not own.
  } else if ((vt & VT_ARRAY) != 0) {
    const HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
    if (FAILED(hr)) {
      VariantClear(pvargDest);
      return hr;
    }
  } else if (vt == VT_BSTR) {
    const BSTR src = pvargSrc->bstrVal;
    copy.bstrVal = src == nullptr ? nullptr
                                  : SysAllocStringByteLen(reinterpret_cast<const char*>(src),
                                                          SysStringByteLen(src));
    if (src != nullptr && copy.bstrVal == nullptr) {
      VariantClear(pvargDest);
      return E_OUTOFMEMORY;
    }
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (copy.punkVal != nullptr) copy.punkVal->AddRef();
  } else {
    return DISP_E_BADVARTYPE;
  }
  // The copy already owns its resources before dest is cleared. If clearing fails, the fresh copy
  // is released and dest keeps its old value.
  const HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VARIANT undo = copy;
    VariantClear(&undo);
    return hr;
  }
  *pvargDest = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT /*wFlags*/,
                          VARTYPE vt) {
  if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
  // Same type is a deep copy, so a VT_BSTR stays a duplicated string.
  if (pvarSrc->vt == vt) return VariantCopy(pvargDest, pvarSrc);
  VARIANT result;
  VariantInit(&result);
  const VARTYPE from = pvarSrc->vt;
  if (vt == VT_BSTR && (from == VT_I4 || from == VT_INT || from == VT_BOOL)) {
    // A true VT_BOOL holds -1, so it becomes "-1"; false becomes "0".
    const std::int64_t value = from == VT_BOOL ? pvarSrc->boolVal : pvarSrc->lVal;
    result.vt = VT_BSTR;
    result.bstrVal = decimalBstr(value);
    if (result.bstrVal == nullptr) return E_OUTOFMEMORY;
  } else if ((vt == VT_I4 || vt == VT_INT) && from == VT_BSTR) {
    LONG value = 0;
    const HRESULT hr = parseInt32(bstrView(pvarSrc->bstrVal), value);
    if (FAILED(hr)) return hr;
    result.vt = vt;
    result.lVal = value;
  } else if ((vt == VT_I4 && from == VT_INT) || (vt == VT_INT && from == VT_I4)) {
    result.vt = vt;
    result.lVal = pvarSrc->lVal;
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  // The result is complete before dest is cleared. When dest is src, the source BSTR has already
  // been parsed before clearing frees it.
  const HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}

}  // namespace brix::ole
