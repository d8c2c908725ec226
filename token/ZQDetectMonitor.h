#pragma once
// The reader monitor that the remove/re-insert prompt runs while it waits:
// one thread per reader, blocked in the smart-card service, keeping a
// card-present flag per reader and waking the prompt on every change.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/pcsc/Pcsc.h"

namespace brix::token {

// How the monitor wakes the prompt. Called from the monitor threads; it must
// post, never wait for the prompt (the prompt joins these threads).
class DeviceChangeSink {
 public:
  virtual ~DeviceChangeSink() = default;
  virtual void postDeviceChange() = 0;
};

// The state flag word bit that marks advanced readers as in use.
inline constexpr std::uint32_t kAdvancedReadersInUse = 0x200000;

class ReaderMonitor {
 public:
  static constexpr int kMaxReaders = 20;
  static constexpr int kNameSize = 100;  // 99 chars and the terminator

  ReaderMonitor() = default;
  ~ReaderMonitor() { StopDetectCard(); }
  ReaderMonitor(const ReaderMonitor&) = delete;
  ReaderMonitor& operator=(const ReaderMonitor&) = delete;

  // Stops the threads and forgets the readers, their flags and the sink.
  void clear();
  // Makes `reader` (at most 99 chars kept) the one monitored reader.
  void setSingleReader(const char* reader);
  void setSink(DeviceChangeSink* sink) { sink_.store(sink); }

  // Starts one thread per monitored reader: the named one, or else every
  // attached reader that is not a virtual one. Returns once each thread has
  // read its reader's first state (or failed), so CheckCard answers at once.
  int StartDetectCard();
  // Ends every thread by cancelling its wait, and joins it.
  void StopDetectCard();

  // The number of monitored readers that are still attached and hold a card.
  int CheckCard();
  // The first reader whose flag differs from `saved`, or null.
  const char* GetChangedReader(const std::uint32_t saved[kMaxReaders]) const;
  // 2 when `reader` contains a name of the advanced-reader list and advanced
  // readers are in use, else 1.
  int CheckAdvReader(const char* reader) const;

  int readerCount() const { return count_; }
  const char* readerName(int i) const { return names_[i]; }
  std::uint32_t present(int i) const { return present_[i].load(); }
  void snapshot(std::uint32_t out[kMaxReaders]) const;
  // The monitor thread's end code for reader i (0 while running).
  int threadResult(int i) const { return results_[i].load(); }

  void setAdvancedReaders(const char* list);
  std::atomic<std::uint32_t>& stateFlags() { return stateFlags_; }

  // Whether a reader is one of the virtual readers never monitored.
  // "Windows Hello for Business" counts only when the monitor starts.
  static bool isVirtualReader(const char* name, bool atStart);

 private:
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    brix::pcsc::ContextHandle context = 0;
    bool stopping = false;
    bool ready = false;
    bool done = false;
  };

  void startThread(int i);
  void DetectCard(int i);
  void markReady(int i, bool done);

  char names_[kMaxReaders][kNameSize] = {};
  int count_ = 0;
  std::array<std::thread, kMaxReaders> threads_;
  std::array<Slot, kMaxReaders> slots_;
  std::array<std::atomic<std::uint32_t>, kMaxReaders> present_{};
  std::array<std::atomic<int>, kMaxReaders> results_{};
  std::atomic<DeviceChangeSink*> sink_{nullptr};
  char advancedReaders_[256] = {};
  std::atomic<std::uint32_t> stateFlags_{0};
};

}  // namespace brix::token

// The smart-card service: 0 running; 5074 stopped (this call's answer even
// when the service comes up later); 5906 its state may not be read.
int SCardServiceDetect();
