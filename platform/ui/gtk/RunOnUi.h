#pragma once
// Hands work to the thread that runs the GTK main loop (the default main
// context) and waits until it ran there; on that thread it runs at once.
#include <glib.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace brix::ui::gtk {

inline void runOnUiThread(const std::function<void()>& work) {
  struct Call {
    const std::function<void()>* work = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } call;
  call.work = &work;
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        Call* c = static_cast<Call*>(p);
        (*c->work)();
        std::lock_guard<std::mutex> hold(c->m);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock<std::mutex> hold(call.m);
  call.cv.wait(hold, [&] { return call.done; });
}

}  // namespace brix::ui::gtk
