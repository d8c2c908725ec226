// The request map on a typical 1 KB request (parse, then serialise the
// answer), and the SHA-512 and AES strings, each timed together with its
// oracle in the same run (counter ratio_to_oracle).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <cstring>
#include <string>

#define JSMN_STATIC
#include <jsmn.h>
#include <openssl/evp.h>

#include "runtime/AES.h"
#include "runtime/Json.h"

using namespace brix::rt;

namespace {

// About 1 KB, shaped like a signing request from a page.
std::string typicalRequest() {
  std::string data(560, 'A');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = "QUJDRGVmZ2g0NTY3"[i % 16];
  return std::string("{") +
         R"("FunctionName":"GPKI_SignData","SessionId":"7QX2K9ZB_SID","LibDir":"Brix",)" +
         R"("ComName":"BrixZQGPKICryptATLLMQAdapter","minServerVersion":"1.0.0.12",)" +
         R"("minLibVersion":"1.0.0.7","LumacrestFunctionIndex":"56","AdapterJsonKeyCheck":"true",)" +
         R"("sOptPIN":"","signcodepage":"UTF-8","iFlags":"8192","iHashFlag":"4","timeout":"30",)" +
         R"("sData":")" + data + R"(","sData_LumacrestBase64Flag":"true","LumacrestMode":"1",)" +
         R"("topuidetect":"false","channel":"bank-portal"})";
}

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_allocations{0};
std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace

// Every allocation of the process is counted: operator new is replaced here,
// and malloc and calloc of the static libraries are wrapped at link time.
extern "C" void* __real_malloc(std::size_t n);
extern "C" void* __real_calloc(std::size_t n, std::size_t size);
extern "C" __attribute__((visibility("default"))) void* __wrap_malloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(n);
}
extern "C" __attribute__((visibility("default"))) void* __wrap_calloc(std::size_t n, std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_calloc(n, size);
}
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __real_malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Kept out of line: inlined, the free() inside would meet pointers that the
// compiler only knows as operator new's, and be warned about as a mismatch.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Runs `ours` and then `oracle` once per iteration; the iteration time is
// ours, the counter ratio_to_oracle compares the two.
template <class Ours, class Oracle>
void timed(benchmark::State& state, Ours ours, Oracle oracle) {
  double oursNs = 0, oracleNs = 0;
  int64_t ops = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    oracle();
    const auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    oracleNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    ++ops;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["ratio_to_oracle"] = oracleNs > 0 ? oursNs / oracleNs : 0;
  state.counters["oracle_ns"] = ops > 0 ? oracleNs / static_cast<double>(ops) : 0;
}

void BM_ParseAndSerializeRequest(benchmark::State& state) {
  const std::string request = typicalRequest();
  state.counters["bytes"] = static_cast<double>(request.size());
  timed(
      state,
      [&] {
        JsonMapPtr map(parseJsonMap(request.c_str()));
        setJsonMapResult(map.get(), 0);
        Text json = serializeJsonMap(map.get());
        benchmark::DoNotOptimize(json.get());
      },
      // Oracle: the bare tokenizer over the same text.
      [&] {
        jsmn_parser p;
        jsmntok_t tokens[kJsonMapMaxTokens];
        jsmn_init(&p);
        benchmark::DoNotOptimize(jsmn_parse(&p, request.c_str(), request.size(), tokens,
                                            kJsonMapMaxTokens));
      });
}
BENCHMARK(BM_ParseAndSerializeRequest)->UseManualTime();

// A request as the front and the dispatcher read it: parse, then every value
// a signing request's way through reads (each read looks up the four
// companion flags), then release. Counters: the CPU time of one request and
// the allocations it makes (malloc, calloc and operator new of the whole
// process, counted below).
void BM_ReadRequestValues(benchmark::State& state) {
  const std::string request = typicalRequest();
  static const char* const kReads[] = {"FunctionName", "SessionId", "LibDir", "ComName", "minServerVersion",
                                       "minLibVersion", "sOptPIN", "signcodepage", "sData", "channel"};
  const std::uint64_t before = allocations();
  for (auto _ : state) {
    JsonMapPtr map(parseJsonMap(request.c_str()));
    int sum = getJsonMapInt(map.get(), "LumacrestFunctionIndex") + getLumacrestMode(map.get()) +
              getJsonMapTimeout(map.get()) + getJsonMapInt(map.get(), "iFlags") +
              (isJsonMapTrue(map.get(), "topuidetect") ? 1 : 0) + (isJsonMapTrue(map.get(), "hide_result") ? 1 : 0);
    for (const char* key : kReads) {
      Text value = getJsonMapValue(map.get(), key);
      sum += value != nullptr ? static_cast<int>(value.get()[0]) : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["allocs_per_request"] =
      static_cast<double>(allocations() - before) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_ReadRequestValues)->MeasureProcessCPUTime();

void BM_Sha512Hex(benchmark::State& state) {
  const std::string text(256, 'm');
  timed(
      state,
      [&] {
        Text hex = sha512Hex(text.c_str());
        benchmark::DoNotOptimize(hex.get());
      },
      [&] {
        unsigned char md[64];
        unsigned int len = 0;
        EVP_Digest(text.data(), text.size(), md, &len, EVP_sha512(), nullptr);
        benchmark::DoNotOptimize(md);
      });
}
BENCHMARK(BM_Sha512Hex)->UseManualTime();

void BM_AesStringRoundTrip(benchmark::State& state) {
  uint8_t key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i * 3 + 5);
  setAESRunKey(key, iv);
  const std::string text(200, 'v');
  timed(
      state,
      [&] {
        std::size_t len = 0;
        Text cipher = encryptAESString(text.c_str(), &len);
        Text plain = decryptAESString(reinterpret_cast<const uint8_t*>(cipher.get()), len, key, iv);
        benchmark::DoNotOptimize(plain.get());
      },
      // Oracle: the same two operations straight through EVP.
      [&] {
        unsigned char out[256], back[256];
        int n = 0, m = 0;
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
        EVP_EncryptUpdate(c, out, &n, reinterpret_cast<const unsigned char*>(text.c_str()),
                          static_cast<int>(text.size() + 1));
        EVP_EncryptFinal_ex(c, out + n, &m);
        EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
        int k = 0, l = 0;
        EVP_DecryptUpdate(c, back, &k, out, n + m);
        EVP_DecryptFinal_ex(c, back + k, &l);
        EVP_CIPHER_CTX_free(c);
        benchmark::DoNotOptimize(back);
      });
}
BENCHMARK(BM_AesStringRoundTrip)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
