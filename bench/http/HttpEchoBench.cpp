// HTTPS echo requests, kept-alive connection and 8 concurrent clients: the
// main program (started as a child with its folders in a temporary
// directory and test ports) against a bare libmicrohttpd server over GnuTLS
// with the same priorities, key and daemon shape (one daemon per port and
// address family, in a child process too), answering a fixed JSON body.
//
// The service's request is {"FunctionName":"Echo","SessionId":"bench"} with
// no adapter path: it passes the whole front (TLS, form field, base64, JSON
// map, origin) and the dispatcher under its lock, which answers 61009.
//
// Two more time the program's start to its first answer (a later start)
// and its stop on SIGTERM.
//
// Counters: p50_us, p95_us, p99_us per request (kept-alive runs),
// requests_per_s of all clients together (concurrent runs), and
// ratio_to_oracle (service over bare: the p50 for kept-alive, the time per
// request, that is bare throughput over service throughput, for concurrent).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/Key.h"
#include "service/Lumacrest.h"
#include "service/ZQWhiteBoxUtilCore.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- a minimal HTTPS/1.1 client over GnuTLS ---------------------------------

class Client {
 public:
  ~Client() { close(); }
  bool open(int port, bool ipv6) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) return false;
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_init(&session_, GNUTLS_CLIENT);
    gnutls_set_default_priority(session_);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_transport_set_int(session_, fd_);
    do {
      rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    return rc >= 0;
  }
  void close() {
    if (session_ != nullptr) {
      gnutls_bye(session_, GNUTLS_SHUT_WR);
      gnutls_deinit(session_);
      session_ = nullptr;
    }
    if (cred_ != nullptr) {
      gnutls_certificate_free_credentials(cred_);
      cred_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Sends the request and reads one answer; true for a 200 answer.
  bool exchange(const std::string& request) {
    if (gnutls_record_send(session_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      return false;
    }
    buf_.clear();
    std::size_t headerEnd = std::string::npos;
    std::size_t need = 0;
    char tmp[4096];
    for (;;) {
      if (headerEnd == std::string::npos) {
        headerEnd = buf_.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          const std::size_t cl = buf_.find("Content-Length: ");
          need = headerEnd + 4 + (cl != std::string::npos ? std::strtoul(buf_.c_str() + cl + 16, nullptr, 10) : 0);
        }
      }
      if (headerEnd != std::string::npos && buf_.size() >= need) break;
      const ssize_t n = gnutls_record_recv(session_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return buf_.compare(0, 12, "HTTP/1.1 200") == 0;
  }

 private:
  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string buf_;
};

std::string escapedBase64(const std::string& text) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(text[i]) << 16) |
                       (i + 1 < text.size() ? static_cast<uint8_t>(text[i + 1]) << 8 : 0) |
                       (i + 2 < text.size() ? static_cast<uint8_t>(text[i + 2]) : 0);
    b += t[(v >> 18) & 63];
    b += t[(v >> 12) & 63];
    b += i + 1 < text.size() ? t[(v >> 6) & 63] : '=';
    b += i + 2 < text.size() ? t[v & 63] : '=';
  }
  std::string out;
  for (char c : b) {
    if (c == '+') out += "%2B";
    else if (c == '/') out += "%2F";
    else if (c == '=') out += "%3D";
    else out += c;
  }
  return out;
}

std::string echoRequest(int port) {
  const std::string body = "Parameter=" + escapedBase64(R"({"FunctionName":"Echo","SessionId":"bench"})");
  return "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nOrigin: https://bank.example\r\nConnection: keep-alive\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// ---- the two servers ------------------------------------------------------------

int g_ports[3];
std::string g_root;
pid_t g_child = -1;
std::vector<MHD_Daemon*> g_bare;
int g_barePorts[3];

void freePorts(int* out, int count) {
  for (int i = 0; i < count;) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    ::close(s);
    if (std::find(out, out + i, port) == out + i && !brix::rt::isPortInUse(port, true)) out[i++] = port;
  }
}

