#pragma once
// Hands work to the thread that runs the GTK main loop (the default main
// context) and waits until it ran there. With a bound, work the UI thread
// has not begun when it passes is dropped (it never runs, and false is
// answered); work it began runs to its end, which the caller waits for. The
// hand-over is shared, so a dropped one stays valid for the UI thread.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace brix::ui::gtk {

inline bool runOnUiThread(const std::function<void()>& work,
                          std::optional<std::chrono::milliseconds> bound = std::nullopt) {
  struct Call {
    const std::function<void()>* work = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool begun = false;
    bool done = false;
    bool dropped = false;
  };
  auto call = std::make_shared<Call>();
  call->work = &work;
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        const std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(p));
        Call& c = **held;
        {
          std::lock_guard<std::mutex> hold(c.m);
          if (c.dropped) return G_SOURCE_REMOVE;
          c.begun = true;
        }
        c.cv.notify_all();
        (*c.work)();
        {
          std::lock_guard<std::mutex> hold(c.m);
          c.done = true;
        }
        c.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Call>(call));
  std::unique_lock<std::mutex> hold(call->m);
  const auto begun = [&] { return call->begun; };
  if (!bound) {
    call->cv.wait(hold, begun);
  } else if (!call->cv.wait_for(hold, *bound, begun)) {
    call->dropped = true;
    return false;
  }
  call->cv.wait(hold, [&] { return call->done; });
  return true;
}

}  // namespace brix::ui::gtk
