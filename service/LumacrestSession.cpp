#include "service/LumacrestSession.h"

namespace brix::service {

std::recursive_mutex& dispatchLock() {
  static std::recursive_mutex lock;
  return lock;
}

void initLumacrestSession() {}
bool stampSession(int) { return false; }
void clearSessionStamp(int) {}
int getOldestSessionIndex() { return -1; }
void releaseSession(int) {}
void releaseAllAdapters() { std::lock_guard lock(dispatchLock()); }

rt::JsonMap* handleLumacrestSession(const rt::JsonMap* request, const char* origin) {
  std::lock_guard lock(dispatchLock());
  if (request == nullptr || origin == nullptr) return nullptr;
  rt::JsonMap* answer = rt::newJsonMap();
  if (answer != nullptr) rt::setJsonMapResult(answer, 61001);
  return answer;
}

}  // namespace brix::service
