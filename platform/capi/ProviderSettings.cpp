/*
 * Keeps each provider's PIN settings in one tab-separated text file. Reading parses every line
 * into memory. A change re-reads the whole file under a lock file shared between processes, lets
 * the caller edit one provider's entry, and writes every line back with writeFileAtomic. A stored
 * PIN is a random hex salt, a colon, and a PBKDF2-HMAC-SHA256 digest; a match recomputes the
 * digest with that salt and compares in constant time.
 */
#include "platform/capi/ProviderSettings.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/capi/CspInternal.h"
#include "platform/core/Folders.h"
#include "platform/core/FileLock.h"
#include "platform/core/Random.h"

namespace brix::capi {

namespace {
constexpr int kPinIterations = 10000;

// The salt goes in as its hex text, not as raw bytes, so a check must pass the same text it was
// made with. An empty result means the derivation failed.
std::string derive(std::string_view pin, const std::string& saltHex) {
  unsigned char out[32];
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()),
                        reinterpret_cast<const unsigned char*>(saltHex.data()),
                        static_cast<int>(saltHex.size()), kPinIterations, EVP_sha256(), sizeof out,
                        out) != 1) {
    return {};
  }
  return detail::hexText(out, sizeof out);
}

struct Line {
  std::string name;
  ProviderSettings s;
};

// Every provider's line. 0, or the answer for a list that is there and
// cannot be read (recorded with its file and cause): only a missing list
// holds no provider, and no other failure is taken for an empty list, so a
// write never drops the lines it could not read, nor a check a PIN.
DWORD readAll(std::vector<Line>& lines) {
  lines.clear();
  detail::Bytes bytes;
  const int err = detail::readWholeFile(providerListPath(), bytes);
  if (err == ENOENT) return 0;
  if (err != 0) return detail::fileFailure(providerListPath(), err);
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  std::string text;
  while (std::getline(in, text)) {
    std::vector<std::string> f;
    std::size_t start = 0;
    // Splits at every tab and keeps empty fields, so "a\tb\t\t3\t1" gives five fields with an
    // empty third one, and a line without a tab gives one field.
    while (true) {
      std::size_t tab = text.find('\t', start);
      f.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // A line without exactly five fields is skipped here, so the next write leaves it out.
    if (f.size() != 5) continue;
    Line l;
    l.name = detail::unescapeName(f[0]);
    l.s.pinHash = f[1];
    // atoi gives 0 for text that is not a number.
    l.s.tries = std::atoi(f[2].c_str());
    l.s.maxTries = std::atoi(f[3].c_str());
    l.s.cancel = f[4] == "1";
    lines.push_back(std::move(l));
  }
  return 0;
}
}  // namespace

std::string providerListPath() { return folders::capiDir(false) + "/csp/providers"; }

DWORD readProviderSettings(std::string_view provider, std::optional<ProviderSettings>& settings) {
  settings.reset();
  std::vector<Line> lines;
  if (const DWORD rc = readAll(lines); rc != 0) return rc;
  // If a name appears on several lines, the last one wins.
  for (auto& l : lines)
    if (l.name == provider) settings = l.s;
  return 0;
}

DWORD updateProviderSettings(std::string_view provider,
                             const std::function<bool(std::optional<ProviderSettings>&)>& change) {
  if (!folders::ensurePrivateDir(folders::capiDir(false) + "/csp")) return detail::folderFailure(folders::capiDir(false) + "/csp");
  // Held until `lock` goes.
  FileLock lock;
  if (const int err = lock.acquire(providerListPath() + ".lock"); err != 0)
    return detail::fileFailure(providerListPath() + ".lock", err);

  std::vector<Line> lines;
  if (const DWORD rc = readAll(lines); rc != 0) return rc;
  std::optional<ProviderSettings> current;
  for (const auto& l : lines)
    if (l.name == provider) current = l.s;
  // Nothing is written when `change` declines or leaves nullopt, so this function cannot delete a
  // line.
  if (!change(current) || !current) return 0;
  bool found = false;
  // Every line with the provider's name gets the new settings.
  for (auto& l : lines) {
    if (l.name == provider) {
      l.s = *current;
      found = true;
    }
  }
  if (!found) lines.push_back({std::string(provider), *current});
  std::string out;
  for (const auto& l : lines) {
    out += detail::escapeName(l.name) + "\t" + l.s.pinHash + "\t" + std::to_string(l.s.tries) +
           "\t" + std::to_string(l.s.maxTries) + "\t" + (l.s.cancel ? "1" : "0") + "\n";
  }
  // The lock is still held here, so no other writer reads the file between this read and this
  // write.
  return detail::writeFileAtomic(providerListPath(), detail::Bytes(out.begin(), out.end()));
}

DWORD writeProviderSettings(std::string_view provider, const ProviderSettings& settings) {
  return updateProviderSettings(provider, [&settings](std::optional<ProviderSettings>& s) {
    s = settings;
    return true;
  });
}

std::string hashPin(std::string_view pin) {
  unsigned char salt[16];
  // On a random-number failure the result is empty, as it is when the derivation fails.
  if (!randomBytes(salt, sizeof salt)) return {};
  const std::string saltHex = detail::hexText(salt, sizeof salt);
  const std::string h = derive(pin, saltHex);
  return h.empty() ? std::string() : saltHex + ":" + h;
}

bool pinMatches(const std::string& stored, std::string_view pin) {
  const std::size_t colon = stored.find(':');
  // A stored value without a colon, such as the empty "no PIN" hash, never matches.
  if (colon == std::string::npos) return false;
  const std::string want = stored.substr(colon + 1);
  const std::string got = derive(pin, stored.substr(0, colon));
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
}

}  // namespace brix::capi
