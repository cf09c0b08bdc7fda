// The whitewater force kernel: its target scales (the global group, basic curve and fields
// included, is scaled by global_ww_scale and skipped at 0, while items and the pro curve
// keep their own whitewater scales), and the particles it leaves alone: dead ones, ones with
// a non-finite position or velocity, and ones whose new velocity would not be finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cuda_host/kernel_test_support.cuh"
#include "core/forces/ondrix_gpu_forces.cuh"
#include "test_support.h"
#include "whitewater/whitewater_forces.cuh"

using kernel_tests::DeviceArray;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Particles {
  std::vector<float> x, y, z, life, vx, vy, vz;
  void add(float px, float py, float pz, float ux, float uy, float uz, float l = 1.0f) {
    x.push_back(px), y.push_back(py), z.push_back(pz), life.push_back(l);
    vx.push_back(ux), vy.push_back(uy), vz.push_back(uz);
  }
};

class WhitewaterForces : public ondrix_test::DeviceLayerTest {
 protected:
  void SetUp() override {
    DeviceLayerTest::SetUp();
    ondrix_default_forces_desc(&desc);
  }
  void TearDown() override {
    forces.release();
    DeviceLayerTest::TearDown();
  }
  // Velocities (x, y, z per particle) after one launch over `n` (default: all) particles.
  std::vector<float> run(const Particles& p, float dt, int n = -1) {
    const GpuForcesView view = forces.build_view(desc, nullptr);
    DeviceArray<float> x(p.x), y(p.y), z(p.z), life(p.life), vx(p.vx), vy(p.vy), vz(p.vz);
    ww_apply_gpu_forces(n < 0 ? (int)p.x.size() : n, dt, 0.5f, view, x.get(), y.get(), z.get(), life.get(), vx.get(),
                        vy.get(), vz.get(), nullptr);
    EXPECT_EQ(kernel_tests::finish_launch(), cudaSuccess);
    const std::vector<float> a = vx.download(), b = vy.download(), c = vz.download();
    std::vector<float> out;
    for (size_t i = 0; i < a.size(); ++i) out.insert(out.end(), {a[i], b[i], c[i]});
    return out;
  }
  void set_items(const std::vector<OndrixForceItem>& items) {
    forces.host_items = items;
    ASSERT_TRUE(forces.upload_force_array_host(nullptr, 0, nullptr, msg, sizeof(msg))) << msg;
  }
  OndrixGpuForces forces;
  OndrixForcesDesc desc;
  char msg[512] = {0};
};

OndrixForceItem wind_item(float drag, float ww_scale) {
  OndrixForceItem it;
  ondrix_default_force_item(&it);
  it.strength = 2.0f, it.drag = drag, it.ww_scale = ww_scale;  // toward (0, 0, 2)
  return it;
}

// Relaxation of a resting particle toward (0, 0, 2) at rate k over dt.
float relaxed(float k, float dt) { return 2.0f * (1.0f - std::exp(-k * dt)); }

TEST_F(WhitewaterForces, GlobalScaleGatesTheWholeGlobalGroup) {
  // Global wind toward +x, a FORCE field over everything, a basic curve along x through the
  // particle, and a wind item toward +z with whitewater scale 2.
  desc.wind_velocity[0] = 3.0f, desc.wind_drag = 4.0f;
  std::vector<float> one(8, 1.0f);
  OndrixVectorFieldDesc f;
  ondrix_default_vector_field_desc(&f);
  f.nx = f.ny = f.nz = 2, f.voxel_size = 1.0f, f.vx = one.data(), f.vy = one.data(), f.vz = one.data();
  ASSERT_TRUE(forces.set_vector_field(kVectorFieldForce, &f, nullptr, 0, nullptr, msg, sizeof(msg)));
  const float pos[6] = {0.0f, 0.5f, 1.0f, 2.0f, 0.5f, 1.0f};
  const uint32_t a = 0, b = 1;
  OndrixCurveForceDesc c;
  ondrix_default_curve_force_desc(&c);
  c.num_points = 2, c.num_segments = 1, c.pos = pos, c.seg_a = &a, c.seg_b = &b;
  ASSERT_TRUE(forces.set_curve(&c, nullptr, 0, nullptr, msg, sizeof(msg)));
  OndrixForceItem skipped = wind_item(50.0f, 1.0f);
  skipped.affect_ww = 0;  // a FLIP-only item
  set_items({wind_item(3.0f, 2.0f), skipped});
  Particles p;
  p.add(1.0f, 0.55f, 1.0f, 0.0f, 0.0f, 0.0f);
  const float dt = 0.05f;

  desc.ww_scale = 0.0f;
  std::vector<float> v = run(p, dt);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);
  EXPECT_NEAR(v[2], relaxed(2.0f * 3.0f, dt), 1e-6f);  // the item alone, at twice its drag

  desc.affect_ww = 0;  // the same gate by the flag
  desc.ww_scale = 1.0f;
  EXPECT_EQ(run(p, dt), v);

  // At scale 1 the global group acts first: wind, then the field, then the curve.
  desc.affect_ww = 1;
  std::vector<float> with_global = run(p, dt);
  EXPECT_GT(with_global[0], 0.5f);
  EXPECT_NE(with_global[1], 0.0f);
}

