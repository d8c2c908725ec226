// The receivers inside one process: the endpoint "window" and the Lock Mode
// poller of one channel, with counting hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
