// HTTPS echo of an existing session, as a page's steady state: the main
// program (started as a child with its folders in a temporary directory,
// test ports and the stand-in component registered) against a bare
// libmicrohttpd server over GnuTLS with the same priorities, key, event loop
// and daemon shape (one daemon per port and address family, in a child
// process too), answering the same body the service answers.
//
// Before the runs a session is opened ({"FunctionName":"Echo","PathID":...},
// which loads the adapter and the component); every request then is
// {"FunctionName":"Echo","SessionId":"<that session>"}: the whole front (TLS,
// form field, base64, JSON map, origin) and the dispatcher under its lock.
//
// nginx (one worker, TLS 1.2 and 1.3, the same certificate, key and body)
// is the second peer: ratio_to_nginx, cpu_ratio_to_nginx or
// throughput_to_nginx compare the service with the nginx run of its round.
//
// Every figure is taken in rounds (BENCH_ROUNDS, 3 by default): each round
// runs the three servers one after the other, the bare server first in even
// rounds and the service first in odd ones, so that a machine slowing down
// or speeding up over a round favours neither. A ratio (ratio_to_oracle
// against the bare run of the same round) is reported on the line of the
// later of its two runs. At the end each ratio's median over the rounds is
// printed with its range.
//   echo_kept_alive: one client, one kept-alive connection. Counters p50_us,
//     p95_us, p99_us, the server process's CPU per request server_cpu_us,
//     ratio_to_oracle (p50 over the bare p50) and cpu_ratio_to_oracle.
//   echo_8_clients_one_port / echo_8_clients_all_ports: 8 client threads on
//     kept-alive connections, all on the first port or spread over the three
//     ports and both address families. Counters requests_per_s,
//     server_cpu_us and throughput_to_oracle (service over bare: the goal
//     is at least 0.95).
//   connections: 4 000 kept-alive connections at once, an echo on each;
//     connections_served and rss_kib_per_connection (the server's resident
//     memory per idle connection).
// Two more time the program's start to its first answer (a later start)
// and its stop on SIGTERM.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLatency.h"
#include "service/HttpFront.h"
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
      // A TLS 1.3 server's session tickets come before the answer and are
      // handled inside the call, which then asks to be called again.
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return buf_.compare(0, 12, "HTTP/1.1 200") == 0;
  }
  std::string body() const {
    const std::size_t end = buf_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : buf_.substr(end + 4);
  }

 private:
  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string buf_;
};

