/*
 * Sets up the service the GPKI benches call and talks to it as web pages do. besidePcscd runs
 * first and re-executes the bench under a pcscd wrapper with a temporary root; startService then
 * makes folders and a SoftHSM2 token under that root, registers the component, spawns the service
 * on three free loopback ports and waits until it answers TLS. A Page is one kept-alive GnuTLS
 * connection that posts base64 JSON as a form field and reads one HTTP answer; openSession opens a
 * session and passes the gate's challenge, and LoopingSites keeps other pages sending from
 * threads. runThenStop runs the benchmarks, stops the service through the shared g_service and
 * removes root().
 */
#include "bench/gpki/ServicePage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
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
#include <thread>

#include "bench/BenchLatency.h"
#include "tests/testkit/Base64.h"
#include "tests/testkit/ServerAnswer.h"

// Handed to every spawned child, so the setenv calls made here reach the tools and the service.
extern char** environ;

namespace brix::bench::service {
namespace {

namespace fs = std::filesystem;
using brix::testkit::base64;
using brix::testkit::unbase64;

// Both pkcs11-tool and the copy in the modules folder use this library.
constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
// The component's built-in gate settings, as the bank's server holds them.
constexpr char kGateSource[] = "8CB6AB09-164B-D3ED-BAD5-DF7DE43B7569::BrixZQGPKILM";
// Passed with kGateSource to serverAnswer to compute the gate's answer to the service's challenge.
constexpr unsigned char kGateSalt[8] = {0x5A, 0x51, 0x47, 0x50, 0x4B, 0x49, 0x31, 0x9E};

// -1 until startService spawns the service; stopService sets it back.
pid_t g_service = -1;

bool makeToken() {
  // The token lives under root(), and SOFTHSM2_CONF set below makes the tools and later the
  // service use that same token directory.
  const std::string dir = root() + "/softhsm";
  fs::create_directories(dir + "/tokens");
  std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir << "/tokens\n"
                                        << "objectstore.backend = file\nlog.level = ERROR\n";
  ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
  // pkcs11-tool against SoftHSM2, logged in with the user PIN, with the given arguments appended.
  auto p11 = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"pkcs11-tool", "--module", kSoftHsm, "--login", "--pin", kPin};
    all.insert(all.end(), args.begin(), args.end());
    return run(all) == 0;
  };
  // The steps are chained with &&, so the first failing tool ends the set-up; the key and the
  // certificate are written to the token under the same id and label, so they pair up there.
  return run({"softhsm2-util", "--init-token", "--free", "--label", "bench", "--so-pin", "87654321", "--pin", kPin}) ==
             0 &&
         run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/key.pem", "-out",
              dir + "/cert.pem", "-subj", "/CN=bench signer", "-days", "3650", "-addext",
              "keyUsage=critical,digitalSignature"}) == 0 &&
         run({"openssl", "pkey", "-in", dir + "/key.pem", "-outform", "DER", "-out", dir + "/key.der"}) == 0 &&
         run({"openssl", "x509", "-in", dir + "/cert.pem", "-outform", "DER", "-out", dir + "/cert.der"}) == 0 &&
         p11({"--write-object", dir + "/key.der", "--type", "privkey", "--id", "01", "--label", "bench",
              "--usage-sign"}) &&
         p11({"--write-object", dir + "/cert.der", "--type", "cert", "--id", "01", "--label", "bench"});
}

