// listen CHANNEL: runs the IPC receivers of CHANNEL with hooks that print
//   "start", "stop", "restart" and "final"; prints "listening" once started
//   and exits 0 after the final function (a Suicide instruction).
// send FROM TO INSTRUCTION [MESSAGE]: sends one instruction both ways
//   (endpoint and Lock Mode); prints "sent".
// pulse: opens or creates the debug-mode event and pulses it; "pulsed".
// wait-event [MS]: opens the existing debug-mode event, prints "waiting"
//   once waiting, then "signalled" (exit 0) or "timeout" (exit 1); without
//   the event "no-event" (exit 2).
// All of them log through the log ini, as the programs do.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Probe.h"
#include "runtime/DebugModeEvent.h"
#include "runtime/IPCReceiver.h"
#include "runtime/IPCSender.h"
#include "runtime/Tool.h"

namespace {

std::mutex g_lock;
std::condition_variable g_done;
bool g_final = false;

void say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

void onFinal() {
  say("final");
  std::lock_guard<std::mutex> g(g_lock);
  g_final = true;
  g_done.notify_all();
}
void onStart() { say("start"); }
void onStop() { say("stop"); }
void onRestart() { say("restart"); }

int runListen(const probe::Args& args) {
  if (args.size() != 1) return probe::kUsage;
  brix::rt::setLog("rt_probe");
  brix::rt::IPCHooks hooks;
  hooks.finalFunction = onFinal;
  hooks.startFunction = onStart;
  hooks.stopFunction = onStop;
  hooks.restartFunction = onRestart;
  brix::rt::setIPCHooks(hooks);
  brix::rt::startIPCReceiver(args[0].c_str());
  say("listening");
  // The final function stands for the program's main loop ending.
  std::unique_lock<std::mutex> g(g_lock);
  g_done.wait(g, [] { return g_final; });
  g.unlock();
  brix::rt::stopIPCReceiver();
  return 0;
}

int runSend(const probe::Args& args) {
  if (args.size() < 3 || args.size() > 4) return probe::kUsage;
  brix::rt::setLog("rt_probe");
  brix::rt::sendIPCMsgWin(args[0].c_str(), args[1].c_str(), args[2].c_str(),
                          args.size() > 3 ? args[3].c_str() : "");
  say("sent");
  return 0;
}

int runPulse(const probe::Args& args) {
  if (!args.empty()) return probe::kUsage;
  brix::ipc::NamedEvent event;
  if (event.create(brix::rt::kDebugModeEventName) != brix::ipc::NamedEvent::OpenResult::Ok ||
      !event.pulse()) {
    say("error");
    return 1;
  }
  say("pulsed");
  return 0;
}

int runWaitEvent(const probe::Args& args) {
  if (args.size() > 1) return probe::kUsage;
  const int timeoutMs =
      args.empty() ? brix::ipc::NamedEvent::kInfinite : std::atoi(args[0].c_str());
  if (!brix::rt::openDebugStatusUpdateEvent()) {
    say("no-event");
    return 2;
  }
  const auto r = brix::rt::debugStatusUpdateEvent()->wait(timeoutMs, [] { say("waiting"); });
  if (r == brix::ipc::NamedEvent::WaitResult::Signalled) {
    say("signalled");
    return 0;
  }
  say(r == brix::ipc::NamedEvent::WaitResult::Timeout ? "timeout" : "error");
  return 1;
}

const probe::Registration kListen{"listen", "listen CHANNEL", &runListen};
const probe::Registration kSend{"send", "send FROM TO INSTRUCTION [MESSAGE]", &runSend};
const probe::Registration kPulse{"pulse", "pulse", &runPulse};
const probe::Registration kWaitEvent{"wait-event", "wait-event [MS]", &runWaitEvent};

}  // namespace
