#pragma once
// The GPKI class driven directly beside a private pcscd (vpcd readers) and a
// copy of the SoftHSM fixture token, which the component finds under a
// vendor module name in its module folder. The gate is opened with an
// answer computed here the way the bank's server does (EVP, not the
// component's builder); PIN dialogs run on the headless host from scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gpki_component/GpkiObject.h"
#include "platform/ole/Bstr.h"

namespace gpkirun {

using brix::ole::Bstr;
using brix::ole::LONG;

inline constexpr char kPin[] = "123456";

std::string runDir();
std::string fixtureDir();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
// Exit status of a program found on PATH (stderr into the run folder).
int run(const std::vector<std::string>& args, std::string* out = nullptr);
// Base64 without line feeds, and back.
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);

// Queues a script line for the headless host ("28000 pad=123456 click=1").
void script(const std::string& line);
// Scripted dialogs still queued (should be none after each case).
std::size_t pendingScripts();

class GpkiToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Gets a challenge and answers it as the server does.
  void openGate();
  LONG lastError();
  static std::string text(const Bstr& b) { return b.utf8(); }
  static Bstr arg(const std::string& s) { return Bstr::fromUtf8(s); }

  brix::ole::ServerModule module_;
  brix::gpki::GpkiObject* object_ = nullptr;
};

}  // namespace gpkirun
