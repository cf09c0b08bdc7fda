// The device evaluation of the force view against a double-precision reference written from
// the formulas: global wind, drag, curl noise and vortex, the FORCE and VEL fields, the basic
// and the pro curve, and the four item types, each at a table of points. Views are built by
// OndrixGpuForces from world-space records with a domain minimum away from zero, so the
// uploads and offsets are checked along with the evaluation. The curl noise is also held to
// independent truths: a divergence-free field and the octave weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cuda_host/kernel_test_support.cuh"
#include "core/forces/ondrix_gpu_forces_eval.cuh"
#include "scene/gpu_forces_reference.h"
#include "test_support.h"

using force_ref::D3;
using kernel_tests::DeviceArray;

namespace {

constexpr float kOrigin[3] = {0.5f, -1.0f, 0.25f};
const D3 kOriginD{kOrigin[0], kOrigin[1], kOrigin[2]};

__global__ void k_eval(int n, GpuForcesView view, int whitewater, const float* p, float* v, float dt, float time) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const gpu_forces_eval::TargetScales s =
      whitewater ? gpu_forces_eval::whitewater_scales(view) : gpu_forces_eval::flip_scales(view);
  gpu_forces_eval::apply_gpu_forces(view, s, p[3 * i], p[3 * i + 1], p[3 * i + 2], v[3 * i], v[3 * i + 1],
                                    v[3 * i + 2], dt, time);
}

class ForceEval : public ondrix_test::DeviceLayerTest {
 protected:
  void SetUp() override {
    DeviceLayerTest::SetUp();
    ondrix_default_forces_desc(&desc);
  }
  void TearDown() override {
    forces.release();
    DeviceLayerTest::TearDown();
  }

  // Velocities after one evaluation of the current set at world points `p`.
  std::vector<D3> run(const std::vector<D3>& p, const std::vector<D3>& v, float dt, float time = 0.0f,
                      bool whitewater = false) {
    const GpuForcesView view = forces.build_view(desc, kOrigin);
    std::vector<float> hp, hv;
    for (size_t i = 0; i < p.size(); ++i) {
      const double rel[3] = {p[i].x - kOrigin[0], p[i].y - kOrigin[1], p[i].z - kOrigin[2]};
      for (double r : rel) hp.push_back((float)r);
      for (double c : {v[i].x, v[i].y, v[i].z}) hv.push_back((float)c);
    }
    DeviceArray<float> dp(hp), dv(hv);
    const int n = (int)p.size();
    ONDRIX_LAUNCH(k_eval, (n + 63) / 64, 64, 0, nullptr)(n, view, whitewater ? 1 : 0, dp.get(), dv.get(), dt, time);
    EXPECT_EQ(kernel_tests::finish_launch(), cudaSuccess);
    const std::vector<float> out = dv.download();
    std::vector<D3> r(p.size());
    for (size_t i = 0; i < p.size(); ++i) r[i] = D3{out[3 * i], out[3 * i + 1], out[3 * i + 2]};
    return r;
  }

  void items(const std::vector<OndrixForceItem>& list) {
    forces.host_items = list;
    ASSERT_TRUE(forces.upload_force_array_host(kOrigin, 0, nullptr, msg, sizeof(msg))) << msg;
  }

  OndrixGpuForces forces;
  OndrixForcesDesc desc;
  char msg[512] = {0};
};

// Device result against the reference: within `tol` times (1 + |expected|) per component.
void expect_close(D3 got, D3 want, double tol, const std::string& what) {
  const double scale = 1.0 + force_ref::norm(want);
  EXPECT_NEAR(got.x, want.x, tol * scale) << what;
  EXPECT_NEAR(got.y, want.y, tol * scale) << what;
  EXPECT_NEAR(got.z, want.z, tol * scale) << what;
}

