#include "service/HttpFront.h"

#include <gnutls/gnutls.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/core/AsciiCase.h"
#include "platform/core/SocketOwner.h"
#include "platform/core/Wipe.h"
#include "runtime/ZQLog.h"
#include "service/DispatchWorkers.h"
#include "service/HeadDeadline.h"
#include "service/LumacrestSession.h"
#include "service/PageOrigin.h"
#include "service/SeenLast.h"

namespace brix::service {
namespace {

constexpr const char* kSourceName = "Lumacrest";
constexpr const char* kSeparator =
    "===============================================================================";
constexpr std::size_t kPostBufferSize = 8192;
constexpr std::size_t kHostMax = 63;
constexpr const char* kFunctionIndexKey = "LumacrestFunctionIndex";

std::atomic<DispatchFunction> g_dispatch{nullptr};
std::atomic<std::size_t> g_bodyLimit{kDefaultRequestBodyLimit};

// A request's component call on a worker thread (service/DispatchWorkers.h).
// The request's connection waits suspended meanwhile; the worker hands the
// answer back and resumes it. At the program's end a call still running is
// abandoned: its connection is resumed without an answer and closed, and
// the worker keeps what it uses.
struct PendingDispatch {
  std::mutex lock;
  MHD_Connection* connection = nullptr;
  rt::JsonMapPtr request;
  std::function<rt::Text()> call;
  std::string origin;
  rt::Text answer;
  std::chrono::nanoseconds callTime{};
  bool done = false;
  bool abandoned = false;

  ~PendingDispatch() {
    if (answer) secureZero(answer.get(), std::strlen(answer.get()));
  }
};

// The calls in progress, for the program's end to abandon.
std::mutex g_pendingLock;
std::set<std::shared_ptr<PendingDispatch>> g_pending;
std::atomic<bool> g_stopping{false};  // written under g_pendingLock

// The request bodies held at once, per site and in all (bytes received and
// not yet freed with their request).
class BodyBudget {
 public:
  bool take(const std::string& site, std::size_t bytes) {
    std::lock_guard hold(lock_);
    std::size_t& mine = sites_[site];
    if (mine + bytes > kMostBodyBytesPerSite || all_ + bytes > kMostBodyBytes) {
      if (mine == 0) sites_.erase(site);
      return false;
    }
    mine += bytes;
    all_ += bytes;
    if (all_ >= kLargeBodies) largeSinceTrim_ = true;
    return true;
  }
  // True when nothing is held any more after large bodies were: then the
  // allocator's free memory goes back to the system (malloc_trim), so the
  // service's memory comes back to its idle size after a burst of them.
  bool give(const std::string& site, std::size_t bytes) {
    std::lock_guard hold(lock_);
    const auto held = sites_.find(site);
    if (held != sites_.end()) {
      held->second -= std::min(held->second, bytes);
      if (held->second == 0) sites_.erase(held);
    }
    all_ -= std::min(all_, bytes);
    if (all_ != 0 || !largeSinceTrim_) return false;
    largeSinceTrim_ = false;
    return true;
  }

