// The receivers inside one process: the endpoint "window" and the Lock Mode
// poller of one channel, with counting hooks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/NamedMutex.h"
#include "platform/ipc/MsgEndpoint.h"
#include "platform/session/SessionEvents.h"
#include "runtime/IPCReceiver.h"
#include "runtime/Message.h"
#include "runtime/Tool.h"
#include "runtime/ZQLog.h"
#include "tests/testkit/WaitFor.h"

using namespace brix::rt;
using brix::ipc::MsgEndpoint;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChannel = "BrixLumacrest.exe";

std::atomic<int> g_final{0}, g_start{0}, g_stop{0}, g_restart{0};
std::atomic<bool> g_paused{false};

void countFinal() { ++g_final; }
void countStart() { ++g_start; }
void countStop() { ++g_stop; }
void countRestart() { ++g_restart; }

IPCHooks allHooks(bool withPause) {
  IPCHooks h;
  h.finalFunction = countFinal;
  h.startFunction = countStart;
  h.stopFunction = countStop;
  h.restartFunction = countRestart;
  h.pauseFlag = withPause ? &g_paused : nullptr;
  return h;
}

using brix::testkit::waitFor;

std::string logPath() { return std::string(std::getenv("BRIX_TEST_RUN_DIR")) + "/receiver.log"; }

std::string logged() {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(std::getenv("BRIX_TEST_RUN_DIR"))) {
    if (e.path().filename().string().rfind("receiver", 0) == 0) {
      std::ifstream f(e.path());
      std::stringstream s;
      s << f.rdbuf();
      all += s.str();
    }
  }
  return all;
}

MsgEndpoint::SendResult sendText(const std::string& text) {
  return MsgEndpoint::sendCopyData(kChannel, 0, std::string(text.c_str(), text.size() + 1), 3000);
}

MsgEndpoint::SendResult sendInstruction(const char* instruction, const char* to = kChannel) {
  const auto m = createLumacrestMessage("LumacrestWorker", to, instruction);
  return sendText(serializeLumacrestMessage(*m));
}

class Receiver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setZQLog(logPath().c_str(), kLogDebug);
    setLogOn(true);
    setIPCHooks(allHooks(false));
    startIPCReceiver(kChannel);
    ASSERT_TRUE(waitFor([] { return MsgEndpoint::exists(kChannel); }));
  }
  static void TearDownTestSuite() {
    stopIPCReceiver();
    setIPCHooks({});
    setLogOn(false);
    setZQLog(nullptr, 0);
  }
  void SetUp() override {
    setIPCHooks(allHooks(false));
    g_final = g_start = g_stop = g_restart = 0;
    g_paused = false;
  }
};

}  // namespace

TEST_F(Receiver, EachInstructionReachesItsFunctionOnce) {
  ASSERT_EQ(sendInstruction(kInstructionStart), MsgEndpoint::SendResult::Replied);
  ASSERT_EQ(sendInstruction(kInstructionStop), MsgEndpoint::SendResult::Replied);
  ASSERT_EQ(sendInstruction(kInstructionRestart), MsgEndpoint::SendResult::Replied);
  // Synchronous: the functions have run when the sends return.
  EXPECT_EQ(g_start.load(), 1);
  EXPECT_EQ(g_stop.load(), 1);
  EXPECT_EQ(g_restart.load(), 1);
  const std::string log = logged();
  EXPECT_NE(log.find("Receive COPYDATA message: LumacrestInstruction_Restart"), std::string::npos);
  EXPECT_NE(log.find("Execute restart function"), std::string::npos);
}

TEST_F(Receiver, MissingFunctionsAreLoggedAndMonitorStartIsUnknownHere) {
  setIPCHooks({});
  ASSERT_EQ(sendInstruction(kInstructionStop), MsgEndpoint::SendResult::Replied);
  ASSERT_EQ(sendInstruction(kInstructionMonitorStart), MsgEndpoint::SendResult::Replied);
  const std::string log = logged();
  EXPECT_NE(log.find("No stop function"), std::string::npos);
  EXPECT_NE(log.find("Receive UNKNOW instruction: LumacrestInstruction_MonitorStart"),
            std::string::npos);
  EXPECT_NE(log.find("Receive UNKNOW message: "), std::string::npos);
}

