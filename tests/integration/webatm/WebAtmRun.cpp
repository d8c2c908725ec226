/*
 * Computes the WebATM tests' expected values outside the component. The gate's answer comes from
 * the testkit's server-answer helper. The TAC is HMAC-SHA256 under the card model's key, cut to 8
 * bytes. Bytes are printed as uppercase hex. The readiness check keeps sending a raw GET CHALLENGE
 * until one goes through.
 */
#include "tests/integration/webatm/WebAtmRun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <thread>

#include "tests/integration/pcsc/PcscRun.h"
#include "tests/testkit/ServerAnswer.h"
#include "tests/tools/pcsc/WebAtmCard.h"
#include "token/ZQSCUtil.h"

namespace webatmtest {

// The component's built-in challenge settings.
std::string gateAnswer(const std::string& challenge) {
  static constexpr unsigned char kSalt[8] = {0x5A, 0x57, 0x41, 0x54, 0x4D, 0x4C, 0x4D, 0x3C};
  return brix::testkit::serverAnswer("E487CFB3-5A90-8723-0514-D439A25BBECD::BrixWebATMLM", kSalt, challenge);
}

brix::test::Bytes expectedTac(const std::string& data) {
  const std::string& key = brix::test::WebAtmCard::kTacKey;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &n);
  // SHA-256 fills n = 32 bytes of mac; only the first 8 are returned as the TAC.
  return brix::test::Bytes(mac, mac + 8);
}

std::string hex(const brix::test::Bytes& b) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    // High nibble first, in uppercase: the byte 0x3C gives "3C", and an empty vector gives "".
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool cardAnswers(const char* reader) {
  return brix::testkit::waitFor([&] {
    ZQSCCard* c = nullptr;
    if (ZQSCScanCardInReader(reader, 0, &c) != 0) return false;
    const unsigned char get[] = {0x00, 0x86, 0x00, 0x00, 0x08};
    unsigned char answer[258];
    std::uint32_t n = sizeof answer;
    std::uint32_t sw = 0;
    // The card handle is released whatever the outcome; a try counts as a success on rc == 0
    // alone, so the status word in sw is not checked.
    const int rc = sendRawAPDU(c, get, sizeof get, answer, &n, &sw);
    ZQSCReleaseCard(c);
    return rc == 0;
  }, pcscrun::kBound);
}

}  // namespace webatmtest
