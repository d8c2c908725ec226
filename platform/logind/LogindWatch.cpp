#include "platform/logind/LogindWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/session/SessionEvents.h"
#include "platform/core/UniqueFd.h"

namespace brix::session {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kUserInterface = "org.freedesktop.login1.User";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// A logind that doesn't answer must not hold up the program's start.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// An sd_bus_error freed on every path.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (sd_bus_error_is_set(&e)) return std::string(e.name) + (e.message ? std::string(": ") + e.message : "");
    return std::strerror(-r);
  }
};

// The running watch. Its bus is used by the watch thread only, once started.
struct Watch {
  std::mutex lock;  // start and stop
  BusPtr bus;
  SlotPtr lockSlot, unlockSlot, propertiesSlot;
  UniqueFd stop;  // eventfd: written to end the thread
  std::thread thread;
  std::string path;
  // The last known states: 0, 1, or -1 unknown. Locked is set by the Lock
  // and Unlock signals and by the LockedHint property (desktops that lock
  // on their own set only the hint). Written by the watch thread, read by
  // a start that finds it running.
  std::atomic<int> active{-1};
  std::atomic<int> locked{-1};
};
Watch& watch() {
  static Watch* w = new Watch;  // lives as long as the process
  return *w;
}

// A boolean property of the session: 0 or 1, or a negative error.
int readFlag(sd_bus* bus, const std::string& path, const char* name, BusError& error) {
  int value = 0;
  const int r =
      sd_bus_get_property_trivial(bus, kService, path.c_str(), kSessionInterface, name, &error.e, 'b', &value);
  return r < 0 ? r : (value != 0 ? 1 : 0);
}

// A change of Active or LockedHint is one notice; the same state told again
// is none.
void deliverActive(Watch& w, int active) {
  if (active < 0 || active == w.active) return;
  w.active = active;
  SessionEvents::inject(active != 0 ? kConsoleConnect : kConsoleDisconnect);
}

void deliverLockedHint(Watch& w, int locked) {
  if (locked < 0 || locked == w.locked) return;
  w.locked = locked;
  SessionEvents::inject(locked != 0 ? kSessionLock : kSessionUnlock);
}

// The Lock and Unlock signals are logind's requests: each one is a notice.
int onLock(sd_bus_message*, void* data, sd_bus_error*) {
  static_cast<Watch*>(data)->locked = 1;
  SessionEvents::inject(kSessionLock);
  return 0;
}

int onUnlock(sd_bus_message*, void* data, sd_bus_error*) {
  static_cast<Watch*>(data)->locked = 0;
  SessionEvents::inject(kSessionUnlock);
  return 0;
}

// PropertiesChanged(s interface, a{sv} changed, as invalidated): a changed
// Active or LockedHint carries its value; an invalidated one is read again.
int onProperties(sd_bus_message* m, void* data, sd_bus_error*) {
  Watch& w = *static_cast<Watch*>(data);
  const char* interface = nullptr;
  if (sd_bus_message_read(m, "s", &interface) < 0 || interface == nullptr ||
      std::strcmp(interface, kSessionInterface) != 0) {
    return 0;
  }
  struct Followed {
    const char* name;
    int value = -1;
    bool reread = false;
  } followed[] = {{"Active"}, {"LockedHint"}};
  const auto find = [&](const char* name) -> Followed* {
    for (Followed& f : followed) {
      if (name != nullptr && std::strcmp(name, f.name) == 0) return &f;
    }
    return nullptr;
  };
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return 0;
    if (Followed* f = find(name)) {
      int value = 0;
      if (sd_bus_message_read(m, "v", "b", &value) < 0) return 0;
      f->value = value != 0 ? 1 : 0;
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return 0;
    }
    if (sd_bus_message_exit_container(m) < 0) return 0;
  }
  if (sd_bus_message_exit_container(m) < 0) return 0;
  if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
    const char* name = nullptr;
    while (sd_bus_message_read(m, "s", &name) > 0) {
      if (Followed* f = find(name)) f->reread = true;
    }
    sd_bus_message_exit_container(m);
  }
  for (Followed& f : followed) {
    if (f.value < 0 && f.reread) {
      BusError error;
      f.value = readFlag(w.bus.get(), w.path, f.name, error);
    }
  }
  deliverActive(w, followed[0].value);
  deliverLockedHint(w, followed[1].value);
  return 0;
}

// The object path of session `id`.
int sessionById(sd_bus* bus, const char* id, std::string& path, BusError& error) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetSession", &error.e, &raw, "s", id);
  MessagePtr reply(raw);
  if (r < 0) return r;
  const char* p = nullptr;
  r = sd_bus_message_read(reply.get(), "o", &p);
  if (r < 0) return r;
  path = p;
  return 0;
}

// The object path of the user's display session (User.Display); -ENOENT
// when the user has none.
int displaySession(sd_bus* bus, std::string& path, BusError& error) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetUser", &error.e, &raw, "u",
                             static_cast<std::uint32_t>(::getuid()));
  MessagePtr reply(raw);
  if (r < 0) return r;
  const char* userPath = nullptr;
  r = sd_bus_message_read(reply.get(), "o", &userPath);
  if (r < 0) return r;
  const std::string user = userPath;
  raw = nullptr;
  r = sd_bus_get_property(bus, kService, user.c_str(), kUserInterface, "Display", &error.e, &raw, "(so)");
  MessagePtr display(raw);
  if (r < 0) return r;
  const char* id = nullptr;
  const char* p = nullptr;
  r = sd_bus_message_read(display.get(), "(so)", &id, &p);
  if (r < 0) return r;
  if (p == nullptr || std::strcmp(p, "/") == 0) return -ENOENT;
  path = p;
  return 0;
}

