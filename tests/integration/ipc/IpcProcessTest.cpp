// Instructions across real processes: a probe process listens on a channel
// with hooks that print what they are asked to do; senders are the probe,
// an independent Python script and util-linux flock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string_view>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/MsgEndpoint.h"
#include "tests/testkit/WaitFor.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kChannel = "BrixLumacrest.exe";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string runDir() { return env("BRIX_TEST_RUN_DIR"); }

// A child process in its own process group, its stdout read line by line.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      if (wait(2000) == kStillRunning) {
        ::kill(pid_, SIGKILL);
        wait(-1);
      }
    }
    if (out_ >= 0) ::close(out_);
  }
  static constexpr int kStillRunning = -1000;

  pid_t pid() const { return pid_; }

  // Waits for a line equal to `line`; true when it came in time (the limit
  // grows with the machine's load).
  bool waitLine(const std::string& line, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit * brix::testkit::loadFactor();
    for (;;) {
      for (std::size_t i = next_; i < lines_.size(); ++i) {
        if (lines_[i] == line) {
          next_ = i + 1;
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
  }
  // Lines read so far (after draining what is there now).
  std::vector<std::string> lines() {
    while (readSome(0)) {
    }
    return lines_;
  }
  // Exit code, or kStillRunning after `ms` times the load factor (-1: no
  // limit).
  int wait(int ms) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) * brix::testkit::loadFactor();
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (ms >= 0 && std::chrono::steady_clock::now() > end) return kStillRunning;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  bool readSome(int ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  Child c(argv);
  const int rc = c.wait(20000);
  if (out != nullptr) {
    std::string all;
    for (const auto& l : c.lines()) all += l + "\n";
    *out = all;
  }
  return rc;
}

std::string readAll(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every log file of the run (the writer adds the date to the name).
std::string logged() {
  std::string all;
  for (const auto& e : fs::directory_iterator(runDir())) {
    if (e.path().filename().string().rfind("ipc-log", 0) == 0) all += readAll(e.path());
  }
  return all;
}

bool waitLogged(const std::string& text, std::chrono::milliseconds limit = 5s) {
  return brix::testkit::waitFor([&] { return logged().find(text) != std::string::npos; }, limit);
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

// Zombie children of a process.
int zombiesOf(pid_t parent) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readAll(e.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state == 'Z') {
      ++n;
    }
  }
  return n;
}

class IpcProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program folder holding the probe and the stub worker, so that the
    // probe finds "BrixLumacrestWorker" next to itself. Each case has a
    // folder of its own: a worker an earlier case started may still run
    // from its file, which cannot be written over then.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    prog_ = fs::path(runDir()) / ("prog-" + name);
    fs::create_directories(prog_);
    const fs::path tools = env("BRIX_TEST_TOOLS");
    fs::copy_file(tools / "rt_probe", prog_ / "rt_probe", fs::copy_options::overwrite_existing);
    fs::copy_file(tools / "stub_worker" / "BrixLumacrestWorker", prog_ / "BrixLumacrestWorker",
                  fs::copy_options::overwrite_existing);
    // Each test reads only its own log lines and worker starts.
    for (const auto& e : fs::directory_iterator(runDir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("ipc-log", 0) == 0 || name == "worker-argv.txt") fs::remove(e.path());
    }
    std::ofstream ini(fs::path(env("BRIX_WINDOWS_DIR")) / "BrixLumacrest.ini");
    ini << "[BrixLumacrest]\nLog File=" << runDir() << "/ipc-log.log\nLog Level=5\n";
  }

  std::unique_ptr<Child> listen() {
    auto l = std::make_unique<Child>(std::vector<std::string>{probe(), "listen", kChannel});
    EXPECT_TRUE(l->waitLine("listening"));
    return l;
  }
  std::string probe() const { return (prog_ / "rt_probe").string(); }

  int pySend(const std::vector<std::string>& args, std::string* out, int asUid = -1) {
    std::vector<std::string> argv;
    if (asUid >= 0) {
      const std::string id = std::to_string(asUid);
      // The system interpreter: one in root's home is out of another user's reach.
      argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/python3"};
    } else {
      argv = {"python3"};
    }
    argv.insert(argv.end(), {env("BRIX_SOURCE_DIR") + "/tests/integration/ipc/ipc_sender.py",
                             env("BRIX_SOURCE_DIR") + "/runtime/MessageConstant.h"});
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, out);
  }

  // The lock file of an instruction's Lock Mode mutex, by the layout of the
  // IPC folder: locks/<user>_<channel><instruction>.
  static std::string lockFile(const std::string& instruction) {
    const passwd* pw = ::getpwuid(::geteuid());
    const std::string user = pw != nullptr ? pw->pw_name : "uid" + std::to_string(::geteuid());
    return env("BRIX_IPC_DIR") + "/locks/" + user + "_" + kChannel + instruction;
  }
  // util-linux flock holds the lock while `sleep` runs: no project code.
  static int flockHold(const std::string& instruction, const char* seconds) {
    return run({"flock", lockFile(instruction), "sleep", seconds});
  }

  std::string workerStarts() const { return readAll(fs::path(runDir()) / "worker-argv.txt"); }

  fs::path prog_;
};

}  // namespace

