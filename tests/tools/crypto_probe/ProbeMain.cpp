/*
 * Holds the command table and the helpers shared by every subcommand file, and the entry point.
 * Each subcommand file registers itself through addCommand during static initialization; main then
 * looks up argv[1], passes the remaining arguments to that command, and brackets the run with the
 * library's Init and Cleanup. Options turns "--name value" pairs into a map, checking them against
 * each command's allowed names. digestCode, readFile, the hex helpers and fail give the commands
 * common input parsing and error reporting.
 */
#include <cctype>
#include <cstdio>
#include <fstream>

#include "crypto/ZQCryptLib.h"
#include "tests/tools/crypto_probe/ProbeCommand.h"

namespace brix::probe {

namespace {
std::map<std::string, Command>& table() {
  // A function-local static is built on first use, so addCommand calls from other files' static
  // initializers never reach an unconstructed map.
  static std::map<std::string, Command> commands;
  return commands;
}
}  // namespace

// emplace keeps the first command with a given name; a duplicate returns false and does not
// replace it.
bool addCommand(const Command& command) { return table().emplace(command.name, command).second; }
const std::map<std::string, Command>& commands() { return table(); }

bool Options::parse(const std::vector<std::string>& args, const std::vector<std::string>& allowed) {
  // Arguments are taken in pairs, so a trailing name without a value is caught by the i + 1 check.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    // rfind from position 0 tests only for the "--" prefix.
    bool known = name.rfind("--", 0) == 0;
    if (known) {
      known = false;
      for (const std::string& a : allowed) known = known || a == name.substr(2);
    }
    // A repeated option fails even when its two values agree; values parsed before the error stay
    // in values_.
    if (!known || i + 1 >= args.size() || values_.count(name.substr(2)) != 0) {
      std::fprintf(stderr, "crypto_probe: bad or incomplete option '%s'\n", name.c_str());
      return false;
    }
    // The value is taken as it stands, even when it starts with "--": {"--pass", "--in"} sets pass
    // to "--in".
    values_[name.substr(2)] = args[i + 1];
  }
  return true;
}

int digestCode(const std::string& name) {
  static const std::map<std::string, int> codes = {
      {"md5", 1}, {"sha1", 2}, {"sha224", 3}, {"sha256", 4}, {"sha384", 5}, {"sha512", 6},
  };
  auto it = codes.find(name);
  return it != codes.end() ? it->second : -1;
}

// The whole file in one read, sized from the file, so that timing the tool
// on large inputs measures the library rather than the reading.
bool readFile(const std::string& path, std::vector<unsigned char>* out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  // The file is opened at its end (ate), so tellg gives its size.
  std::streamoff size = in.tellg();
  if (size < 0 || !in.seekg(0)) return false;
  out->resize(static_cast<std::size_t>(size));
  // An empty file succeeds with an empty vector and no read at all.
  return size == 0 || in.read(reinterpret_cast<char*>(out->data()), size).gcount() == size;
}

bool parseHex(const std::string& text, std::vector<unsigned char>* out) {
  // An odd length is rejected before out is cleared, so out keeps its old contents in that case.
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    // sscanf with %2x alone accepts "0g" as 0, so both characters are also checked with isxdigit.
    if (std::sscanf(text.c_str() + i, "%2x", &value) != 1 || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    out->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

void printHex(const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) std::printf("%02x", bytes[i]);
  std::printf("\n");
}

int fail(const char* what, int code) {
  std::fprintf(stderr, "crypto_probe: %s failed: %d\n", what, code);
  return 1;
}

}  // namespace brix::probe

namespace {

void usage(std::FILE* to) {
  std::fprintf(to, "Usage: crypto_probe COMMAND [OPTIONS]\n");
  // The map is ordered by name, so the usage text lists the commands alphabetically.
  for (const auto& [name, command] : brix::probe::commands()) {
    std::fprintf(to, "  %s %s\n", name.c_str(), command.usage);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using brix::probe::commands;
  // With no argument the name is empty, which the lookup below reports as a missing command.
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    usage(stdout);
    return 0;
  }
  if (commands().count(first) == 0) {
    if (first.empty()) {
      std::fprintf(stderr, "crypto_probe: a command is missing\n");
    } else {
      std::fprintf(stderr, "crypto_probe: unknown command '%s'\n", first.c_str());
    }
    usage(stderr);
    return 2;
  }
  // The library is initialized only for a command that was found; help and usage errors return
  // before this.
  ZQXCrypt_Init();
  std::vector<std::string> args(argv + 2, argv + argc);
  // argv[1] is the same name as first, which the check above has already found in the table.
  int rc = commands().at(argv[1]).run(args);
  ZQXCrypt_Cleanup();
  return rc;
}