// An untouched velocity: bit for bit the float the device was given.
void expect_unchanged(D3 got, D3 given, const std::string& what) {
  const float g[3] = {(float)got.x, (float)got.y, (float)got.z};
  const float w[3] = {(float)given.x, (float)given.y, (float)given.z};
  for (int a = 0; a < 3; ++a) EXPECT_EQ(g[a], w[a]) << what << " component " << a;
}

OndrixForceItem default_item(uint32_t type) {
  OndrixForceItem it;
  ondrix_default_force_item(&it);
  it.type = type;
  return it;
}

// The default descriptor with nothing uploaded: no force for either kind of particle.
TEST_F(ForceEval, DefaultViewLeavesVelocitiesBitForBit) {
  const GpuForcesView view = forces.build_view(desc, kOrigin);
  EXPECT_EQ(view.apply_flip, 0);
  EXPECT_EQ(view.apply_ww, 0);
  const std::vector<D3> p = {{0.0, 0.0, 0.0}, {1.25, -0.5, 3.0}};
  const std::vector<D3> v = {{0.1, -0.2, 0.3}, {-7.0, 1e-3, 2.5}};
  for (bool ww : {false, true}) {
    const std::vector<D3> got = run(p, v, 0.05f, 1.0f, ww);
    for (size_t i = 0; i < p.size(); ++i) expect_unchanged(got[i], v[i], ww ? "whitewater" : "FLIP");
  }
}

TEST_F(ForceEval, GlobalWindDragNoiseAndVortex) {
  struct Case {
    const char* name;
    void (*setup)(OndrixForcesDesc&);
  };
  const Case cases[] = {
      {"wind", [](OndrixForcesDesc& d) {
         d.wind_velocity[0] = 1.5f, d.wind_velocity[1] = -0.5f, d.wind_velocity[2] = 2.0f;
         d.wind_drag = 3.0f;
       }},
      {"drag", [](OndrixForcesDesc& d) { d.drag_coeff = 2.0f; }},
      {"noise", [](OndrixForcesDesc& d) {
         d.noise_amplitude = 3.0f;
         d.noise_frequency = 1.25f;
         d.noise_speed = 0.75f;
         d.noise_octaves = 3;
       }},
      {"vortex", [](OndrixForcesDesc& d) {
         d.vortex_strength = 4.0f, d.vortex_suction = 1.5f, d.vortex_radius = 0.8f;
         d.vortex_center[0] = 1.0f, d.vortex_center[1] = 0.0f, d.vortex_center[2] = 0.5f;
         d.vortex_axis[0] = 0.0f, d.vortex_axis[1] = 2.0f, d.vortex_axis[2] = 0.0f;  // normalised by the view
       }},
      {"tilted_vortex", [](OndrixForcesDesc& d) {
         d.vortex_strength = -2.0f, d.vortex_radius = 1.5f;
         d.vortex_center[0] = 1.0f, d.vortex_center[1] = 0.0f, d.vortex_center[2] = 0.5f;
         d.vortex_axis[0] = 1.0f, d.vortex_axis[1] = 1.0f, d.vortex_axis[2] = 0.0f;
       }},
      {"all_in_order", [](OndrixForcesDesc& d) {
         d.wind_velocity[0] = 1.0f, d.wind_drag = 2.0f, d.drag_coeff = 0.5f;
         d.noise_amplitude = -1.5f, d.noise_octaves = 1;
         d.vortex_strength = 3.0f, d.vortex_suction = -0.5f, d.vortex_radius = 1.0f;
         d.vortex_center[0] = 1.0f, d.vortex_center[2] = 0.5f;
       }},
  };
  // Around the vortex centre (1, 0, 0.5): radius 0.05 (core ramp), 0.4, 0.79, 0.9 (outside the
  // 0.8 radius), on the axis, and two general points.
  const std::vector<D3> p = {{1.05, 0.3, 0.5},  {1.0, -0.2, 0.9},  {1.79, 0.1, 0.5}, {1.9, 0.0, 0.5},
                             {1.0, 0.7, 0.5},   {0.625, 1.25, -0.375}, {1.375, 0.125, 0.875}};
  const std::vector<D3> v(p.size(), D3{0.25, 0.5, -1.0});
  const float dt = 0.05f, time = 0.7f;
  for (const Case& c : cases) {
    ondrix_default_forces_desc(&desc);
    c.setup(desc);
    const std::vector<D3> got = run(p, v, dt, time);
    for (size_t i = 0; i < p.size(); ++i) {
      D3 want = v[i];
      force_ref::wind(desc, want, dt);
      force_ref::drag(desc, want, dt);
      force_ref::curl_noise(desc, p[i] - kOriginD, want, dt, time);  // the global noise lives in the grid frame
      force_ref::vortex(desc, p[i], want, dt);
      expect_close(got[i], want, 2e-5, std::string(c.name) + " point " + std::to_string(i));
    }
  }
  // The vortex points outside its radius and on its axis are untouched.
  ondrix_default_forces_desc(&desc);
  cases[3].setup(desc);
  const std::vector<D3> got = run(p, v, dt);
  for (size_t i : {3u, 4u}) expect_unchanged(got[i], v[i], "vortex leaves point " + std::to_string(i));
}

