#pragma once
// The README's row of a component's built-in gate values (the table "Without
// settings each component uses its built-in values") against the settings
// the component reads when it has none.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/ServerChallenge.h"
#include "tests/testkit/ReadmeTable.h"

namespace brix::testkit {

inline void expectReadmeGateDefaults(const std::string& rowStart, const support::ChallengeSettings& d) {
  const std::vector<std::string> row = readmeRow(rowStart);
  ASSERT_EQ(row.size(), 5u) << "the README's row " << rowStart;
  char salt[17] = {};
  for (int i = 0; i < 8; ++i) std::snprintf(salt + 2 * i, 3, "%02X", d.salt[i]);
  EXPECT_EQ(row[1], d.identifier1);
  EXPECT_EQ(row[2], d.identifier2);
  EXPECT_EQ(row[3], d.joinFormat);
  EXPECT_EQ(row[4], salt);
}

}  // namespace brix::testkit