TEST_F(Receiver, RefusedMessagesAreDroppedAndTheReceiverGoesOn) {
  const auto stale = [] {
    auto m = createLumacrestMessage("W", kChannel, kInstructionStart);
    const std::uint64_t old = std::stoull(timeValueText(*m), nullptr, 16) - 5;
    char tv[32];
    std::snprintf(tv, sizeof tv, "%llx", static_cast<unsigned long long>(old));
    m->timePiece1 = std::string(tv).substr(0, 3);
    m->timePiece2 = std::string(tv).substr(3, 4);
    m->timePiece3 = std::string(tv).substr(7);
    m->timePiece4 = "";
    m->HashValue = hashLumacrestMessage(*m).get();
    return serializeLumacrestMessage(*m);
  }();
  const std::string texts[] = {
      "garbage",
      "{\"From\":\"W\"}",
      stale,
  };
  for (const auto& t : texts) EXPECT_EQ(sendText(t), MsgEndpoint::SendResult::Replied);
  // Signed correctly, but for another channel.
  EXPECT_EQ(sendInstruction(kInstructionStart, "BrixLumacrestMonitor.exe"),
            MsgEndpoint::SendResult::Replied);
  EXPECT_EQ(g_start.load(), 0);
  const std::string log = logged();
  EXPECT_NE(log.find("Verify LumacrestMessage fail"), std::string::npos);
  EXPECT_NE(log.find("Replay attack"), std::string::npos);
  EXPECT_NE(log.find("Wrong receiver"), std::string::npos);
  ASSERT_EQ(sendInstruction(kInstructionStart), MsgEndpoint::SendResult::Replied);
  EXPECT_EQ(g_start.load(), 1);
}