 private:
  static constexpr std::size_t kLargeBodies = std::size_t{1} << 20;
  std::mutex lock_;
  std::map<std::string, std::size_t> sites_;
  std::size_t all_ = 0;
  bool largeSinceTrim_ = false;
};
BodyBudget g_bodyBudget;

// One request: created on the library's first call for it, freed by
// requestCompleted. Everything a request carries lives here, so two
// requests never see each other's body, origin or answer.
struct RequestContext final : WaitingRequest {
  enum Kind { kPost = 1, kOther = 2 };
  Kind kind = kOther;
  MHD_Connection* connection = nullptr;
  // The site the body counts against (BodyBudget), the bytes counted, and
  // whether it went beyond the bounds (then it is dropped as it comes).
  std::string site;
  bool siteKnown = false;
  std::size_t held = 0;
  bool overBudget = false;
  // Parked, or woken and not dispatched again (WaitingRequests.h).
  bool waits = false;
  MHD_PostProcessor* post = nullptr;
  std::string body;  // the "Parameter" field, as sent (grown by appendBody)
  std::size_t received = 0;  // bytes of the upload so far
  // The page's origin: "" (a preflight: the request header's value, which
  // the library keeps until the request ends) or derivedOrigin.
  const char* origin = "";
  std::string derivedOrigin;
  rt::JsonMapPtr request;
  rt::Text answer;  // serialised answer to send
  std::shared_ptr<PendingDispatch> pending;  // its dispatch, while it runs
  // The answer's status and type: 200 with the answer map, or 400 with a
  // text that says why the request could not be read.
  unsigned int status = MHD_HTTP_OK;
  const char* contentType = nullptr;