TEST_F(WhitewaterForces, ProCurveKeepsItsOwnScale) {
  const float pos[6] = {0.0f, 0.5f, 1.0f, 2.0f, 0.5f, 1.0f};
  const uint32_t a = 0, b = 1;
  OndrixCurveForceProDesc c;
  ondrix_default_curve_force_pro_desc(&c);
  c.num_points = 2, c.num_segments = 1, c.pos_xyz = pos, c.seg_a = &a, c.seg_b = &b;
  c.treat_as_wind = 0, c.follow = 4.0f, c.suction = 0.0f, c.ww_scale = 0.5f;
  ASSERT_TRUE(forces.set_curve_pro(&c, nullptr, 0, nullptr, msg, sizeof(msg)));
  desc.ww_scale = 0.0f;
  Particles p;
  p.add(1.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f);  // on the curve: global profile 1, follow only
  const float dt = 0.1f;
  EXPECT_NEAR(run(p, dt)[0], 0.5f * 4.0f * dt, 1e-6f);
  c.affect_ww = 0;
  ASSERT_TRUE(forces.set_curve_pro(&c, nullptr, 0, nullptr, msg, sizeof(msg)));
  EXPECT_EQ(run(p, dt)[0], 0.0f);
}

TEST_F(WhitewaterForces, LeavesDeadAndNonFiniteParticlesAlone) {
  set_items({wind_item(3.0f, 1.0f)});
  Particles p;
  p.add(1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f);          // 0: acted on
  p.add(1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f);    // 1: no life left
  p.add(1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, -1.0f);   // 2: dead
  p.add(kNaN, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f);          // 3: bad position
  p.add(1.0f, 1.0f, 1.0f, 0.0f, INFINITY, 0.0f);      // 4: bad velocity
  p.add(1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f);          // 5: past n
  const float dt = 0.05f;
  const std::vector<float> v = run(p, dt, 5);
  EXPECT_NEAR(v[2], relaxed(3.0f, dt), 1e-6f);
  for (int i = 1; i < 6; ++i) {
    EXPECT_EQ(v[3 * i], 0.0f) << i;
    EXPECT_EQ(v[3 * i + 2], 0.0f) << i;
  }
  EXPECT_TRUE(std::isinf(v[13]));

  // A force that would overflow the velocity leaves it as it was.
  std::vector<float> huge(8, 3e38f);
  OndrixVectorFieldDesc f;
  ondrix_default_vector_field_desc(&f);
  f.nx = f.ny = f.nz = 2, f.voxel_size = 1.0f, f.vx = huge.data(), f.vy = huge.data(), f.vz = huge.data();
  ASSERT_TRUE(forces.set_vector_field(kVectorFieldForce, &f, nullptr, 0, nullptr, msg, sizeof(msg)));
  desc.vdb_force_scale = 1e10f;
  Particles q;
  q.add(1.0f, 1.0f, 1.0f, 0.25f, -0.5f, 0.75f);
  const std::vector<float> w = run(q, dt);
  EXPECT_EQ(w, (std::vector<float>{0.25f, -0.5f, 0.75f}));
}

}  // namespace
