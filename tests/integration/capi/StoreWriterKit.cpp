#include "tests/integration/capi/StoreWriterKit.h"

#include <cstdlib>
#include <filesystem>

#include "platform/capi/Csp.h"
#include "tests/integration/capi/ToolRun.h"

namespace brix::test {

namespace fs = std::filesystem;

std::string capiTool() { return std::string(std::getenv("BRIX_PROGRAM_DIR")) + "/brix-capi"; }

bool makePfx(const std::string& cn) {
  writeBytes(runFile("pass"), "x\n");
  return runTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", runFile("k.pem"), "-out",
                  runFile("c.pem"), "-subj", "/CN=" + cn, "-days", "30"})
                 .status == 0 &&
         runTool({"openssl", "pkcs12", "-export", "-inkey", runFile("k.pem"), "-in", runFile("c.pem"), "-out",
                  runFile("id.pfx"), "-passout", "file:" + runFile("pass")})
                 .status == 0;
}

std::string makeNamedPfx(const std::string& cn, const std::string& name) {
  if (!makePfx(cn)) return {};
  fs::rename(runFile("id.pfx"), runFile(name));
  return runFile(name);
}

std::vector<std::string> capiLeftovers() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(runFile("capi"), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".pub-", 0) == 0 || name.find(".tmp") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

std::vector<std::string> listedLines() {
  const auto r = runTool({capiTool(), "list"});
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.out.size()) {
    const std::size_t end = r.out.find('\n', start);
    lines.push_back(r.out.substr(start, end - start));
    start = end == std::string::npos ? r.out.size() : end + 1;
  }
  return lines;
}

std::string containerFolder(const std::string& container) {
  return runFile("capi/CurrentUser/csp/") + capi::kSoftwareProviders[0].name + "/" + container;
}

}  // namespace brix::test