// $XDG_SESSION_ID, else the session of this process's cgroup, else the
// user's display session.
int findSession(sd_bus* bus, std::string& path, std::string& why) {
  BusError error;
  if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && *id != '\0') {
    const int r = sessionById(bus, id, path, error);
    if (r >= 0) return r;
    why = "session " + std::string(id) + ": " + error.text(r);
    return r;
  }
  char* own = nullptr;
  if (sd_pid_get_session(0, &own) >= 0 && own != nullptr) {
    std::unique_ptr<char, decltype(&std::free)> id(own, &std::free);
    const int r = sessionById(bus, id.get(), path, error);
    if (r >= 0) return r;
    why = "session " + std::string(id.get()) + ": " + error.text(r);
    return r;
  }
  const int r = displaySession(bus, path, error);
  if (r < 0) why = r == -ENOENT && !sd_bus_error_is_set(&error.e) ? "no session of this user" : error.text(r);
  return r;
}

int pollTimeout(sd_bus* bus) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowUsec =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (until <= nowUsec) return 0;
  const std::uint64_t ms = (until - nowUsec + 999) / 1000;
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// Dispatches the bus until stopped or until the bus goes away.
void run(Watch& w) {
  sd_bus* bus = w.bus.get();
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;  // the bus is gone: no more notices
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {w.stop.get(), POLLIN, 0}};
    if (fds[0].fd < 0 || fds[0].events < 0) return;
    if (::poll(fds, 2, pollTimeout(bus)) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

}  // namespace

LogindStart startLogindWatch() {
  using State = LogindStart::State;
  Watch& w = watch();
  std::lock_guard<std::mutex> guard(w.lock);
  if (w.thread.joinable()) return {State::Running, w.path, w.locked == 1, w.active != 0};
  if (const char* on = std::getenv("BRIX_LOGIND"); on != nullptr && std::strcmp(on, "0") == 0) {
    return {State::Off, {}};
  }

  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  BusPtr bus(raw);
  if (r < 0) return {State::NoBus, std::strerror(-r)};
  sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);

  std::string path, why;
  if (findSession(bus.get(), path, why) < 0) return {State::NoSession, why};
  BusError error;
  const int active = readFlag(bus.get(), path, "Active", error);
  if (active < 0) return {State::NoSession, path + ": " + error.text(active)};
  BusError hintError;
  const int locked = readFlag(bus.get(), path, "LockedHint", hintError);

  // The slots take `w` as their data; nothing runs them before the thread.
  sd_bus_slot* lockSlot = nullptr;
  sd_bus_slot* unlockSlot = nullptr;
  sd_bus_slot* propertiesSlot = nullptr;
  r = sd_bus_match_signal(bus.get(), &lockSlot, kService, path.c_str(), kSessionInterface, "Lock", onLock, &w);
  SlotPtr lockHold(lockSlot);
  if (r >= 0) {
    r = sd_bus_match_signal(bus.get(), &unlockSlot, kService, path.c_str(), kSessionInterface, "Unlock",
                            onUnlock, &w);
  }
  SlotPtr unlockHold(unlockSlot);
  if (r >= 0) {
    r = sd_bus_match_signal(bus.get(), &propertiesSlot, kService, path.c_str(), kProperties,
                            "PropertiesChanged", onProperties, &w);
  }
  SlotPtr propertiesHold(propertiesSlot);
  if (r < 0) return {State::Failed, std::string("match: ") + std::strerror(-r)};

  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stop.get() < 0) return {State::Failed, std::string("eventfd: ") + std::strerror(errno)};

  w.bus = std::move(bus);
  w.lockSlot = std::move(lockHold);
  w.unlockSlot = std::move(unlockHold);
  w.propertiesSlot = std::move(propertiesHold);
  w.stop.reset(stop.release());
  w.path = path;
  w.active = active;
  w.locked = locked < 0 ? 0 : locked;
  try {
    w.thread = std::thread([&w] { run(w); });
  } catch (const std::system_error& e) {
    w.lockSlot.reset();
    w.unlockSlot.reset();
    w.propertiesSlot.reset();
    w.bus.reset();
    w.stop.reset();
    return {State::Failed, e.what()};
  }
  return {State::Running, path, w.locked == 1, w.active != 0};
}

void stopLogindWatch() {
  Watch& w = watch();
  std::lock_guard<std::mutex> guard(w.lock);
  if (!w.thread.joinable()) return;
  const std::uint64_t one = 1;
  while (::write(w.stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  w.thread.join();
  w.lockSlot.reset();
  w.unlockSlot.reset();
  w.propertiesSlot.reset();
  w.bus.reset();
  w.stop.reset();
  w.path.clear();
  w.active = -1;
  w.locked = -1;
}

}  // namespace brix::session
