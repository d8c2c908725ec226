#include "service/LumacrestQueue.h"

namespace brix::service {

void sanitizePathName(char*, std::size_t) {}
void mapPathID(const char*, char*, char*) {}
bool checkPathTable(const char*, const char*) { return false; }

}  // namespace brix::service