std::string decodeBase64(const std::string& in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char ch : in) {
    const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = ch != '\0' ? std::strchr(t, ch) : nullptr;
    if (at == nullptr) break;
    acc = (acc << 6) | static_cast<unsigned>(at - t);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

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

std::string g_sessionId;  // the session every echo is sent to
std::string g_sessionAnswer = R"({"result": "MA=="})";  // the body the service answers it with

std::string httpPost(int port, const std::string& json) {
  const std::string body = "Parameter=" + escapedBase64(json);
  return "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nOrigin: https://bank.example\r\nConnection: keep-alive\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string echoRequest(int port) {
  return httpPost(port, R"({"FunctionName":"Echo","SessionId":")" + g_sessionId + "\"}");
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

bool registerComponent() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(BRIX_REGSVR_FILE, BRIX_REGSVR_FILE, BENCH_COMPONENT, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Opens the page's session the echoes go to; keeps its id and the body
// of the answer to its echo.
bool openSession() {
  Client c;
  if (!c.open(g_ports[0], false)) return false;
  const std::string open = httpPost(g_ports[0],
                                    R"({"FunctionName":"Echo","PathID":"712ABD3EF76D4A82B64EA429DC13076C",)"
                                    R"("minServerVersion":"1.0.22.0804","minLibVersion":"1.0.19.1022"})");
  if (!c.exchange(open)) return false;
  // {"LibVersion": "...", "result": "MA==", "ServerVersion": "...", "SessionID": "<base64>"}
  const std::string answer = c.body();
  const std::size_t key = answer.find("\"SessionID\": \"");
  if (key == std::string::npos || answer.find("\"result\": \"MA==\"") == std::string::npos) {
    std::fprintf(stderr, "bench_http_echo: no session: %s\n", answer.c_str());
    return false;
  }
  const std::size_t from = key + 14;
  const std::string encoded = answer.substr(from, answer.find('"', from) - from);
  g_sessionId = decodeBase64(encoded);
  // The answer to an echo of the session, served by the bare server as well.
  if (!c.exchange(echoRequest(g_ports[0])) || c.body().find("\"result\": \"MA==\"") == std::string::npos) {
    std::fprintf(stderr, "bench_http_echo: the session's echo failed: %s\n", c.body().c_str());
    return false;
  }
  g_sessionAnswer = c.body();
  return true;
}

bool startService() {
  char tmpl[] = "/tmp/brix-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  for (const char* d : {"home", "ipc", "temp", "data", "windows", "registry"}) {
    std::filesystem::create_directory(g_root + "/" + d);
    std::filesystem::permissions(g_root + "/" + d, std::filesystem::perms::owner_all);
  }
  ::setenv("HOME", (g_root + "/home").c_str(), 1);
  ::setenv("BRIX_HOME_DIR", (g_root + "/home").c_str(), 1);
  ::setenv("BRIX_IPC_DIR", (g_root + "/ipc").c_str(), 1);
  ::setenv("BRIX_USER_TEMP", (g_root + "/temp/").c_str(), 1);
  ::setenv("BRIX_COMMON_APPDATA", (g_root + "/data").c_str(), 1);
  ::setenv("BRIX_WINDOWS_DIR", (g_root + "/windows").c_str(), 1);
  ::setenv("BRIX_REGISTRY_DIR", (g_root + "/registry").c_str(), 1);
  if (!registerComponent()) return false;
  freePorts(g_ports, 3);
  const std::string ports =
      std::to_string(g_ports[0]) + " " + std::to_string(g_ports[1]) + " " + std::to_string(g_ports[2]);
  ::setenv("BRIX_TEST_PORTS", ports.c_str(), 1);
  g_child = spawnService();
  return g_child > 0 && waitForPort(g_ports[0]) && openSession();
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
  MHD_Response* r = MHD_create_response_from_buffer(g_sessionAnswer.size(), g_sessionAnswer.data(),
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
constexpr const char* kNginx = "/usr/sbin/nginx";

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
          (v6 ? brix::service::kDaemonFlagsIpv6 : brix::service::kDaemonFlagsIpv4) | brix::service::eventLoopFlag(),
          static_cast<uint16_t>(port),
          nullptr, nullptr, bareHandler, nullptr, MHD_OPTION_SOCK_ADDR,
          v6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a4), MHD_OPTION_HTTPS_MEM_CERT,
          cert.get(), MHD_OPTION_HTTPS_MEM_KEY, key.get(), MHD_OPTION_HTTPS_PRIORITIES, prio.c_str(),
          MHD_OPTION_NOTIFY_COMPLETED, bareCompleted, nullptr, MHD_OPTION_CONNECTION_LIMIT,
          brix::service::kConnectionLimit, MHD_OPTION_END);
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

// nginx over TLS with the same certificate and key, one worker, answering
// the same body on the same three ports' kind (its own ports, both families).
pid_t g_nginx = -1;
int g_nginxPorts[3];

bool startNginx() {
  const std::string dir = g_root + "/nginx";
  std::filesystem::create_directories(dir + "/temp");
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  brix::rt::Text cert = brix::service::getServerCertificate();
  brix::rt::Text key = brix::service::getServerPrivateKey();
  if (!cert || !key) return false;
  {
    std::ofstream(dir + "/cert.pem") << cert.get();
    std::ofstream k(dir + "/key.pem");
    k << key.get();
  }
  char* kept = key.release();
  char* wiped = kept;
  ZQWhiteBoxResultFinal(&wiped);
  std::free(kept);
  freePorts(g_nginxPorts, 3);
  std::string listen;
  for (int port : g_nginxPorts) {
    listen += "    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n";
    listen += "    listen [::1]:" + std::to_string(port) + " ssl;\n";
  }
  std::ofstream(dir + "/nginx.conf")
      << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
      << "/error.log crit;\nevents { worker_connections 16384; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << dir << "/temp/body;\n  proxy_temp_path " << dir << "/temp/proxy;\n"
      << "  fastcgi_temp_path " << dir << "/temp/fcgi;\n  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
      << "  scgi_temp_path " << dir << "/temp/scgi;\n  keepalive_requests 100000000;\n  keepalive_timeout 30s;\n"
      << "  server {\n" << listen << "    ssl_certificate " << dir << "/cert.pem;\n    ssl_certificate_key " << dir
      << "/key.pem;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    location / {\n"
      << "      add_header Access-Control-Allow-Origin https://bank.example always;\n"
      << "      add_header X-XSS-Protection \"1; mode=block\" always;\n      default_type text/html;\n"
      << "      return 200 '" << g_sessionAnswer << "';\n    }\n  }\n}\n";
  g_nginx = ::fork();
  if (g_nginx == 0) {
    ::execl(kNginx, kNginx, "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return g_nginx > 0 && waitForPort(g_nginxPorts[0]);
}

// nginx's worker (the process that serves), found among the master's children.
pid_t nginxWorker() {
  std::ifstream in("/proc/" + std::to_string(g_nginx) + "/task/" + std::to_string(g_nginx) + "/children");
  pid_t worker = -1;
  in >> worker;
  return worker > 0 ? worker : g_nginx;
}

void stopAll() {
  if (g_nginx > 0) {
    ::kill(g_nginx, SIGTERM);
    ::waitpid(g_nginx, nullptr, 0);
    g_nginx = -1;
  }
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

// CPU time (user and system) a server process has used so far, in µs.
double cpuMicros(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name (which ends with the last ')'): state is
  // field 3, utime 14 and stime 15.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a server process, in KiB.
double residentKib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

enum class Server { Bare, Nginx, Service };
const char* nameOf(Server s) { return s == Server::Bare ? "bare" : (s == Server::Nginx ? "nginx" : "service"); }
const int* portsOf(Server s) {
  return s == Server::Bare ? g_barePorts : (s == Server::Nginx ? g_nginxPorts : g_ports);
}
pid_t pidOf(Server s) { return s == Server::Bare ? g_bareChild : (s == Server::Nginx ? nginxWorker() : g_child); }

std::mutex g_resultsLock;
std::map<std::string, double> g_results;  // every run's figures, by name, server and round

std::string roundKey(const char* name, int round) { return std::string(name) + "/" + std::to_string(round); }

// The ratio each round's service run was given, by benchmark and counter,
// for the medians printed at the end. The library calls a benchmark again
// with more iterations until it runs long enough: the last call of a round
// is the one reported, so it overwrites the earlier ones. Callers hold
// g_resultsLock.
std::map<std::string, std::map<int, double>> g_ratios;

void setRatio(benchmark::State& state, const std::string& benchmarkName, const std::string& counter, int round,
              double value) {
  state.counters[counter] = value;
  g_ratios[benchmarkName + " " + counter][round] = value;
}

// Keeps a run's figure and, once the service and a peer both have theirs
// in this round, sets the ratio (service over peer) on the run just made.
void keepFigure(benchmark::State& state, Server who, int round, const std::string& figure,
                const std::string& benchmarkName, const std::string& counterStem, double value) {
  g_results[roundKey((figure + "/" + nameOf(who)).c_str(), round)] = value;
  const std::string service = roundKey((figure + "/" + nameOf(Server::Service)).c_str(), round);
  if (g_results.count(service) == 0) return;
  for (Server peer : {Server::Bare, Server::Nginx}) {
    if (who != Server::Service && who != peer) continue;
    const std::string key = roundKey((figure + "/" + nameOf(peer)).c_str(), round);
    if (g_results.count(key) == 0 || g_results[key] <= 0) continue;
    setRatio(state, benchmarkName, counterStem + (peer == Server::Bare ? "oracle" : "nginx"), round,
             g_results[service] / g_results[key]);
  }
}

// One line per ratio: its median over the rounds, then the lowest and the
// highest, so that a figure is not read off one round of a noisy machine.
void printRatioMedians() {
  if (g_ratios.empty()) return;
  std::printf("\nRatios over the rounds (median [lowest, highest]):\n");
  for (const auto& [name, byRound] : g_ratios) {
    std::vector<double> values;
    for (const auto& [round, value] : byRound) values.push_back(value);
    const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
    std::printf("  %-52s %.3f [%.3f, %.3f] over %zu\n", name.c_str(), brix::bench::median(values), *lowest, *highest,
                values.size());
  }
}

void keptAlive(benchmark::State& state, Server who, int round) {
  const int* ports = portsOf(who);
  Client c;
  if (!c.open(ports[0], false)) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string req = echoRequest(ports[0]);
  const pid_t server = pidOf(who);
  const double cpu0 = cpuMicros(server);
  std::vector<double> lat = brix::bench::timeEachCall(state, [&] { return c.exchange(req); });
  if (state.error_occurred()) return;
  const double p50 = brix::bench::percentile(lat, 0.50);
  // The server's CPU per request (clock ticks: meaningful over long runs).
  const double cpu = (cpuMicros(server) - cpu0) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["server_cpu_us"] = cpu;
  state.counters["p50_us"] = p50;
  state.counters["p95_us"] = brix::bench::percentile(lat, 0.95);
  state.counters["p99_us"] = brix::bench::percentile(lat, 0.99);
  state.SetItemsProcessed(state.iterations());
  std::lock_guard<std::mutex> g(g_resultsLock);
  keepFigure(state, who, round, "kept/p50", "echo_kept_alive", "ratio_to_", p50);
  keepFigure(state, who, round, "kept/cpu", "echo_kept_alive", "cpu_ratio_to_", cpu);
}

// 8 client threads, each on its own kept-alive connection: all on the
// first port, or spread over the three ports and both address families.
void concurrent(benchmark::State& state, Server who, bool spread, int round) {
  const int* ports = portsOf(who);
  const int i = state.thread_index();
  const int port = spread ? ports[i % 3] : ports[0];
  Client c;
  if (!c.open(port, spread && (i / 3) % 2 == 1)) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string req = echoRequest(port);
  // Timed from the first iteration, which every client enters together,
  // to the end of the loop, which every client leaves together.
  Clock::time_point t0;
  bool first = true;
  const pid_t server = pidOf(who);
  double cpu0 = 0;
  for (auto _ : state) {
    if (first) {
      t0 = Clock::now();
      if (i == 0) cpu0 = cpuMicros(server);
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
    const double requests = static_cast<double>(state.iterations() * state.threads());
    const double throughput = requests / seconds;
    state.counters["requests_per_s"] = throughput;
    state.counters["server_cpu_us"] = (cpuMicros(server) - cpu0) / requests;
    std::lock_guard<std::mutex> g(g_resultsLock);
    keepFigure(state, who, round, spread ? "spread" : "one",
               spread ? "echo_8_clients_all_ports" : "echo_8_clients_one_port", "throughput_to_", throughput);
  }
}

// Connection scale: as many kept-alive TLS connections as the argument
// opened at once on the first port, then one echo on each while all stay
// open. Counters: connections_served (every one answered) and the server's
// resident memory per idle connection, rss_kib_per_connection (growth from
// before the connections were opened, so the paired bare run is the peer).
void manyConnections(benchmark::State& state, Server who) {
  const int* ports = portsOf(who);
  const pid_t server = pidOf(who);
  const int count = static_cast<int>(state.range(0));
  const std::string req = echoRequest(ports[0]);
  for (auto _ : state) {
    const double rss0 = residentKib(server);
    std::vector<std::unique_ptr<Client>> clients;
    clients.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<Client>();
      if (!c->open(ports[0], false)) {
        state.SkipWithError(("connection " + std::to_string(i + 1) + " was refused").c_str());
        return;
      }
      clients.push_back(std::move(c));
    }
    const double rssIdle = residentKib(server);
    int served = 0;
    for (auto& c : clients) served += c->exchange(req) ? 1 : 0;
    state.counters["connections_served"] = served;
    state.counters["rss_kib_per_connection"] = (rssIdle - rss0) / count;
    if (served != count) {
      state.SkipWithError("not every connection was answered");
      return;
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
  // The connection benchmark holds thousands of sockets; the bare server
  // inherits the limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  benchmark::Initialize(&argc, argv);
  if (!startService() || !startBare() || !startNginx()) {
    std::fprintf(stderr, "bench_http_echo: the servers did not start\n");
    stopAll();
    return 1;
  }
  const char* roundsText = std::getenv("BENCH_ROUNDS");
  const int rounds = roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 3;
  for (int r = 0; r < rounds; ++r) {
    const std::string n = "/round:" + std::to_string(r);
    const std::vector<Server> order = r % 2 == 0 ? std::vector<Server>{Server::Bare, Server::Nginx, Server::Service}
                                                 : std::vector<Server>{Server::Service, Server::Nginx, Server::Bare};
    for (Server who : order) {
      benchmark::RegisterBenchmark(("echo_kept_alive" + n + "/" + nameOf(who)).c_str(), keptAlive, who, r)
          ->MinTime(2.0)
          ->UseRealTime();
    }
    for (bool spread : {false, true}) {
      for (Server who : order) {
        const std::string name = std::string(spread ? "echo_8_clients_all_ports" : "echo_8_clients_one_port") + n +
                                 "/" + nameOf(who);
        benchmark::RegisterBenchmark(name.c_str(), concurrent, who, spread, r)
            ->Threads(8)
            ->MinTime(2.0)
            ->UseRealTime();
      }
    }
  }
  for (Server who : {Server::Bare, Server::Nginx, Server::Service}) {
    benchmark::RegisterBenchmark((std::string("connections/") + nameOf(who)).c_str(), manyConnections, who)
        ->Arg(4000)
        ->Iterations(1)
        ->UseRealTime();
  }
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
  printRatioMedians();
  stopAll();
  return 0;
}
