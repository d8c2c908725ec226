#pragma once
// Keeping a component's new windows on top during an adapter call. A
// watcher takes a snapshot of the existing top-level windows, then every
// 300 ms makes each new window of the watched process (or of all processes)
// top-most. It is stopped by a flag and joined, never cancelled.
#include <cstdint>

namespace brix::window {
class WindowSystem;
}

namespace brix::service {

// The window system the watcher works through; NULL (the default) watches
// nothing. The object must outlive every watch.
void setWindowSystem(window::WindowSystem* system);

void startTopUI(std::int32_t pid, bool allProcesses);
void stopTopUI();
bool isTopUIRunning();

namespace test {
// The time between two rounds of the watcher (300 ms; 0 restores it).
void setTopUIInterval(int milliseconds);
}  // namespace test

}  // namespace brix::service
