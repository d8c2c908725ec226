#include "platform/session/SessionEvents.h"

#include <map>
#include <mutex>

namespace brix::session {
namespace {

struct Registry {
  // Held while callbacks run, so unsubscribe() waits for a running one.
  std::mutex lock;
  std::map<SessionEvents::Id, SessionEvents::Callback> callbacks;
  SessionEvents::Id next = 1;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

}  // namespace

SessionEvents::Id SessionEvents::subscribe(Callback cb) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  const Id id = r.next++;
  r.callbacks.emplace(id, std::move(cb));
  return id;
}

void SessionEvents::unsubscribe(Id id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  r.callbacks.erase(id);
}

void SessionEvents::inject(std::uint32_t code) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  for (auto& [id, cb] : r.callbacks) {
    if (cb) cb(code);
  }
}

}  // namespace brix::session
