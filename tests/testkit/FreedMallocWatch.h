#pragma once
// The freed-block watch for malloc blocks too: with the test linked with
// -Wl,--wrap=free, every free() of the test binary and of the static
// libraries in it goes through here and is checked for the marker first.
// Included in exactly one source file (instead of FreedBlockWatch.h).
#include "tests/testkit/FreedBlockWatch.h"

extern "C" void __real_free(void* p);

extern "C" __attribute__((visibility("default"))) void __wrap_free(void* p) {
  namespace freed = brix::testkit::freed;
  if (p != nullptr && freed::g_watching.load() && !freed::t_checked) {
    const std::size_t n = malloc_usable_size(p);
    if (memmem(p, n, freed::g_marker.data(), freed::g_marker.size()) != nullptr) freed::g_found.fetch_add(1);
  }
  __real_free(p);
}
