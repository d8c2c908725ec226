#pragma once
// Message endpoints: the Linux form of a hidden receiver window whose class
// name is a channel, and of the messages sent to it.
//
// A receiver owns the channel by holding the named mutex
// "sock/<channel>.owner" for its whole life (a second receiver gets Busy, as
// a second window class registration would fail) and listens on the AF_UNIX
// SOCK_SEQPACKET socket <ipc>/sock/<channel>. Each connection
// carries one frame:
//
//   offset size
//        0    4  magic "BRXW"
//        4    4  kind (1 copy data, 2 post), little-endian
//        8    8  dwData (copy data) or message number (post)
//       16    8  wParam
//       24    8  lParam
//       32    4  payload length, at most kMaxPayload
//       36    n  payload
//
// Both ends check that the peer runs under our own uid (SO_PEERCRED). Copy
// data is synchronous: the handler runs, then the receiver answers one byte
// and the sender waits for it (or for the end of the connection). A post
// does not wait. Local messages (session notices) enter the same loop
// through postLocal(); peers can't send that kind.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/Export.h"

namespace brix::ipc {

class BRIX_API MsgEndpoint {
 public:
  static constexpr std::size_t kHeaderSize = 36;
  static constexpr std::size_t kMaxPayload = 64 * 1024;
  static constexpr int kReceiveTimeoutMs = 2000;  // per connection
  static constexpr int kDefaultSendTimeoutMs = 10000;

  enum class Kind : std::uint32_t { CopyData = 1, Post = 2, Local = 3 };

  struct Message {
    Kind kind;
    std::uint64_t msg;  // dwData for copy data, the message number otherwise
    std::uint64_t wParam;
    std::uint64_t lParam;
    std::string_view data;  // copy data only; valid during the handler call
  };

  using Handler = std::function<void(const Message&)>;
  // Told why a frame from a peer was dropped (for the owner's log).
  using DropReporter = std::function<void(std::string_view reason)>;

  enum class ListenResult { Ok, Busy, Error };
  enum class SendResult {
    Replied,   // the handler ran and answered
    Closed,    // the receiver ended the connection without answering
    NotFound,  // no receiver on the channel
    Timeout,   // no answer within the time limit
    Error      // anything else, a peer of another uid included
  };

  MsgEndpoint();
  ~MsgEndpoint();
  MsgEndpoint(const MsgEndpoint&) = delete;
  MsgEndpoint& operator=(const MsgEndpoint&) = delete;

  // Takes the channel and starts listening. The handler later runs on the
  // thread that calls run().
  ListenResult listen(std::string_view channel, Handler handler, DropReporter onDrop = {});

  // Serves frames and local messages until stop(). Call from one thread.
  void run();
  // Ends run() (also when called before it). Safe from any thread.
  void stop();
  // Queues a local message for the run() thread. Safe from any thread.
  bool postLocal(std::uint64_t msg, std::uint64_t wParam, std::uint64_t lParam);

  // True when a receiver accepts connections on the channel.
  static bool exists(std::string_view channel);
  static SendResult sendCopyData(std::string_view channel, std::uint64_t dwData,
                                 std::string_view bytes,
                                 int timeoutMs = kDefaultSendTimeoutMs);
  // Queues a message without waiting for the handler. True when sent.
  static bool post(std::string_view channel, std::uint64_t msg, std::uint64_t wParam,
                   std::uint64_t lParam);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brix::ipc
