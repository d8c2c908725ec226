// The logind watch against python3-dbusmock's logind on a bus of its own
// ($BRIX_TEST_TOOLS/logind-mock): its session's signals and Active changes
// arrive as session codes, and every way of not finding logind is told.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/logind/LogindWatch.h"
#include "platform/session/SessionEvents.h"
#include "runtime/session/SessionNotices.h"

using brix::session::LogindStart;
using brix::session::SessionEvents;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSessionId = "c1";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

// The fake logind: a child fed commands on its standard input.
class FakeLogind {
 public:
  FakeLogind() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string tool = std::string(std::getenv("BRIX_TEST_TOOLS")) + "/logind-mock";
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(kSessionId), nullptr};
    if (posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    toMock_ = ::fdopen(in[1], "w");
    fromMock_ = ::fdopen(out[0], "r");
    const std::string first = readLine();
    const std::string prefix = "DBUS_SYSTEM_BUS_ADDRESS=";
    if (first.rfind(prefix, 0) == 0) address_ = first.substr(prefix.size());
  }
  ~FakeLogind() {
    if (toMock_ != nullptr) std::fclose(toMock_);  // its end of input stops it
    if (fromMock_ != nullptr) std::fclose(fromMock_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }
  // Runs one command; true when the fake did it.
  bool command(const std::string& line) {
    if (toMock_ == nullptr) return false;
    std::fprintf(toMock_, "%s\n", line.c_str());
    std::fflush(toMock_);
    return readLine() == "done";
  }

 private:
  std::string readLine() {
    char buf[512];
    if (fromMock_ == nullptr || std::fgets(buf, sizeof buf, fromMock_) == nullptr) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  FILE* toMock_ = nullptr;
  FILE* fromMock_ = nullptr;
  std::string address_;
};

// The codes delivered to a subscriber.
class Codes {
 public:
  Codes() : id_(SessionEvents::subscribe([this](std::uint32_t c) { add(c); })) {}
  ~Codes() { SessionEvents::unsubscribe(id_); }
  bool waitCount(std::size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, 30s, [&] { return codes_.size() >= n; });
  }
  std::vector<std::uint32_t> get() {
    std::lock_guard<std::mutex> g(lock_);
    return codes_;
  }

 private:
  void add(std::uint32_t c) {
    std::lock_guard<std::mutex> g(lock_);
    codes_.push_back(c);
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> codes_;
  SessionEvents::Id id_;
};

class Logind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeLogind;
    ASSERT_FALSE(fake_->address().empty()) << "the fake logind did not start";
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", fake_->address().c_str(), 1);
    ::setenv("XDG_SESSION_ID", kSessionId, 1);
    ::unsetenv("BRIX_LOGIND");
  }
  void TearDown() override { brix::session::stopLogindWatch(); }
  static FakeLogind* fake_;
};
FakeLogind* Logind::fake_ = nullptr;

}  // namespace

TEST_F(Logind, LockUnlockAndActiveChangesArriveAsSessionCodes) {
  Codes codes;
  const LogindStart started = brix::session::startLogindWatch();
  ASSERT_EQ(started.state, LogindStart::State::Running) << started.detail;
  EXPECT_EQ(started.detail, kSessionPath);
  // A second start keeps the running watch.
  EXPECT_EQ(brix::session::startLogindWatch().state, LogindStart::State::Running);

  // Each change of state is one notice; a state told again is none: the
  // first "active 1" (active from the start), the hint after the Lock
  // signal, the second "active 0".
  struct Step {
    const char* command;
    std::vector<std::uint32_t> codes;  // what it delivers
  } const steps[] = {
      {"active 1", {}},
      {"lock", {brix::session::kSessionLock}},
      {"lockedhint 1", {}},
      {"unlock", {brix::session::kSessionUnlock}},
      // A desktop that locks by itself only sets the hint.
      {"lockedhint 1", {brix::session::kSessionLock}},
      {"lockedhint 0", {brix::session::kSessionUnlock}},
      {"active 0", {brix::session::kConsoleDisconnect}},
      {"active 0", {}},
      {"active 1", {brix::session::kConsoleConnect}},
  };
  std::vector<std::uint32_t> expected;
  for (const Step& s : steps) {
    ASSERT_TRUE(fake_->command(s.command)) << s.command;
    expected.insert(expected.end(), s.codes.begin(), s.codes.end());
  }
  ASSERT_TRUE(codes.waitCount(expected.size()));
  EXPECT_EQ(codes.get(), expected);

  // Once stopped, nothing is delivered; a new start follows the session again.
  brix::session::stopLogindWatch();
  ASSERT_TRUE(fake_->command("lock"));
  ASSERT_EQ(brix::session::startLogindWatch().state, LogindStart::State::Running);
  ASSERT_TRUE(fake_->command("lock"));
  ASSERT_TRUE(codes.waitCount(expected.size() + 1));
  EXPECT_EQ(codes.get().back(), brix::session::kSessionLock);
  EXPECT_EQ(codes.get().size(), expected.size() + 1);
}