// A linear field sampled at cell centres is reproduced inside, clamped within the outermost
// half cells and absent outside its box; the VEL slot's mask scales the weight.
TEST_F(ForceEval, VectorFieldsReproduceALinearField) {
  const int n[3] = {6, 5, 4};
  const double h = 0.2;
  const D3 origin{0.1, -0.9, 0.3};
  const force_ref::LinearField f{{1.0, 0.5, -1.0}, {{2.0, -1.0, 0.0}, {0.0, 0.0, 0.5}, {1.0, 1.0, 1.0}}};
  const size_t count = (size_t)n[0] * n[1] * n[2];
  std::vector<float> vx(count), vy(count), vz(count);
  for (int k = 0; k < n[2]; ++k)
    for (int j = 0; j < n[1]; ++j)
      for (int i = 0; i < n[0]; ++i) {
        const D3 c = f.at({origin.x + (i + 0.5) * h, origin.y + (j + 0.5) * h, origin.z + (k + 0.5) * h});
        const size_t idx = ((size_t)k * n[1] + j) * n[0] + i;
        vx[idx] = (float)c.x, vy[idx] = (float)c.y, vz[idx] = (float)c.z;
      }
  OndrixVectorFieldDesc fd;
  ondrix_default_vector_field_desc(&fd);
  fd.nx = n[0], fd.ny = n[1], fd.nz = n[2];
  fd.voxel_size = (float)h;
  fd.origin[0] = (float)origin.x, fd.origin[1] = (float)origin.y, fd.origin[2] = (float)origin.z;
  fd.vx = vx.data(), fd.vy = vy.data(), fd.vz = vz.data();

  // Inside twice, in the low-x and high-z edge half cells, in a corner half cell, outside.
  const std::vector<D3> p = {{0.55, -0.5, 0.6},  {1.0, -0.15, 0.95}, {0.12, -0.5, 0.6},
                             {0.55, -0.5, 1.08}, {0.12, -0.89, 1.09}, {0.05, -0.5, 0.6},
                             {0.55, -0.5, 1.15}};
  const std::vector<D3> v(p.size(), D3{0.3, -0.2, 0.1});
  const float dt = 0.05f;

  // FORCE slot, scale 2.
  ASSERT_TRUE(forces.set_vector_field(kVectorFieldForce, &fd, nullptr, 0, nullptr, msg, sizeof(msg))) << msg;
  desc.vdb_force_scale = 2.0f;
  std::vector<D3> got = run(p, v, dt);
  for (size_t i = 0; i < p.size(); ++i) {
    D3 want = v[i], F;
    if (force_ref::sample_linear(f, n, h, origin, p[i], F)) want = want + F * (2.0 * dt);
    expect_close(got[i], want, 1e-5, "FORCE point " + std::to_string(i));
  }
  ASSERT_TRUE(forces.set_vector_field(kVectorFieldForce, nullptr, nullptr, 0, nullptr, msg, sizeof(msg)));

  // VEL slot with blend 0.5: a = sat(w) * sat(0.5 * dt * 24) toward the field velocity.
  desc.vdb_vel_blend = 0.5f;
  struct MaskCase {
    const char* name;
    bool has_mask;
    float mask;
    double weight;
  };
  const MaskCase masks[] = {{"no mask", false, 0.0f, 1.0}, {"mask 2.5", true, 2.5f, 1.0},
                            {"mask 0.5", true, 0.5f, 0.5}, {"mask -1", true, -1.0f, 0.0}};
  for (const MaskCase& m : masks) {
    const std::vector<float> mask(count, m.mask);
    ASSERT_TRUE(forces.set_vector_field(kVectorFieldVel, &fd, m.has_mask ? mask.data() : nullptr, 0, nullptr, msg,
                                        sizeof(msg)))
        << msg;
    got = run(p, v, dt);
    for (size_t i = 0; i < p.size(); ++i) {
      D3 want = v[i], F;
      if (force_ref::sample_linear(f, n, h, origin, p[i], F) && m.weight > 0) {
        want = want + (F - want) * (m.weight * force_ref::sat(0.5 * dt * 24));
      }
      expect_close(got[i], want, 1e-5, std::string(m.name) + " point " + std::to_string(i));
    }
  }
}