TEST_F(Receiver, SessionLockPausesWithAPauseFlagElseRunsTheFinalFunction) {
  setIPCHooks(allHooks(true));
  struct Case {
    std::uint32_t code;
    bool paused;
    const char* line;
  } cases[] = {
      {brix::session::kSessionLock, true, "Receive windows lock signal"},
      {brix::session::kSessionUnlock, false, "Receive windows unlock signal"},
      {brix::session::kConsoleDisconnect, true, "Receive disconnect signal"},
      {brix::session::kConsoleConnect, false, "Receive connect signal"},
      {brix::session::kRemoteDisconnect, true, "Receive remote disconnect signal"},
      {brix::session::kRemoteConnect, false, "Receive remote connect signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    brix::session::SessionEvents::inject(c.code);
    EXPECT_TRUE(waitFor([&] { return g_paused.load() == c.paused; }));
    EXPECT_TRUE(waitFor([&] { return logged().find(c.line) != std::string::npos; }));
  }
  brix::session::SessionEvents::inject(brix::session::kSessionLogon);
  EXPECT_TRUE(waitFor([] {
    return logged().find("Receive unknow system signal: 5") != std::string::npos;
  }));
  EXPECT_EQ(g_final.load(), 0);
  // Without a pause flag (the main program) locking runs the final function.
  setIPCHooks(allHooks(false));
  brix::session::SessionEvents::inject(brix::session::kSessionLock);
  EXPECT_TRUE(waitFor([] { return g_final.load() == 1; }));
}

TEST_F(Receiver, LockModeActsOncePerHold) {
  auto lock = brix::NamedMutex::open(userMutexName(lockModeName(kChannel, kInstructionRestart)));
  ASSERT_TRUE(lock);
  for (int hold = 0; hold < 2; ++hold) {
    // A thread of its own holds the lock, as another process would.
    std::thread holder([&] {
      ASSERT_EQ(lock->acquire(1000), brix::NamedMutex::Acquire::Owned);
      std::this_thread::sleep_for(250ms);  // several poll rounds
      lock->release();
    });
    holder.join();
    EXPECT_TRUE(waitFor([&] { return g_restart.load() == hold + 1; }));
    // Seen free again before the next hold counts.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(g_restart.load(), 2);
  EXPECT_NE(logged().find("IPC Message Lock Mode: Recivie restart message"), std::string::npos);
}

TEST_F(Receiver, SecondReceiverOfTheChannelLogsCatastrophicFailure) {
  std::thread second([] { windowsAPIReceiver(kChannel); });
  second.join();
  EXPECT_NE(logged().find("[Catastrophic failure] Start Windows API IPC message receiver: Fail"),
            std::string::npos);
  // The first one still serves.
  EXPECT_EQ(sendInstruction(kInstructionStart), MsgEndpoint::SendResult::Replied);
  EXPECT_EQ(g_start.load(), 1);
}

TEST_F(Receiver, SuicideWithAFinalFunctionRunsItAndEndsThePoller) {
  ASSERT_EQ(sendInstruction(kInstructionSuicide), MsgEndpoint::SendResult::Replied);
  EXPECT_EQ(g_final.load(), 1);
  EXPECT_TRUE(isIPCReceiverStopped());
  EXPECT_NE(logged().find("Execute final function"), std::string::npos);
  // The window keeps serving until the program ends.
  EXPECT_EQ(sendInstruction(kInstructionStop), MsgEndpoint::SendResult::Replied);
  EXPECT_EQ(g_stop.load(), 1);
}

namespace {

// Holds the Lock Mode lock of an instruction on a channel from a thread of
// its own, as a sender in another process would, for a few poll rounds.
void holdLockModeSignal(const char* channel, const char* instruction) {
  auto lock = brix::NamedMutex::open(userMutexName(lockModeName(channel, instruction)));
  ASSERT_TRUE(lock);
  std::thread holder([&] {
    ASSERT_EQ(lock->acquire(1000), brix::NamedMutex::Acquire::Owned);
    std::this_thread::sleep_for(250ms);
    lock->release();
  });
  holder.join();
}

}  // namespace

TEST(LockModeOnlyReceiver, ServesItsChannelUntilStopIPCReceiver) {
  constexpr const char* kSecond = "BrixLumacrestMonitor.exe";
  setZQLog(logPath().c_str(), kLogDebug);
  setLogOn(true);
  setIPCHooks(allHooks(false));
  g_start = g_stop = 0;

  startLockModeReceiver(kSecond);
  startLockModeReceiver(kSecond);  // the channel is polled already
  EXPECT_TRUE(waitFor([] {
    return logged().find("IPC Message Lock Mode receiver already started: BrixLumacrestMonitor.exe") !=
           std::string::npos;
  }));
  // No window: only the lock of its own channel is a signal.
  EXPECT_FALSE(MsgEndpoint::exists(kSecond));
  holdLockModeSignal(kSecond, kInstructionStop);
  EXPECT_TRUE(waitFor([] { return g_stop.load() == 1; }));
  holdLockModeSignal(kChannel, kInstructionStart);
  EXPECT_EQ(g_start.load(), 0);

  // stopIPCReceiver ends it: its thread is joined, so a later hold is seen by nobody.
  stopIPCReceiver();
  holdLockModeSignal(kSecond, kInstructionStop);
  EXPECT_EQ(g_stop.load(), 1);

  // And it can be started again.
  startLockModeReceiver(kSecond);
  holdLockModeSignal(kSecond, kInstructionStop);
  EXPECT_TRUE(waitFor([] { return g_stop.load() == 2; }));
  stopIPCReceiver();
  setIPCHooks({});
  setLogOn(false);
  setZQLog(nullptr, 0);
}

namespace {

constexpr const char* kOwnChannel = "BrixLumacrestWatchdog";

std::string ownLock(const char* instruction) { return userMutexName(lockModeName(kOwnChannel, instruction)); }

// Holds an instruction's lock of kOwnChannel from a thread of its own, as
// another process would, until the receiver has acted on it (its counter
// moved): no hold is cut short by the clock, so a receiver that never sees
// it fails the wait.
class HeldUntilActed {
 public:
  explicit HeldUntilActed(const char* instruction = kInstructionStop, std::atomic<int>& acted = g_stop) {
    holder_ = std::thread([this, instruction, &acted] {
      auto lock = brix::NamedMutex::open(ownLock(instruction));
      if (!lock || lock->acquire(0) != brix::NamedMutex::Acquire::Owned) return;
      held_ = true;
      waitFor([&acted] { return acted.load() > 0; });
      lock->release();
    });
    EXPECT_TRUE(waitFor([this] { return held_.load(); }));
  }
  ~HeldUntilActed() { holder_.join(); }

 private:
  std::atomic<bool> held_{false};
  std::thread holder_;
};

// The sum of count(file) over one file of /proc/self/task/<thread> of every
// thread of this process but the caller's.
template <typename Count>
long overOtherThreads(const char* file, Count count) {
  long n = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / file);
    n += count(in);
  }
  return n;
}

// Their context switches.
long othersSwitches() {
  return overOtherThreads("status", [](std::ifstream& status) {
    long n = 0;
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        n += std::stol(line.substr(line.find(':') + 1));
      }
    }
    return n;
  });
}

// Their processor time, in clock ticks.
long othersTicks() {
  return overOtherThreads("stat", [](std::ifstream& stat) {
    const std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos) return 0L;
    std::istringstream fields(all.substr(close + 1));
    std::string field;
    long n = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) n += std::stol(field);
    return n;
  });
}

// Starts kOwnChannel's receiver from a thread of its own in which
// inotify_init1(2) answers EMFILE, as it does once the user's inotify
// instances are used up. The receiver's thread inherits the filter; the
// rest of the process keeps its watches. False when the filter cannot be set.
bool startReceiverWithoutAWatch() {
  bool started = false;
  std::thread starter([&started] {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offsetof(seccomp_data, nr))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init1, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
      return;
    startLockModeReceiver(kOwnChannel);
    started = true;
  });
  starter.join();
  return started;
}

class LockModeWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    setZQLog(logPath().c_str(), kLogDebug);
    setLogOn(true);
    setIPCHooks(allHooks(false));
    g_stop = g_restart = 0;
  }
  void TearDown() override {
    stopIPCReceiver();
    setIPCHooks({});
    setLogOn(false);
    setZQLog(nullptr, 0);
  }
};

}  // namespace

TEST_F(LockModeWaits, AHoldTakenBeforeTheReceiverStartsIsActedOn) {
  HeldUntilActed hold;
  startLockModeReceiver(kOwnChannel);
  EXPECT_TRUE(waitFor([] { return g_stop.load() == 1; }));
}

TEST_F(LockModeWaits, AnIdleReceiverSleepsAndAHoldWakesIt) {
  startLockModeReceiver(kOwnChannel);
  // Asleep: some stretch of 300 ms passes without a thread of this process
  // waking (a receiver that polls wakes every round, and never passes).
  EXPECT_TRUE(waitFor([] {
    const long before = othersSwitches();
    std::this_thread::sleep_for(300ms);
    return othersSwitches() - before <= 1;
  }));
  HeldUntilActed hold;
  EXPECT_TRUE(waitFor([] { return g_stop.load() == 1; }));
}

// A locker outside this system (util-linux flock, a script) opens the lock
// file, then takes the lock; it tells the receiver nothing more.
TEST_F(LockModeWaits, AnOutsideLockerIsSeenWhileItHolds) {
  startLockModeReceiver(kOwnChannel);
  const std::string path = brix::NamedMutex::lockPath(ownLock(kInstructionStop));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(waitFor([] { return g_stop.load() == 1; }));
  ::close(fd);
}

TEST_F(LockModeWaits, TheLocksFolderRemovedAndMadeAgainStillCarriesInstructions) {
  startLockModeReceiver(kOwnChannel);
  const std::filesystem::path locks = std::filesystem::path(brix::NamedMutex::lockPath(ownLock(kInstructionStop))).parent_path();
  std::filesystem::remove_all(locks);
  {
    HeldUntilActed hold;  // its lock file makes the folder again, if the receiver has not
    EXPECT_TRUE(waitFor([] { return g_stop.load() == 1; }));
  }
  // And another in the folder made again.
  HeldUntilActed another(kInstructionRestart, g_restart);
  EXPECT_TRUE(waitFor([] { return g_restart.load() == 1; }));
}

// Without a watch of the locks folder the locks are polled every round: a
// sender's brief hold (about 100 ms; longer here when the machine is loaded)
// is seen each time, while the watch is tried again at a slower pace and the
// receiver does not spin between its rounds. The holds alternate between two
// instructions, so that each lock has long been free again when it is next
// held.
TEST_F(LockModeWaits, WithoutAWatchEachBriefHoldIsSeen) {
  if (!startReceiverWithoutAWatch()) GTEST_SKIP() << "no seccomp filter here to make the watch fail";
  ASSERT_TRUE(waitFor([] { return logged().find("IPC Message Lock Mode: watch fail: ") != std::string::npos; }));
  // Some stretch of half a second in which the other threads use less than
  // a quarter of it (a receiver that spins uses all it is given).
  const long tick = ::sysconf(_SC_CLK_TCK);
  EXPECT_TRUE(waitFor([tick] {
    const long before = othersTicks();
    std::this_thread::sleep_for(500ms);
    return (othersTicks() - before) * 4 < tick / 2;
  }));
  constexpr int kHoldsEach = 3;
  const auto hold = 100ms * brix::testkit::loadFactor();
  auto stop = brix::NamedMutex::open(ownLock(kInstructionStop));
  auto restart = brix::NamedMutex::open(ownLock(kInstructionRestart));
  ASSERT_TRUE(stop && restart);
  for (int i = 0; i < 2 * kHoldsEach; ++i) {
    brix::NamedMutex& lock = i % 2 == 0 ? *stop : *restart;
    ASSERT_EQ(lock.acquire(1000), brix::NamedMutex::Acquire::Owned);
    std::this_thread::sleep_for(hold);
    lock.release();
    std::this_thread::sleep_for(hold);
  }
  EXPECT_TRUE(waitFor([] { return g_stop.load() == kHoldsEach && g_restart.load() == kHoldsEach; }, 2s));
  EXPECT_EQ(g_stop.load(), kHoldsEach);
  EXPECT_EQ(g_restart.load(), kHoldsEach);
}
