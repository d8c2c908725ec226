#pragma once
// Our call and a peer library's call on the same input in the same process.
// Every round runs both, the side that goes first alternating from round to
// round; a round's ratio is our time over the peer's, and the benchmark
// reports the median ratio with its range. Times are the calling thread's
// CPU time (user and system, page faults included) and its waited-for
// children's, which a loaded machine does not stretch the way it stretches
// wall time; both sides run on that one thread. A bench whose side works in
// other threads or processes too counts the whole process and those
// (gWholeProcess, gBoundedChildrenUs). The wall time of each side is
// reported beside, as ratios of its own. Peak memory is measured for each
// side in a forked copy of the process (same heap, same libraries loaded):
// the growth of the resident set's high-water mark while the side runs once.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchLatency.h"

namespace brix::bench {

// The CPU (µs) of the GPKI component's content workers and their parent,
// which RUSAGE_CHILDREN does not hold (a worker is its parent's child, and
// kept ones are not reaped); a bench whose side runs in them sets it
// (process::boundedChildrenCpuUs).
inline std::uint64_t (*gBoundedChildrenUs)() = nullptr;
// Counts every thread of the process, not the calling one only: a side
// whose work another thread does too (the component's thread that starts
// the next worker) is charged for it.
inline bool gWholeProcess = false;

// CPU seconds the calling thread (or the process) has used, with those of
// the children it waited for and those of the component's workers: a side
// whose work runs in a worker process (the GPKI XML methods) is charged
// for it.
inline double threadSeconds() {
  timespec t{};
  clock_gettime(gWholeProcess ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_THREAD_CPUTIME_ID, &t);
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9 +
         static_cast<double>(children.ru_utime.tv_sec + children.ru_stime.tv_sec) +
         static_cast<double>(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e6 +
         (gBoundedChildrenUs != nullptr ? static_cast<double>(gBoundedChildrenUs()) / 1e6 : 0.0);
}

inline double wallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, prefix.size(), prefix) == 0) return std::stol(line.substr(prefix.size()));
  return -1;
}

// How far the resident high-water mark rises (kB) while `run` runs once in
// a forked child; -1 when the child failed or the kernel cannot reset the
// mark.
template <typename Run>
long peakGrowthKb(Run run) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    long growth = -1;
    // "5" resets VmHWM to the current resident size.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      const bool reset = std::fputs("5", f) >= 0;
      if (std::fclose(f) == 0 && reset) {
        const long base = statusKb("VmRSS");
        if (run()) growth = statusKb("VmHWM") - base;
      }
    }
    const ssize_t w = write(fds[1], &growth, sizeof growth);
    _exit(w == sizeof growth ? 0 : 1);
  }
  close(fds[1]);
  long growth = -1;
  if (pid < 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return growth;
}

// Runs the rounds as the benchmark's iterations (manual time = ours) and
// sets the counters: ratio_median, ratio_min, ratio_max, ours_ms and
// peer_ms (medians of CPU), the same of wall time (wall_ratio_median,
// wall_ratio_min, wall_ratio_max, ours_wall_ms, peer_wall_ms), peak_ours_mb,
// peak_peer_mb and peak_ratio. `settle`, run after our side, is work our
// call leaves to be done beside it (a session's end, the next worker's
// start): its CPU is ours, its wall time not.
template <typename Ours, typename Peer, typename Settle>
void alternateRounds(benchmark::State& state, Ours ours, Peer peer, Settle settle) {
  std::vector<double> ratios, mine, theirs, wallRatios, mineWall, theirsWall;
  bool oursFirst = true;
  for (auto _ : state) {
    double tOurs = 0, tPeer = 0, wOurs = 0, wPeer = 0;
    bool ok = true;
    for (int side = 0; side < 2; ++side) {
      const bool runOurs = (side == 0) == oursFirst;
      const double t0 = threadSeconds();
      const double w0 = wallSeconds();
      ok = (runOurs ? ours() : peer()) && ok;
      (runOurs ? wOurs : wPeer) = wallSeconds() - w0;
      if (runOurs) settle();
      (runOurs ? tOurs : tPeer) = threadSeconds() - t0;
    }
    oursFirst = !oursFirst;
    if (!ok) {
      state.SkipWithError("a side failed");
      return;
    }
    state.SetIterationTime(tOurs);
    mine.push_back(tOurs);
    theirs.push_back(tPeer);
    ratios.push_back(tPeer > 0 ? tOurs / tPeer : 0);
    mineWall.push_back(wOurs);
    theirsWall.push_back(wPeer);
    wallRatios.push_back(wPeer > 0 ? wOurs / wPeer : 0);
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = lo != ratios.end() ? *lo : 0;
  state.counters["ratio_max"] = hi != ratios.end() ? *hi : 0;
  state.counters["ours_ms"] = median(mine) * 1000;
  state.counters["peer_ms"] = median(theirs) * 1000;
  const auto [wlo, whi] = std::minmax_element(wallRatios.begin(), wallRatios.end());
  state.counters["wall_ratio_median"] = median(wallRatios);
  state.counters["wall_ratio_min"] = wlo != wallRatios.end() ? *wlo : 0;
  state.counters["wall_ratio_max"] = whi != wallRatios.end() ? *whi : 0;
  state.counters["ours_wall_ms"] = median(mineWall) * 1000;
  state.counters["peer_wall_ms"] = median(theirsWall) * 1000;
  const long peakOurs = peakGrowthKb(ours);
  const long peakPeer = peakGrowthKb(peer);
  state.counters["peak_ours_mb"] = static_cast<double>(peakOurs) / 1024;
  state.counters["peak_peer_mb"] = static_cast<double>(peakPeer) / 1024;
  state.counters["peak_ratio"] = peakPeer > 0 ? static_cast<double>(peakOurs) / static_cast<double>(peakPeer) : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <typename Ours, typename Peer>
void alternateRounds(benchmark::State& state, Ours ours, Peer peer) {
  alternateRounds(state, ours, peer, [] {});
}

// Rounds of a call at a bound beside the peer's (alternateRounds), then
// three calls just over the bound, each expected to be refused
// (`refusedOver` true), their median CPU time reported as refused_ms; the
// bound is reported as `bound`.
template <typename Ours, typename Peer, typename Over>
void roundsAtBound(benchmark::State& state, Ours ours, Peer peer, Over refusedOver, double bound) {
  alternateRounds(state, ours, peer);
  std::vector<double> refusals;
  bool refused = true;
  for (int i = 0; i < 3; ++i) {
    const double t0 = threadSeconds();
    refused = refusedOver() && refused;
    refusals.push_back(threadSeconds() - t0);
  }
  state.counters["refused_ms"] = median(refusals) * 1000;
  state.counters["bound"] = bound;
  if (!refused) state.SkipWithError("just over the bound was not refused");
}

// Rounds per document size: enough for a median at every size without
// minutes per run at 50 MB.
inline int roundsFor(int64_t bytes) { return bytes <= (1 << 20) ? 15 : bytes <= (10 << 20) ? 7 : 5; }

// Registers `fn` for documents of 0.1, 1, 10 and 50 MB, each with its
// rounds, timed by the rounds' own clock.
inline void registerBySize(const char* name, void (*fn)(benchmark::State&)) {
  for (const int64_t bytes : {int64_t{1 << 20} / 10, int64_t{1} << 20, int64_t{10} << 20, int64_t{50} << 20})
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(bytes)
        ->Iterations(roundsFor(bytes))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace brix::bench
