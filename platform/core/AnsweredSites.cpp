#include "platform/core/AnsweredSites.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/core/ErrnoText.h"
#include "platform/core/Publish.h"
#include "platform/core/TextFile.h"

namespace brix {
namespace {

// "scheme://host day": the site printable with no blank, the day a number.
bool parseLine(std::string_view line, std::string_view& site, std::int64_t& day) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank > AnsweredSites::kSiteMax) return false;
  site = line.substr(0, blank);
  if (site.find("://") == std::string_view::npos) return false;
  for (const char c : site) {
    if (c <= ' ' || c > '~') return false;
  }
  const std::string_view digits = line.substr(blank + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), day);
  return ec == std::errc() && end == digits.data() + digits.size() && day >= 0;
}

}  // namespace

void AnsweredSites::load(const std::string& path, std::int64_t today) {
  std::map<std::string, std::int64_t, std::less<>> days;
  textfile::LineReader reader;
  if (!path.empty() && reader.open(path)) {
    std::string line;
    std::string_view site;
    std::int64_t day = 0;
    while (reader.next(line)) {
      if (!parseLine(line, site, day) || aged(day, today)) continue;
      auto [it, added] = days.emplace(std::string(site), day);
      if (!added) it->second = std::max(it->second, day);
    }
  }
  if (days.size() > kMax) {
    std::vector<std::pair<std::int64_t, std::string>> order;
    for (auto& [site, day] : days) order.emplace_back(day, site);
    std::sort(order.begin(), order.end());
    for (std::size_t i = 0; i + kMax < order.size(); ++i) days.erase(order[i].second);
  }
  std::lock_guard guard(lock_);
  days_ = std::move(days);
  path_ = path;
  written_ = version_;
  changed_ = false;
}

bool AnsweredSites::contains(std::string_view site, std::int64_t today) const {
  std::lock_guard guard(lock_);
  const auto it = days_.find(site);
  return it != days_.end() && !aged(it->second, today);
}

void AnsweredSites::dropAged(std::int64_t today) {
  for (auto it = days_.begin(); it != days_.end();) {
    if (aged(it->second, today)) {
      it = days_.erase(it);
      noteChange();
    } else {
      ++it;
    }
  }
}

bool AnsweredSites::add(std::string_view site, std::int64_t today) {
  std::lock_guard guard(lock_);
  const auto it = days_.find(site);
  if (it != days_.end()) {
    if (it->second != today) {
      it->second = today;
      noteChange();
    }
    return true;
  }
  if (days_.size() >= kMax) dropAged(today);
  if (days_.size() >= kMax) return false;
  days_.emplace(std::string(site), today);
  noteChange();
  return true;
}

void AnsweredSites::remove(std::string_view site) {
  std::lock_guard guard(lock_);
  const auto it = days_.find(site);
  if (it == days_.end()) return;
  days_.erase(it);
  noteChange();
}

bool AnsweredSites::writeIfChanged(std::string* failure) {
  // One writer at a time, and nobody waits for it: a writer writes until the
  // file holds the newest set, so a change made meanwhile is written too.
  if (!changed_.load()) return true;
  std::unique_lock writer(writing_, std::try_to_lock);
  if (!writer.owns_lock()) return true;
  for (;;) {
    std::string path;
    std::string text;
    std::uint64_t version = 0;
    {
      std::lock_guard guard(lock_);
      if (path_.empty() || version_ == written_) {
        changed_ = false;
        return true;
      }
      path = path_;
      version = version_;
      for (const auto& [site, day] : days_) text += site + ' ' + std::to_string(day) + '\n';
    }
    // A failure is not tried again until the set changes once more.
    const int err = publish::replaceFile(path, text, 0600);
    std::lock_guard guard(lock_);
    if (path_ == path) written_ = version;
    changed_ = version_ != written_;
    if (err != 0) {
      if (failure != nullptr) *failure = path + ": " + errnoText(err);
      return false;
    }
  }
}

}  // namespace brix
