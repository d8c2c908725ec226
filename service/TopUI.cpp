#include "service/TopUI.h"

namespace brix::service {

void setWindowSystem(window::WindowSystem*) {}
void startTopUI(std::int32_t, bool) {}
void stopTopUI() {}
bool isTopUIRunning() { return false; }

}  // namespace brix::service
