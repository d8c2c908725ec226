#pragma once
// A page's requests to the running service for the GPKI benchmarks: a
// kept-alive HTTPS connection per page, the service started on a token of
// the bench's own in a temporary folder, beside a private pcscd with vpcd
// readers (the card layer refuses without a reader) through the tests'
// wrapper.
#include <benchmark/benchmark.h>
#include <gnutls/gnutls.h>

#include <chrono>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace brix::bench::service {

inline constexpr char kPin[] = "123456";
inline constexpr char kGpkiPath[] = "712ABD3EF76D4A82B64EA429DC13076C";

class Page {
 public:
  explicit Page(std::string origin = "https://bank.example") : origin_(std::move(origin)) {}
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  bool open(int port);
  // The form post of a request (field "Parameter": the base64 JSON).
  std::string request(const std::string& json) const;
  // Sends a prepared request and reads the whole answer; false unless 200.
  bool send(const std::string& request);
  // The decoded value of a key in the last answer's flat JSON.
  std::string value(const std::string& key) const;
  // One call and its result; empty when the request failed.
  std::string call(const std::string& json) { return send(request(json)) ? value("result") : std::string(); }
  // Opens a GPKI session and its gate (the built-in gate values); the
  // reason when either fails.
  std::string openSession(int port);
  const std::string& session() const { return session_; }
  std::string lastError() { return call(R"({"FunctionName":"get_lastError","SessionId":")" + session_ + "\"}"); }

 private:
  std::string origin_;
  int fd_ = -1;
  int port_ = 0;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string answer_;
  std::string session_;
};

// A string's value as JSON text (quoted, its quotes, backslashes and line
// ends escaped).
std::string jsonText(const std::string& text);

// The wall time in ms of a prepared request of `page`; negative when it
// failed or the call's status is not 0.
double timedCall(Page& page, const std::string& request);

// Pages of sites of their own, each with its session, that loop a request
// while they are at work.
class LoopingSites {
 public:
  LoopingSites() = default;
  ~LoopingSites() { stop(); }
  LoopingSites(const LoopingSites&) = delete;
  LoopingSites& operator=(const LoopingSites&) = delete;
  // `count` pages of "https://<name><i>.example"; the reason when one fails.
  std::string open(int port, int count, const std::string& name);
  // The first `count` pages send their request (`request` makes it from the
  // page's session) over and over until stop(); the others' sessions are
  // kept in use meanwhile, so the service does not leave them. Returns once
  // each has sent its first.
  void start(int count, const std::function<std::string(const Page&)>& request);
  void stop();

 private:
  std::vector<std::unique_ptr<Page>> pages_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
};

// The bank's prepared request timed while the first `count` of `sites`
// loop theirs (`settle` after they began), beside the same request alone,
// in alternating rounds (bench::loadedBesideQuiet, counter "loaded_ms").
void bankBesideLoopingSites(benchmark::State& state, int rounds, Page& bank, const std::string& request,
                            LoopingSites& sites, int count, const std::function<std::string(const Page&)>& siteRequest,
                            std::chrono::milliseconds settle = std::chrono::milliseconds(0));

// The bench's folder (set up by main from BENCH_GPKI_ROOT).
std::string& root();
// Runs a tool with its output in `out`, its errors in <root>/tools.err.
int run(std::vector<std::string> args, const std::string& out = "/dev/null");
// The bench's own token (one RSA-2048 key and its certificate), its folders
// and the component registered, then the service started: its first port,
// or 0 with the reason in `why`.
int startService(const char* programDir, std::string& why);
void stopService();
// The running service's process id, or -1.
int servicePid();
// Runs the benchmarks registered, then stops the service and removes the
// bench's folder; when `why` says what failed in the set-up, prints it
// under `program`'s name and stops the service instead. The exit status.
int runThenStop(const char* program, const std::string& why);
// Runs this program again beside a private pcscd, in a temporary folder
// that the wrapper's logs go to as well, unless it runs there already.
void besidePcscd(const char* withPcscd, char** argv);

}  // namespace brix::bench::service
