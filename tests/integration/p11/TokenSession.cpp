/*
 * Implements the session and handle wrappers and the file, byte and openssl helpers that the token
 * tests share. A TokenSession runs initialisation, session opening and login in order and keeps
 * the first failing status. privateKeyHandle turns a token private key into a crypto-library
 * handle, and the remaining helpers move bytes between files, vectors and the token's value
 * records.
 */
#include "TokenSession.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "TokenRun.h"
#include "crypto/ZQCryptLib.h"
#include "token/ZQP11Crypt.h"
#include "tests/testkit/RunProgram.h"

namespace tokenrun {

TokenSession::TokenSession(const char* pin, const std::string& module) {
  status_ = ZQXP11_MTInit(&context_, module.c_str());
  if (status_ == 0) status_ = ZQXP11_SessionOpen(&context_, &session_);
  // A null pin stops after opening, giving an anonymous session.
  if (status_ == 0 && pin != nullptr) status_ = ZQXP11_Login(&session_, pin);
}

TokenSession::~TokenSession() {
  // The session is closed only when its library field is set, while the module context is always
  // finalised.
  if (session_.library) ZQXP11_SessionClose(&session_);
  ZQXP11_Final(&context_);
}

CryptHandle::~CryptHandle() { ZQXCrypt_FreeHandle(h); }

int privateKeyHandle(TokenSession& t, const char* label, CryptHandle* out) {
  ZQXP11Object o{};
  int rc = ZQXP11Crypt_ReadObject(t.get(), label, ZQXP11_KIND_PRIVATE_KEY, CK_TRUE, &o);
  if (rc == 0) rc = ZQXP11Crypt_P11ToKeyHandle(t.get(), &o, 0, &out->h);
  // A successful conversion takes the attributes block over from the record, so a block still
  // present counts as a failure. FreeObject then releases whatever the record still holds.
  if (rc == 0 && o.attributes != nullptr) rc = -1;  // the block must have moved into the key
  ZQXP11_FreeObject(&o);
  return rc;
}

std::string fixtureFile(const std::string& name) { return std::string(std::getenv("BRIX_SOFTHSM_FIXTURE")) + "/" + name; }

// A file that cannot be opened gives an empty vector.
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

ZQXP11Value newValue(const Bytes& bytes) {
  // One byte more than needed, so an empty value still gets its own allocation.
  ZQXP11Value v{static_cast<unsigned char*>(std::malloc(bytes.size() + 1)), bytes.size()};
  if (!bytes.empty()) std::memcpy(v.data, bytes.data(), bytes.size());
  return v;
}

Bytes sha(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
  // Trimmed to the digest's actual length, 32 for SHA256.
  out.resize(n);
  return out;
}

int openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return brix::testkit::runProgram(argv);
}

std::string runFile(const std::string& name) { return runDir() + "/" + name; }

}  // namespace tokenrun
