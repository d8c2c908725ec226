#pragma once
// The sites of the origins the service saw lately. Working out a site asks
// the Public Suffix List, some microseconds against the tens of an echo, so
// each origin's site is worked out once and then looked up; a page keeps
// its origin over its requests. At most `capacity` origins; a new one in a
// full cache takes the place of one of them. Safe from any thread: callers
// hold no other lock.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brix::service {

class SiteCache {
 public:
  explicit SiteCache(std::size_t capacity) : capacity_(capacity) {}
  // siteOfOrigin(origin), from the cache when it holds it.
  std::string siteOf(std::string_view origin);
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> sites_;
};

}  // namespace brix::service