TEST_F(IpcProcesses, ProbeSenderReachesEachRegisteredFunction) {
  auto l = listen();
  struct Case {
    const char* instruction;
    const char* hook;
  } cases[] = {{"LumacrestInstruction_Start", "start"},
               {"LumacrestInstruction_Stop", "stop"},
               {"LumacrestInstruction_Restart", "restart"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instruction);
    std::string out;
    ASSERT_EQ(run({probe(), "send", "LumacrestWorker", kChannel, c.instruction}, &out), 0);
    EXPECT_EQ(out, "sent\n");
    EXPECT_TRUE(l->waitLine(c.hook));
    EXPECT_TRUE(waitLogged(std::string("Receive COPYDATA message: ") + c.instruction));
  }
  EXPECT_TRUE(waitLogged("IPC Message Lock Mode: Recivie start message"));

  // MonitorStart: unknown to the window, starts the worker through Lock Mode.
  ASSERT_EQ(run({probe(), "send", "LumacrestWorker", kChannel, "LumacrestInstruction_MonitorStart"}), 0);
  EXPECT_TRUE(waitLogged("Receive UNKNOW instruction: LumacrestInstruction_MonitorStart"));
  EXPECT_TRUE(waitLogged("IPC Message Lock Mode: Recivie MonitorStart message"));
  brix::testkit::waitFor([&] { return !workerStarts().empty(); }, 5s);
  EXPECT_EQ(workerStarts(), "-start\n");

  // Suicide: the final function runs and the program ends with 0.
  ASSERT_EQ(run({probe(), "send", "LumacrestWorker", kChannel, "LumacrestInstruction_Suicide"}), 0);
  EXPECT_TRUE(l->waitLine("final"));
  EXPECT_EQ(l->wait(5000), 0);
  EXPECT_TRUE(waitLogged("Execute final function"));
}

