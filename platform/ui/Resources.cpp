/*
 * Looks up a module's resources by id with linear scans over its spans, and keeps an atomic
 * pointer to the main module's resources.
 */
#include "platform/ui/Resources.h"

#include <atomic>

namespace brix::ui {

namespace {
// Not owned: the module set here must stay valid for as long as mainResources() may return it.
std::atomic<const ResourceModule*> g_main{nullptr};
}

// On a repeated id the first entry in the span wins; the same holds for bitmaps and strings.
const DialogTemplate* ResourceModule::findTemplate(int id) const noexcept {
  for (const DialogTemplate& t : templates) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

const Bitmap* ResourceModule::findBitmap(int id) const noexcept {
  for (const Bitmap& b : bitmaps) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

bool ResourceModule::loadString(int id, std::u16string& out) const {
  for (const StringEntry& s : strings) {
    if (s.id == id) {
      out.assign(s.text);
      return true;
    }
  }
  return false;
}

void setMainResources(const ResourceModule* module) noexcept { g_main.store(module); }

const ResourceModule* mainResources() noexcept { return g_main.load(); }

}  // namespace brix::ui