// Basic curve: a straight segment A-B and a second one B-C at a right angle; radii 0 (curve
// radius), 0.4 and 0.2 at the points.
TEST_F(ForceEval, BasicCurveFollowSuctionOrbitAndCap) {
  const std::vector<float> pos = {0.25f, 0.5f, 0.5f, 1.25f, 0.5f, 0.5f, 1.25f, 0.5f, 1.25f};
  const std::vector<float> radius = {0.0f, 0.4f, 0.2f};
  const std::vector<uint32_t> a = {0, 1}, b = {1, 2};
  OndrixCurveForceDesc cd;
  ondrix_default_curve_force_desc(&cd);
  cd.num_points = 3, cd.num_segments = 2;
  cd.pos = pos.data(), cd.radius = radius.data(), cd.seg_a = a.data(), cd.seg_b = b.data();
  ASSERT_TRUE(forces.set_curve(&cd, kOrigin, 0, nullptr, msg, sizeof(msg))) << msg;
  std::vector<force_ref::Segment> segs(2);
  for (int s = 0; s < 2; ++s) {
    segs[s].a = force_ref::d3(&pos[3 * a[s]]);
    segs[s].b = force_ref::d3(&pos[3 * b[s]]);
    segs[s].ra = radius[a[s]];
    segs[s].rb = radius[b[s]];
  }
  desc.curve_follow = 10.0f, desc.curve_suction = 5.0f, desc.curve_orbit = 3.0f, desc.curve_radius = 0.3f;

  // Off the first segment, exactly on it, past B (both segments tie at B: the first wins),
  // near the second segment, outside every radius.
  const std::vector<D3> p = {{0.75, 0.6, 0.55}, {0.75, 0.5, 0.5}, {1.4, 0.5, 0.5}, {1.3, 0.45, 1.0}, {0.75, 1.0, 0.5}};
  std::vector<D3> v = {{0.0, 0.0, 0.0}, {0.1, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.2, 0.0}, {3.0, 0.0, 0.0}};
  const float dt = 0.05f;
  std::vector<D3> got = run(p, v, dt);
  for (size_t i = 0; i < p.size(); ++i) {
    D3 want = v[i];
    force_ref::basic_curve(desc, segs, p[i], want, dt);
    expect_close(got[i], want, 1e-5, "curve point " + std::to_string(i));
  }
  // On the segment only the follow term acts; past B the first segment's direction wins.
  expect_close(got[1], D3{0.1 + 10.0 * dt, 0.0, 0.0}, 1e-6, "on the segment");
  EXPECT_GT(got[2].x, 0.0);
  EXPECT_NEAR(got[2].z, 0.0, 1e-7);
  expect_unchanged(got[4], v[4], "outside");

  // Speed cap 0.4: a particle inside a radius is held to it, one outside keeps its speed.
  desc.curve_max_speed = 0.4f;
  v[0] = D3{1.0, 0.0, 0.0};
  got = run(p, v, dt);
  EXPECT_NEAR(force_ref::norm(got[0]), 0.4, 1e-6);
  for (size_t i = 0; i < p.size(); ++i) {
    D3 want = v[i];
    force_ref::basic_curve(desc, segs, p[i], want, dt);
    expect_close(got[i], want, 1e-5, "capped point " + std::to_string(i));
  }
  EXPECT_EQ(got[4].x, 3.0);
}

