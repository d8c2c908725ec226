#include "webatm_component/PinTries.h"

#include <map>

namespace brix::webatm {

// What the process knows of the card in one reader.
struct PinStep::Reader {
  std::mutex step;  // guards refusedOne and a page PIN's decision and answer
  // The card there refused a PIN since it last took the right one. A card
  // put in its place inherits the mark: only a right PIN clears it.
  bool refusedOne = false;
};

namespace {

std::mutex gReaders;  // guards the map only; held for a look-up

}  // namespace

PinStep::PinStep(const std::string& reader, PinFrom from, bool forAPage)
    : reader_([&]() -> Reader& {
        static std::map<std::string, Reader> readers;
        const std::lock_guard<std::mutex> guard(gReaders);
        return readers[reader];
      }()),
      decides_(from == PinFrom::Page && forAPage),
      lock_(reader_.step, std::defer_lock) {
  if (decides_) lock_.lock();
}

bool PinStep::mayGo(bool siteKept, const std::function<int()>& triesLeft) const {
  if (!decides_ || !reader_.refusedOne) return true;
  return siteKept && triesLeft() > 1;
}

void PinStep::answered(PinAnswer answer) {
  // A PIN that needed no decision went to the card holding nothing: its
  // answer alone is recorded under the lock.
  std::unique_lock<std::mutex> record(reader_.step, std::defer_lock);
  if (!lock_.owns_lock()) record.lock();
  if (answer == PinAnswer::Right) reader_.refusedOne = false;
  if (answer == PinAnswer::Wrong) reader_.refusedOne = true;
}

}  // namespace brix::webatm
