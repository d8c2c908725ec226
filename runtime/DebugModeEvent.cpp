#include "runtime/DebugModeEvent.h"

#include <memory>
#include <mutex>

namespace brix::rt {
namespace {

std::mutex g_lock;
// Open for the life of the process once opened.
ipc::NamedEvent* g_event = nullptr;

}  // namespace

bool openDebugStatusUpdateEvent() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_event != nullptr) return false;
  auto event = std::make_unique<ipc::NamedEvent>();
  if (event->openExisting(kDebugModeEventName) != ipc::NamedEvent::OpenResult::Ok) return false;
  g_event = event.release();
  return true;
}

ipc::NamedEvent* debugStatusUpdateEvent() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_event;
}

}  // namespace brix::rt