// The state at start is no notice of the watch; a program that starts in a
// locked or inactive session is told it as one (a lock wins).
TEST_F(Logind, ASessionAwayAtStartIsToldAsItsNotice) {
  struct Case {
    const char* hint;
    const char* active;
    bool locked, isActive;
    std::vector<std::uint32_t> codes;
  } const cases[] = {
      {"lockedhint 0", "active 1", false, true, {}},
      {"lockedhint 1", "active 1", true, true, {brix::session::kSessionLock}},
      {"lockedhint 0", "active 0", false, false, {brix::session::kConsoleDisconnect}},
      {"lockedhint 1", "active 0", true, false, {brix::session::kSessionLock}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hint) + ", " + c.active);
    ASSERT_TRUE(fake_->command(c.hint));
    ASSERT_TRUE(fake_->command(c.active));
    {
      Codes codes;
      const LogindStart watched = brix::session::startLogindWatch();
      ASSERT_EQ(watched.state, LogindStart::State::Running) << watched.detail;
      EXPECT_EQ(watched.locked, c.locked);
      EXPECT_EQ(watched.active, c.isActive);
      EXPECT_TRUE(codes.get().empty());
      brix::session::stopLogindWatch();
    }
    Codes codes;
    const LogindStart started = brix::rt::startSessionNotices();
    EXPECT_EQ(brix::rt::sessionAwayAtStart(started), !c.codes.empty());
    EXPECT_EQ(codes.get(), c.codes);
    brix::rt::stopSessionNotices();
  }
  ASSERT_TRUE(fake_->command("lockedhint 0"));
  ASSERT_TRUE(fake_->command("active 1"));
}

TEST_F(Logind, WithoutABusOrSessionTheWatchSaysWhyAndStaysOff) {
  const std::string missingBus = "unix:path=/nonexistent/brix-no-such-bus";
  struct Case {
    const char* name;
    const char* logind;  // BRIX_LOGIND, or nullptr
    std::string bus;     // DBUS_SYSTEM_BUS_ADDRESS, empty: the fake's
    const char* session;
    LogindStart::State state;
  } const cases[] = {
      {"switched off", "0", "", kSessionId, LogindStart::State::Off},
      {"no bus", nullptr, missingBus, kSessionId, LogindStart::State::NoBus},
      {"unknown session", nullptr, "", "c9", LogindStart::State::NoSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.logind != nullptr) {
      ::setenv("BRIX_LOGIND", c.logind, 1);
    } else {
      ::unsetenv("BRIX_LOGIND");
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.bus.empty() ? fake_->address().c_str() : c.bus.c_str(), 1);
    ::setenv("XDG_SESSION_ID", c.session, 1);
    const LogindStart started = brix::session::startLogindWatch();
    EXPECT_EQ(started.state, c.state) << started.detail;
    if (c.state != LogindStart::State::Off) {
      EXPECT_FALSE(started.detail.empty());
    }
    brix::session::stopLogindWatch();
  }
}
