#pragma once
// A page's requests to the running service for the GPKI benchmarks: a
// kept-alive HTTPS connection per page, the service started on a token of
// the bench's own in a temporary folder, beside a private pcscd with vpcd
// readers (the card layer refuses without a reader) through the tests'
// wrapper.
#include <gnutls/gnutls.h>

#include <string>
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

// The bench's folder (set up by main from BENCH_GPKI_ROOT).
std::string& root();
// Runs a tool with its output in `out`, its errors in <root>/tools.err.
int run(std::vector<std::string> args, const std::string& out = "/dev/null");
// The bench's own token (one RSA-2048 key and its certificate), its folders
// and the component registered, then the service started: its first port,
// or 0 with the reason in `why`.
int startService(const char* programDir, std::string& why);
void stopService();
// Runs this program again beside a private pcscd, in a temporary folder
// that the wrapper's logs go to as well, unless it runs there already.
void besidePcscd(const char* withPcscd, char** argv);

}  // namespace brix::bench::service
