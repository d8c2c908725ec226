#include "platform/core/AnsweredSites.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/core/ErrnoText.h"
#include "platform/core/FileLock.h"
#include "platform/core/Publish.h"
#include "platform/core/RegularFile.h"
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

using SiteDays = AnsweredSites::Days;
using SiteChanges = AnsweredSites::Changes;

// The sites of the file at `path` not aged by `today`, each with its newest
// day. 0, or the errno of a file that is there and cannot be read, also
// part way: a read that fails is no end of the file. A missing file holds
// none; a link, a FIFO, a device or a folder at its name is no file of ours
// and cannot be read (nor is it written over).
int readSites(const std::string& path, std::int64_t today, SiteDays& days) {
  days.clear();
  textfile::LineReader reader;
  if (!reader.open(path)) return errno == ENOENT ? 0 : errno;
  std::string line;
  std::string_view site;
  std::int64_t day = 0;
  while (reader.next(line)) {
    if (!parseLine(line, site, day) || AnsweredSites::aged(day, today)) continue;
    auto [it, added] = days.emplace(std::string(site), day);
    if (!added) it->second = std::max(it->second, day);
  }
  return reader.error();
}

// Of more than kMax sites, the newest.
void keepNewest(SiteDays& days) {
  if (days.size() <= AnsweredSites::kMax) return;
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& [site, day] : days) order.emplace_back(day, site);
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i + AnsweredSites::kMax < order.size(); ++i) days.erase(order[i].second);
}

void applyChanges(SiteDays& days, const SiteChanges& changes) {
  for (const auto& [site, day] : changes) {
    if (!day) {
      days.erase(site);
      continue;
    }
    auto [it, added] = days.emplace(site, *day);
    if (!added) it->second = std::max(it->second, *day);
  }
}

}  // namespace

void AnsweredSites::load(const std::string& path, std::int64_t today) {
  SiteDays days;
  if (!path.empty()) readSites(path, today, days);  // a file that cannot be read holds none
  keepNewest(days);
  std::lock_guard guard(lock_);
  days_ = std::move(days);
  unwritten_.clear();
  today_ = today;
  path_ = path;
  written_ = version_;
  changed_ = false;
}

bool AnsweredSites::contains(std::string_view site, std::int64_t today) const {
  std::lock_guard guard(lock_);
  const auto it = days_.find(site);
  return it != days_.end() && !aged(it->second, today);
}

bool AnsweredSites::holdsAny(std::int64_t today) const {
  std::lock_guard guard(lock_);
  for (const auto& entry : days_) {
    if (!aged(entry.second, today)) return true;
  }
  return false;
}

void AnsweredSites::noteChange(std::string_view site, std::optional<std::int64_t> day) {
  if (!path_.empty()) {  // a set kept in memory only has nothing to write
    const auto it = unwritten_.find(site);
    if (it != unwritten_.end()) {
      it->second = day;
    } else {
      unwritten_.emplace(std::string(site), day);
    }
  }
  ++version_;
  changed_ = true;
}

// Age is no change to write: every reader of the file drops an aged line by
// itself, and another service may have written the site afresh meanwhile.
void AnsweredSites::dropAged(std::int64_t today) {
  for (auto it = days_.begin(); it != days_.end();) {
    if (aged(it->second, today)) {
      const auto change = unwritten_.find(it->first);
      if (change != unwritten_.end() && change->second) unwritten_.erase(change);
      it = days_.erase(it);
    } else {
      ++it;
    }
  }
}

bool AnsweredSites::add(std::string_view site, std::int64_t today) {
  std::lock_guard guard(lock_);
  today_ = std::max(today_, today);
  const auto it = days_.find(site);
  if (it != days_.end()) {
    if (it->second != today) {
      it->second = today;
      noteChange(site, today);
    }
    return true;
  }
  if (days_.size() >= kMax) dropAged(today);
  if (days_.size() >= kMax) return false;
  days_.emplace(std::string(site), today);
  noteChange(site, today);
  return true;
}

void AnsweredSites::remove(std::string_view site) {
  std::lock_guard guard(lock_);
  const auto it = days_.find(site);
  if (it == days_.end()) return;
  days_.erase(it);
  noteChange(site, std::nullopt);
}

bool AnsweredSites::writeIfChanged(std::string* failure) {
  // One writer at a time, and nobody waits for it: a writer writes until the
  // file holds the newest set, so a change made meanwhile is written too.
  // A change made after the writer's last look, by a thread that found it
  // still writing, is seen by the look after it let go.
  bool ok = true;
  for (;;) {
    if (!changed_.load()) return ok;
    std::unique_lock writer(writing_, std::try_to_lock);
    if (!writer.owns_lock()) return ok;
    ok = writeWhileChanged(failure) && ok;
  }
}

bool AnsweredSites::writeUnwritten(std::string* failure) {
  std::lock_guard writer(writing_);
  {
    std::lock_guard guard(lock_);
    changed_ = version_ != written_;
  }
  return writeWhileChanged(failure);
}

bool AnsweredSites::writeWhileChanged(std::string* failure) {
  for (;;) {
    std::string path;
    Changes changes;
    std::int64_t today = 0;
    std::uint64_t version = 0;
    {
      std::lock_guard guard(lock_);
      if (path_.empty() || version_ == written_) {
        changed_ = false;
        return true;
      }
      path = path_;
      changes = unwritten_;
      today = today_;
      version = version_;
    }
    // Under the file's lock: what other services wrote since, with this
    // set's changes on top.
    SiteDays merged;
    FileLock fileLock;
    std::string failed = path + ".lock";
    int err = fileLock.acquire(failed);
    if (err == 0) {
      failed = path;
      err = readSites(path, today, merged);
    }
    std::string text;
    if (err == 0) {
      applyChanges(merged, changes);
      std::erase_if(merged, [today](const auto& entry) { return aged(entry.second, today); });
      keepNewest(merged);
      for (const auto& [site, day] : merged) text += site + ' ' + std::to_string(day) + '\n';
      err = publish::replaceFile(path, text, 0600);
    }
    fileLock.release();
    std::lock_guard guard(lock_);
    if (err != 0) {
      // The changes stay unwritten: they are written with the next change,
      // or at the end (writeUnwritten). Only a change made meanwhile is
      // tried at once.
      changed_ = path_ == path && version_ != version;
      if (failure != nullptr) *failure = failed + ": " + regularFileErrorText(err);
      return false;
    }
    if (path_ == path) {
      written_ = version;
      for (const auto& [site, day] : changes) {
        const auto it = unwritten_.find(site);
        if (it != unwritten_.end() && it->second == day) unwritten_.erase(it);
      }
      applyChanges(merged, unwritten_);
      days_ = std::move(merged);
    }
    changed_ = version_ != written_;
  }
}

}  // namespace brix
