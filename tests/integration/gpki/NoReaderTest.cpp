// The token methods beside a smart-card service without any reader: the
// card layer refuses before any module is loaded, the reader list is empty.
#include <gtest/gtest.h>

#include "platform/ole/Variant.h"
#include "tests/integration/gpki/GpkiTokenRun.h"

namespace gpkirun {
namespace {

namespace ole = brix::ole;

TEST_F(GpkiToken, WithoutReadersTheTokenIsNotTried) {
  LONG count = -1;
  object_->GPKI_GetSlotCount(&count);
  EXPECT_EQ(5902, lastError());
  EXPECT_EQ(-1, count);
  ole::VARIANT v;
  ole::VariantInit(&v);
  object_->GPKI_EnumCerts(0, &v);
  EXPECT_EQ(5902, lastError());
  EXPECT_EQ(v.vt, ole::VT_EMPTY);
  object_->GetReaderList(&v);
  EXPECT_EQ(0, lastError());
  ASSERT_EQ(v.vt, ole::VT_ARRAY | ole::VT_VARIANT);
  LONG upper = 0;
  ole::SafeArrayGetUBound(v.parray, 1, &upper);
  EXPECT_EQ(-1, upper);
  ole::VariantClear(&v);
  LONG type = -7;
  object_->GPKI_DetectCard(0, &type);
  EXPECT_EQ(9056, lastError());
  Bstr serial;
  object_->GPKI_GetSerialNumber(serial.out());
  EXPECT_EQ(5902, lastError());
  EXPECT_EQ("", text(serial));
}

}  // namespace
}  // namespace gpkirun