  ~RequestContext() {
    if (post != nullptr) MHD_destroy_post_processor(post);
    wipeString(body);
    wipeAnswer();
    if (waits) {
      std::lock_guard hold(dispatchLock());
      waitingRequests().leave(this);
    }
    request.reset();
    if (held != 0 && g_bodyBudget.give(site, held)) ::malloc_trim(0);
  }
  void suspend() override { MHD_suspend_connection(connection); }
  void wake() override { MHD_resume_connection(connection); }
  void wipeAnswer() {
    if (answer) secureZero(answer.get(), std::strlen(answer.get()));
    answer.reset();
  }
  // Wipes the text and gives its memory back.
  static void wipeString(std::string& s) {
    if (!s.empty()) secureZero(s.data(), s.size());
    std::string().swap(s);
  }
  // Appends to the body without leaving a copy in freed memory: the body
  // (base64 of PINs) moves to a larger block by hand, and the old one is
  // wiped before it is given back.
  void appendBody(const char* data, std::size_t size) {
    if (body.size() + size > body.capacity()) {
      std::string larger;
      // Never beyond the limit: a body can't be longer than the upload.
      larger.reserve(std::max(std::min(body.capacity() * 2, g_bodyLimit.load()), body.size() + size));
      larger.append(body);
      wipeString(body);
      body.swap(larger);
    }
    body.append(data, size);
  }
};



// Request values come from the request headers only: the library's
// all-kinds lookup would let a query argument such as ?host=... or a cookie
// stand in for a header.
const char* header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// The Host a page on this machine sends: "localhost:<port>" or
// "127.0.0.1:<port>" (within its first 63 characters).
bool isLocalHost(const char* value) {
  // Both prefixes lie well within the 63 characters that count.
  if (value == nullptr) return false;
  return std::strncmp(value, "localhost:", sizeof "localhost:" - 1) == 0 ||
         std::strncmp(value, "127.0.0.1:", sizeof "127.0.0.1:" - 1) == 0;
}

bool isExactly(const char* value, const char* expected) {
  return value != nullptr && std::strcmp(value, expected) == 0;
}

rt::Text resultAnswer(int code) {
  rt::JsonMapPtr map(rt::newJsonMap());
  if (!map || rt::setJsonMapResult(map.get(), code) != 0) return nullptr;
  return rt::serializeJsonMap(map.get());
}

MHD_Result sendResponse(MHD_Connection* connection, RequestContext* ctx, bool preflight) {
  MHD_Response* response = nullptr;
  if (preflight) {
    response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    const char* origin = header(connection, "origin");
    ctx->origin = origin != nullptr ? origin : "";
  } else {
    if (!ctx->answer) return MHD_NO;
    const std::size_t len = std::strlen(ctx->answer.get());
    response = MHD_create_response_from_buffer_with_free_callback(len, ctx->answer.get(), wipeAndFreeAnswer);
    if (response != nullptr) {
      ctx->answer.release();  // the library owns it now
    } else {
      ctx->wipeAnswer();
    }
  }
  if (response == nullptr) {
    rt::logAllocationFailure(kSourceName, __LINE__);
    return MHD_NO;
  }
  if (std::strncmp(ctx->origin, "http", 4) == 0) {
    MHD_add_response_header(response, "Access-Control-Allow-Origin", ctx->origin);
  }
  const char* connectionHeader = header(connection, "Connection");
  if (connectionHeader != nullptr && asciiCaseEqual(connectionHeader, "keep-alive")) {
    MHD_add_response_header(response, "Keep-Alive", "timeout=15, max=100");
  }
  if (ctx->contentType != nullptr) MHD_add_response_header(response, "Content-Type", ctx->contentType);
  unsigned int status = ctx->status;
  if (preflight) {
    ctx->origin = "";
    MHD_add_response_header(response, "Access-Control-Allow-Methods", "POST");
    // The headers the page's request will carry; the library has refused
    // any header value with a line break.
    const char* requested = header(connection, "Access-Control-Request-Headers");
    if (requested != nullptr && *requested != '\0') {
      MHD_add_response_header(response, "Access-Control-Allow-Headers", requested);
    }
    MHD_add_response_header(response, "Access-Control-Allow-Private-Network", "true");
    MHD_add_response_header(response, "Access-Control-Max-Age", "30");
    status = MHD_HTTP_NO_CONTENT;
  } else {
    MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
  }
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result postIterator(void* cls, MHD_ValueKind kind, const char* key, const char* filename,
                        const char* contentType, const char* transferEncoding, const char* data,
                        uint64_t offset, std::size_t size) {
  auto* ctx = static_cast<RequestContext*>(cls);
  if (key != nullptr && std::strcmp(key, "Parameter") == 0 && data != nullptr) {
    ctx->appendBody(data, strnlen(data, size));
  }
  return MHD_YES;
}

// False when the connection's protocol is below TLS 1.2 or unknown (then no
// answer is sent); true with `answer` set when the connection information
// is missing.
bool checkTlsVersion(MHD_Connection* connection, RequestContext* ctx) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
  if (info == nullptr) {
    rt::logWarning("Get connection information error", nullptr);
    ctx->answer = resultAnswer(kResultNoConnectionInfo);
    return true;
  }
  switch (info->protocol) {
    case GNUTLS_TLS1_2: rt::logNormal("TLS version: ", "TLS 1.2"); return true;
    case GNUTLS_TLS1_3: rt::logNormal("TLS version: ", "TLS 1.3"); return true;
    case GNUTLS_DTLS0_9: rt::logNormal("TLS version: ", "DTLS 0.9"); return true;
    case GNUTLS_DTLS1_0: rt::logNormal("TLS version: ", "DTLS 1.0"); return true;
    case GNUTLS_DTLS1_2: rt::logNormal("TLS version: ", "DTLS 1.2"); return true;
    case GNUTLS_TLS1_0: rt::logWarning("Insecure connection: ", "TLS 1.0"); return false;
    case GNUTLS_TLS1_1: rt::logWarning("Insecure connection: ", "TLS 1.1"); return false;
    default:
      rt::logWarning("Insecure connection: ", "Unknow connection protocol");
      rt::logWarningNumber("Insecure connection: ", info->protocol);
      return false;
  }
}

// The origin of the Origin value the thread read last.
thread_local TextSeenLast t_originSeenLast;

// Sets ctx->origin to the serialised origin that Origin, or when it is
// missing or "null", Referer names; false (with the 61012 answer) when
// neither gives one. A value that is no origin (any text a program other
// than a browser writes there) gives none.
bool takeOrigin(MHD_Connection* connection, RequestContext* ctx) {
  const char* originValue = header(connection, "origin");
  const char* origin = originValue != nullptr ? originValue : "";
  const bool named = *origin != '\0' && std::strcmp(origin, "null") != 0;
  // The Referer is read when it is logged or stands in for the Origin.
  const char* refererValue = !named || rt::isLogOn() ? header(connection, "referer") : nullptr;
  const char* referer = refererValue != nullptr ? refererValue : "";
  rt::logNormal("Referer: ", referer);
  rt::logNormal("Origin: ", origin);
  if (named) {
    std::optional<std::string> serialised =
        t_originSeenLast.answerFromOneEntryCache(origin, originOfOriginHeader);
    if (!serialised) {
      rt::logWarning("Origin is not scheme://host[:port]: ", origin);
      ctx->answer = resultAnswer(kResultNoOrigin);
      return false;
    }
    ctx->derivedOrigin = std::move(*serialised);
    ctx->origin = ctx->derivedOrigin.c_str();
    return true;
  }

  rt::logWarning("Empty origin: ", origin);
  rt::logWarning("Extract origin from referer: ", "Start");
  if (*referer == '\0' || std::strcmp(referer, "null") == 0) {
    rt::logWarning("Empty Referer: ", referer);
    rt::logWarning("Extract origin from referer: ", "Fail");
    ctx->answer = resultAnswer(kResultNoOrigin);
    return false;
  }
  std::optional<std::string> derived = originOfReferer(referer);
  if (!derived) {
    rt::logWarning("UrlList error: ", referer);
    rt::logWarning("Extract origin from referer: ", "Fail");
    ctx->answer = resultAnswer(kResultNoOrigin);
    return false;
  }
  ctx->derivedOrigin = std::move(*derived);
  ctx->origin = ctx->derivedOrigin.c_str();
  rt::logNormal("New Origin: ", ctx->origin);
  return true;
}

// Why a request could not be read, as its answer says it to the page.
constexpr const char* kNotAForm =
    "The request is not a form: post an application/x-www-form-urlencoded body whose field Parameter "
    "holds the JSON request in base64.\n";
constexpr const char* kUnreadableParameter =
    "The form field Parameter is not the base64 text of a JSON object. URL-encode the form body "
    "(a raw '+' arrives as a blank), e.g. new URLSearchParams({Parameter: base64}).\n";

// A request whose body the service cannot read: answered 400 with a text
// that says why (no session is known yet), with the page's origin in
// Access-Control-Allow-Origin when it has one, so that the page can read it.
MHD_Result refuseUnreadable(MHD_Connection* connection, RequestContext* ctx, const char* why) {
  rt::logWarning("Request body not readable: ", why);
  if (!takeOrigin(connection, ctx)) ctx->origin = "";
  ctx->wipeAnswer();
  ctx->answer.reset(::strdup(why));
  if (!ctx->answer) {
    rt::logAllocationFailure(kSourceName, __LINE__);
    return MHD_NO;
  }
  ctx->status = MHD_HTTP_BAD_REQUEST;
  ctx->contentType = "text/plain; charset=utf-8";
  return sendResponse(connection, ctx, false);
}

// The site of the request's page, read from its headers without logging
// (the request's own reading of its origin logs it).
thread_local TextSeenLast t_siteOfOriginSeenLast;
std::string siteOfRequest(MHD_Connection* connection) {
  const char* origin = header(connection, "origin");
  if (origin != nullptr && *origin != '\0' && std::strcmp(origin, "null") != 0) {
    const auto siteOf = [](const char* value) -> std::optional<std::string> {
      std::optional<std::string> serialised = originOfOriginHeader(value);
      if (!serialised) return std::nullopt;
      return siteOfPage(serialised->c_str());
    };
    return t_siteOfOriginSeenLast.answerFromOneEntryCache(origin, siteOf).value_or(std::string());
  }
  const char* referer = header(connection, "referer");
  if (referer == nullptr) return std::string();
  std::optional<std::string> derived = originOfReferer(referer);
  return derived ? siteOfPage(derived->c_str()) : std::string();
}

// Counts `bytes` more of the request's body against its site's bound and
// the service's (BodyBudget); beyond them the body is dropped from here on
// and what it kept is freed.
// A body that announces its length takes it all with its first bytes, so
// that of many bodies at once the first ones are taken whole and the others
// refused, rather than each refused halfway.
void countBody(MHD_Connection* connection, RequestContext* ctx, std::size_t bytes) {
  if (ctx->overBudget) return;
  std::size_t wanted = ctx->received > ctx->held ? ctx->received - ctx->held : 0;
  if (!ctx->siteKnown) {
    ctx->site = siteOfRequest(connection);
    ctx->siteKnown = true;
    const char* length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
    char* end = nullptr;
    const unsigned long long announced = length != nullptr ? std::strtoull(length, &end, 10) : 0;
    if (end != nullptr && end != length && *end == '\0' && announced > bytes && announced <= g_bodyLimit.load()) {
      wanted = static_cast<std::size_t>(announced);
    }
  }
  if (wanted == 0) return;
  if (g_bodyBudget.take(ctx->site, wanted)) {
    ctx->held += wanted;
    return;
  }
  ctx->overBudget = true;
  RequestContext::wipeString(ctx->body);
}

// The adapter's system functions (unlock, version, release: the function
// indexes below 0) are called by the service alone, with maps it builds
// itself. A page's request naming one would release the adapter's function
// table under an open session: the key is removed before dispatch.
void dropInternalKeys(rt::JsonMap* request) {
  if (rt::getJsonMapInt(request, kFunctionIndexKey) >= 0) return;
  rt::removeJsonMapValue(request, kFunctionIndexKey);
  rt::logWarning("Internal key from the page removed: ", kFunctionIndexKey);
}

// A call may wait long on the user (a PIN dialog): the idle time-out counts
// again from the answer. The library takes the time only when the time-out
// was off, hence the two steps. A call shorter than a second leaves the
// library's own time of the request's last bytes, which is that close.
constexpr std::chrono::seconds kLongCall{1};
// The call is timed against a second: the coarse clock (a few milliseconds
// fine) is enough and is read without asking the hardware.
std::chrono::nanoseconds coarseNow() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
void restartIdleTimeout(MHD_Connection* connection, std::chrono::nanoseconds callTime) {
  if (callTime < kLongCall) return;
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, kIdleTimeoutSeconds);
}

MHD_Result dispatchHere(MHD_Connection* connection, RequestContext* ctx);
MHD_Result startCall(MHD_Connection* connection, RequestContext* ctx, std::function<rt::Text()> call);

// A request whose body went beyond the bounds of what requests in flight
// may hold: its body was dropped as it came, and the page is told to try
// again later.
MHD_Result refuseOverBudget(MHD_Connection* connection, RequestContext* ctx) {
  rt::logWarning("Request bodies of the site over their bound: ", "Reject");
  if (!checkTlsVersion(connection, ctx)) return MHD_NO;
  if (!takeOrigin(connection, ctx)) ctx->origin = "";
  ctx->wipeAnswer();
  ctx->answer = resultAnswer(kResultBodiesOverBound);
  return sendResponse(connection, ctx, false);
}

MHD_Result answerPost(MHD_Connection* connection, RequestContext* ctx) {
  rt::logNormal("Release Mode", nullptr);
  if (!checkTlsVersion(connection, ctx)) return MHD_NO;
  if (ctx->answer) return sendResponse(connection, ctx, false);

  const char* hostValue = header(connection, "host");
  if (rt::isLogOn()) {
    const std::string host = hostValue != nullptr ? std::string(hostValue, strnlen(hostValue, kHostMax)) : "";
    rt::logNormal("Host: ", host.c_str());
  }
  if (!isLocalHost(hostValue)) {
    rt::logWarning("This connection is NOT from localhost", nullptr);
    ctx->answer = resultAnswer(kResultNotLocalhost);
    return sendResponse(connection, ctx, false);
  }

  if (ctx->post == nullptr) return refuseUnreadable(connection, ctx, kNotAForm);
  rt::Text decoded = rt::decodeEscapedBase64(ctx->body.c_str());
  RequestContext::wipeString(ctx->body);
  if (decoded) ctx->request.reset(rt::parseJsonMap(decoded.get()));
  if (decoded) secureZero(decoded.get(), std::strlen(decoded.get()));
  decoded.reset();
  if (!ctx->request) return refuseUnreadable(connection, ctx, kUnreadableParameter);

  dropInternalKeys(ctx->request.get());
  if (!takeOrigin(connection, ctx)) return sendResponse(connection, ctx, false);
  return dispatchHere(connection, ctx);
}

// The dispatch on the server's thread: the answer is sent at once, or the
// request is parked (its connection suspended by the waiting list), or its
// component call goes to a worker.
MHD_Result dispatchHere(MHD_Connection* connection, RequestContext* ctx) {
  const DispatchFunction dispatch = g_dispatch.load();
  if (dispatch == nullptr || g_stopping.load()) return MHD_NO;  // the program ends: no answer
  ctx->bytes = ctx->held;
  FrontDispatch dispatched = dispatch(ctx->request.get(), ctx->origin, ctx);
  switch (dispatched.step) {
    case FrontDispatch::Step::Parked:
      ctx->waits = true;
      return MHD_YES;
    case FrontDispatch::Step::Call:
      ctx->waits = false;
      return startCall(connection, ctx, std::move(dispatched.call));
    case FrontDispatch::Step::Answer:
      break;
  }
  ctx->waits = false;
  ctx->request.reset();
  ctx->answer = std::move(dispatched.answer);
  if (!ctx->answer) return MHD_NO;
  return sendResponse(connection, ctx, false);
}

// Hands the component call to a worker and suspends the connection until
// the answer is there (answerDispatched). The request map goes with the
// call, which reads it.
MHD_Result startCall(MHD_Connection* connection, RequestContext* ctx, std::function<rt::Text()> call) {
  auto job = std::make_shared<PendingDispatch>();
  job->connection = connection;
  job->request = std::move(ctx->request);
  job->call = std::move(call);
  job->origin = ctx->origin;
  ctx->origin = "";
  // A call no worker takes still ends, here: at the program's end it finds
  // the final function begun and calls nothing; either way its session is
  // free again and the connection closes.
  const auto endUntaken = [](const std::shared_ptr<PendingDispatch>& untaken) {
    rt::Text answer = untaken->call();
    if (answer) secureZero(answer.get(), std::strlen(answer.get()));
    return MHD_NO;
  };
  std::unique_lock hold(g_pendingLock);
  if (g_stopping.load()) {
    hold.unlock();
    return endUntaken(job);
  }
  // Suspended before the worker can resume it.
  MHD_suspend_connection(connection);
  const bool taken = dispatchWorkers().run([job] {
    const auto called = coarseNow();
    rt::Text answer = job->call();
    job->call = nullptr;
    job->request.reset();
    {
      std::lock_guard done(job->lock);
      job->answer = std::move(answer);
      job->callTime = coarseNow() - called;
      job->done = true;
      if (!job->abandoned) MHD_resume_connection(job->connection);
    }
    std::lock_guard pending(g_pendingLock);
    g_pending.erase(job);
  });
  if (!taken) {
    MHD_resume_connection(connection);
    hold.unlock();
    return endUntaken(job);
  }
  g_pending.insert(job);
  ctx->pending = std::move(job);
  return MHD_YES;
}

// The connection resumed: the worker's answer, or none when the dispatch
// was abandoned at the program's end.
MHD_Result answerDispatched(MHD_Connection* connection, RequestContext* ctx) {
  const std::shared_ptr<PendingDispatch> job = std::move(ctx->pending);
  std::lock_guard hold(job->lock);
  if (!job->done) return MHD_NO;
  ctx->origin = job->origin.c_str();
  ctx->answer = std::move(job->answer);
  restartIdleTimeout(connection, job->callTime);
  const MHD_Result queued = sendResponse(connection, ctx, false);
  ctx->origin = "";
  return queued;
}

// The end of a POST's upload: its answer, then the separator line, which
// closes every POST in the log, refused or answered. A dispatched request
// comes here twice: at its upload's end, and with its answer.
MHD_Result finishPost(MHD_Connection* connection, RequestContext* ctx) {
  if (ctx->pending) {
    const MHD_Result queued = answerDispatched(connection, ctx);
    if (rt::isLogOn()) rt::writeZQLog(rt::kLogDebug, 0, "%s", kSeparator);
    return queued;
  }
  MHD_Result queued = MHD_NO;
  if (ctx->waits) {
    // Woken from its place: dispatched again from the start.
    queued = dispatchHere(connection, ctx);
  } else {
    requestArrived(connection);
    queued = ctx->overBudget ? refuseOverBudget(connection, ctx) : answerPost(connection, ctx);
  }
  if (rt::isLogOn() && !ctx->pending && !ctx->waits) rt::writeZQLog(rt::kLogDebug, 0, "%s", kSeparator);
  return queued;
}

}  // namespace

