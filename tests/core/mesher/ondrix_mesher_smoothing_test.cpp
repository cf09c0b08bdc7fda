// Smoothing of the surface mesher's field: when the speed mask exists and reaches the
// vertices, and how the mask weights the morphological smoothing.
#include <algorithm>

#include "mesher/mesher_test_support.h"

namespace ondrix_test {
namespace {

// Meshes one ball of particles under different mask settings and compares the results with each
// other, not with stored data. Every test on the fixture starts from the same input and changes
// only the smoothing fields, so a difference in the mesh comes from those. The last test needs no
// device and compares the default mask record byte by byte.
constexpr float kDx = 0.1f;

// The ball is uploaded after the base class has set up the device layer and released before it is
// torn down. The inputs point into that upload, so they are valid only within one test.
class SmoothingTest : public MesherTest {
 protected:
  void SetUp() override {
    MesherTest::SetUp();
    Particles p = ball_particles(kDx, {0.9f, 0.9f, 0.9f}, 0.45f);
    // Speed grows with height, so that the mask has something to tell apart. The default limits of
    // 0.2 and 2.5 put the slowest particles below the range and the fastest inside it.
    for (size_t i = 0; i < p.size(); ++i) p.vx[i] = 2.0f * (p.y[i] - 0.5f);  // speeds from 0 to about 1.7
    device = std::make_unique<DeviceParticles>(p);
  }
  void TearDown() override {
    device.reset();
    MesherTest::TearDown();
  }
  OndrixMesherInput input() const {
    OndrixMesherInput in = mesher_input({18, 18, 18}, kDx, {0.0f, 0.0f, 0.0f});
    set_particles(in, *device, true);
    return in;
  }
  std::unique_ptr<DeviceParticles> device;
};

TEST_F(SmoothingTest, SmoothingMaskComesExactlyWithASpeedMask) {
  struct Case {
    int vel_smooth_enable, vel_smooth_visualize;
    uint32_t mask_enable;
  };
  // Each of the three switches is tried alone and then together, because any one of them is enough
  // to produce a mask.
  for (const Case c : {Case{0, 0, 0}, Case{1, 0, 0}, Case{0, 1, 0}, Case{0, 0, 1}, Case{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.vel_smooth_enable << c.vel_smooth_visualize << c.mask_enable);
    OndrixMesherInput in = input();
    in.params.vel_smooth_enable = c.vel_smooth_enable;
    in.params.vel_smooth_visualize = c.vel_smooth_visualize;
    ondrix_default_mesher_vel_mask_desc(&in.vel_mask);
    // Set after the filler, which writes the whole record and would turn it off again.
    in.vel_mask.enable = c.mask_enable;
    const Mesh m = build(in);
    ASSERT_GT(m.vertices(), 0u);
    const bool expected = c.vel_smooth_enable || c.vel_smooth_visualize || c.mask_enable;
    EXPECT_EQ(view.smooth_mask != nullptr, expected);
    // The mesher's own accessors must agree with the view, including the null pointer and count 0
    // when there is no mask.
    EXPECT_EQ(mesher.smooth_mask_host_ptr(), view.smooth_mask);
    EXPECT_EQ(mesher.smooth_mask_vertex_count(), expected ? view.vertex_count : 0u);
    if (!expected) continue;
    const auto [lo, hi] = std::minmax_element(m.mask.begin(), m.mask.end());
    EXPECT_GE(*lo, 0.0f);
    EXPECT_LE(*hi, 1.0f);
    EXPECT_LT(*lo, *hi);  // slow and fast parts of the ball differ
  }
}

// Morphology weighted by the velocity mask: a ramp of 0 keeps the unsmoothed field, a ramp of
// 1 gives the plain morphology.
TEST_F(SmoothingTest, VelocityMaskWeightsTheMorphology) {
  OndrixMesherInput plain = input();
  const Mesh smoothed = build(plain);
  for (float ramp : {0.0f, 1.0f}) {
    SCOPED_TRACE(testing::Message() << "ramp " << ramp);
    OndrixMesherInput in = input();
    ondrix_default_mesher_vel_mask_desc(&in.vel_mask);
    in.vel_mask.enable = 1;
    // A constant table gives every speed the same weight, so the outcome does not depend on the
    // motion of the ball.
    std::fill(std::begin(in.vel_mask.ramp_lut), std::end(in.vel_mask.ramp_lut), ramp);
    const Mesh masked = build(in);
    if (ramp == 1.0f) {
      ASSERT_EQ(masked.pos.size(), smoothed.pos.size());
      for (size_t i = 0; i < masked.pos.size(); ++i) ASSERT_NEAR(masked.pos[i], smoothed.pos[i], 1e-5f);
      EXPECT_EQ(masked.tri, smoothed.tri);
    } else {
      // The same surface as without smoothing (whose narrower band orders blocks differently).
      EXPECT_NE(masked.pos, smoothed.pos);
      OndrixMesherInput raw = input();
      raw.params.smoothing_iters = 0;
      const Mesh unsmoothed = build(raw);
      EXPECT_NEAR(mesh_volume(masked), mesh_volume(unsmoothed), 1e-3 * mesh_volume(unsmoothed));
      EXPECT_NEAR(mesh_area(masked), mesh_area(unsmoothed), 1e-3 * mesh_area(unsmoothed));
    }
  }
}

TEST(MesherVelMaskDesc, FillerWritesTheDefaultsByteForByte) {
  OndrixMesherVelMaskDesc d;
  // Any byte the filler leaves alone keeps this pattern and fails the comparison with the zeroed
  // record.
  std::memset(&d, 0xCD, sizeof(d));
  ondrix_default_mesher_vel_mask_desc(&d);
  OndrixMesherVelMaskDesc expected;
  std::memset(&expected, 0, sizeof(expected));
  expected.struct_size = 280;
  expected.speed_min = 0.2f;
  expected.speed_max = 2.5f;
  expected.smooth_iters = 2;
  for (int i = 0; i < 64; ++i) {
    const float t = (float)i / 63.0f;
    // A falling smooth step: 1 at entry 0, about 0.74 at entry 21 (t = 1/3) and 0 at entry 63. The
    // comparison is bitwise, so even a rounding difference in the formula counts.
    expected.ramp_lut[i] = 1.0f - (3.0f * t * t - 2.0f * t * t * t);
  }
  EXPECT_EQ(std::memcmp(&d, &expected, sizeof(d)), 0);
  EXPECT_EQ(d.ramp_lut[0], 1.0f);
  EXPECT_EQ(d.ramp_lut[63], 0.0f);
  // A null pointer has to be accepted; the test passes if the call returns.
  ondrix_default_mesher_vel_mask_desc(nullptr);
}

}  // namespace
}  // namespace ondrix_test
