#pragma once
// Per-call latency of a benchmark loop: each iteration's call timed on the
// steady clock, and percentiles and medians of what was timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace brix::bench {

// The p-th fraction of the timings (sorted in place); 0 when there are none.
inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The middle of the values (the mean of the two middle ones for an even
// count); 0 when there are none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The set a benchmark measures at size n, made on first use and kept to the
// end of the run, so that repetitions and sizes met again share it.
template <class Set>
Set& keptSet(int n) {
  static std::map<int, Set*> sets;
  Set*& set = sets[n];
  if (set == nullptr) set = new Set(n);
  return *set;
}

// One round of a comparison: our run and the baseline's, each timed on the
// steady clock, in the order oursFirst says; the order flips for the next
// round. Answers the two times in seconds, ours first.
template <class Ours, class Base>
std::pair<double, double> alternatingRound(bool& oursFirst, Ours ours, Base base) {
  using Clock = std::chrono::steady_clock;
  double times[2] = {0, 0};
  for (int turn = 0; turn < 2; ++turn) {
    const bool runOurs = (turn == 0) == oursFirst;
    const auto t0 = Clock::now();
    if (runOurs) {
      ours();
    } else {
      base();
    }
    times[runOurs ? 0 : 1] = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  oursFirst = !oursFirst;
  return {times[0], times[1]};
}

// Runs `call` once per iteration and returns each call's time in µs. A call
// that fails (returns false) ends the benchmark with an error and an empty
// result.
template <class Call>
std::vector<double> timeEachCall(benchmark::State& state, Call call) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> lat;
  lat.reserve(100000);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!call()) {
      state.SkipWithError("request failed");
      return {};
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return lat;
}

// Rounds of one call with a load beside it and without, which of the two
// goes first alternating from round to round. `loaded()` and `quiet()` run
// the call and answer its time in ms, or a negative number when it failed.
// Counters: `<loadedName>_median`, `_min` and `_max` of the loaded call,
// `quiet_ms_median`, and the loaded-over-quiet ratio per round as
// `ratio_median` with its range (`ratio_min`, `ratio_max`). A failed call
// ends the benchmark with an error.
template <class Loaded, class Quiet>
void loadedBesideQuiet(benchmark::State& state, int rounds, const std::string& loadedName, Loaded loaded,
                       Quiet quiet) {
  std::vector<double> withLoad;
  std::vector<double> without;
  std::vector<double> ratios;
  bool loadedFirst = true;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      double l = 0;
      double q = 0;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == loadedFirst) {
          l = loaded();
        } else {
          q = quiet();
        }
      }
      loadedFirst = !loadedFirst;
      if (l < 0 || q < 0) {
        state.SkipWithError("the call failed in a round");
        return;
      }
      withLoad.push_back(l);
      without.push_back(q);
      ratios.push_back(q > 0 ? l / q : 0);
    }
  }
  state.counters[loadedName + "_median"] = median(withLoad);
  state.counters[loadedName + "_min"] = *std::min_element(withLoad.begin(), withLoad.end());
  state.counters[loadedName + "_max"] = *std::max_element(withLoad.begin(), withLoad.end());
  state.counters["quiet_ms_median"] = median(without);
  state.counters["ratio_median"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

}  // namespace brix::bench
