/*
 * Tests MsgEndpoint, a named channel made of a SOCK_SEQPACKET Unix socket under ipcDir()/sock. A
 * receiver listens and runs its loop on one thread. Senders either send copy data and wait for the
 * reply within a time limit, or post without waiting; the loop's own side can also queue local
 * messages. The Receiver class runs an endpoint on its own thread and records every handled
 * message and every dropped frame under a mutex, waking waiters through a condition variable. The
 * socket helpers play a peer that writes frames byte by byte, to check how bad frames are reported
 * and dropped.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Folders.h"
#include "platform/ipc/MsgEndpoint.h"

using brix::ipc::MsgEndpoint;
using namespace std::chrono_literals;

namespace {

// A receiver on its own thread that records what its handler saw.
class Receiver {
 public:
  explicit Receiver(std::string channel) : channel_(std::move(channel)) {}
  ~Receiver() { stop(); }

  // The extra callback is stored before listen, so the handler sees it from the first message. It
  // runs before the message is recorded, so a blocking extra delays what waitSeen sees. The loop
  // thread starts only when listen returns Ok. Both callbacks capture this, so the destructor
  // stops and joins the loop before any member goes away.
  MsgEndpoint::ListenResult start(std::function<void(const MsgEndpoint::Message&)> extra = {}) {
    extra_ = std::move(extra);
    const auto r = ep_.listen(
        channel_,
        [this](const MsgEndpoint::Message& m) {
          if (extra_) extra_(m);
          std::lock_guard<std::mutex> g(lock_);
          seen_.push_back({m.kind, m.msg, m.wParam, m.lParam, std::string(m.data),
                           std::this_thread::get_id()});
          cv_.notify_all();
        },
        [this](std::string_view why) {
          std::lock_guard<std::mutex> g(lock_);
          drops_.emplace_back(why);
          cv_.notify_all();
        });
    if (r == MsgEndpoint::ListenResult::Ok) {
      thread_ = std::thread([this] {
        // Recorded on the loop thread before run, so tests can compare it with the thread each
        // message arrived on.
        loopThread_ = std::this_thread::get_id();
        ep_.run();
      });
    }
    return r;
  }
  void stop() {
    ep_.stop();
    if (thread_.joinable()) thread_.join();
  }

  struct Seen {
    MsgEndpoint::Kind kind;
    std::uint64_t msg, wParam, lParam;
    std::string data;
    std::thread::id thread;
  };
  // Returns false once 5 s pass without the count being reached. A lost message therefore fails
  // the test instead of hanging it.
  bool waitSeen(std::size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, 5s, [&] { return seen_.size() >= n; });
  }
  bool waitDrops(std::size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, 5s, [&] { return drops_.size() >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
  }
  std::vector<std::string> drops() {
    std::lock_guard<std::mutex> g(lock_);
    return drops_;
  }
  std::thread::id loopThread() const { return loopThread_; }
  MsgEndpoint& endpoint() { return ep_; }

 private:
  std::string channel_;
  MsgEndpoint ep_;
  std::function<void(const MsgEndpoint::Message&)> extra_;
  std::thread thread_;
  // Atomic because the loop thread writes it while the test thread reads it.
  std::atomic<std::thread::id> loopThread_{};
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::vector<std::string> drops_;
};

std::string socketPath(const std::string& channel) {
  return brix::folders::ipcDir() + "/sock/" + channel;
}

// The address of a channel's socket. A path too long for sun_path (a deep
// run folder) is reached through the folder's descriptor, which `dir` keeps
// open while the address is used.
struct ChannelAddress {
  sockaddr_un addr{};
  int dir = -1;
  ChannelAddress() = default;
  ChannelAddress(const ChannelAddress&) = delete;
  ChannelAddress& operator=(const ChannelAddress&) = delete;
  ~ChannelAddress() {
    if (dir >= 0) ::close(dir);
  }
  // Worked example: if the direct path does not fit, the folder is opened with O_PATH and the
  // address becomes "/proc/self/fd/5/Chan" when the descriptor is 5. The size checks leave room
  // for the terminator that memcpy copies. The function fails if even the short form is too long.
  bool set(const std::string& channel) {
    const std::string folder = brix::folders::ipcDir() + "/sock";
    std::string p = folder + "/" + channel;
    if (p.size() >= sizeof addr.sun_path) {
      dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) return false;
      p = "/proc/self/fd/" + std::to_string(dir) + "/" + channel;
      if (p.size() >= sizeof addr.sun_path) return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
  }
};

// Sends raw bytes as one packet, as a peer that doesn't follow the format.
bool sendRaw(const std::string& channel, const std::string& bytes) {
  // SEQPACKET keeps each send as one packet, so a frame is read whole with its boundaries intact.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ChannelAddress a;
  if (!a.set(channel)) {
    ::close(fd);
    return false;
  }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a.addr), sizeof a.addr) == 0 &&
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(bytes.size());
  char c;
  // A receiver that drops a frame closes without replying, so recv must read end-of-stream. An
  // answer byte makes this false.
  ok = ok && ::recv(fd, &c, 1, 0) == 0;  // dropped: closed without an answer
  ::close(fd);
  return ok;
}

// Layout, little-endian: a 4-byte magic, a 32-bit kind, three 64-bit fields (7, 0, 0), a 32-bit
// length and then the payload. The header is 36 bytes, so frame("BRXW", 1, 2, "ab") is 38 bytes.
// The length is passed apart from the payload so tests can make them disagree.
std::string frame(const char* magic, std::uint32_t kind, std::uint32_t length,
                  const std::string& payload) {
  std::string f(magic, 4);
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(v >> (8 * i)));
  };
  u32(kind);
  u64(7);
  u64(0);
  u64(0);
  u32(length);
  return f + payload;
}

}  // namespace

TEST(MsgEndpoint, CopyDataReachesTheHandlerOnTheLoopThreadBeforeTheSenderReturns) {
  Receiver r("BrixLumacrest.exe");
  ASSERT_EQ(r.start(), MsgEndpoint::ListenResult::Ok);
  EXPECT_TRUE(MsgEndpoint::exists("BrixLumacrest.exe"));
  // The trailing NUL is part of the data and must reach the handler unchanged.
  const std::string text = std::string("{\"From\": \"x\"}") + '\0';
  ASSERT_EQ(MsgEndpoint::sendCopyData("BrixLumacrest.exe", 0, text, 2000),
            MsgEndpoint::SendResult::Replied);
  // Synchronous: the handler has run by the time the answer arrives.
  const auto seen = r.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, MsgEndpoint::Kind::CopyData);
  EXPECT_EQ(seen[0].msg, 0u);
  EXPECT_EQ(seen[0].data, text);
  EXPECT_EQ(seen[0].thread, r.loopThread());
  EXPECT_TRUE(r.drops().empty()) << "an exists() probe is not a malformed frame";
}

// After a receiver ends, its channel is no longer found. A socket file still bound with no
// listener behind it counts as missing, and a new receiver takes it over.
TEST(MsgEndpoint, MissingReceiverIsNotFoundAndStaleSocketIsReplaced) {
  EXPECT_FALSE(MsgEndpoint::exists("NoSuchChannel"));
  EXPECT_EQ(MsgEndpoint::sendCopyData("NoSuchChannel", 0, "x", 500),
            MsgEndpoint::SendResult::NotFound);
  EXPECT_FALSE(MsgEndpoint::post("NoSuchChannel", 0x401, 0, 0));
  {
    Receiver r("Chan");
    ASSERT_EQ(r.start(), MsgEndpoint::ListenResult::Ok);
  }
  EXPECT_FALSE(MsgEndpoint::exists("Chan"));
  // A socket file left behind by a receiver that died is taken over.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ChannelAddress a;
  ASSERT_TRUE(a.set("Chan"));
  // Binding creates the socket file. Closing without listening leaves a file that nobody answers.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a.addr), sizeof a.addr), 0);
  ::close(fd);
  EXPECT_EQ(MsgEndpoint::sendCopyData("Chan", 0, "x", 500), MsgEndpoint::SendResult::NotFound);
  Receiver again("Chan");
  ASSERT_EQ(again.start(), MsgEndpoint::ListenResult::Ok);
  EXPECT_EQ(MsgEndpoint::sendCopyData("Chan", 0, "x", 2000), MsgEndpoint::SendResult::Replied);
}

// A second listen on a live channel returns Busy without removing the first receiver's socket.
// Once the first ends, the channel can be taken again.
TEST(MsgEndpoint, SecondReceiverOfAChannelIsBusyUntilTheFirstEnds) {
  auto first = std::make_unique<Receiver>("BrixMonitor");
  ASSERT_EQ(first->start(), MsgEndpoint::ListenResult::Ok);
  Receiver second("BrixMonitor");
  EXPECT_EQ(second.start(), MsgEndpoint::ListenResult::Busy);
  EXPECT_TRUE(MsgEndpoint::exists("BrixMonitor")) << "the busy attempt must not unlink";
  first.reset();
  Receiver third("BrixMonitor");
  EXPECT_EQ(third.start(), MsgEndpoint::ListenResult::Ok);
}

// Worked example: '/', '\\', '%' and byte 0x01 become %2F, %5C, %25 and %01, giving one file name.
// ".." is written "%..", so it cannot act as a path step. An empty channel name is refused.
TEST(MsgEndpoint, ChannelNamesAreEscapedIntoOneFile) {
  const std::string odd = "a/b\\c%d\x01";
  Receiver r(odd);
  ASSERT_EQ(r.start(), MsgEndpoint::ListenResult::Ok);
  struct stat st{};
  EXPECT_EQ(::lstat(socketPath("a%2Fb%5Cc%25d%01").c_str(), &st), 0);
  EXPECT_EQ(MsgEndpoint::sendCopyData(odd, 0, "x", 2000), MsgEndpoint::SendResult::Replied);
  Receiver dots("..");
  EXPECT_EQ(dots.start(), MsgEndpoint::ListenResult::Ok);
  EXPECT_EQ(::lstat(socketPath("%..").c_str(), &st), 0);
  Receiver empty("");
  EXPECT_EQ(empty.start(), MsgEndpoint::ListenResult::Error);
}

// The handler blocks on "slow", so the 150 ms send times out; 140 ms leaves slack for clock
// granularity. After release, "fast" is handled once the loop moves past "slow" and gets its
// reply.
TEST(MsgEndpoint, SenderWaitsForTheHandlerWithinItsTimeLimit) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Receiver r("Slow");
  ASSERT_EQ(r.start([released](const MsgEndpoint::Message& m) {
              if (m.data == "slow") released.wait();
            }),
            MsgEndpoint::ListenResult::Ok);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(MsgEndpoint::sendCopyData("Slow", 0, "slow", 150), MsgEndpoint::SendResult::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  release.set_value();
  EXPECT_EQ(MsgEndpoint::sendCopyData("Slow", 0, "fast", 2000), MsgEndpoint::SendResult::Replied);
}

// post returns while the handler is still blocked on the posted message. postLocal, called from
// the test thread, is queued after it and also runs on the loop thread.
TEST(MsgEndpoint, PostDoesNotWaitAndLocalMessagesRunOnTheLoopThread) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Receiver r("Posts");
  ASSERT_EQ(r.start([released](const MsgEndpoint::Message& m) {
              if (m.kind == MsgEndpoint::Kind::Post) released.wait();
            }),
            MsgEndpoint::ListenResult::Ok);
  EXPECT_TRUE(MsgEndpoint::post("Posts", 0x401, 3, 4));  // returns while the handler blocks
  release.set_value();
  ASSERT_TRUE(r.waitSeen(1));
  ASSERT_TRUE(r.endpoint().postLocal(0x2B1, 7, 0));
  ASSERT_TRUE(r.waitSeen(2));
  const auto seen = r.seen();
  EXPECT_EQ(seen[0].kind, MsgEndpoint::Kind::Post);
  EXPECT_EQ(seen[0].msg, 0x401u);
  EXPECT_EQ(seen[0].wParam, 3u);
  EXPECT_EQ(seen[0].lParam, 4u);
  EXPECT_EQ(seen[1].kind, MsgEndpoint::Kind::Local);
  EXPECT_EQ(seen[1].msg, 0x2B1u);
  EXPECT_EQ(seen[1].wParam, 7u);
  EXPECT_EQ(seen[1].thread, r.loopThread());
}

// Each bad frame adds exactly one drop with its reason and no handled message. Afterwards the
// receiver still answers. A sender refuses an oversized payload itself with Error, while a payload
// of exactly kMaxPayload arrives whole as the second recorded message, after "ok".
TEST(MsgEndpoint, BadFramesAreReportedAndDroppedAndTheReceiverGoesOn) {
  Receiver r("Frames");
  ASSERT_EQ(r.start(), MsgEndpoint::ListenResult::Ok);
  const std::string big(MsgEndpoint::kMaxPayload + 1, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"short", std::string("BRXW\x01", 5), "malformed frame"},
      {"magic", frame("BRXX", 1, 2, "ab"), "malformed frame"},
      {"length says more", frame("BRXW", 1, 3, "ab"), "frame length mismatch"},
      {"length says less", frame("BRXW", 1, 1, "ab"), "frame length mismatch"},
      {"local kind from a peer", frame("BRXW", 3, 0, ""), "unknown frame kind"},
      {"unknown kind", frame("BRXW", 9, 0, ""), "unknown frame kind"},
      {"oversized", frame("BRXW", 1, static_cast<std::uint32_t>(big.size()), big),
       "frame too large"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sendRaw("Frames", c.bytes));
    ASSERT_TRUE(r.waitDrops(++n));
    EXPECT_EQ(r.drops().back(), c.reason);
  }
  EXPECT_TRUE(r.seen().empty());
  EXPECT_EQ(MsgEndpoint::sendCopyData("Frames", 0, "ok", 2000), MsgEndpoint::SendResult::Replied);
  EXPECT_EQ(MsgEndpoint::sendCopyData("Frames", 0, big, 2000), MsgEndpoint::SendResult::Error);
  // The largest frame allowed passes whole.
  const std::string max(MsgEndpoint::kMaxPayload, 'y');
  EXPECT_EQ(MsgEndpoint::sendCopyData("Frames", 0, max, 2000), MsgEndpoint::SendResult::Replied);
  ASSERT_TRUE(r.waitSeen(2));
  EXPECT_EQ(r.seen()[1].data, max);
}

// The IPC folder is set 120 characters deep, so the socket path passes the sun_path limit. Sending
// must still work, and the socket file must exist at its real path. BRIX_IPC_DIR must already be
// set so it can be restored afterwards.
TEST(MsgEndpoint, WorksWhenTheFolderPathIsLongerThanASocketAddress) {
  const std::string run = std::getenv("BRIX_TEST_RUN_DIR");
  const std::string longDir = run + "/" + std::string(120, 'd');
  const std::string saved = std::getenv("BRIX_IPC_DIR");
  ::setenv("BRIX_IPC_DIR", longDir.c_str(), 1);
  {
    Receiver r("BrixLumacrest.exe");
    EXPECT_EQ(r.start(), MsgEndpoint::ListenResult::Ok);
    EXPECT_EQ(MsgEndpoint::sendCopyData("BrixLumacrest.exe", 0, "x", 2000),
              MsgEndpoint::SendResult::Replied);
    struct stat st{};
    EXPECT_EQ(::lstat((longDir + "/sock/BrixLumacrest.exe").c_str(), &st), 0);
  }
  ::setenv("BRIX_IPC_DIR", saved.c_str(), 1);
}

// A stop before run is remembered, so run returns at once instead of blocking.
TEST(MsgEndpoint, StopBeforeRunReturnsAtOnce) {
  MsgEndpoint ep;
  ASSERT_EQ(ep.listen("Early", [](const MsgEndpoint::Message&) {}), MsgEndpoint::ListenResult::Ok);
  ep.stop();
  ep.run();
  SUCCEED();
}