bool setUpFolders() {
  // Each variable names a folder under root(), created with owner-only permissions before it is
  // exported.
  const char* dirs[][2] = {{"BRIX_HOME_DIR", "home"},         {"BRIX_IPC_DIR", "ipc"},
                           {"BRIX_USER_TEMP", "temp/"},       {"BRIX_COMMON_APPDATA", "data"},
                           {"BRIX_WINDOWS_DIR", "windows"},   {"BRIX_MODULE_DIR", "modules"},
                           {"BRIX_REGISTRY_DIR", "registry"}, {"BRIX_CAPI_DIR", "capi"},
                           {"BRIX_TRUST_DIR", "trust"},       {"BRIX_DESKTOP_DIR", "desktop"}};
  for (auto& [var, name] : dirs) {
    const std::string path = root() + "/" + name;
    fs::create_directories(path);
    fs::permissions(path, fs::perms::owner_all);
    ::setenv(var, path.c_str(), 1);
  }
  ::setenv("HOME", (root() + "/home").c_str(), 1);
  ::setenv("BRIX_UI", "headless", 1);
  ::setenv("BRIX_LOGIND", "0", 1);
  // With BENCH_GPKI_LOG set, a log settings file in the windows folder sends the component's log
  // there at level 5.
  if (const char* log = std::getenv("BENCH_GPKI_LOG")) {
    std::ofstream(root() + "/windows/ZQLog.ini") << "[CBrixZQGPKICryptLMQ]\nLog File=" << log << "\nLog Level=5\n";
  }
  // SoftHSM2's module as a file of ours, under a name of the search list.
  std::error_code ec;
  // The error_code overload turns a failed copy into a false result instead of an exception.
  fs::copy_file(kSoftHsm, root() + "/modules/HiCOSPKCS11.so", fs::copy_options::overwrite_existing, ec);
  return !ec;
}

// Binding port 0 lets the kernel choose a free loopback port, which getsockname reads back; the
// socket is closed so the service can bind that port itself.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace

// Empty until besidePcscd sets it to the temporary folder that every path here is built under.
std::string& root() {
  static std::string r;
  return r;
}

// Standard output goes to out, and standard error is appended to tools.err under root() so all
// tools' errors collect in one file; posix_spawnp searches PATH for argv[0].
int run(std::vector<std::string> args, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (root() + "/tools.err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Page::~Page() {
  if (tls_ != nullptr) {
    // A close_notify is sent before the session is freed, and the socket is closed last, after
    // GnuTLS no longer uses it.
    gnutls_bye(tls_, GNUTLS_SHUT_WR);
    gnutls_deinit(tls_);
  }
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
  if (fd_ >= 0) ::close(fd_);
}

bool Page::open(int port) {
  port_ = port;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // TCP_NODELAY so each request goes out without waiting to be joined with later bytes.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  gnutls_certificate_allocate_credentials(&cred_);
  gnutls_init(&tls_, GNUTLS_CLIENT);
  gnutls_set_default_priority(tls_);
  gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
  // 9 is the length of "localhost".
  gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, "localhost", 9);
  gnutls_transport_set_int(tls_, fd_);
  int rc;
  // Non-fatal codes such as GNUTLS_E_AGAIN repeat the handshake; the first fatal one fails open.
  do {
    rc = gnutls_handshake(tls_);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  return rc >= 0;
}

std::string Page::request(const std::string& json) const {
  std::string field;
  // The JSON is base64-encoded and its '+', '/' and '=' percent-encoded for the form body: {}
  // becomes e30= and then e30%3D.
  for (char c : base64(json)) {
    if (c == '+') field += "%2B";
    else if (c == '/') field += "%2F";
    else if (c == '=') field += "%3D";
    else field += c;
  }
  const std::string body = "Parameter=" + field;
  return "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\nOrigin: " + origin_ +
         "\r\nConnection: keep-alive\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool Page::send(const std::string& request) {
  // A record carries at most 16 KiB: a larger request goes in several.
  for (std::size_t sent = 0; sent < request.size();) {
    // A partial send advances sent; GNUTLS_E_AGAIN and GNUTLS_E_INTERRUPTED retry the same bytes.
    const ssize_t n = gnutls_record_send(tls_, request.data() + sent, request.size() - sent);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  answer_.clear();
  // npos until the headers' end is seen, then the headers' length plus Content-Length: headers
  // ending at offset 96 with Content-Length 40 give 100 + 40 = 140, where the loop stops.
  std::size_t need = std::string::npos;
  char buf[16384];
  while (need == std::string::npos || answer_.size() < need) {
    const ssize_t n = gnutls_record_recv(tls_, buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return false;
    answer_.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = answer_.find("\r\n\r\n");
    if (need == std::string::npos && end != std::string::npos) {
      const std::size_t cl = answer_.find("Content-Length: ");
      // Without a Content-Length before the blank line the body counts as empty.
      need = end + 4 + (cl != std::string::npos && cl < end ? std::strtoul(answer_.c_str() + cl + 16, nullptr, 10) : 0);
    }
  }
  // Only a 200 status is success; the answer stays in answer_ for value().
  return answer_.compare(0, 12, "HTTP/1.1 200") == 0;
}

// Finds the quoted key, then the first quote after the colon that follows it, and base64-decodes
// the text up to the next quote; a missing key or quote gives an empty string.
std::string Page::value(const std::string& key) const {
  const std::size_t k = answer_.find("\"" + key + "\"");
  if (k == std::string::npos) return {};
  const std::size_t open = answer_.find('"', answer_.find(':', k) + 1);
  const std::size_t close = answer_.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return {};
  return unbase64(answer_.substr(open + 1, close - open - 1));
}

// The order is fixed: Echo with the GPKI path must answer result 0 and gives the SessionID, then
// GetServerAuth's challenge is answered from the built-in gate settings, and VerifyServerResponse
// must answer 0. An empty return means the session is open; otherwise the text names the failing
// step.
std::string Page::openSession(int port) {
  if (!open(port)) return "no connection";
  if (!send(request(std::string(R"({"FunctionName":"Echo","PathID":")") + kGpkiPath +
                    R"(","minServerVersion":"1.0.0.0"})")) ||
      value("result") != "0") {
    return "no session";
  }
  session_ = value("SessionID");
  const std::string challenge = call(R"({"FunctionName":"GetServerAuth","SessionId":")" + session_ + "\"}");
  const std::string answer = brix::testkit::serverAnswer(kGateSource, kGateSalt, challenge);
  if (call(R"({"FunctionName":"VerifyServerResponse","SessionId":")" + session_ + R"(","bResponse":")" + answer +
           "\"}") != "0") {
    return "the gate did not open";
  }
  return {};
}

// The time covers the send, the read of the whole answer and the result check; lastError() is read
// after it. A transport failure, a missing result or a last error other than 0 gives -1.
double timedCall(Page& page, const std::string& request) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool sent = page.send(request) && !page.value("result").empty();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!sent || page.lastError() != "0") return -1;
  return ms;
}

