// page-output PATH SIZE: writes SIZE bytes ('a' to 'z' over and over) as the
//   new page file PATH; exit 0, or 1 with the refusal on standard error.
// replace PATH TEXT: puts TEXT in place of the file PATH (0600); exit 0 or 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Probe.h"
#include "platform/core/ErrnoText.h"
#include "platform/core/PageFiles.h"
#include "platform/core/Publish.h"

namespace {

int runPageOutput(const probe::Args& args) {
  if (args.size() != 2) return probe::kUsage;
  std::string bytes(static_cast<std::size_t>(std::strtoull(args[1].c_str(), nullptr, 10)), 'a');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  int error = 0;
  const brix::pagefiles::Rule rule = brix::pagefiles::writeNew(args[0], bytes.data(), bytes.size(), &error);
  if (rule == brix::pagefiles::Rule::None) return 0;
  const std::string cause = error != 0 ? ": " + brix::errnoText(error) : std::string();
  std::fprintf(stderr, "%s%s: %s\n", brix::pagefiles::ruleName(rule), cause.c_str(), args[0].c_str());
  return 1;
}

int runReplace(const probe::Args& args) {
  if (args.size() != 2) return probe::kUsage;
  const int err = brix::publish::replaceFile(args[0], args[1], 0600);
  if (err == 0) return 0;
  std::fprintf(stderr, "%s: %s\n", args[0].c_str(), brix::errnoText(err).c_str());
  return 1;
}

const probe::Registration kPageOutput{"page-output", "page-output PATH SIZE", &runPageOutput};
const probe::Registration kReplace{"replace", "replace PATH TEXT", &runReplace};

}  // namespace
