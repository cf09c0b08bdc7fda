// The GPU library on a machine without a usable CUDA device (built by the cuda backend and
// run there by `ctest -L nodevice`): it loads, and the calls that need a device say so.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ondrix_core.h"

namespace {

TEST(NoDevice, CreateContextAnswersNoCudaDevice) {
  OndrixContextHandle ctx = reinterpret_cast<OndrixContextHandle>(&ctx);
  EXPECT_EQ(ondrix_create_context(nullptr, &ctx), ONDRIX_ERR_NO_CUDA_DEVICE);
  EXPECT_STREQ(ondrix_get_last_error(), "No CUDA-capable GPU detected.");
  EXPECT_EQ(ctx, nullptr);

  OndrixContextDesc desc;
  ondrix_default_context_desc(&desc);
  desc.cuda_device_id = 0;
  EXPECT_EQ(ondrix_create_context(&desc, &ctx), ONDRIX_ERR_NO_CUDA_DEVICE);
  EXPECT_EQ(ctx, nullptr);
}

TEST(NoDevice, GpuSummaryAnswersNoCudaDevice) {
  char name[32];
  int32_t major = -1;
  int32_t minor = -1;
  size_t vram = 1;
  EXPECT_EQ(ondrix_query_gpu_summary(name, sizeof(name), &major, &minor, &vram), ONDRIX_ERR_NO_CUDA_DEVICE);
  EXPECT_STREQ(name, "No CUDA Device");
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);
  EXPECT_EQ(vram, 0u);
  EXPECT_STREQ(ondrix_get_last_error(), "No CUDA-capable GPU detected.");
}

TEST(NoDevice, CallsWithoutADeviceStillWork) {
  EXPECT_STREQ(ondrix_result_to_string(ONDRIX_ERR_NO_CUDA_DEVICE), "ONDRIX_ERR_NO_CUDA_DEVICE");
  EXPECT_EQ(ondrix_get_api_version(), ONDRIX_API_VERSION);
  EXPECT_EQ(ondrix_compute_vram_safe_flip_cap(0, 0, 0), 10000000u);
  EXPECT_EQ(ondrix_context_synchronize(nullptr), ONDRIX_ERR_INVALID_HANDLE);
  ondrix_destroy_context(nullptr);
}

}  // namespace