// Each page gets its own origin, name plus index under .example; the first page that fails ends
// the loop with its reason, leaving the pages opened before it.
std::string LoopingSites::open(int port, int count, const std::string& name) {
  for (int i = 0; i < count; ++i) {
    pages_.push_back(std::make_unique<Page>("https://" + name + std::to_string(i) + ".example"));
    std::string why = pages_.back()->openSession(port);
    if (!why.empty()) return why;
  }
  return {};
}

// Only the first count pages loop, one thread each; each request text is built once, before its
// thread starts, and resent until stop_ is set or a send fails.
void LoopingSites::start(int count, const std::function<std::string(const Page&)>& request) {
  stop_ = false;
  started_ = 0;
  for (std::size_t i = static_cast<std::size_t>(count); i < pages_.size(); ++i) (void)pages_[i]->lastError();
  for (int i = 0; i < count; ++i) {
    Page& page = *pages_[static_cast<std::size_t>(i)];
    threads_.emplace_back([this, &page, sent = page.request(request(page))] {
      bool first = true;
      while (!stop_.load()) {
        // started_ counts threads about to send their first request, so start returns when all are
        // sending, not when their calls have reached a worker.
        if (first) ++started_;
        first = false;
        if (!page.send(sent)) break;
      }
    });
  }
  while (started_.load() < count) std::this_thread::yield();
}

