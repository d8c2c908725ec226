#pragma once
// The one buffer type for secrets (PINs, keys, decrypted data): its bytes
// are wiped whenever it is cleared, resized or destroyed.
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/core/Wipe.h"

namespace brix {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size) { resize(size); }
  SecretBuffer(const void* data, std::size_t size) { assign(data, size); }
  explicit SecretBuffer(std::string_view text) { assign(text.data(), text.size()); }
  SecretBuffer(const SecretBuffer& o) { assign(o.data_, o.size_); }
  SecretBuffer(SecretBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  SecretBuffer& operator=(const SecretBuffer& o) {
    if (this != &o) assign(o.data_, o.size_);
    return *this;
  }
  SecretBuffer& operator=(SecretBuffer&& o) noexcept {
    if (this != &o) {
      clear();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~SecretBuffer() { clear(); }

  // Keeps one hidden zero byte after the data, so text can be read as a C string.
  void resize(std::size_t size) {
    auto* fresh = new unsigned char[size + 1]();
    if (data_ != nullptr) std::memcpy(fresh, data_, size < size_ ? size : size_);
    clear();
    data_ = fresh;
    size_ = size;
  }
  void assign(const void* data, std::size_t size) {
    clear();
    data_ = new unsigned char[size + 1]();
    if (size != 0) std::memcpy(data_, data, size);
    size_ = size;
  }
  void clear() noexcept {
    if (data_ != nullptr) {
      secureZero(data_, size_ + 1);
      delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
  }

  unsigned char* data() noexcept { return data_; }
  const unsigned char* data() const noexcept { return data_; }
  const char* c_str() const noexcept {
    return data_ != nullptr ? reinterpret_cast<const char*>(data_) : "";
  }
  std::string_view view() const noexcept { return {c_str(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace brix