void setDispatchFunction(DispatchFunction dispatch) {
  g_dispatch.store(dispatch);
  if (dispatch != nullptr) g_stopping.store(false);
}

bool stopDispatching(std::chrono::milliseconds bound) {
  {
    // Parked requests are woken to end without an answer.
    std::lock_guard parked(dispatchLock());
    std::lock_guard hold(g_pendingLock);
    g_stopping.store(true);
    waitingRequests().wakeAll();
    for (const std::shared_ptr<PendingDispatch>& job : g_pending) {
      std::lock_guard pending(job->lock);
      if (job->done) continue;
      job->abandoned = true;
      MHD_resume_connection(job->connection);
    }
  }
  return dispatchWorkers().stop(bound);
}

void wipeAndFreeAnswer(void* text) {
  if (text == nullptr) return;
  secureZero(text, std::strlen(static_cast<char*>(text)));
  std::free(text);
}

void setRequestBodyLimit(std::size_t bytes) { g_bodyLimit.store(bytes); }

MHD_Result requestHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char* version, const char* uploadData, std::size_t* uploadDataSize,
                          void** context) {
  auto* ctx = static_cast<RequestContext*>(*context);
  if (ctx == nullptr) {
    headArrived(connection);
    ctx = new (std::nothrow) RequestContext;
    if (ctx == nullptr) return MHD_NO;
    ctx->connection = connection;
    if (std::strcmp(method, "POST") == 0) {
      // No processor for a body that is not a form (plain JSON, say): its
      // upload is counted and dropped, and the answer says so.
      ctx->post = MHD_create_post_processor(connection, kPostBufferSize, postIterator, ctx);
      ctx->kind = RequestContext::kPost;
    }
    *context = ctx;
    return MHD_YES;
  }

  if (ctx->kind != RequestContext::kPost) {
    requestArrived(connection);
    // A preflight for a POST. Browsers that still send the private-network
    // request header send it as "true"; current ones leave it out and ask
    // the user instead. Only a local Host is answered, as for the POST.
    const char* privateNetwork = header(connection, "Access-Control-Request-Private-Network");
    if (std::strcmp(method, "OPTIONS") == 0 &&
        isExactly(header(connection, "Access-Control-Request-Method"), "POST") &&
        (privateNetwork == nullptr || isExactly(privateNetwork, "true"))) {
      if (!isLocalHost(header(connection, "host"))) {
        rt::logWarning("This connection is NOT from localhost", nullptr);
        return MHD_NO;
      }
      return sendResponse(connection, ctx, true);
    }
    rt::logError("Request method error: ", method);
    return MHD_NO;
  }

  if (*uploadDataSize != 0) {
    ctx->received += *uploadDataSize;
    if (ctx->received > g_bodyLimit.load()) {
      // Refused before it is kept: the connection is closed without an answer.
      rt::logWarningNumber("Request body over the limit, refused at byte: ", static_cast<int>(std::min<std::size_t>(ctx->received, INT32_MAX)));
      return MHD_NO;
    }
    countBody(connection, ctx, *uploadDataSize);
    if (ctx->post != nullptr && !ctx->overBudget) MHD_post_process(ctx->post, uploadData, *uploadDataSize);
    *uploadDataSize = 0;
    return MHD_YES;
  }
  return finishPost(connection, ctx);
}

