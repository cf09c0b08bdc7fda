// Size checks of caller records.
#include "test_support.h"

using namespace ondrix_test;

namespace {

struct SampleDesc {
  uint32_t struct_size;
  uint32_t api_version;
  double value;
};

TEST(StructSizeCheck, ExactSizeOnly) {
  SampleDesc d{sizeof(SampleDesc), 0, 0.0};
  ondrix_clear_last_error();
  EXPECT_TRUE(check_struct_size(&d, "SampleDesc"));
  EXPECT_EQ(last_error(), "");

  for (uint32_t size : {0u, 15u, 17u, 400u}) {
    d.struct_size = size;
    EXPECT_FALSE(check_struct_size(&d, "SampleDesc"));
    EXPECT_EQ(last_error(), "SampleDesc: struct_size mismatch (got " + std::to_string(size) + ", expected 16).");
  }
  EXPECT_FALSE(check_struct_size<SampleDesc>(nullptr, "SampleDesc"));
  EXPECT_EQ(last_error(), "SampleDesc: descriptor pointer is NULL.");
}

TEST(StructSizeCheck, TelemetryAcceptsBothForms) {
  OndrixTelemetryInfo info{};
  uint32_t accepted = 0;
  for (uint32_t size : {424u, 392u}) {
    info.struct_size = size;
    EXPECT_TRUE(check_telemetry_size(&info, &accepted));
    EXPECT_EQ(accepted, size);
  }
  for (uint32_t size : {0u, 391u, 400u, 425u}) {
    info.struct_size = size;
    EXPECT_FALSE(check_telemetry_size(&info, &accepted));
    EXPECT_EQ(last_error(),
              "OndrixTelemetryInfo: struct_size mismatch (got " + std::to_string(size) + ", expected 424).");
  }
  EXPECT_FALSE(check_telemetry_size(nullptr, &accepted));
  EXPECT_EQ(last_error(), "OndrixTelemetryInfo: descriptor pointer is NULL.");
}

}  // namespace