// Pro curve over the chain 0-1-2 (lengths 0.5 and 1) with point velocities, the default
// global profile, a radius that narrows along the curve and a force that grows along it.
TEST_F(ForceEval, ProCurveWindAndAccelerationModes) {
  const std::vector<float> pos = {0.25f, 0.25f, 0.5f, 0.75f, 0.25f, 0.5f, 1.75f, 0.25f, 0.5f};
  const std::vector<float> vel = {0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f};
  const std::vector<uint32_t> a = {0, 1}, b = {1, 2};
  OndrixCurveForceProDesc pd;
  ondrix_default_curve_force_pro_desc(&pd);
  pd.num_points = 3, pd.num_segments = 2;
  pd.pos_xyz = pos.data(), pd.vel_xyz = vel.data(), pd.seg_a = a.data(), pd.seg_b = b.data();
  pd.inherit_vel = 0.5f, pd.orbit = 2.0f;
  for (int i = 0; i < 64; ++i) {
    pd.lut_radius_along[i] = 1.0f - 0.5f * (float)i / 63.0f;
    pd.lut_force_along[i] = 0.5f + 0.5f * (float)i / 63.0f;
  }
  // The default global profile is 0.85 at 60 % of the radius.
  EXPECT_NEAR(force_ref::table(pd.lut_global, 0.6), 0.85, 1e-3);

  std::vector<force_ref::Segment> segs(2);
  const double ua[2] = {0.0, 0.5 / 1.5}, ub[2] = {0.5 / 1.5, 1.0};
  for (int s = 0; s < 2; ++s) {
    segs[s].a = force_ref::d3(&pos[3 * a[s]]);
    segs[s].b = force_ref::d3(&pos[3 * b[s]]);
    segs[s].va = force_ref::d3(&vel[3 * a[s]]);
    segs[s].vb = force_ref::d3(&vel[3 * b[s]]);
    segs[s].ua = ua[s];
    segs[s].ub = ub[s];
  }
  // At x = 0.5 the curve parameter is 1/6 and the radius 0.25 * lut_radius_along(1/6).
  const double r_mid = 0.25 * force_ref::table(pd.lut_radius_along, 1.0 / 6.0);
  const std::vector<D3> p = {{0.5, 0.25 + 0.6 * r_mid, 0.5}, {0.5, 0.25, 0.5}, {1.2, 0.3, 0.45},
                             {1.6, 0.25, 0.6}, {1.2, 0.6, 0.5}};
  const std::vector<D3> v(p.size(), D3{0.2, -0.1, 0.3});
  const float dt = 0.04f;
  for (uint32_t wind : {1u, 0u}) {
    pd.treat_as_wind = wind;
    ASSERT_TRUE(forces.set_curve_pro(&pd, kOrigin, 0, nullptr, msg, sizeof(msg))) << msg;
    const std::vector<D3> got = run(p, v, dt);
    for (size_t i = 0; i < p.size(); ++i) {
      D3 want = v[i];
      force_ref::pro_curve(pd, segs, p[i], want, dt);
      expect_close(got[i], want, 2e-5, (wind ? "wind mode point " : "acceleration mode point ") + std::to_string(i));
    }
    expect_unchanged(got[4], v[4], "outside the radius");
  }
}

