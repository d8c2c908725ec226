/*
 * Looks up an origin's site under the lock; on a miss it works the site out with siteOfOrigin
 * outside the lock and then stores it. Two threads that miss at once may both work it out.
 */
#include "service/SiteCache.h"

#include "service/PageOrigin.h"

namespace brix::service {

std::string SiteCache::siteOf(std::string_view origin) {
  {
    std::lock_guard guard(lock_);
    const auto it = sites_.find(origin);
    if (it != sites_.end()) return it->second;
  }
  std::string site = siteOfOrigin(origin);
  std::lock_guard guard(lock_);
  if (sites_.size() >= capacity_ && sites_.find(origin) == sites_.end() && !sites_.empty()) {
    // Drops whichever entry the unordered_map iterates first, which is not necessarily the oldest.
    sites_.erase(sites_.begin());
  }
  if (capacity_ > 0) sites_.insert_or_assign(std::string(origin), site);
  return site;
}

std::size_t SiteCache::size() const {
  std::lock_guard guard(lock_);
  return sites_.size();
}

}  // namespace brix::service
