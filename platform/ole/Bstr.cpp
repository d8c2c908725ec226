#include "platform/ole/Bstr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/Utf16.h"
#include "platform/core/Wipe.h"

namespace brix::ole {
namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);
// Largest byte count whose allocation (prefix + text + NUL) fits a uint32.
constexpr std::uint64_t kMaxBytes = 0xFFFFFFFFull - kPrefix - sizeof(OLECHAR);

std::uint32_t* header(BSTR b) noexcept {
  return reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(b) - kPrefix);
}

// Sets the length of a string made by allocRoom and writes its terminator:
// a whole char16_t NUL after the text (odd byte counts too).
void setLength(BSTR b, std::uint32_t bytes) noexcept {
  std::memcpy(header(b), &bytes, kPrefix);
  std::memset(reinterpret_cast<unsigned char*>(b) + bytes, 0, sizeof(OLECHAR));
}

// A string with room for `bytes`, its text not yet written.
BSTR allocRoom(std::uint64_t bytes) {
  if (bytes > kMaxBytes) return nullptr;
  const std::size_t total = kPrefix + static_cast<std::size_t>(bytes) + sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (block == nullptr) return nullptr;
  BSTR b = reinterpret_cast<BSTR>(block + kPrefix);
  setLength(b, static_cast<std::uint32_t>(bytes));
  return b;
}

BSTR allocBytes(const void* src, std::uint64_t bytes) {
  BSTR b = allocRoom(bytes);
  if (b == nullptr) return nullptr;
  if (src != nullptr && bytes != 0) {
    std::memcpy(b, src, static_cast<std::size_t>(bytes));
  } else {
    std::memset(b, 0, static_cast<std::size_t>(bytes));
  }
  return b;
}

struct ObserverSlot {
  BstrFreeObserver fn = nullptr;
  void* context = nullptr;
  int id = 0;
};
constexpr int kMaxObservers = 8;
std::mutex gObserverMutex;
ObserverSlot gObservers[kMaxObservers];
std::atomic<int> gObserverCount{0};
int gNextObserverId = 1;

void notifyObservers(BSTR b, std::uint32_t bytes) {
  if (gObserverCount.load(std::memory_order_acquire) == 0) return;
  const auto* p = reinterpret_cast<const unsigned char*>(b);
  bool allZero = true;
  for (std::uint32_t i = 0; i < bytes; ++i) {
    if (p[i] != 0) {
      allZero = false;
      break;
    }
  }
  std::lock_guard<std::mutex> lock(gObserverMutex);
  for (const auto& slot : gObservers) {
    if (slot.fn != nullptr) slot.fn(slot.context, b, bytes, allZero);
  }
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
  if (psz == nullptr) return nullptr;
  return allocBytes(psz, static_cast<std::uint64_t>(u16len(psz)) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT len) {
  return allocBytes(pch, static_cast<std::uint64_t>(len) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return allocBytes(psz, len); }

void SysFreeString(BSTR bstr) {
  if (bstr == nullptr) return;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, header(bstr), kPrefix);
  notifyObservers(bstr, bytes);
  // BSTRs carry PINs and card data: nothing leaves here readable.
  secureZero(header(bstr), kPrefix + bytes + sizeof(OLECHAR));
  std::free(header(bstr));
}

UINT SysStringByteLen(BSTR bstr) {
  if (bstr == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, header(bstr), kPrefix);
  return bytes;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / sizeof(OLECHAR); }

BSTR bstrFromUtf16(std::u16string_view text) {
  return allocBytes(text.data(), static_cast<std::uint64_t>(text.size()) * sizeof(OLECHAR));
}

BSTR bstrFromUtf8(std::string_view utf8) {
  // Decoded straight into the string, with no copy on the way (the text
  // may be a PIN, or a document of megabytes): room for one unit per byte,
  // the length set to what was written.
  BSTR b = allocRoom(static_cast<std::uint64_t>(utf8.size()) * sizeof(OLECHAR));
  if (b == nullptr) return nullptr;
  setLength(b, static_cast<std::uint32_t>(utf8ToUtf16(utf8, b) * sizeof(OLECHAR)));
  return b;
}

std::string bstrToUtf8(BSTR bstr) { return utf16ToUtf8(bstrView(bstr)); }

void wipeBstr(BSTR bstr) noexcept {
  if (bstr != nullptr) secureZero(bstr, SysStringByteLen(bstr));
}

int addBstrFreeObserver(BstrFreeObserver observer, void* context) {
  if (observer == nullptr) return 0;
  std::lock_guard<std::mutex> lock(gObserverMutex);
  for (auto& slot : gObservers) {
    if (slot.fn == nullptr) {
      slot = {observer, context, gNextObserverId++};
      gObserverCount.fetch_add(1, std::memory_order_release);
      return slot.id;
    }
  }
  return 0;
}

void removeBstrFreeObserver(int id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(gObserverMutex);
  for (auto& slot : gObservers) {
    if (slot.id == id) {
      slot = {};
      gObserverCount.fetch_sub(1, std::memory_order_release);
      return;
    }
  }
}

}  // namespace brix::ole