void requestCompleted(void* cls, MHD_Connection* connection, void** context,
                      MHD_RequestTerminationCode code) {
  delete static_cast<RequestContext*>(*context);
  *context = nullptr;
  requestEnded(connection);
}

namespace {

// Each refused user is logged once: a program that keeps connecting does
// not fill the log. At most this many users are remembered.
constexpr std::size_t kRefusedUsersLogged = 64;

void logRefusedOwner(std::optional<uid_t> owner) {
  static std::mutex lock;
  static std::set<std::optional<uid_t>> logged;
  {
    std::lock_guard guard(lock);
    if (logged.size() >= kRefusedUsersLogged || !logged.insert(owner).second) return;
  }
  if (owner) {
    rt::logWarning("Connection of another user refused, uid: ", std::to_string(*owner).c_str());
  } else {
    rt::logWarning("Connection refused: ", "its client socket is not found");
  }
}

// The peer's address, as logged for a refused one: the bytes after the
// address family in decimal, joined by '.'.
std::string peerText(const struct sockaddr* address) {
  std::string peer;
  if (address == nullptr) return peer;
  const auto* bytes = reinterpret_cast<const unsigned char*>(address->sa_data);
  for (std::size_t i = 0; i < sizeof address->sa_data; ++i) {
    if (i != 0) peer += '.';
    peer += std::to_string(bytes[i]);
  }
  return peer;
}

}  // namespace

