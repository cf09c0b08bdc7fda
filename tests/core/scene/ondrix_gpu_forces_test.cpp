// The GPU force set: item sanitising, dropping and summaries, curve checks (before any point
// is read through an index), chain parameters, moving curves to a new domain minimum, vector
// field masks and the voxel cap, failed uploads keeping what the old view points to, and the
// flags and curve box of the view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/forces/ondrix_gpu_forces.cuh"
#include "test_support.h"

namespace {

// Comparisons with NaN are false, so a plain test such as x < 0 lets it through. The sanitising
// cases feed it in to show that non-finite input is handled apart from merely out-of-range input.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Every component is non-zero and differs from the others, so a missed subtraction or a swapped
// axis changes the result. The values are exact in binary, which lets several position checks use
// EXPECT_EQ.
const float kOrigin[3] = {1.0f, -2.0f, 0.5f};

// Copies n elements, not bytes, from device memory, so d must hold at least n of them. A failed
// copy is recorded without stopping the test, and the caller then sees the vector's
// zero-initialised elements.
template <class T>
std::vector<T> read_device(const T* d, size_t n) {
  std::vector<T> out(n);
  EXPECT_EQ(cudaMemcpy(out.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

// Starts from the library defaults so that a test spells out only the fields it is about. The type
// is written last because the default call fills the record first. The tests use 0 for wind, 1 for
// vortex, 2 for point gravity and 3 for curl noise; 7 stands for an unknown type.
OndrixForceItem item(uint32_t type) {
  OndrixForceItem it;
  ondrix_default_force_item(&it);
  it.type = type;
  return it;
}

class GpuForcesTest : public ondrix_test::DeviceLayerTest {
 protected:
  // The buffers are released before the base fixture's teardown runs. Leaving this to the member's
  // destructor would be later, since googletest destroys the fixture only after TearDown.
  void TearDown() override {
    forces.release();
    DeviceLayerTest::TearDown();
  }
  OndrixGpuForces forces;
  // Shared by all calls of one test, so text from an earlier failure can still be here when the
  // next call is checked.
  char msg[512] = {0};
};

TEST(GpuForceItems, InertAndUnknownItemsAreDropped) {
  struct Case {
    const char* name;
    OndrixForceItem item;
    bool kept;
  };
  std::vector<Case> cases;
  cases.push_back({"default wind", item(0), true});
  OndrixForceItem it = item(7);
  cases.push_back({"type 7", it, false});
  // Each case starts again from a fresh item, so a field changed for one case cannot decide the
  // next. Assignment binds tighter than the comma, so both assignments run, left to right.
  it = item(0), it.drag = 0.0f;
  cases.push_back({"wind without drag", it, false});
  it = item(0), it.drag = kNaN;
  cases.push_back({"wind with NaN drag", it, false});
  it = item(1), it.strength = 0.0f, it.suction = 0.0f;
  cases.push_back({"vortex without strength or suction", it, false});
  it = item(1), it.strength = 0.0f, it.suction = 0.5f;
  cases.push_back({"vortex with suction only", it, true});
  // The strength is not zero, yet the item is dropped: the limit is a small magnitude, not
  // equality with zero.
  it = item(2), it.strength = 1e-8f;
  cases.push_back({"weak point gravity", it, false});
  it = item(3), it.strength = kNaN;
  cases.push_back({"curl noise with NaN strength", it, false});
  it = item(2), it.affect_flip = 0, it.affect_ww = 0;
  cases.push_back({"both affect flags 0", it, false});
  // A negative scale is clamped to 0, which switches whitewater off. With FLIP off as well, the
  // item has no target left and is dropped although its strength is usable.
  it = item(2), it.affect_flip = 0, it.ww_scale = -1.0f;
  cases.push_back({"whitewater only with scale 0", it, false});
  it = item(2), it.affect_flip = 0, it.ww_scale = kNaN;  // NaN scale counts as 1
  cases.push_back({"whitewater only with NaN scale", it, true});
  for (const Case& c : cases) {
    GpuForceItem out;
    EXPECT_EQ(sanitize_force_item(c.item, kOrigin, &out), c.kept) << c.name;
  }
}

TEST(GpuForceItems, FieldsAreSanitised) {
  OndrixForceItem v = item(1);
  v.pos[0] = kNaN, v.pos[1] = 3.0f, v.pos[2] = kInf;
  v.dir[0] = kNaN, v.dir[1] = kNaN, v.dir[2] = kNaN;  // vortex: y falls back to 1
  v.use_bounds = 7, v.bounds_radius = 0.0f, v.radius = 0.0f, v.core_radius = kNaN;
  // Finite values outside their range go to the nearest limit (falloff 9 becomes 2, octaves 0
  // becomes 1), while NaN and infinity take a fixed fallback. An infinite speed therefore gives
  // 0.5, not some maximum.
  v.falloff = 9, v.freq = kNaN, v.speed = kInf, v.octaves = 0, v.ww_scale = -3.0f, v.affect_flip = 5;
  GpuForceItem g;
  ASSERT_TRUE(sanitize_force_item(v, kOrigin, &g));
  // Non-finite coordinates become 0 before the origin is subtracted: x is 0 - 1 = -1, y is 3 -
  // (-2) = 5 and z is 0 - 0.5 = -0.5. Replacing them after the subtraction would give 0 for x and
  // z.
  EXPECT_EQ(g.pos[0], -1.0f);
  EXPECT_EQ(g.pos[1], 5.0f);
  EXPECT_EQ(g.pos[2], -0.5f);
  EXPECT_EQ(g.dir[0], 0.0f);
  EXPECT_EQ(g.dir[1], 1.0f);
  EXPECT_EQ(g.dir[2], 0.0f);
  EXPECT_EQ(g.use_bounds, 1);
  EXPECT_EQ(g.bounds_radius, 1e-4f);
  EXPECT_EQ(g.radius, 1e-4f);  // a vortex radius is at least 1e-4
  EXPECT_EQ(g.core_radius, 0.15f);
  EXPECT_EQ(g.falloff, 2);
  EXPECT_EQ(g.freq, 1.5f);
  EXPECT_EQ(g.speed, 0.5f);
  EXPECT_EQ(g.octaves, 1);
  // Flags are normalised to 0 or 1, so 5 becomes 1. This remaining FLIP target is also why the
  // item is kept although its whitewater scale ends at 0.
  EXPECT_EQ(g.affect_flip, 1u);
  EXPECT_EQ(g.affect_ww, 0u);  // scale 0
  EXPECT_EQ(g.ww_scale, 0.0f);

  OndrixForceItem w = item(0);
  w.dir[0] = 3.0f, w.dir[1] = kNaN, w.dir[2] = 4.0f;  // wind: y falls back to 0
  w.bounds_radius = kNaN, w.radius = kNaN, w.falloff = -2, w.octaves = 12;
  // A null origin is accepted. The same output record is used again, so the checks below rely on
  // the call overwriting what the vortex left in it.
  ASSERT_TRUE(sanitize_force_item(w, nullptr, &g));
  // The bad component is replaced before normalising: (3, NaN, 4) becomes (3, 0, 4) with length 5,
  // hence 0.6, 0 and 0.8. Normalising first would spread the NaN to all three components.
  EXPECT_FLOAT_EQ(g.dir[0], 0.6f);
  EXPECT_EQ(g.dir[1], 0.0f);
  EXPECT_FLOAT_EQ(g.dir[2], 0.8f);
  EXPECT_EQ(g.bounds_radius, 1.0f);
  EXPECT_EQ(g.radius, 0.5f);
  EXPECT_EQ(g.falloff, 0);
  EXPECT_EQ(g.octaves, 3);
  w.dir[0] = w.dir[1] = 0.0f, w.dir[2] = 1e-9f;  // degenerate: the type's default direction
  ASSERT_TRUE(sanitize_force_item(w, nullptr, &g));
  EXPECT_EQ(g.dir[2], 1.0f);
}

TEST_F(GpuForcesTest, ItemSummariesAndDeviceRecords) {
  OndrixForceItem a = item(0);  // wind on both, ww scale 0.5
  a.strength = -4.0f, a.drag = 2.0f, a.ww_scale = 0.5f;
  a.dir[0] = 1.0f, a.dir[2] = 0.0f;
  OndrixForceItem b = item(0);  // wind on whitewater only
  b.strength = 3.0f, b.drag = 6.0f, b.affect_flip = 0;
  OndrixForceItem c = item(1);  // vortex: 2 + |-1|
  c.strength = 2.0f, c.suction = -1.0f, c.affect_ww = 0;
  OndrixForceItem d = item(2);  // point gravity 5
  d.strength = 5.0f;
  OndrixForceItem e = item(3);  // curl noise on whitewater only: no FLIP acceleration
  e.strength = 50.0f, e.affect_flip = 0;
  OndrixForceItem dropped = item(7);
  // The dropped item sits between kept ones, so the upload has to close the gap and keep the order
  // of the rest. The record comparison below depends on both.
  forces.host_items = {a, dropped, b, c, d, e};
  ASSERT_TRUE(forces.upload_force_array_host(kOrigin, 0, nullptr, msg, sizeof(msg))) << msg;
  EXPECT_EQ(forces.num_items, 5);
  EXPECT_EQ(forces.items_capacity, 32u);
  // These are flags, not counts: several items act on each target and the value is still 1.
  EXPECT_EQ(forces.items_affect_flip, 1);
  EXPECT_EQ(forces.items_affect_ww, 1);
  EXPECT_EQ(forces.items_ww_wind, 1);
  // The speed is a magnitude, so the wind of strength -4 outranks the one of strength 3.
  EXPECT_EQ(forces.items_max_wind_speed, 4.0f);
  // The largest single item counts, not the sum: the vortex gives 2 + 1 = 3 and the point gravity
  // 5. The curl noise of 50 stays out because it does not act on FLIP.
  EXPECT_EQ(forces.items_max_accel, 5.0f);
  EXPECT_FLOAT_EQ(forces.items_ww_wind_velocity[0], -2.0f);  // (1,0,0) * -4 * 0.5
  EXPECT_FLOAT_EQ(forces.items_ww_wind_velocity[2], 3.0f);   // (0,0,1) * 3 * 1
  // The wind velocities add up per axis, but the drags 2 and 6 do not: the result is the larger
  // one.
  EXPECT_FLOAT_EQ(forces.items_ww_wind_drag, 6.0f);
  const std::vector<GpuForceItem> on_device = read_device(forces.d_items, 5);
  const OndrixForceItem kept[] = {a, b, c, d, e};
  for (int i = 0; i < 5; ++i) {
    GpuForceItem want;
    ASSERT_TRUE(sanitize_force_item(kept[i], kOrigin, &want));
    // The comparison is bytewise, so it covers padding as well. A field that sanitize_force_item
    // left unset could make it fail even when the meaningful values agree.
    EXPECT_EQ(std::memcmp(&on_device[(size_t)i], &want, sizeof(want)), 0) << i;
  }
  // Nothing kept clears the items and every summary.
  forces.host_items = {dropped};
  ASSERT_TRUE(forces.upload_force_array_host(kOrigin, 0, nullptr, msg, sizeof(msg)));
  EXPECT_EQ(forces.d_items, nullptr);
  EXPECT_EQ(forces.num_items, 0);
  EXPECT_EQ(forces.items_max_accel, 0.0f);
  EXPECT_EQ(forces.items_ww_wind, 0);
}

// Curve parameters from arc length along chains of segments.
TEST_F(GpuForcesTest, ChainParametersFollowArcLength) {
  struct Case {
    const char* name;
    std::vector<float> pos;
    std::vector<uint32_t> a, b;
    std::vector<float> u;  // u_a, u_b per segment
  };
  // In the first case the chain is 1 + 3 = 4 long, so the shared point lies at 1 / 4 = 0.25 and
  // both segments must agree on it. In the second, segment 0 ends at point 1 and segment 1 starts
  // at point 5, so each is a chain of its own running from 0 to 1. Points 2 to 4 belong to no
  // segment and must not affect the lengths.
  const Case cases[] = {
      {"chain of lengths 1 and 3", {0, 0, 0, 1, 0, 0, 1, 3, 0}, {0, 1}, {1, 2}, {0.0f, 0.25f, 0.25f, 1.0f}},
      {"separate segments",
       {0, 0, 0, 1, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 2, 0, 0, 2, 5},
       {0, 5},
       {1, 6},
       {0.0f, 1.0f, 0.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    OndrixCurveForceProDesc d;
    ondrix_default_curve_force_pro_desc(&d);
    d.num_points = (uint32_t)(c.pos.size() / 3);
    d.num_segments = (uint32_t)c.a.size();
    d.pos_xyz = c.pos.data(), d.seg_a = c.a.data(), d.seg_b = c.b.data();
    // The second case replaces the curve of the first without a release in between, so parameters
    // must not carry over from one curve to the next.
    ASSERT_TRUE(forces.set_curve_pro(&d, kOrigin, 0, nullptr, msg, sizeof(msg))) << msg;
    const std::vector<CurveForceSegment> s = read_device(forces.d_segments, c.a.size());
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_FLOAT_EQ(s[i].u_a, c.u[2 * i]) << c.name << " segment " << i;
      EXPECT_FLOAT_EQ(s[i].u_b, c.u[2 * i + 1]) << c.name << " segment " << i;
      for (int ax = 0; ax < 3; ++ax) {
        EXPECT_FLOAT_EQ(s[i].a[ax], c.pos[3 * c.a[i] + ax] - kOrigin[ax]) << c.name;  // grid-relative
        EXPECT_FLOAT_EQ(forces.host_segments[i].a[ax], c.pos[3 * c.a[i] + ax]) << c.name;  // world
      }
    }
  }
}

// Every index and end point is checked before anything is read through an index or the
// device changes: a rejected curve leaves the previous one in place. Under the address
// sanitizer the pro curve's out-of-range index (its points held exactly in a heap array)
// would show as a read past the array.
TEST_F(GpuForcesTest, RejectedCurvesKeepThePreviousOne) {
  const std::vector<float> pos = {0, 0, 0, 1, 0, 0, 2, 0, 0};
  const std::vector<uint32_t> a = {0, 1}, b = {1, 2};
  OndrixCurveForceDesc good;
  ondrix_default_curve_force_desc(&good);
  good.num_points = 3, good.num_segments = 2, good.pos = pos.data(), good.seg_a = a.data(), good.seg_b = b.data();
  ASSERT_TRUE(forces.set_curve(&good, kOrigin, 0, nullptr, msg, sizeof(msg)));
  // The address itself is kept: equality later shows that a rejected curve did not even cause a
  // reallocation.
  const CurveForceSegment* before = forces.d_segments;

  const std::unique_ptr<float[]> heap_pos(new float[6]{0, 0, 0, 1, 0, 0});
  // Despite its name nan_a holds ordinary indices and serves as seg_a in every pro case. In bad_b
  // the 2 equals the point count of heap_pos, the smallest index that is out of range.
  const std::vector<uint32_t> bad_b = {1, 2}, nan_a = {0, 1};
  const std::vector<float> nan_pos = {0, 0, 0, 1, kNaN, 0, 2, 0, 0};
  struct Case {
    const char* name;
    bool pro;
    const float* pos;
    uint32_t points;
    const uint32_t* seg_b;
    const char* message;
  };
  const Case cases[] = {
      {"basic index = num_points", false, heap_pos.get(), 2, bad_b.data(),
       "OndrixCurveForceDesc: segment 1 index out of range (1, 2 >= 2)."},
      {"pro index = num_points", true, heap_pos.get(), 2, bad_b.data(),
       "OndrixCurveForceProDesc: segment 1 index out of range (1, 2 >= 2)."},
      {"basic NaN point", false, nan_pos.data(), 3, b.data(), "OndrixCurveForceDesc: non-finite point coordinate."},
      {"pro NaN point", true, nan_pos.data(), 3, b.data(), "OndrixCurveForceProDesc: non-finite point coordinate."},
      {"basic null pos", false, nullptr, 3, b.data(), "OndrixCurveForceDesc: pos, seg_a, and seg_b must not be NULL."},
      {"pro null pos", true, nullptr, 3, b.data(),
       "OndrixCurveForceProDesc: pos_xyz, seg_a, and seg_b must not be NULL."},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a call which fails without writing a message cannot pass on
    // the text of the one before.
    msg[0] = '\0';
    bool ok;
    if (c.pro) {
      OndrixCurveForceProDesc d;
      ondrix_default_curve_force_pro_desc(&d);
      d.num_points = c.points, d.num_segments = 2, d.pos_xyz = c.pos, d.seg_a = nan_a.data(), d.seg_b = c.seg_b;
      ok = forces.set_curve_pro(&d, kOrigin, 0, nullptr, msg, sizeof(msg));
    } else {
      // Copied from the accepted descriptor, so the replaced fields are the only possible reason
      // for the refusal.
      OndrixCurveForceDesc d = good;
      d.num_points = c.points, d.pos = c.pos, d.seg_b = c.seg_b;
      ok = forces.set_curve(&d, kOrigin, 0, nullptr, msg, sizeof(msg));
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_STREQ(msg, c.message) << c.name;
    EXPECT_EQ(forces.d_segments, before) << c.name;
    EXPECT_EQ(forces.num_segments, 2) << c.name;
    // The curve in place is a basic one, so a refused pro curve must not switch the kind either.
    EXPECT_EQ(forces.curve_is_pro, 0) << c.name;
  }
  // Segments all shorter than 1e-7 release the curve and succeed.
  const std::vector<float> tiny = {0, 0, 0, 1e-8f, 0, 0, 0, 1e-8f, 0};
  good.pos = tiny.data();
  EXPECT_TRUE(forces.set_curve(&good, kOrigin, 0, nullptr, msg, sizeof(msg)));
  EXPECT_EQ(forces.d_segments, nullptr);
  EXPECT_EQ(forces.num_segments, 0);
}

// A curve buffer that must grow is allocated before the old one goes: when that fails, the
// old curve (and a view pointing at it) stays intact.
TEST_F(GpuForcesTest, FailedGrowthKeepsTheOldBuffers) {
  const std::vector<float> pos = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0};
  const std::vector<uint32_t> a = {0, 1, 2}, b = {1, 2, 3};
  OndrixCurveForceDesc d;
  ondrix_default_curve_force_desc(&d);
  // Only the first of the three segments is used here, which keeps the buffer small enough that
  // asking for all three later has to allocate.
  d.num_points = 4, d.num_segments = 1, d.pos = pos.data(), d.seg_a = a.data(), d.seg_b = b.data();
  ASSERT_TRUE(forces.set_curve(&d, kOrigin, 0, nullptr, msg, sizeof(msg)));
  const CurveForceSegment* old_segments = forces.d_segments;
  const std::vector<CurveForceSegment> old_content = read_device(old_segments, 1);

  std::vector<float> vx(8, 1.0f), vy(8, 2.0f), vz(8, 3.0f);
  OndrixVectorFieldDesc f;
  ondrix_default_vector_field_desc(&f);
  f.nx = f.ny = f.nz = 2, f.voxel_size = 0.5f, f.vx = vx.data(), f.vy = vy.data(), f.vz = vz.data();
  ASSERT_TRUE(forces.set_vector_field(kVectorFieldForce, &f, nullptr, 0, nullptr, msg, sizeof(msg)));
  const float4* old_field = forces.force_field.d_data;

  // Makes the next device allocation fail. It is armed again before the field upload, so that each
  // of the two calls meets its own failure.
  cuda_host::testing::fail_allocation_after(0);
  d.num_segments = 3;
  EXPECT_FALSE(forces.set_curve(&d, kOrigin, 0, nullptr, msg, sizeof(msg)));
  EXPECT_STREQ(msg, "cudaMalloc curve segments failed: out of memory");
  EXPECT_EQ(forces.last_cuda_error, cudaErrorMemoryAllocation);
  // A field of 3 x 3 x 3 has 27 voxels against the 8 in place, so the old buffer cannot be reused.
  // One array serves all three components.
  std::vector<float> big(27, 1.0f);
  f.nx = f.ny = f.nz = 3, f.vx = big.data(), f.vy = big.data(), f.vz = big.data();
  cuda_host::testing::fail_allocation_after(0);
  EXPECT_FALSE(forces.set_vector_field(kVectorFieldForce, &f, nullptr, 0, nullptr, msg, sizeof(msg)));
  EXPECT_STREQ(msg, "cudaMalloc vector field failed.");
  // The injected failure is ended before the checks and the teardown.
  cuda_host::testing::fail_allocation_after(-1);

  EXPECT_EQ(forces.d_segments, old_segments);
  EXPECT_EQ(forces.num_segments, 1);
  const std::vector<CurveForceSegment> still = read_device(old_segments, 1);
  EXPECT_EQ(std::memcmp(still.data(), old_content.data(), sizeof(CurveForceSegment)), 0);
  EXPECT_EQ(forces.force_field.d_data, old_field);
  EXPECT_EQ(forces.force_field.nx, 2);
  // The last voxel of the old field still has y = 2; the refused field holds 1 everywhere, so a
  // partial overwrite would show.
  EXPECT_EQ(read_device(old_field, 8)[7].y, 2.0f);
}

TEST_F(GpuForcesTest, VectorFieldSlotsMasksAndVoxelCap) {
  // VEL voxels: masks 2.5, -1, 0.5, NaN; FORCE ignores the mask.
  const std::vector<float> vx = {1, 1, 1, 1, 0, kNaN}, vy = {2, 2, 2, 2, 0, 0}, vz = {3, 3, 3, 3, 0, 0};
  const std::vector<float> mask = {2.5f, -1.0f, 0.5f, kNaN, 1.0f, 1.0f};
  OndrixVectorFieldDesc f;
  ondrix_default_vector_field_desc(&f);
  f.nx = 6, f.ny = 1, f.nz = 1, f.voxel_size = 0.1f, f.vx = vx.data(), f.vy = vy.data(), f.vz = vz.data();
  ASSERT_TRUE(forces.set_vector_field(kVectorFieldVel, &f, mask.data(), 0, nullptr, msg, sizeof(msg)));
  std::vector<float4> v = read_device(forces.vel_field.d_data, 6);
  // The mask is clamped to 0..1, scales the vector and is stored as w. Mask 2.5 counts as 1, -1
  // and NaN as 0, and 0.5 turns (1, 2, 3) into (0.5, 1, 1.5). The last two voxels keep weight 1
  // with a zero vector, because a given mask alone decides the weight.
  const float want_vel[6][4] = {{1, 2, 3, 1}, {0, 0, 0, 0}, {0.5f, 1, 1.5f, 0.5f}, {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 1}};
  for (int i = 0; i < 6; ++i) {
    const float got[4] = {v[i].x, v[i].y, v[i].z, v[i].w};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(got[c], want_vel[i][c]) << "VEL voxel " << i << " component " << c;
  }
  // Without a mask a (near) zero vector has no weight; a non-finite component counts as 0.
  ASSERT_TRUE(forces.set_vector_field(kVectorFieldVel, &f, nullptr, 0, nullptr, msg, sizeof(msg)));
  v = read_device(forces.vel_field.d_data, 6);
  EXPECT_EQ(v[0].w, 1.0f);
  EXPECT_EQ(v[4].w, 0.0f);
  EXPECT_EQ(v[5].w, 0.0f);
  ASSERT_TRUE(forces.set_vector_field(kVectorFieldForce, &f, mask.data(), 0, nullptr, msg, sizeof(msg)));
  v = read_device(forces.force_field.d_data, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i].w, 1.0f) << "FORCE voxel " << i;
  // Voxel 1 has mask -1, which zeroed it in the VEL slot; here its vector comes through unscaled.
  EXPECT_EQ(v[1].x, 1.0f);

  // Refusals leave the slot as it was.
  EXPECT_FALSE(forces.set_vector_field(2, &f, nullptr, 0, nullptr, msg, sizeof(msg)));
  EXPECT_STREQ(msg, "Invalid vector field slot 2.");
  OndrixVectorFieldDesc bad = f;
  bad.voxel_size = 0.0f;
  EXPECT_FALSE(forces.set_vector_field(kVectorFieldVel, &bad, nullptr, 0, nullptr, msg, sizeof(msg)));
  EXPECT_STREQ(msg, "OndrixVectorFieldDesc: voxel_size must be > 0 and vx/vy/vz must be non-NULL.");
  // 512 x 512 x 256 = 2^26 voxels pass the cap (the allocation after it is made to fail, so no
  // gigabyte is needed); one more voxel is refused.
  bad = f;
  // The component pointers still refer to arrays of six floats. The call must therefore allocate
  // before it reads any voxel, and the forced failure is what keeps it from reading past them.
  bad.nx = 512, bad.ny = 512, bad.nz = 256;
  cuda_host::testing::fail_allocation_after(0);
  EXPECT_FALSE(forces.set_vector_field(kVectorFieldVel, &bad, nullptr, 0, nullptr, msg, sizeof(msg)));
  EXPECT_STREQ(msg, "cudaMalloc vector field failed.");
  cuda_host::testing::fail_allocation_after(-1);
  bad.nx = 67108865, bad.ny = 1, bad.nz = 1;
  EXPECT_FALSE(forces.set_vector_field(kVectorFieldVel, &bad, nullptr, 0, nullptr, msg, sizeof(msg)));
  EXPECT_STREQ(msg, "OndrixVectorFieldDesc: voxel count 67108865 x 1 x 1 = 67108865 exceeds safety cap.");
  EXPECT_EQ(forces.vel_field.nx, 6);
  EXPECT_EQ(forces.vel_field.present, 1);
  // Two slots of six voxels at 16 bytes each: neither the failed nor the refused uploads are
  // counted.
  EXPECT_EQ(forces.device_bytes(), 16u * 12u);

  // A null record clears the slot.
  ASSERT_TRUE(forces.set_vector_field(kVectorFieldVel, nullptr, nullptr, 0, nullptr, msg, sizeof(msg)));
  EXPECT_EQ(forces.vel_field.d_data, nullptr);
  EXPECT_EQ(forces.vel_field.present, 0);
}

TEST_F(GpuForcesTest, ViewFlagsFollowWhatActs) {
  OndrixForcesDesc d;
  ondrix_default_forces_desc(&d);
  GpuForcesView v = forces.build_view(d, kOrigin);
  EXPECT_EQ(v.apply_flip, 0);
  EXPECT_EQ(v.apply_ww, 0);
  EXPECT_EQ(v.noise_octaves, 2);
  // The default centre has y = 0, and 0 - (-2) = 2.
  EXPECT_EQ(v.vortex_center[1], 2.0f);  // grid-relative

  // Each global trigger sets both flags; the target gates then take them away one by one.
  using Setter = void (*)(OndrixForcesDesc&);
  // The negative noise amplitude shows that a trigger is judged by being non-zero, not by being
  // positive. The lambdas capture nothing, which is what lets them convert to plain function
  // pointers.
  const Setter triggers[] = {
      [](OndrixForcesDesc& x) { x.wind_drag = 1.0f; },      [](OndrixForcesDesc& x) { x.drag_coeff = 1.0f; },
      [](OndrixForcesDesc& x) { x.noise_amplitude = -1.0f; }, [](OndrixForcesDesc& x) { x.vortex_strength = 1.0f; },
      [](OndrixForcesDesc& x) { x.vortex_suction = 1.0f; },
  };
  for (Setter set : triggers) {
    // A fresh copy per trigger, so that each one has to raise the flags on its own.
    OndrixForcesDesc x = d;
    set(x);
    v = forces.build_view(x, kOrigin);
    EXPECT_EQ(v.apply_flip, 1);
    EXPECT_EQ(v.apply_ww, 1);
    x.affect_flip = 0;
    x.ww_scale = 0.0f;
    v = forces.build_view(x, kOrigin);
    EXPECT_EQ(v.apply_flip, 0);
    EXPECT_EQ(v.apply_ww, 0);
  }

  // A basic curve joins the global group; a pro curve acts by its own flags.
  const std::vector<float> pos = {0, 0, 0, 1, 0, 0};
  const std::vector<float> radius = {0.5f, 0.1f};
  const uint32_t a = 0, b = 1;
  OndrixCurveForceDesc c;
  ondrix_default_curve_force_desc(&c);
  c.num_points = 2, c.num_segments = 1, c.pos = pos.data(), c.radius = radius.data(), c.seg_a = &a, c.seg_b = &b;
  ASSERT_TRUE(forces.set_curve(&c, kOrigin, 0, nullptr, msg, sizeof(msg)));
  v = forces.build_view(d, kOrigin);
  EXPECT_EQ(v.apply_flip, 1);
  EXPECT_EQ(v.num_segments, 1);
  EXPECT_EQ(v.curve_pro_active, 0);
  // Box: the world box minus the curve's origin, grown by max(point radius, curve radius).
  EXPECT_FLOAT_EQ(v.curve_bbox_min[0], -1.0f - 0.5f);
  EXPECT_FLOAT_EQ(v.curve_bbox_max[1], 2.0f + 0.5f);
  // The switch is read when the view is built, so the curve disappears without a new upload. It
  // stays 0 for the rest of the test.
  d.curve_enabled = 0;
  v = forces.build_view(d, kOrigin);
  EXPECT_EQ(v.apply_flip, 0);
  EXPECT_EQ(v.num_segments, 0);
  EXPECT_EQ(v.segments, nullptr);

  OndrixCurveForceProDesc p;
  ondrix_default_curve_force_pro_desc(&p);
  p.num_points = 2, p.num_segments = 1, p.pos_xyz = pos.data(), p.seg_a = &a, p.seg_b = &b;
  p.influence_radius = 0.75f, p.affect_flip = 0, p.ww_scale = 2.0f;
  // A single peak inside the table: the box has to use the largest entry, and looking only at the
  // ends would give 1 instead of 2.
  for (int i = 0; i < 64; ++i) p.lut_radius_along[i] = i == 10 ? 2.0f : 1.0f;
  ASSERT_TRUE(forces.set_curve_pro(&p, kOrigin, 0, nullptr, msg, sizeof(msg)));
  v = forces.build_view(d, kOrigin);  // curve_enabled 0 does not concern the pro curve
  EXPECT_EQ(v.curve_pro_active, 1);
  EXPECT_EQ(v.apply_flip, 0);
  EXPECT_EQ(v.apply_ww, 1);
  EXPECT_EQ(v.curve_ww_scale, 2.0f);
  EXPECT_NE(v.curve_luts, nullptr);
  // The reach is 0.75 * 2 = 1.5, so the minimum is -1 - 1.5 = -2.5. A smaller box would leave out
  // places the curve still acts on.
  EXPECT_FLOAT_EQ(v.curve_bbox_min[0], -1.0f - 0.75f * 2.0f);
  // No items or fields were uploaded in this test, so the total is the pro curve's alone and the
  // basic curve it replaced no longer counts.
  EXPECT_EQ(forces.device_bytes(), 80u + 1792u);

  // Releasing keeps the tables' settings but drops the curve from the view.
  forces.release_curve();
  v = forces.build_view(d, kOrigin);
  EXPECT_EQ(v.curve_pro_active, 0);
  EXPECT_EQ(v.apply_ww, 0);
  EXPECT_EQ(forces.influence_radius, 0.75f);
}

// Both curve kinds keep a world copy and move when the domain minimum changes.
TEST_F(GpuForcesTest, CurvesMoveToANewDomainMinimum) {
  const std::vector<float> pos = {0.5f, 0.25f, 1.0f, 1.5f, 0.25f, 1.0f};
  const uint32_t a = 0, b = 1;
  const float moved[3] = {-1.0f, 0.5f, 2.0f};
  // Both kinds run through the same object. The pro pass starts at kOrigin again because setting a
  // curve also sets its origin, although the basic pass left it at the moved one.
  for (bool pro : {false, true}) {
    if (pro) {
      OndrixCurveForceProDesc p;
      ondrix_default_curve_force_pro_desc(&p);
      p.num_points = 2, p.num_segments = 1, p.pos_xyz = pos.data(), p.seg_a = &a, p.seg_b = &b;
      ASSERT_TRUE(forces.set_curve_pro(&p, kOrigin, 0, nullptr, msg, sizeof(msg)));
    } else {
      OndrixCurveForceDesc c;
      ondrix_default_curve_force_desc(&c);
      c.num_points = 2, c.num_segments = 1, c.pos = pos.data(), c.seg_a = &a, c.seg_b = &b;
      ASSERT_TRUE(forces.set_curve(&c, kOrigin, 0, nullptr, msg, sizeof(msg)));
    }
    const float nudged[3] = {kOrigin[0] + 5e-8f, kOrigin[1], kOrigin[2]};
    ASSERT_TRUE(forces.reoffset_curve(nudged, nullptr, msg, sizeof(msg)));
    EXPECT_EQ(forces.curve_origin[0], kOrigin[0]) << "a change below 1e-7 keeps the curve";
    ASSERT_TRUE(forces.reoffset_curve(moved, nullptr, msg, sizeof(msg)));
    // The pointer is fetched again after the move instead of being kept from before. The expected
    // values come from world positions: a.x is 0.5 - (-1) = 1.5 and b.x is 2.5.
    const CurveForceSegment s = read_device(forces.d_segments, 1)[0];
    for (int ax = 0; ax < 3; ++ax) {
      EXPECT_FLOAT_EQ(s.a[ax], pos[ax] - moved[ax]) << (pro ? "pro" : "basic");
      EXPECT_FLOAT_EQ(s.b[ax], pos[3 + ax] - moved[ax]) << (pro ? "pro" : "basic");
      EXPECT_EQ(forces.curve_origin[ax], moved[ax]);
    }
    OndrixForcesDesc d;
    ondrix_default_forces_desc(&d);
    const GpuForcesView v = forces.build_view(d, moved);
    // The box must follow the move as well: 1.5 less the default radius 0.25 is 1.25 for both
    // kinds. A box left at the old origin would give -0.75.
    EXPECT_FLOAT_EQ(v.curve_bbox_min[0], 0.5f + 1.0f - 0.25f);
  }
}

}  // namespace
