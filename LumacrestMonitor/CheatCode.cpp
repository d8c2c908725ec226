/*
 * Registers key sequences that toggle debug mode, and runs a detached watcher that feeds released
 * keys to a KeyHistory. registerCheatCodes fills the sequence list once under g_lock, then starts
 * the watcher. The watcher sleeps on a StateWait until aboutAllowed is false, checking again
 * whenever aboutShownChanged wakes it. It polls virtual keys through the scanner that
 * setKeyScanner installs under the same lock.
 */
#include "LumacrestMonitor/CheatCode.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "LumacrestMonitor/Control.h"
#include "LumacrestMonitor/MonitorState.h"
#include "LumacrestMonitor/Screenshot.h"
#include "LumacrestMonitor/StateWait.h"
#include "runtime/Tool.h"

namespace brix::monitor {
namespace {

constexpr const char* kSource = "LumacrestCheatCode.cpp";
// The codes array holds 64 entries, so a count above 63 is refused rather than copied.
constexpr std::int32_t kMaxCodes = 63;

std::mutex g_lock;
std::vector<std::unique_ptr<CheatCode>> g_cheatCodes;
std::shared_ptr<KeyScanner> g_scanner;  // guarded by g_lock

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The watcher sleeps here while no about box is shown.
StateWait& aboutWait() {
  static StateWait& w = StateWait::make();
  return w;
}

void cheatCodeWatchThread() {
  KeyHistory history;
  // Taken once at thread start; registerCheatCodes fills the list before it starts this thread.
  const std::vector<const CheatCode*> sequences = registeredCheatCodes();
  for (;;) {
    aboutWait().until([] { return !state().aboutAllowed.load(); });
    std::shared_ptr<KeyScanner> scanner;
    {
      std::lock_guard<std::mutex> g(g_lock);
      scanner = g_scanner;
    }
    // With no scanner the key loop is skipped and the thread only sleeps 50 ms per round.
    for (int vk = 1; scanner != nullptr && vk <= 254; ++vk) {
      // A held key counts as one press: the next line waits for its release before it is recorded.
      if (!scanner->keyDown(vk)) continue;
      // Key codes are never logged: a typed sequence would end up in the log.
      while (scanner->keyDown(vk)) sleepMs(50);
      // Every sequence built by initCheatCode calls toggleDebugMode.
      if (const CheatCode* match = history.press(vk, sequences)) {
        rt::logNormal("Key sequence matched", "");
        match->callback();
      }
    }
    sleepMs(50);
  }
}

}  // namespace

std::unique_ptr<CheatCode> initCheatCode(const std::int32_t* codes, std::int32_t count) {
  if (codes == nullptr) {
    rt::logNullParameter("inputCheatCode", kSource, __LINE__);
    return nullptr;
  }
  if (count > kMaxCodes) {
    rt::logError(" Init cheat code error, input too long", "");
    return nullptr;
  }
  auto code = std::make_unique<CheatCode>();
  std::int32_t n = 0;
  // Copying stops at count or at the first 0. For {5, 7, 0, 9} with count 4, n ends at 2; a count
  // of 0 or less leaves an empty sequence that press skips.
  while (n < count && codes[n] != 0) {
    code->codes[n] = codes[n];
    ++n;
  }
  code->count = n;
  code->callback = toggleDebugMode;
  return code;
}

const CheatCode* KeyHistory::press(std::int32_t code,
                                   const std::vector<const CheatCode*>& sequences) {
  keys_.push_back(code);
  while (keys_.size() > kHistory) keys_.pop_front();
  for (const CheatCode* seq : sequences) {
    if (seq == nullptr || seq->count <= 0) continue;
    const auto n = static_cast<std::size_t>(seq->count);
    // A sequence longer than kHistory (16) can never match, since the history keeps at most 16
    // keys.
    if (keys_.size() < n) continue;
    bool equal = true;
    for (std::size_t i = 0; i < n && equal; ++i) {
      // Compares the newest n keys. With 10 keys held and n = 6, keys_[4..9] are compared with
      // codes[0..5].
      equal = keys_[keys_.size() - n + i] == seq->codes[i];
    }
    if (equal) {
      // Emptied so the keys that completed this sequence cannot complete it, or another one,
      // again.
      keys_.clear();
      return seq;
    }
  }
  return nullptr;
}

void setKeyScanner(std::unique_ptr<KeyScanner> scanner) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_scanner = std::move(scanner);
  }
  // After the lock: the cutter tests for a scanner under its own.
  screenCutterMayRun();
}

// The shared copy keeps the scanner alive for the caller even if setKeyScanner replaces it
// meanwhile.
std::shared_ptr<KeyScanner> keyScanner() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_scanner;
}

std::vector<const CheatCode*> registeredCheatCodes() {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<const CheatCode*> out;
  for (const auto& c : g_cheatCodes) out.push_back(c.get());
  return out;
}

void aboutShownChanged() { aboutWait().changed(); }

void registerCheatCodes() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // A filled list marks registration as done, and returning here keeps a second watcher from
    // starting.
    if (!g_cheatCodes.empty()) return;
    // Arrow keys and letters (virtual-key codes).
    const std::int32_t first[] = {0x26, 0x26, 0x28, 0x28, 0x25, 0x27,
                                  0x25, 0x27, 0x42, 0x41, 0x42, 0x41};
    const std::int32_t second[] = {'L', 'U', 'M', 'D', 'B', 'G'};
    const std::int32_t third[] = {'B', 'R', 'I', 'X', 'D', 'E', 'B', 'U', 'G', '1'};
    for (auto [codes, count] : {std::pair{first, 12}, std::pair{second, 6}, std::pair{third, 10}}) {
      if (auto code = initCheatCode(codes, count)) g_cheatCodes.push_back(std::move(code));
    }
    // The watcher still starts; its key loop stays idle until setKeyScanner supplies a scanner.
    if (!g_scanner) rt::logWarning("Key state: ", "unavailable");
  }
  // Started after g_lock is released, because the watcher's registeredCheatCodes takes that lock.
  std::thread(cheatCodeWatchThread).detach();
}

}  // namespace brix::monitor
