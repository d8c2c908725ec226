#pragma once
// Calling a GPKI object as the adapter does: BSTR arguments and results
// owned by the test, and the gate opened as the bank's server would.
#include <string>

#include "gpki_component/GpkiObject.h"
#include "gpki_component/ServerChallenge.h"
#include "platform/core/Folders.h"
#include "platform/ole/Bstr.h"
#include "tests/unit/gpki/BankServer.h"

namespace brix::gpki {

// A BSTR argument owned by the test.
struct Arg {
  explicit Arg(const std::string& utf8) : b(ole::bstrFromUtf8(utf8)) {}
  ~Arg() { ole::SysFreeString(b); }
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;
  operator BSTR() const { return b; }
  BSTR b;
};
// A BSTR result.
struct Out {
  ~Out() { ole::SysFreeString(b); }
  std::string text() const { return ole::bstrToUtf8(b); }
  // For the next call: the method writes a new text or none.
  BSTR* put() {
    ole::SysFreeString(b);
    b = nullptr;
    return &b;
  }
  BSTR b = nullptr;
};

inline LONG lastErrorOf(GpkiObject* o) {
  LONG v = -1;
  o->get_lastError(&v);
  return v;
}

// Answers the object's challenge with the settings of the run's Windows
// folder (the defaults when there are none); true when the gate opened.
inline bool openGate(GpkiObject* o) {
  Out challenge;
  o->GetServerAuth(challenge.put());
  const ChallengeSettings s = readChallengeSettings(folders::windowsDir() + "/BrixZQGPKICryptATLLMQ.ini");
  const long n = serverDecrypt(joinIdentifiers(s), s.salt, challenge.text());
  std::string answer;
  if (n < 0 || !encryptChallengeNumber(s, static_cast<unsigned>(n + 1), answer)) return false;
  INT ret = -1;
  o->VerifyServerResponse(Arg(answer), &ret);
  return lastErrorOf(o) == 0;
}

}  // namespace brix::gpki
