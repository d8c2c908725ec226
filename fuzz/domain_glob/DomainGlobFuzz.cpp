// The value store's domain check: a domain list and an origin from the
// input (split at the first line feed) through the list builder, the origin
// shape check and the glob matcher.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/LumacrestValue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  const std::string list = input.substr(0, cut).c_str();  // up to a NUL, as a C text
  const std::string origin = cut == std::string::npos ? std::string() : input.substr(cut + 1).c_str();

  brix::service::setUnlockURL(list.c_str());
  brix::service::checkUnlockURL(origin.c_str());
  const bool allowed = brix::service::isUnlockURLAllowed();
  brix::service::clearUnlockURL();
  // Only an origin of the right shape can ever be allowed.
  if (allowed && !brix::service::isOriginShape(origin.c_str())) std::abort();

  // A pattern without stars matches exactly itself; a lone star matches any
  // text without blanks.
  if (list.find('*') == std::string::npos && !brix::service::globMatch(list.c_str(), list.c_str())) std::abort();
  if (origin.find_first_of(" \t\r\n\f\v") == std::string::npos && !brix::service::globMatch("*", origin.c_str()))
    std::abort();
  brix::service::globMatch(list.c_str(), origin.c_str());
  return 0;
}
