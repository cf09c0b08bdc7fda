// GPU summary on configured virtual devices, the VRAM particle cap and the grid derived from
// loose points.
#include <cmath>
#include <cstring>
#include <limits>

#include "test_support.h"

using namespace ondrix_test;
namespace cht = cuda_host::testing;

namespace {

class GpuSummaryTest : public DeviceLayerTest {};

TEST_F(GpuSummaryTest, ReportsTheDefaultDevice) {
  cht::configure_devices({device("small", 8, 8, 0), device("big-a", 24, 8, 6), device("big-b", 24, 8, 9)});
  char name[64];
  int32_t major = 0;
  int32_t minor = 0;
  size_t vram = 0;
  ASSERT_EQ(ondrix_query_gpu_summary(name, sizeof(name), &major, &minor, &vram), ONDRIX_OK) << last_error();
  EXPECT_STREQ(name, "big-a");
  EXPECT_EQ(major, 8);
  EXPECT_EQ(minor, 6);
  EXPECT_EQ(vram, size_t(24) << 30);

  // The calling thread's current device is left alone.
  ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
  ASSERT_EQ(ondrix_query_gpu_summary(nullptr, 0, nullptr, nullptr, nullptr), ONDRIX_OK);
  int current = -1;
  ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
  EXPECT_EQ(current, 2);
}

TEST_F(GpuSummaryTest, NoDevice) {
  for (int variant = 0; variant < 2; ++variant) {
    cht::reset();
    if (variant == 0) {
      cht::configure_devices({});
    } else {
      cht::fail_device_count(cudaErrorInsufficientDriver);
    }
    char name[32];
    std::memset(name, 'x', sizeof(name));
    int32_t major = -1;
    int32_t minor = -1;
    size_t vram = 1;
    EXPECT_EQ(ondrix_query_gpu_summary(name, sizeof(name), &major, &minor, &vram), ONDRIX_ERR_NO_CUDA_DEVICE);
    EXPECT_STREQ(name, "No CUDA Device");
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(vram, 0u);
    EXPECT_EQ(last_error(), "No CUDA-capable GPU detected.");

    char small[4];
    EXPECT_EQ(ondrix_query_gpu_summary(small, sizeof(small), nullptr, nullptr, nullptr), ONDRIX_ERR_NO_CUDA_DEVICE);
    EXPECT_STREQ(small, "No ");
  }
}

TEST_F(GpuSummaryTest, NoReadableDeviceLeavesOutputsUntouched) {
  cht::configure_devices({device("a", 8), device("b", 8)});
  cht::fail_device_properties(-1, cudaErrorInvalidDevice);
  char name[16] = "untouched";
  int32_t major = -5;
  size_t vram = 77;
  EXPECT_EQ(ondrix_query_gpu_summary(name, sizeof(name), &major, nullptr, &vram), ONDRIX_ERR_NO_CUDA_DEVICE);
  EXPECT_EQ(last_error(), "Failed to query CUDA device properties.");
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(major, -5);
  EXPECT_EQ(vram, 77u);
}

TEST(VramCap, Examples) {
  constexpr uint64_t GiB = uint64_t(1) << 30;
  struct Case {
    uint64_t free_bytes, total_bytes;
    int64_t reserve_items;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, 0, 0, 10000000},                   // no figures: 8 GiB assumed, then the lowest tier cap
      {10 * GiB, 24 * GiB, 0, 52792306},     // 0.22 x 24 GiB reserve
      {3 * GiB, 0, 0, 5592405},              // free figure trusted when no total: (3 - 2.5) GiB / 96
      {2 * GiB, 8 * GiB, 0, 262144},         // free below the reserve
      {20 * GiB, 16 * GiB, 0, 25000000},     // free above the total is not trusted; 15 GiB tier
      {12 * GiB, 12 * GiB, 0, 16000000},     // 11 GiB tier
      {12 * GiB, 12 * GiB, -5, 16000000},    // negative reserve items count as 0
      {4 * GiB, 8 * GiB, 8000000, 6777216},  // (4 GiB - 2.5 GiB - 960 MB) / 96
      {40 * GiB, 40 * GiB, 0, 60000000},     // 22 GiB tier
      {4 * GiB, 8 * GiB, std::numeric_limits<int64_t>::max(), 262144},  // a reserve beyond 64 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ondrix_compute_vram_safe_flip_cap(c.free_bytes, c.total_bytes, c.reserve_items), c.expected)
        << c.free_bytes << " " << c.total_bytes << " " << c.reserve_items;
  }
}

struct Domain {
  float origin[3];
  float size[3];
  int32_t n[3];
};

Domain domain_of(const std::vector<float>& pts, float dx, const float* origin = nullptr, const float* size = nullptr) {
  Domain d{};
  compute_points_aabb_domain(pts.empty() ? nullptr : pts.data(), pts.size() / 3, dx, origin, size, d.origin, d.size,
                             d.n[0], d.n[1], d.n[2]);
  return d;
}

