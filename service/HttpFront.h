#pragma once
// The HTTP front: the callbacks every HTTPS server of the main program
// registers with libmicrohttpd. It accepts its own user's loopback peers
// only, answers CORS
// preflights, collects the form field "Parameter", checks the TLS version and
// the Host header, works out the page's origin, hands the parsed request to
// the dispatcher and sends the answer with its CORS and security headers.
//
// Every request keeps its own body, origin, referer, request map and answer
// in its RequestContext. A request is dispatched on the server's thread
// that read it: only a component call goes on to a worker thread
// (service/DispatchWorkers.h), its connection suspended meanwhile, and a
// request that must wait for its session is parked, its connection
// suspended and no thread held (service/WaitingRequests.h). What requests
// in flight hold is bounded per site and in all: a body beyond the bounds
// is dropped as it comes and the request answered 61020. Request values
// are read from the request headers only.
#include <microhttpd.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/core/ServiceSettings.h"
#include "runtime/Json.h"
#include "runtime/Tool.h"
#include "service/WaitingRequests.h"

namespace brix::service {

// Result codes of the front.
inline constexpr int kResultNoConnectionInfo = 61001;
inline constexpr int kResultNoOrigin = 61012;
inline constexpr int kResultNotLocalhost = 61904;

// What the dispatch of one parsed request came to, on the server's thread.
struct FrontDispatch {
  enum class Step {
    Answer,  // `answer`: the serialised answer (flat JSON, base64 values);
             // NULL when there is none to send
    Parked,  // the request waits: `waiter` is woken when it may go on
    Call,    // `call` makes the component call on a worker thread and
             // returns the serialised answer
  };
  Step step = Step::Answer;
  rt::Text answer;
  std::function<rt::Text()> call;
};
// The dispatch of a request with the page's origin; `waiter` is the
// request's own, for it to wait with (the same one when it is dispatched
// again after a wake-up). The request map outlives a call handed on.
using DispatchFunction = FrontDispatch (*)(const rt::JsonMap* request, const char* origin, WaitingRequest* waiter);
void setDispatchFunction(DispatchFunction dispatch);

// The request bodies held at once (bytes received and not yet freed), per
// site and in all; beyond them a body is dropped as it comes and its
// request answered 61020. A body may need three times its size while it is
// decoded and read, so the service as a whole stays well within 512 MiB.
inline constexpr std::size_t kMostBodyBytesPerSite = std::size_t{48} << 20;
inline constexpr std::size_t kMostBodyBytes = std::size_t{128} << 20;
inline constexpr int kResultBodiesOverBound = 61020;

// Before the servers stop: no request is dispatched any more, dispatches in
// progress are abandoned and parked requests woken (their connections close
// without an answer), and the worker threads end, within `bound` for those
// still in a dispatch. False when some did not end: the program then ends
// without waiting.
bool stopDispatching(std::chrono::milliseconds bound);

// The free function of an answer handed to the library (a malloc block
// holding the serialised answer): wipes the text, then frees it.
void wipeAndFreeAnswer(void* text);

// The largest request body taken (the setting "Request Body Limit" of the
// machine's BrixLumacrest.ini, in bytes); a larger upload is refused and its
// connection closed. A body of base64 text never needs more than a few
// kilobytes; the default leaves room for documents to sign.
inline constexpr std::size_t kDefaultRequestBodyLimit = settings::kDefaultRequestBodyLimit;
void setRequestBodyLimit(std::size_t bytes);

// A connection that stays idle (or never finishes its TLS handshake) this
// long is closed, so idle connections cannot hold the servers' descriptors.
inline constexpr unsigned kIdleTimeoutSeconds = 30;
// Connections one server holds at a time (the library's default is the
// select() limit of about a thousand).
inline constexpr unsigned kConnectionLimit = 16384;

// The library's callbacks (the daemon start passes them).
MHD_Result requestHandler(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char* version, const char* uploadData, std::size_t* uploadDataSize,
                          void** context);
void requestCompleted(void* cls, MHD_Connection* connection, void** context,
                      MHD_RequestTerminationCode code);
// The accept policy of every server: a loopback peer whose client socket
// belongs to the service's own user (the effective uid); its context is
// acceptPolicyContext(the server's port).
MHD_Result acceptPolicy(void* cls, const struct sockaddr* address, socklen_t length);
void* acceptPolicyContext(int port);
void externalLogger(void* cls, const char* format, va_list args);

}  // namespace brix::service
