// The token methods with the smart-card service stopped: the card layer
// gives the page the service's own code, so that "service stopped" can be
// told from other failures, and loads no module; its log lines name the
// module.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>

#include "platform/ole/Variant.h"
#include "tests/integration/gpki/GpkiTokenRun.h"

namespace gpkirun {
namespace {

namespace ole = brix::ole;

constexpr std::uint32_t kNoService = 0x8010001D;  // SCARD_E_NO_SERVICE

TEST_F(GpkiToken, WithTheServiceStoppedThePageReadsItsCode) {
  openGate();
  LONG count = -1;
  object_->GPKI_GetSlotCount(&count);
  EXPECT_EQ(kNoService, static_cast<std::uint32_t>(lastError()));
  EXPECT_EQ(-1, count);

  LONG ret = -1;
  object_->GPKI_VerifyPIN(arg(kPin).get(), 0, &ret);
  EXPECT_EQ(kNoService, static_cast<std::uint32_t>(ret));

  ole::VARIANT v;
  ole::VariantInit(&v);
  object_->GPKI_EnumCerts(0, &v);
  EXPECT_EQ(kNoService, static_cast<std::uint32_t>(lastError()));
  EXPECT_EQ(v.vt, ole::VT_EMPTY);

  Bstr serial;
  object_->GPKI_GetSerialNumber(serial.out());
  EXPECT_EQ(kNoService, static_cast<std::uint32_t>(lastError()));

  // The card layer's lines name its module, not its source file.
  std::string log;
  for (const auto& f : std::filesystem::directory_iterator(runDir() + "/log")) log += readFile(f.path());
  EXPECT_TRUE(std::regex_search(log, std::regex(" ZQXGPKICrypt [0-9]+ CheckReader SCard_establishContext 8010001D")))
      << log;
  EXPECT_EQ(log.find("ZQXGPKICrypt.cpp"), std::string::npos);
}

}  // namespace
}  // namespace gpkirun
