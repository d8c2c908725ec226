#pragma once
// The sites that answered one component's gate right with values that are
// not its built-in ones: the banks whose servers know this user's values.
//
// A site enters by such a right answer and leaves only by age (no right
// answer for kKeptDays) or by its own wrong answers (the owner removes it);
// never because other sites arrived: when all kMax places are taken, a new
// site is not kept. Only a page whose server knows the values can enter, so
// the set grows as the user's banks do.
//
// The set is kept in a file, one "<site> <day>" a line, the day (since
// 1970, UTC) of the site's last right answer, mode 0600. The file changes
// only when the set does: a site that enters or leaves, or a site's first
// right answer of a new day. It is written by writeIfChanged(), which the
// service calls outside of its dispatch lock; a write that failed is tried
// again with the next change and at the service's end. Services of one user with
// IPC folders of their own share the file: a writer takes its lock (the
// file's name and ".lock"), reads what the file holds now, puts its own
// changes since it last wrote on top and writes the whole; the set in
// memory becomes what was written (with changes made meanwhile).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Export.h"

namespace brix {

class BRIX_API AnsweredSites {
 public:
  static constexpr std::size_t kMax = 1024;
  static constexpr std::int64_t kKeptDays = 400;
  // Longer lines of the file are no site of ours and are skipped.
  static constexpr std::size_t kSiteMax = 512;

  // Reads the sites from `path` (a missing file holds none) in place of
  // those known, and writes them there from now on; "" keeps them in
  // memory only. Sites older than kKeptDays are dropped; of a file with
  // more than kMax, the newest are kept.
  void load(const std::string& path, std::int64_t today);
  // True when the site answered right within kKeptDays of `today`.
  bool contains(std::string_view site, std::int64_t today) const;
  // True when some site answered right within kKeptDays of `today`.
  bool holdsAny(std::int64_t today) const;
  // A right answer of the site. False when the site is not kept: every
  // place is taken by a site that answered right within kKeptDays.
  bool add(std::string_view site, std::int64_t today);
  void remove(std::string_view site);
  // Writes the file when the set changed since it was last tried; while
  // another thread writes it, returns at once (that one writes the change
  // too). False when the writing failed, with the file and the cause in
  // `failure`: a file that cannot be read whole is not written over, and
  // the changes stay in memory for the next change to write.
  bool writeIfChanged(std::string* failure = nullptr);
  // Writes every change not yet in the file, a failed write's too, waiting
  // for a writer at work: the last write of a run.
  bool writeUnwritten(std::string* failure = nullptr);

  // Each site with the day of its last right answer.
  using Days = std::map<std::string, std::int64_t, std::less<>>;
  // A site's change not yet in the file: its new day, or none (it left).
  using Changes = std::map<std::string, std::optional<std::int64_t>, std::less<>>;
  // A right answer of `day` no longer keeps its site on `today`.
  static bool aged(std::int64_t day, std::int64_t today) { return today - day > kKeptDays; }

 private:
  void dropAged(std::int64_t today);
  void noteChange(std::string_view site, std::optional<std::int64_t> day);
  // Writes until the file holds the newest set; with writing_ held.
  bool writeWhileChanged(std::string* failure);

  mutable std::mutex lock_;
  Days days_;
  Changes unwritten_;
  std::int64_t today_ = 0;  // the newest day this set was told of
  std::string path_;
  // Changes made, and the change the file holds.
  std::uint64_t version_ = 0;
  std::uint64_t written_ = 0;
  // A write is due: set by a change, cleared by a write or a failed one;
  // readable without the lock: most requests change nothing, and find that
  // out at the price of one load.
  std::atomic<bool> changed_{false};
  // Held while a writer writes, so that an older set never replaces a newer.
  std::mutex writing_;
};

}  // namespace brix
