#include "service/LumacrestValue.h"

namespace brix::service {

void initLumacrestValueKey() {}
int setLumacrestValue(const char*, const char*, std::int32_t, const char*) { return 61005; }
rt::Text getLumacrestValue(const char*, const char*) { return nullptr; }
void clearLumacrestValue(int) {}
void setUnlockURL(const char*) {}
void checkUnlockURL(const char*) {}
bool isUnlockURLAllowed() { return false; }
const std::vector<std::string>& unlockURLList() {
  static const std::vector<std::string> empty;
  return empty;
}
void clearUnlockURL() {}
bool globMatch(const char*, const char*) { return false; }
bool isOriginShape(const char*) { return false; }
namespace test {
void setValueClock(std::int64_t (*)()) {}
}  // namespace test

}  // namespace brix::service
