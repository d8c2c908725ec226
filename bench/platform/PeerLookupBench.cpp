// The cost of learning who owns a server's client, with N other loopback
// connections open on the machine: the kernel's diagnostics for a live
// client and for one that is gone, and the connection table's search for
// the one row, each against a parse of the whole table (what every new
// connection cost before, counter ratio_to_oracle), timed in the same run,
// rounds alternating.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/core/Ports.h"
#include "platform/core/SocketOwner.h"
#include "platform/core/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
  brix::UniqueFd client, accepted;
  sockaddr_in peer{}, server{}, clientEnd{};

  Pair() = default;
  Pair(Pair&&) noexcept = default;
  // Closed by a reset, so that no row is left behind in TIME_WAIT for the
  // next machine's table.
  ~Pair() {
    const linger now{1, 0};
    if (client.ok()) ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
};

// A listener and its connections; the last one is the client looked up.
struct Machine {
  brix::UniqueFd listener;
  std::vector<Pair> pairs;
  Pair gone;  // a client that reset before its accept
  int freePort = 0;
};

bool connectOne(int listener, const sockaddr_in& at, bool reset, Pair& p) {
  p.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!p.client.ok() || ::connect(p.client.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    return false;
  }
  socklen_t len = sizeof p.clientEnd;
  ::getsockname(p.client.get(), reinterpret_cast<sockaddr*>(&p.clientEnd), &len);
  if (reset) {
    const linger now{1, 0};
    ::setsockopt(p.client.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    p.client.reset();
  }
  len = sizeof p.peer;
  p.accepted.reset(::accept4(listener, reinterpret_cast<sockaddr*>(&p.peer), &len, SOCK_CLOEXEC));
  p.server = at;
  return p.accepted.ok();
}

// The machine of N other connections plus the one looked up, made once for
// the benchmarks of that N (the previous one's connections closed first).
Machine* machine(int others) {
  static std::unique_ptr<Machine> m;
  static int madeFor = -1;
  if (m && madeFor == others) return m.get();
  m.reset();
  madeFor = others;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  m = std::make_unique<Machine>();
  m->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ::bind(m->listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(m->listener.get(), 64);
  ::getsockname(m->listener.get(), reinterpret_cast<sockaddr*>(&at), &len);
  m->pairs.resize(static_cast<std::size_t>(others) + 1);
  for (Pair& p : m->pairs) {
    if (!connectOne(m->listener.get(), at, false, p)) return nullptr;
  }
  if (!connectOne(m->listener.get(), at, true, m->gone)) return nullptr;
  // A port nobody listens on: the whole table is parsed to find that out.
  const brix::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in free = at;
  free.sin_port = 0;
  ::bind(probe.get(), reinterpret_cast<sockaddr*>(&free), sizeof free);
  len = sizeof free;
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&free), &len);
  m->freePort = ntohs(free.sin_port);
  return m.get();
}

template <class Ours, class Oracle>
void timed(benchmark::State& state, Ours ours, Oracle oracle) {
  double oursNs = 0, oracleNs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    oracle();
    const auto t2 = Clock::now();
    oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    oracleNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["us_per_op"] = oursNs / 1000 / static_cast<double>(state.iterations());
  state.counters["oracle_us_per_op"] = oracleNs / 1000 / static_cast<double>(state.iterations());
  state.counters["ratio_to_oracle"] = oracleNs > 0 ? oursNs / oracleNs : 0;
}

// The whole-table parse: no listener on the port, so every row is read.
void wholeTable(const Machine& m) { benchmark::DoNotOptimize(brix::ports::loopbackListenerUid(m.freePort, false)); }

void owner(const Pair& p) {
  benchmark::DoNotOptimize(brix::ports::tcpPeerOwner(reinterpret_cast<const sockaddr*>(&p.peer), sizeof p.peer,
                                                     reinterpret_cast<const sockaddr*>(&p.server), sizeof p.server));
}

void DiagnosticsLiveClient(benchmark::State& state) {
  Machine* m = machine(static_cast<int>(state.range(0)));
  if (m == nullptr) return state.SkipWithError("connections could not be made");
  timed(state, [&] { owner(m->pairs.back()); }, [&] { wholeTable(*m); });
}

void DiagnosticsGoneClient(benchmark::State& state) {
  Machine* m = machine(static_cast<int>(state.range(0)));
  if (m == nullptr) return state.SkipWithError("connections could not be made");
  timed(state, [&] { owner(m->gone); }, [&] { wholeTable(*m); });
}

void TableRowSearch(benchmark::State& state) {
  Machine* m = machine(static_cast<int>(state.range(0)));
  if (m == nullptr) return state.SkipWithError("connections could not be made");
  const Pair& p = m->pairs.back();
  timed(
      state,
      [&] {
        benchmark::DoNotOptimize(brix::ports::establishedSocketUid(
            reinterpret_cast<const unsigned char*>(&p.clientEnd.sin_addr), ntohs(p.clientEnd.sin_port),
            reinterpret_cast<const unsigned char*>(&p.server.sin_addr), ntohs(p.server.sin_port), false));
      },
      [&] { wholeTable(*m); });
}

}  // namespace

// Grouped by N, so that each machine is made once.
BENCHMARK(DiagnosticsLiveClient)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(DiagnosticsGoneClient)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(TableRowSearch)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(DiagnosticsLiveClient)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DiagnosticsGoneClient)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(TableRowSearch)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DiagnosticsLiveClient)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DiagnosticsGoneClient)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(TableRowSearch)->Arg(4000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