void* acceptPolicyContext(int port) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(port)); }

MHD_Result acceptPolicy(void* cls, const struct sockaddr* address, socklen_t length) {
  const int port = static_cast<int>(reinterpret_cast<std::uintptr_t>(cls));
  // The server's own end: every server listens on 127.0.0.1 or [::1].
  sockaddr_in server4{};
  sockaddr_in6 server6{};
  const sockaddr* server = nullptr;
  socklen_t serverLength = 0;
  if (address != nullptr && address->sa_family == AF_INET &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in)) &&
      reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
    server4.sin_family = AF_INET;
    server4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server4.sin_port = htons(static_cast<std::uint16_t>(port));
    server = reinterpret_cast<const sockaddr*>(&server4);
    serverLength = sizeof server4;
  } else if (address != nullptr && address->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6)) &&
             IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)) {
    server6.sin6_family = AF_INET6;
    server6.sin6_addr = in6addr_loopback;
    server6.sin6_port = htons(static_cast<std::uint16_t>(port));
    server = reinterpret_cast<const sockaddr*>(&server6);
    serverLength = sizeof server6;
  }
  if (server == nullptr) {
    rt::logWarning("Illegal connection ip: ", peerText(address).c_str());
    return MHD_NO;
  }
  // Only the service's own user is served: another user's program on this
  // machine is refused before TLS.
  const std::optional<uid_t> owner = ports::tcpPeerOwner(address, length, server, serverLength);
  if (owner && *owner == ::geteuid()) return MHD_YES;
  logRefusedOwner(owner);
  return MHD_NO;
}

void externalLogger(void* cls, const char* format, va_list args) {
  rt::writeZQLogV(rt::kLogDebug, 0, format, args);
}

}  // namespace brix::service