TEST_F(IpcProcesses, IndependentPythonSenderIsAcceptedAndBadMessagesAreRefused) {
  auto l = listen();
  std::string out;
  ASSERT_EQ(pySend({"LumacrestWorker", kChannel, "LumacrestInstruction_Stop"}, &out), 0);
  EXPECT_EQ(out, "replied\n");
  // Copy data is synchronous: the function has run when the sender is answered.
  EXPECT_EQ(count(l->lines(), "stop"), 1u);
  EXPECT_TRUE(waitLogged("LumacrestMessage verify state: Success"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* logLine;
  } cases[] = {
      {"lower-case hash",
       {"LumacrestWorker", kChannel, "LumacrestInstruction_Start", "--lower-hash"},
       "LumacrestMessage verify state: Fail"},
      {"three seconds old",
       {"LumacrestWorker", kChannel, "LumacrestInstruction_Start", "--age", "3"},
       "LumacrestMessage verify fail: Replay attack"},
      {"addressed to another channel",
       {"LumacrestWorker", "BrixLumacrestMonitor.exe", "LumacrestInstruction_Start", "--channel",
        kChannel},
       "LumacrestMessage verify fail: Wrong receiver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(pySend(c.args, &out), 0);
    EXPECT_EQ(out, "replied\n");
    EXPECT_TRUE(waitLogged(c.logLine));
  }
  EXPECT_NE(logged().find("[Warning] [Warning] Verify LumacrestMessage fail"), std::string::npos);
  // The receiver is still there, and none of the refused ones got through.
  ASSERT_EQ(pySend({"LumacrestWorker", kChannel, "LumacrestInstruction_Restart"}, &out), 0);
  const auto lines = l->lines();
  EXPECT_EQ(count(lines, "restart"), 1u);
  EXPECT_EQ(count(lines, "start"), 0u);
}

TEST_F(IpcProcesses, LockModeByFlockDeliversOneInstructionPerHold) {
  auto l = listen();
  // The sender's 100 ms hold, and a far longer one.
  ASSERT_EQ(flockHold("LumacrestInstruction_Start", "0.1"), 0);
  ASSERT_EQ(flockHold("LumacrestInstruction_Restart", "0.6"), 0);
  ASSERT_EQ(flockHold("LumacrestInstruction_Start", "0.1"), 0);
  // A last signal after all holds have ended: the poller has probed the
  // others again by the time it acts on this one.
  ASSERT_EQ(flockHold("LumacrestInstruction_Stop", "0.1"), 0);
  ASSERT_TRUE(l->waitLine("stop"));
  const auto lines = l->lines();
  EXPECT_EQ(count(lines, "start"), 2u);
  EXPECT_EQ(count(lines, "restart"), 1u);

  ASSERT_EQ(flockHold("LumacrestInstruction_MonitorStart", "0.3"), 0);
  brix::testkit::waitFor([&] { return zombiesOf(l->pid()) + (workerStarts().empty() ? 1 : 0) == 0; }, 5s);
  EXPECT_EQ(workerStarts(), "-start\n");
  EXPECT_EQ(zombiesOf(l->pid()), 0);

  // A second instance gets no endpoint, but its poller still acts: Suicide
  // ends both, and their shared probes never count as a signal.
  auto second = std::make_unique<Child>(std::vector<std::string>{probe(), "listen", kChannel});
  ASSERT_TRUE(second->waitLine("listening"));
  EXPECT_TRUE(waitLogged("[Catastrophic failure] Start Windows API IPC message receiver: Fail"));
  ASSERT_EQ(flockHold("LumacrestInstruction_Suicide", "0.1"), 0);
  EXPECT_TRUE(l->waitLine("final"));
  EXPECT_TRUE(second->waitLine("final"));
  EXPECT_EQ(l->wait(5000), 0);
  EXPECT_EQ(second->wait(5000), 0);
  EXPECT_TRUE(waitLogged("IPC Message Lock Mode: Recivie Suicide message"));
  EXPECT_EQ(count(second->lines(), "start"), 0u);
}

TEST_F(IpcProcesses, ReceiverDropsAPeerOfAnotherUser) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
      ::access("/usr/bin/python3", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run a sender as another user";
  }
  // An IPC folder of its own on /tmp: some file systems that hold build
  // trees refuse other users whatever the modes say. The folders are then
  // opened just enough for the other user to reach the socket, so that only
  // the endpoint's own peer check stands in the way.
  char tmpl[] = "/tmp/brix-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string ipc = tmpl;
  const std::string savedIpc = env("BRIX_IPC_DIR");
  ::setenv("BRIX_IPC_DIR", ipc.c_str(), 1);
  struct Cleanup {
    std::string dir, saved;
    ~Cleanup() {
      ::setenv("BRIX_IPC_DIR", saved.c_str(), 1);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{ipc, savedIpc};
  // The receiver is an endpoint of this process: the programs' receivers
  // also keep their folders private every round, which would close them
  // again under the test.
  std::mutex lock;
  std::vector<std::string> drops;
  int handled = 0;
  brix::ipc::MsgEndpoint ep;
  ASSERT_EQ(ep.listen(
                kChannel, [&](const brix::ipc::MsgEndpoint::Message&) {
                  std::lock_guard<std::mutex> g(lock);
                  ++handled;
                },
                [&](std::string_view why) {
                  std::lock_guard<std::mutex> g(lock);
                  drops.emplace_back(why);
                }),
            brix::ipc::MsgEndpoint::ListenResult::Ok);
  std::thread loop([&] { ep.run(); });
  ::chmod(ipc.c_str(), 0711);
  ::chmod((ipc + "/sock").c_str(), 0711);
  ::chmod((ipc + "/sock/" + kChannel).c_str(), 0777);
  std::string out;
  EXPECT_EQ(pySend({"LumacrestWorker", kChannel, "LumacrestInstruction_Stop"}, &out, 65534), 0);
  EXPECT_EQ(out, "closed\n");
  // Our own uid gets through.
  EXPECT_EQ(pySend({"LumacrestWorker", kChannel, "LumacrestInstruction_Stop"}, &out), 0);
  EXPECT_EQ(out, "replied\n");
  ep.stop();
  loop.join();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(drops, std::vector<std::string>{"peer of another user"});
}

TEST_F(IpcProcesses, DebugModePulseReleasesPresentWaitersOnly) {
  std::string out;
  // Nobody waits yet: creates the event.
  ASSERT_EQ(run({probe(), "pulse"}, &out), 0);
  Child w1({probe(), "wait-event", "10000"});
  Child w2({probe(), "wait-event", "10000"});
  ASSERT_TRUE(w1.waitLine("waiting"));
  ASSERT_TRUE(w2.waitLine("waiting"));
  ASSERT_EQ(run({probe(), "pulse"}, &out), 0);
  EXPECT_TRUE(w1.waitLine("signalled"));
  EXPECT_TRUE(w2.waitLine("signalled"));
  EXPECT_EQ(w1.wait(5000), 0);
  EXPECT_EQ(w2.wait(5000), 0);
  // A waiter that starts after the pulse keeps waiting.
  Child late({probe(), "wait-event", "300"});
  EXPECT_TRUE(late.waitLine("waiting"));
  EXPECT_TRUE(late.waitLine("timeout"));
  EXPECT_EQ(late.wait(5000), 1);
}