void LoopingSites::stop() {
  // Each thread ends after its send in flight, so stop waits for each site's current call to
  // finish; threads_ is cleared for the next start.
  stop_ = true;
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void bankBesideLoopingSites(benchmark::State& state, int rounds, Page& bank, const std::string& request,
                            LoopingSites& sites, int count, const std::function<std::string(const Page&)>& siteRequest,
                            std::chrono::milliseconds settle) {
  // One untimed call first, so a failing call is reported instead of being timed.
  if (timedCall(bank, request) < 0) {
    state.SkipWithError(("the bank's call failed (last error " + bank.lastError() + ")").c_str());
    return;
  }
  brix::bench::loadedBesideQuiet(
      state, rounds, "loaded_ms",
      [&] {
        // The sites start and settle, the bank's call is timed among them, and the sites stop
        // before the time is returned, so no site loops during the quiet side.
        sites.start(count, siteRequest);
        if (settle.count() > 0) std::this_thread::sleep_for(settle);
        const double ms = timedCall(bank, request);
        sites.stop();
        return ms;
      },
      [&] { return timedCall(bank, request); });
}

int startService(const char* programDir, std::string& why) {
  const std::string regsvr = std::string(programDir) + "/brix-regsvr";
  // Set-up stops at the first failing step; every tool's errors are in tools.err.
  if (!setUpFolders() || !makeToken() ||
      run({regsvr, std::string(programDir) + "/BrixZQGPKICryptATLLMQ.so"}) != 0) {
    why = "set-up failed (token or registration; see " + root() + "/tools.err)";
    return 0;
  }
  std::vector<int> ports;
  // freePort can return a port again, so repeats are skipped until three differ.
  while (ports.size() < 3) {
    const int p = freePort();
    if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
  }
  const std::string list = std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " + std::to_string(ports[2]);
  ::setenv("BRIX_TEST_PORTS", list.c_str(), 1);
  const std::string program = std::string(programDir) + "/BrixLumacrest";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&g_service, argv[0], nullptr, nullptr, argv, environ) != 0) {
    why = "the service did not start";
    return 0;
  }
  // Up to 1200 tries 50 ms apart, about a minute, until a TLS handshake on the first port
  // succeeds; each try's Page closes its connection as it goes out of scope.
  for (int i = 0; i < 1200; ++i) {
    Page p;
    if (p.open(ports[0])) return ports[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = "the service did not listen";
  return 0;
}

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

int servicePid() { return g_service; }

// SIGTERM, then a wait that reaps the service before the pid is forgotten.
void stopService() {
  if (g_service > 0) {
    ::kill(g_service, SIGTERM);
    ::waitpid(g_service, nullptr, 0);
    g_service = -1;
  }
}

int runThenStop(const char* program, const std::string& why) {
  // On a set-up failure root() is kept, so the tools.err named in the reason can still be read.
  if (!why.empty()) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    stopService();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopService();
  std::filesystem::remove_all(root());
  return 0;
}

// Runs twice. The first pass makes a temporary root, exports it, and execs the withPcscd program
// with this binary's path and arguments; execv returns only on failure. The second pass, with
// WITH_PCSCD_INSIDE and the exported root set, takes that root and ignores SIGPIPE, so a write to
// a closed connection fails instead of ending the bench.
void besidePcscd(const char* withPcscd, char** argv) {
  const char* inside = std::getenv("BENCH_GPKI_ROOT");
  if (std::getenv("WITH_PCSCD_INSIDE") != nullptr && inside != nullptr) {
    root() = inside;
    ::signal(SIGPIPE, SIG_IGN);
    return;
  }
  char tmpl[] = "/tmp/brix-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("bench: mkdtemp");
    std::exit(1);
  }
  ::setenv("BRIX_TEST_RUN_DIR", tmpl, 1);
  ::setenv("BENCH_GPKI_ROOT", tmpl, 1);
  // /proc/self/exe gives this binary's own path to run again under the wrapper.
  const std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<char*> args{const_cast<char*>(withPcscd), const_cast<char*>(self.c_str())};
  // argv[0] is replaced by that path; the other arguments follow as they came.
  for (int i = 1; argv[i] != nullptr; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(withPcscd, args.data());
  std::perror("bench: with-pcscd");
  std::exit(1);
}

}  // namespace brix::bench::service
