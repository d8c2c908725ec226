// Base64 of the runtime against OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock,
// timed in the same run (counter ratio_to_oracle).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/Tool.h"

using namespace brix::rt;
using Clock = std::chrono::steady_clock;

namespace {

// Builds printable ASCII only, ' ' plus (i * 7919) mod 94, so codes run from 32 to 125; for i = 1,
// 7919 mod 94 = 23 gives '7'. No byte is NUL, so c_str() passes the whole text.
std::string sample(std::size_t size) {
  std::string s(size, 'a');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(' ' + (i * 7919) % 94);
  return s;
}

// Each round runs ours kBatch times, then the oracle kBatch times, each batch between its own pair
// of clock reads. ns_per_op divides our total by rounds times kBatch; ratio_to_oracle is our total
// over the oracle's, 0 when the oracle measured no time.
template <class Ours, class Oracle>
void timed(benchmark::State& state, Ours ours, Oracle oracle) {
  constexpr int kBatch = 16;
  double oursNs = 0, oracleNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) ours();
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) oracle();
    const auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    oracleNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ns_per_op"] = oursNs / (static_cast<double>(state.iterations()) * kBatch);
  state.counters["ratio_to_oracle"] = oracleNs > 0 ? oursNs / oracleNs : 0;
}

void Base64Encode(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  // EVP_EncodeBlock writes four characters per started group of three bytes, plus a NUL; for 1024
  // bytes that is 4 * 342 + 1 = 1369, within 1024 / 3 * 4 + 8 = 1372.
  std::vector<unsigned char> out(text.size() / 3 * 4 + 8);
  timed(
      state, [&] { benchmark::DoNotOptimize(base64Encode(text.c_str())); },
      [&] {
        // The oracle also pays for a new result text, as ours does.
        std::string r(reinterpret_cast<const char*>(out.data()),
                      EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size())));
        benchmark::DoNotOptimize(r);
      });
}

void Base64Decode(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  const std::string encoded = base64Encode(text.c_str()).get();
  // EVP_DecodeBlock writes three bytes per four characters, so the encoded length bounds its
  // output.
  std::vector<unsigned char> out(encoded.size());
  timed(
      state, [&] { benchmark::DoNotOptimize(decodeEscapedBase64(encoded.c_str())); },
      [&] {
        std::string r(reinterpret_cast<const char*>(out.data()),
                      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                                      static_cast<int>(encoded.size())));
        benchmark::DoNotOptimize(r);
      });
}

}  // namespace

// Two sizes, 1 KB and 64 KB, each its own run.
BENCHMARK(Base64Encode)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Base64Decode)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_MAIN();
