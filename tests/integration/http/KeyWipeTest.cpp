// Enciphering the server key for its file leaves no copy of the key text in
// freed memory: every block given back while a key is enciphered is checked
// for the PEM marker before it is released.
#include <gtest/gtest.h>

#include <string>

#include "service/Key.h"
#include "tests/testkit/FreedBlockWatch.h"

namespace {

TEST(KeyWipe, EncipheringTheKeyFreesNoCopyOfIt) {
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  for (int i = 0; i < 4; ++i) pem += std::string(64, 'A' + i) + "\n";
  pem += "-----END PRIVATE KEY-----\n";
  namespace freed = brix::testkit::freed;
  freed::start("PRIVATE KEY");
  const std::string blob = brix::service::test::encipherKeyText(pem);
  const int unwiped = freed::stop();
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(blob.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(unwiped, 0);
}

}  // namespace