TEST(PointsDomain, OnePointTakesTheMinimumBox) {
  const Domain d = domain_of({1.0f, 2.0f, 3.0f}, 0.1f);
  const float expected_origin[3] = {0.7f, 1.7f, 2.7f};
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(d.origin[a], expected_origin[a], 1e-6f);
    EXPECT_NEAR(d.size[a], 0.8f, 1e-6f);
    EXPECT_EQ(d.n[a], 8);
  }
}

TEST(PointsDomain, PaddedBoxAndRounding) {
  // x spans 2 m: 2 + 6 x 0.1 = 2.6 m = 26 cells; y spans 0.05 m: the 0.8 m minimum.
  const Domain d = domain_of({0.0f, 0.0f, 0.0f, 2.0f, 0.05f, 1.0f}, 0.1f);
  EXPECT_NEAR(d.origin[0], -0.3f, 1e-6f);
  EXPECT_NEAR(d.size[0], 2.6f, 1e-5f);
  EXPECT_EQ(d.n[0], 26);
  EXPECT_NEAR(d.size[1], 0.8f, 1e-6f);
  EXPECT_EQ(d.n[1], 8);
  EXPECT_EQ(d.n[2], 16);
}

TEST(PointsDomain, GivenDomainOnlyWithAPositiveSize) {
  const float origin[3] = {-1.0f, -2.0f, -3.0f};
  const float size[3] = {1.0f, 2.0f, 3.125f};
  Domain d = domain_of({5.0f, 5.0f, 5.0f}, 0.25f, origin, size);
  EXPECT_EQ(d.origin[1], -2.0f);
  EXPECT_EQ(d.size[2], 3.125f);
  EXPECT_EQ(d.n[0], 8);   // 4 cells, raised to the minimum of 8
  EXPECT_EQ(d.n[1], 8);
  EXPECT_EQ(d.n[2], 13);  // 12.5 cells round away from zero

  const float flat[3] = {1.0f, 0.0f, 1.0f};
  const float nan_size[3] = {1.0f, std::nanf(""), 1.0f};
  for (const float* bad : {flat, nan_size}) {
    d = domain_of({5.0f, 5.0f, 5.0f}, 0.25f, origin, bad);
    EXPECT_EQ(d.origin[0], 4.25f);  // from the points; the given origin is ignored
    EXPECT_EQ(d.size[0], 2.0f);
  }
  d = domain_of({5.0f, 5.0f, 5.0f}, 0.25f, nullptr, size);
  EXPECT_EQ(d.origin[0], 4.25f);
}

TEST(PointsDomain, NoPoints) {
  const Domain d = domain_of({}, 0.25f);
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(d.origin[a], 0.0f);
    EXPECT_EQ(d.size[a], 2.0f);
    EXPECT_EQ(d.n[a], 8);
  }
}

TEST(PointsDomain, NonFiniteCoordinatesDoNotMoveTheBox) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  // NaN in the first point, infinity later: the box comes from the finite coordinates.
  const Domain d = domain_of({nan, 1.0f, nan, 1.0f, inf, 2.0f, 3.0f, 2.0f, -inf}, 0.1f);
  EXPECT_NEAR(d.origin[0], 0.7f, 1e-6f);
  EXPECT_NEAR(d.size[0], 2.6f, 1e-5f);
  EXPECT_EQ(d.n[0], 26);
  EXPECT_NEAR(d.origin[1], 0.7f, 1e-6f);
  EXPECT_NEAR(d.size[1], 1.6f, 1e-5f);
  EXPECT_NEAR(d.origin[2], 1.7f, 1e-6f);  // only z = 2 is finite
  EXPECT_EQ(d.n[2], 8);

  // An axis without any finite coordinate gets the empty-set box.
  const Domain e = domain_of({nan, 1.0f, 1.0f}, 0.1f);
  EXPECT_EQ(e.origin[0], 0.0f);
  EXPECT_NEAR(e.size[0], 0.8f, 1e-6f);
  EXPECT_EQ(e.n[0], 8);
}

TEST(PointsDomain, CellCountsBeyond32BitsSaturate) {
  // 1e9 m at 1 mm cells is 1e12 cells per axis: held at the 32-bit maximum, not converted
  // out of range.
  const Domain d = domain_of({-5e8f, 0.0f, 0.0f, 5e8f, 1.0f, 1.0f}, 0.001f);
  EXPECT_EQ(d.n[0], std::numeric_limits<int32_t>::max());
  EXPECT_GE(d.n[1], 8);
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  const float huge[3] = {std::numeric_limits<float>::infinity(), 1.0f, 1.0f};
  const Domain e = domain_of({}, 0.001f, origin, huge);
  EXPECT_EQ(e.n[0], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(e.n[1], 1000);
}

}  // namespace
