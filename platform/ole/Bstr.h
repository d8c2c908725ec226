#pragma once
// BSTR: a UTF-16 text with its byte count in the four bytes before the
// pointer and a char16_t NUL after the text. A null BSTR is the empty text.
// Memory is malloc(4 + bytes + 2); SysFreeString wipes it before freeing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/Export.h"
#include "platform/ole/OleTypes.h"

namespace brix::ole {

using BSTR = OLECHAR*;

BRIX_API BSTR SysAllocString(const OLECHAR* psz);
// `len` characters from `pch` (uninitialised text is zero-filled when pch is null).
BRIX_API BSTR SysAllocStringLen(const OLECHAR* pch, UINT len);
// `len` bytes from `psz` (zero-filled when psz is null); the length may be odd.
BRIX_API BSTR SysAllocStringByteLen(const char* psz, UINT len);
BRIX_API void SysFreeString(BSTR bstr);
BRIX_API UINT SysStringLen(BSTR bstr);
BRIX_API UINT SysStringByteLen(BSTR bstr);

// Conversions at the UTF-8 boundary (invalid input becomes U+FFFD). A null
// BSTR converts to "", and bstrFromUtf8 gives null only when out of memory.
BRIX_API BSTR bstrFromUtf8(std::string_view utf8);
BRIX_API BSTR bstrFromUtf16(std::u16string_view text);
BRIX_API std::string bstrToUtf8(BSTR bstr);
inline std::u16string_view bstrView(BSTR bstr) { return {bstr ? bstr : u"", SysStringLen(bstr)}; }

// Overwrites the text of a BSTR with zeros (its length stays).
BRIX_API void wipeBstr(BSTR bstr) noexcept;

// Observers of SysFreeString, called before the memory is wiped and freed,
// with the text, its byte count and whether every byte was zero. Tests use
// them to check that callers wiped text arguments. Observers must not free
// BSTRs themselves. add returns an id for remove (0 when the table is full).
using BstrFreeObserver = void (*)(void* context, const OLECHAR* text, UINT byteLength,
                                  bool allZero);
BRIX_API int addBstrFreeObserver(BstrFreeObserver observer, void* context);
BRIX_API void removeBstrFreeObserver(int id);

// Owns one BSTR; wipes and frees it on every path.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(BSTR owned) noexcept : p_(owned) {}
  static Bstr fromUtf8(std::string_view utf8) { return Bstr(bstrFromUtf8(utf8)); }
  static Bstr fromUtf16(std::u16string_view text) { return Bstr(bstrFromUtf16(text)); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Bstr& operator=(Bstr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ~Bstr() { reset(); }

  BSTR get() const noexcept { return p_; }
  // For an [out] BSTR*: frees what is held and hands out the slot.
  BSTR* out() noexcept {
    reset();
    return &p_;
  }
  BSTR release() noexcept { return std::exchange(p_, nullptr); }
  void reset(BSTR owned = nullptr) noexcept {
    if (p_ != nullptr && p_ != owned) {
      wipeBstr(p_);
      SysFreeString(p_);
    }
    p_ = owned;
  }
  UINT length() const noexcept { return SysStringLen(p_); }
  std::u16string_view view() const noexcept { return bstrView(p_); }
  std::string utf8() const { return bstrToUtf8(p_); }
  bool isNull() const noexcept { return p_ == nullptr; }

 private:
  BSTR p_ = nullptr;
};

}  // namespace brix::ole
