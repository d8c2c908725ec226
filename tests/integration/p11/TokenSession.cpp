#include "TokenSession.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "TokenRun.h"
#include "tests/testkit/RunProgram.h"

namespace tokenrun {

TokenSession::TokenSession(const char* pin, const std::string& module) {
  status_ = ZQXP11_MTInit(&context_, module.c_str());
  if (status_ == 0) status_ = ZQXP11_SessionOpen(&context_, &session_);
  if (status_ == 0 && pin != nullptr) status_ = ZQXP11_Login(&session_, pin);
}

TokenSession::~TokenSession() {
  if (session_.library) ZQXP11_SessionClose(&session_);
  ZQXP11_Final(&context_);
}

std::string fixtureFile(const std::string& name) { return std::string(std::getenv("BRIX_SOFTHSM_FIXTURE")) + "/" + name; }

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes valueOf(const ZQXP11Value& v) { return v.data != nullptr ? Bytes(v.data, v.data + v.length) : Bytes{}; }

int openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return brix::testkit::runProgram(argv);
}

std::string runFile(const std::string& name) { return runDir() + "/" + name; }

}  // namespace tokenrun
