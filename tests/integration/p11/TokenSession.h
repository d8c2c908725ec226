#pragma once
// A logged-in session on the test's copy of the fixture token, and small
// helpers for files and the openssl CLI (the oracle of these tests).
#include <string>
#include <vector>

#include "crypto/ZQXCryptTypes.h"
#include "token/ZQP11Objects.h"

namespace tokenrun {

using Bytes = std::vector<unsigned char>;

class TokenSession {
 public:
  // Loads `module` (SoftHSM by default), opens a session on the first slot
  // and, with a PIN, logs in. ok() tells whether all of it worked.
  explicit TokenSession(const char* pin, const std::string& module = "/usr/lib/softhsm/libsofthsm2.so");
  ~TokenSession();
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;

  bool ok() const { return status_ == 0; }
  int status() const { return status_; }
  ZQXP11Session* get() { return &session_; }
  ZQXP11Context* context() { return &context_; }
  const CK_FUNCTION_LIST& functions() const { return *session_.library->functions; }

 private:
  ZQXP11Context context_;
  ZQXP11Session session_;
  int status_ = -1;
};

// Owns a crypto-library handle.
struct CryptHandle {
  ZQXCryptHandle* h = nullptr;
  CryptHandle() = default;
  CryptHandle(const CryptHandle&) = delete;
  CryptHandle& operator=(const CryptHandle&) = delete;
  ~CryptHandle();
};

// A key handle for the token's private key `label`; 0 or the failing status.
int privateKeyHandle(TokenSession& t, const char* label, CryptHandle* out);

// A file of the shared fixture folder (keys, certificates, public keys).
std::string fixtureFile(const std::string& name);
Bytes readBytes(const std::string& path);
void writeBytes(const std::string& path, const Bytes& bytes);
Bytes bytesOf(const std::string& text);
Bytes valueOf(const ZQXP11Value& v);
// A malloc'd copy, as an attribute block owns its values.
ZQXP11Value newValue(const Bytes& bytes);
// A digest by OpenSSL name ("SHA256").
Bytes sha(const char* name, const Bytes& data);

// Runs /usr/bin/openssl with the arguments; its exit status.
int openssl(const std::vector<std::string>& args);

// A new path in the run folder.
std::string runFile(const std::string& name);

}  // namespace tokenrun
