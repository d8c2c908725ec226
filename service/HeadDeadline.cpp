#include "service/HeadDeadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "runtime/Tool.h"

namespace brix::service {
namespace {

using Clock = std::chrono::steady_clock;

// One connection's clock. Its descriptor is a duplicate of the
// connection's, so shutting it down always reaches this connection's
// socket, even when the library has closed its own descriptor meanwhile.
// The request's steps set it without the watcher's lock: the deadline is
// one word (kDisarmed while the service has the request), and the watcher
// disarms a passed one only if it is still that very deadline.
struct HeadClock {
  static constexpr Clock::rep kDisarmed = 0;
  int fd = -1;
  std::atomic<Clock::rep> deadline{kDisarmed};
  std::atomic<bool> headIn{false};  // the head is complete; the body is awaited
};

Clock::rep deadlineFromNow() {
  const Clock::rep d = (Clock::now() + std::chrono::seconds(kRequestHeadSeconds)).time_since_epoch().count();
  return d != HeadClock::kDisarmed ? d : d + 1;
}

struct Watcher {
  std::mutex lock;
  std::condition_variable wake;
  std::set<HeadClock*> clocks;
  std::thread thread;
  bool stopping = false;

  void run() {
    std::unique_lock guard(lock);
    while (!stopping) {
      const Clock::rep now = Clock::now().time_since_epoch().count();
      for (HeadClock* c : clocks) {
        Clock::rep deadline = c->deadline.load();
        if (deadline == HeadClock::kDisarmed || deadline > now) continue;
        // The request may have come in meanwhile (disarmed, or armed anew).
        if (!c->deadline.compare_exchange_strong(deadline, HeadClock::kDisarmed)) continue;
        rt::logWarning(c->headIn.load() ? "Request body deadline passed: " : "Request head deadline passed: ",
                       "Close connection");
        ::shutdown(c->fd, SHUT_RDWR);
      }
      // A second's lateness is nothing next to the deadline. Without a
      // connection there is no deadline: the next one wakes the watcher.
      if (clocks.empty()) {
        wake.wait(guard, [this] { return stopping || !clocks.empty(); });
      } else {
        wake.wait_for(guard, std::chrono::seconds(1));
      }
    }
  }
};

Watcher& watcher() {
  static Watcher w;
  return w;
}

HeadClock* clockOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<HeadClock*>(info->socket_context) : nullptr;
}

// A new request's clock starts now.
void arm(HeadClock* c) {
  if (c == nullptr) return;
  c->headIn.store(false);
  c->deadline.store(deadlineFromNow());
}

}  // namespace

void headDeadlineNotify(void*, MHD_Connection* connection, void** socketContext,
                        MHD_ConnectionNotificationCode code) {
  Watcher& w = watcher();
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int fd = info != nullptr ? ::fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (fd < 0) {
      // Without its own descriptor the connection keeps only the idle time-out.
      rt::logWarning("Request head deadline: ", "no descriptor");
      return;
    }
    auto* c = new (std::nothrow) HeadClock;
    if (c != nullptr) {
      c->fd = fd;
      arm(c);
    }
    // Nothing may be thrown back into the library.
    try {
      if (c == nullptr) throw std::bad_alloc();
      {
        std::lock_guard guard(w.lock);
        if (!w.thread.joinable() && !w.stopping) w.thread = std::thread([&w] { w.run(); });
        w.clocks.insert(c);
        *socketContext = c;
      }
      w.wake.notify_all();
    } catch (...) {
      rt::logWarning("Request head deadline: ", "no watcher");
      ::close(fd);
      delete c;
    }
    return;
  }
  auto* c = static_cast<HeadClock*>(*socketContext);
  if (c == nullptr) return;
  {
    std::lock_guard guard(w.lock);
    w.clocks.erase(c);
  }
  ::close(c->fd);
  delete c;
  *socketContext = nullptr;
}

void headArrived(MHD_Connection* connection) {
  if (HeadClock* c = clockOf(connection)) c->headIn.store(true);
}

void requestArrived(MHD_Connection* connection) {
  if (HeadClock* c = clockOf(connection)) c->deadline.store(HeadClock::kDisarmed);
}

void requestEnded(MHD_Connection* connection) { arm(clockOf(connection)); }

void stopHeadDeadlines() {
  Watcher& w = watcher();
  {
    std::lock_guard guard(w.lock);
    w.stopping = true;
  }
  w.wake.notify_all();
  if (w.thread.joinable()) w.thread.join();
}

}  // namespace brix::service