TEST_F(ForceEval, ItemsOfEveryType) {
  std::vector<OndrixForceItem> list;
  OndrixForceItem wind = default_item(ONDRIX_FORCE_ITEM_WIND);
  wind.pos[0] = 1.0f, wind.pos[1] = 0.0f, wind.pos[2] = 1.0f;
  wind.dir[0] = 0.0f, wind.dir[1] = 0.0f, wind.dir[2] = 2.0f;
  wind.strength = 2.0f, wind.drag = 3.0f, wind.use_bounds = 1, wind.bounds_radius = 0.8f;
  list.push_back(wind);
  OndrixForceItem vortex = default_item(ONDRIX_FORCE_ITEM_VORTEX);
  vortex.pos[0] = 0.5f, vortex.pos[2] = 0.5f;
  vortex.dir[0] = 0.0f, vortex.dir[1] = 1.0f, vortex.dir[2] = 0.0f;
  vortex.strength = 3.0f, vortex.suction = 1.0f, vortex.radius = 0.75f;
  list.push_back(vortex);
  for (int falloff : {0, 1, 2}) {
    for (float radius : {0.0f, 2.0f}) {
      OndrixForceItem g = default_item(ONDRIX_FORCE_ITEM_POINT_GRAVITY);
      g.pos[0] = 0.75f, g.pos[1] = 0.5f, g.pos[2] = 0.25f;
      g.strength = 6.0f, g.core_radius = 0.3f, g.falloff = falloff, g.radius = radius;
      list.push_back(g);
    }
  }
  OndrixForceItem noise = default_item(ONDRIX_FORCE_ITEM_CURL_NOISE);
  noise.pos[0] = -0.5f, noise.pos[1] = 0.25f, noise.pos[2] = 1.0f;
  noise.strength = 4.0f, noise.octaves = 3;
  list.push_back(noise);

  // Half the wind's bounds radius from it (weight 0.5), at its centre, inside the vortex
  // radius, near the attractor, far away.
  const std::vector<D3> p = {{1.0, 0.4, 1.0}, {1.0, 0.0, 1.0}, {0.9, 0.2, 0.5}, {0.75, 0.1, 0.4}, {2.5, 1.5, -0.5}};
  const std::vector<D3> v(p.size(), D3{0.1, 0.2, -0.3});
  const float dt = 0.05f, time = 1.3f;
  for (size_t k = 0; k < list.size(); ++k) {
    items({list[k]});
    const std::vector<D3> got = run(p, v, dt, time);
    for (size_t i = 0; i < p.size(); ++i) {
      D3 want = v[i];
      force_ref::item(list[k], p[i], want, dt, time);
      expect_close(got[i], want, 2e-5, "item " + std::to_string(k) + " point " + std::to_string(i));
    }
  }
  // By hand: the bounded wind at half its radius relaxes with rate 0.5 * drag toward +z * 2.
  items({wind});
  const D3 got = run({p[0]}, {v[0]}, dt)[0];
  const double a = 1.0 - std::exp(-0.5 * 3.0 * dt);
  expect_close(got, D3{0.1 * (1 - a), 0.2 * (1 - a), -0.3 + a * (2.0 + 0.3)}, 1e-6, "bounded wind");
  // Point gravity with falloff 2 and no cut-off pulls with strength * L * s2 / (L2 + s2)^1.5.
  OndrixForceItem g = list[6];
  ASSERT_EQ(g.falloff, 2);
  ASSERT_EQ(g.radius, 0.0f);
  items({g});
  const D3 q{0.75, 0.5, 1.25};  // L = 1 straight below the attractor along +z
  const D3 pulled = run({q}, {D3{}}, dt)[0];
  const double s2 = 0.09, L = 1.0;
  EXPECT_NEAR(pulled.z, -6.0 * L * s2 / std::pow(L * L + s2, 1.5) * dt, 1e-7);
  EXPECT_EQ(pulled.x, 0.0);
}

