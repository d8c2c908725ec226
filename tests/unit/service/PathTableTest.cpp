// The path table and the cleaning of adapter names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "service/LumacrestQueue.h"

namespace brix::service {
namespace {

// Separators, colons and shell characters are dropped while dots and spaces stay, so "../.."
// becomes "...." and ".." alone ends empty.
TEST(PathTableTest, SanitizeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"..\\x", "..x"},          {"a/b:c", "abc"},  {"..", ""},          {"...", "..."},
      {"\"$&*/:;<>?\\|", ""},    {"../..", "...."}, {"/etc/passwd", "etcpasswd"},
      {"Brix", "Brix"},          {"a b", "a b"},
  };
  for (const auto& [in, out] : cases) {
    char buf[kPathNameSize];
    // Filling the buffer with 'Z' first lets the check below show that sanitizePathName zeroes
    // every byte after the cleaned name, not only those strcpy set.
    std::memset(buf, 'Z', sizeof buf);
    std::strcpy(buf, in);
    sanitizePathName(buf, sizeof buf);
    EXPECT_STREQ(buf, out) << in;
    for (std::size_t i = std::strlen(out); i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0) << in << " at " << i;
  }
  // A name without a terminator inside the buffer stops at the buffer's end.
  char full[4] = {'a', '/', 'b', 'c'};
  // With no terminator in the array, the cleaned "abc" keeps three bytes and the last byte becomes
  // the terminator.
  sanitizePathName(full, sizeof full);
  EXPECT_EQ(std::string(full, 3), "abc");
  EXPECT_EQ(full[3], 0);
}

// The id matches in either letter case; an id one digit short, or null, leaves both buffers as
// they were.
TEST(PathTableTest, MapPathIdInAnyCase) {
  char lib[kPathNameSize] = "page";
  char com[kPathNameSize] = "chosen";
  mapPathID("712abd3ef76d4a82b64ea429dc13076c", lib, com);
  EXPECT_STREQ(lib, "Brix");
  EXPECT_STREQ(com, "BrixZQGPKICryptATLLMQAdapter");
  mapPathID("FEA8DF8D50064380BF60E9EA0ADF4B30", lib, com);
  EXPECT_STREQ(com, "BrixZQWebATMLMQAdapter");
  char lib2[kPathNameSize] = "page";
  char com2[kPathNameSize] = "chosen";
  mapPathID("712ABD3EF76D4A82B64EA429DC13076", lib2, com2);
  EXPECT_STREQ(lib2, "page");
  EXPECT_STREQ(com2, "chosen");
  mapPathID(nullptr, lib2, com2);
  EXPECT_STREQ(lib2, "page");
}

// Pairs match without regard to case; a longer name, another library, empty or null input fails.
TEST(PathTableTest, CheckPairs) {
  EXPECT_TRUE(checkPathTable("brix", "brixzqwebatmlmqadapter"));
  EXPECT_TRUE(checkPathTable("Brix", "BrixZQGPKICryptATLLMQAdapter"));
  EXPECT_FALSE(checkPathTable("Brix", "BrixZQGPKICryptATLLMQAdapter2"));
  EXPECT_FALSE(checkPathTable("Other", "BrixZQWebATMLMQAdapter"));
  EXPECT_FALSE(checkPathTable("", ""));
  EXPECT_FALSE(checkPathTable(nullptr, "BrixZQWebATMLMQAdapter"));
  EXPECT_FALSE(checkPathTable("Brix", nullptr));
}

}  // namespace
}  // namespace brix::service