bool waitForPort(int port) {
  for (int i = 0; i < 600; ++i) {
    Client c;
    if (c.open(port, false)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The main program with the environment startService() prepared.
pid_t spawnService() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(BRIX_PROGRAM_FILE, BRIX_PROGRAM_FILE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

bool startService() {
  char tmpl[] = "/tmp/brix-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  for (const char* d : {"home", "ipc", "temp", "data", "windows"}) {
    std::filesystem::create_directory(g_root + "/" + d);
    std::filesystem::permissions(g_root + "/" + d, std::filesystem::perms::owner_all);
  }
  ::setenv("HOME", (g_root + "/home").c_str(), 1);
  ::setenv("BRIX_HOME_DIR", (g_root + "/home").c_str(), 1);
  ::setenv("BRIX_IPC_DIR", (g_root + "/ipc").c_str(), 1);
  ::setenv("BRIX_USER_TEMP", (g_root + "/temp/").c_str(), 1);
  ::setenv("BRIX_COMMON_APPDATA", (g_root + "/data").c_str(), 1);
  ::setenv("BRIX_WINDOWS_DIR", (g_root + "/windows").c_str(), 1);
  freePorts(g_ports, 3);
  const std::string ports =
      std::to_string(g_ports[0]) + " " + std::to_string(g_ports[1]) + " " + std::to_string(g_ports[2]);
  ::setenv("BRIX_TEST_PORTS", ports.c_str(), 1);
  g_child = spawnService();
  return g_child > 0 && waitForPort(g_ports[0]);
}

// The same work a minimal form server does: a post processor per request.
struct BareContext {
  MHD_PostProcessor* pp = nullptr;
  std::string body;
};

MHD_Result bareHandler(void*, MHD_Connection* connection, const char*, const char*, const char*,
                       const char* data, std::size_t* size, void** context) {
  using Ctx = BareContext;
  auto* ctx = static_cast<Ctx*>(*context);
  if (ctx == nullptr) {
    ctx = new Ctx;
    ctx->pp = MHD_create_post_processor(
        connection, 8192,
        [](void* cls, MHD_ValueKind, const char* key, const char*, const char*, const char*, const char* d,
           uint64_t, std::size_t n) -> MHD_Result {
          if (std::strcmp(key, "Parameter") == 0) static_cast<Ctx*>(cls)->body.append(d, n);
          return MHD_YES;
        },
        ctx);
    *context = ctx;
    return MHD_YES;
  }
  if (*size != 0) {
    MHD_post_process(ctx->pp, data, *size);
    *size = 0;
    return MHD_YES;
  }
  static const char kAnswer[] = R"({"result": "NjEwMDk="})";
  MHD_Response* r = MHD_create_response_from_buffer(sizeof kAnswer - 1, const_cast<char*>(kAnswer),
                                                    MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(r, "Access-Control-Allow-Origin", "https://bank.example");
  MHD_add_response_header(r, "X-XSS-Protection", "1; mode=block");
  const MHD_Result q = MHD_queue_response(connection, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return q;
}

void bareCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  auto* ctx = static_cast<BareContext*>(*context);
  if (ctx != nullptr) {
    MHD_destroy_post_processor(ctx->pp);
    delete ctx;
  }
  *context = nullptr;
}

pid_t g_bareChild = -1;

// The bare server runs in a child process of its own, as the service does,
// so that both pay the same cost of crossing between processes.
bool startBare() {
  // The same certificate and key the service serves with.
  brix::rt::Text cert = brix::service::getServerCertificate();
  brix::rt::Text key = brix::service::getServerPrivateKey();
  if (!cert || !key) return false;
  const std::string prio = std::string(brix::service::kPriorityBase) + brix::service::kPriorityTls12 +
                           brix::service::kPriorityTls13 + brix::service::kPriorityNoSha1Signatures;
  freePorts(g_barePorts, 3);
  g_bareChild = ::fork();
  if (g_bareChild < 0) return false;
  if (g_bareChild > 0) {
    char* kept = key.release();
    char* wiped = kept;
    ZQWhiteBoxResultFinal(&wiped);
    std::free(kept);
    return waitForPort(g_barePorts[0]);
  }
  for (int port : g_barePorts) {
    for (bool v6 : {false, true}) {
      sockaddr_in a4{};
      sockaddr_in6 a6{};
      a4.sin_family = AF_INET;
      a4.sin_port = htons(static_cast<uint16_t>(port));
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(static_cast<uint16_t>(port));
      a6.sin6_addr = in6addr_loopback;
      MHD_Daemon* d = MHD_start_daemon(
          v6 ? brix::service::kDaemonFlagsIpv6 : brix::service::kDaemonFlagsIpv4, static_cast<uint16_t>(port),
          nullptr, nullptr, bareHandler, nullptr, MHD_OPTION_SOCK_ADDR,
          v6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a4), MHD_OPTION_HTTPS_MEM_CERT,
          cert.get(), MHD_OPTION_HTTPS_MEM_KEY, key.get(), MHD_OPTION_HTTPS_PRIORITIES, prio.c_str(),
          MHD_OPTION_NOTIFY_COMPLETED, bareCompleted, nullptr, MHD_OPTION_END);
      if (d == nullptr) ::_exit(1);
      g_bare.push_back(d);
    }
  }
  // Serve until the parent ends the child.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  for (MHD_Daemon* d : g_bare) MHD_stop_daemon(d);
  ::_exit(0);
}

void stopAll() {
  if (g_bareChild > 0) {
    ::kill(g_bareChild, SIGTERM);
    ::waitpid(g_bareChild, nullptr, 0);
    g_bareChild = -1;
  }
  if (g_child > 0) {
    ::kill(g_child, SIGTERM);
    ::waitpid(g_child, nullptr, 0);
    g_child = -1;
  }
  if (!g_root.empty()) std::filesystem::remove_all(g_root);
}

// ---- benchmarks ---------------------------------------------------------------------

std::mutex g_resultsLock;
std::map<std::string, double> g_results;  // "kept/bare" -> p50 us, "multi/bare" -> requests per second

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void keptAlive(benchmark::State& state, bool service) {
  const int* ports = service ? g_ports : g_barePorts;
  Client c;
  if (!c.open(ports[0], false)) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string req = echoRequest(ports[0]);
  std::vector<double> lat;
  lat.reserve(100000);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!c.exchange(req)) {
      state.SkipWithError("request failed");
      return;
    }
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const double p50 = percentile(lat, 0.50);
  state.counters["p50_us"] = p50;
  state.counters["p95_us"] = percentile(lat, 0.95);
  state.counters["p99_us"] = percentile(lat, 0.99);
  state.SetItemsProcessed(state.iterations());
  std::lock_guard<std::mutex> g(g_resultsLock);
  if (service) {
    if (g_results.count("kept/bare") != 0) state.counters["ratio_to_oracle"] = p50 / g_results["kept/bare"];
  } else {
    g_results["kept/bare"] = p50;
  }
}

// 8 client threads, each on its own kept-alive connection, spread over the
// three ports and both address families.
void concurrent(benchmark::State& state, bool service) {
  const int* ports = service ? g_ports : g_barePorts;
  const int i = state.thread_index();
  Client c;
  if (!c.open(ports[i % 3], (i / 3) % 2 == 1)) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string req = echoRequest(ports[i % 3]);
  // Timed from the first iteration, which every client enters together,
  // to the end of the loop, which every client leaves together.
  Clock::time_point t0;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      t0 = Clock::now();
      first = false;
    }
    if (!c.exchange(req)) {
      state.SkipWithError("request failed");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  state.SetItemsProcessed(state.iterations());
  if (i == 0) {
    const double throughput = static_cast<double>(state.iterations() * state.threads()) / seconds;
    state.counters["requests_per_s"] = throughput;
    std::lock_guard<std::mutex> g(g_resultsLock);
    if (service) {
      // Throughput of the bare server over the service's: above 1 is slower.
      if (g_results.count("multi/bare") != 0) state.counters["ratio_to_oracle"] = g_results["multi/bare"] / throughput;
    } else {
      g_results["multi/bare"] = throughput;
    }
  }
}

// From SIGTERM to the end of the program, which releases its adapters on
// the way; the program is started again, untimed, for the next round.
void stopOnSigterm(benchmark::State& state) {
  for (auto _ : state) {
    if (g_child <= 0) {
      state.SkipWithError("the program is not running");
      return;
    }
    const auto t0 = Clock::now();
    ::kill(g_child, SIGTERM);
    int status = 0;
    ::waitpid(g_child, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    g_child = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program did not end cleanly");
      return;
    }
    g_child = spawnService();
    if (g_child <= 0 || !waitForPort(g_ports[0])) {
      state.SkipWithError("the program did not start again");
      return;
    }
  }
}

// From the program's start to its first answer, on a later start (the
// server keys already made by the first one): the program is stopped,
// untimed, and started again; the time runs until an echo is answered.
// Connection attempts are repeated at once, so the figure is the program's.
void startToFirstAnswer(benchmark::State& state) {
  const std::string req = echoRequest(g_ports[0]);
  for (auto _ : state) {
    if (g_child > 0) {
      ::kill(g_child, SIGTERM);
      ::waitpid(g_child, nullptr, 0);
      g_child = -1;
    }
    const auto t0 = Clock::now();
    g_child = spawnService();
    bool answered = false;
    while (g_child > 0 && !answered && Clock::now() - t0 < std::chrono::seconds(30)) {
      Client c;
      answered = c.open(g_ports[0], false) && c.exchange(req);
      if (!answered) std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!answered) {
      state.SkipWithError("the program did not answer after a start");
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (!startService() || !startBare()) {
    std::fprintf(stderr, "bench_http_echo: the servers did not start\n");
    stopAll();
    return 1;
  }
  benchmark::RegisterBenchmark("echo_kept_alive/bare", keptAlive, false)->UseRealTime();
  benchmark::RegisterBenchmark("echo_kept_alive/service", keptAlive, true)->UseRealTime();
  benchmark::RegisterBenchmark("echo_8_clients/bare", concurrent, false)->Threads(8)->UseRealTime();
  benchmark::RegisterBenchmark("echo_8_clients/service", concurrent, true)->Threads(8)->UseRealTime();
  benchmark::RegisterBenchmark("start_to_first_answer/service", startToFirstAnswer)
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("stop_on_sigterm/service", stopOnSigterm)
      ->UseManualTime()
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopAll();
  return 0;
}