// The field is the curl of a potential: its divergence, taken with the same central
// differences (a step of 0.01 in noise space), vanishes up to float rounding, which catches
// a wrong pairing or sign of the derivatives. (With a finer step the central differences'
// own truncation, about 1e-3 of the size, would show instead.)
TEST_F(ForceEval, CurlNoiseIsDivergenceFree) {
  const std::vector<D3> centres = {{0.3, 0.7, 1.1}, {1.9, -0.4, 0.6}, {-0.8, 1.3, 2.2}, {0.05, 0.05, 0.05}};
  for (float frequency : {0.7f, 1.5f, 3.0f}) {
    desc.noise_amplitude = 1.0f;
    desc.noise_frequency = frequency;
    desc.noise_speed = 0.5f;
    desc.noise_octaves = 1;
    const double e = 0.01 / frequency;
    for (const D3& c : centres) {
      std::vector<D3> p = {c};
      for (int a = 0; a < 3; ++a) {
        for (double s : {e, -e}) {
          D3 q = c;
          (a == 0 ? q.x : a == 1 ? q.y : q.z) += s;
          p.push_back(q);
        }
      }
      // v0 = 0 and dt = 1: the result is the curl itself.
      const std::vector<D3> curl = run(p, std::vector<D3>(p.size()), 1.0f, 0.3f);
      const double div = (curl[1].x - curl[2].x + curl[3].y - curl[4].y + curl[5].z - curl[6].z) / (2 * e);
      const double size = force_ref::norm(curl[0]);
      EXPECT_GT(size, 0.05);
      EXPECT_LT(std::fabs(div) / frequency, 1e-3 * size) << "divergence " << div << " of " << size;
    }
  }
}

// Three octaves: frequencies f, 2f, 4f with weights 1, 0.5, 0.25, divided by 1.75.
TEST_F(ForceEval, CurlNoiseOctavesWeighAndDivide) {
  desc.noise_amplitude = 1.0f;
  desc.noise_frequency = 0.8f;
  desc.noise_speed = 0.0f;
  desc.noise_octaves = 3;
  const std::vector<D3> p = {{0.3, 0.7, 1.1}, {1.9, -0.4, 0.6}};
  const std::vector<D3> got = run(p, std::vector<D3>(p.size()), 1.0f);
  for (size_t i = 0; i < p.size(); ++i) {
    const D3 x = p[i] - kOriginD;  // the global noise lives in the grid frame
    const D3 want = (force_ref::curl_octave(x, 0.8, 0, 0.0) + force_ref::curl_octave(x, 1.6, 1, 0.0) * 0.5 +
                     force_ref::curl_octave(x, 3.2, 2, 0.0) * 0.25) *
                    (1.0 / 1.75);
    expect_close(got[i], want, 2e-5, "point " + std::to_string(i));
  }
}

// Far-away points and huge times reach the noise lattice's bound instead of an undefined
// integer conversion: the result stays finite (and is flat there).
TEST_F(ForceEval, CurlNoiseFarFromTheOriginStaysFinite) {
  desc.noise_amplitude = 1.0f;
  desc.noise_speed = 1e30f;
  const std::vector<D3> p = {{1e30, -1e30, 3.0}, {0.5, 0.5, 0.5}};
  const std::vector<D3> got = run(p, std::vector<D3>(p.size()), 1.0f, 1e9f);
  for (const D3& c : got) {
    EXPECT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z));
    EXPECT_EQ(force_ref::norm(c), 0.0);
  }
}

}  // namespace
