#pragma once
// Key sequences that switch debug mode while the about box is shown.
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace brix::monitor {

struct CheatCode {
  std::int32_t codes[64] = {};
  std::int32_t count = 0;
  void (*callback)() = nullptr;
};

// A record of the codes up to `count` or the first 0; null for a null list
// or more than 63 codes (logged).
std::unique_ptr<CheatCode> initCheatCode(const std::int32_t* codes, std::int32_t count);

// The last keys typed; at most kHistory are kept.
class KeyHistory {
 public:
  static constexpr std::size_t kHistory = 16;
  // Records a key; answers the sequence it completed (the history is then
  // emptied), or null.
  const CheatCode* press(std::int32_t code, const std::vector<const CheatCode*>& sequences);

 private:
  std::deque<std::int32_t> keys_;
};

// Whether a virtual key is down now.
class KeyScanner {
 public:
  virtual ~KeyScanner() = default;
  virtual bool keyDown(int vk) = 0;
};
// The process's scanner; null when the desktop has no key state.
void setKeyScanner(std::unique_ptr<KeyScanner> scanner);
std::shared_ptr<KeyScanner> keyScanner();

// Registers the three sequences and starts the watcher, once.
void registerCheatCodes();
// An about box was shown or closed: wakes the watcher, which scans keys
// only while one is shown.
void aboutShownChanged();
// The registered sequences (for tests).
std::vector<const CheatCode*> registeredCheatCodes();

}  // namespace brix::monitor
