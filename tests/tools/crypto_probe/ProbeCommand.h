#pragma once
// crypto_probe: a test-only command line over the crypto library. Each
// subcommand lives in its own file and adds itself to the dispatch table:
//
//   static const bool kRegistered = brix::probe::addCommand(
//       {"sign-raw", "--key PEM --hash ALG --in FILE", runSignRaw});
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brix::probe {

struct Command {
  const char* name;
  const char* usage;
  // argv holds the arguments after the subcommand name. Exit status:
  // 0 success, 1 a library or file failure, 2 a usage error.
  int (*run)(const std::vector<std::string>& args);
};

bool addCommand(const Command& command);
const std::map<std::string, Command>& commands();

// "--name value" options; a repeated or unknown option is a usage error.
class Options {
 public:
  // Parses args against the allowed names; false (with a message on
  // stderr) on a usage error.
  bool parse(const std::vector<std::string>& args, const std::vector<std::string>& allowed);
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  const std::string& get(const std::string& name) const { return values_.at(name); }

 private:
  std::map<std::string, std::string> values_;
};

// md5, sha1, sha224, sha256, sha384, sha512 -> the library's digest code; -1
// for another name.
int digestCode(const std::string& name);
bool readFile(const std::string& path, std::vector<unsigned char>* out);
// Hexadecimal option values (either case) and lower-case hex lines.
bool parseHex(const std::string& text, std::vector<unsigned char>* out);
void printHex(const unsigned char* bytes, std::size_t length);
// Prints "crypto_probe: <what> failed: <code>" on stderr and returns 1.
int fail(const char* what, int code);

}  // namespace brix::probe
