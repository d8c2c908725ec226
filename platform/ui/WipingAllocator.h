#pragma once
// An allocator whose blocks are wiped before they are released, for
// containers that hold secrets (edit texts of password fields). Use it with
// std::vector, never with std::basic_string: short strings live inside the
// string object itself and would escape the wipe.
#include <cstddef>
#include <new>
#include <vector>

#include "platform/core/Wipe.h"

namespace brix::ui {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    secureZero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// UTF-16 text that leaves no copy behind when it grows, shrinks or dies.
using WipedText = std::vector<char16_t, WipingAllocator<char16_t>>;

}  // namespace brix::ui
