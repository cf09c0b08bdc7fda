// Body-force kernel of the FLIP solver with the GPU force view: particles per second with
// every term of the view on (global wind, drag, 3-octave curl noise and vortex, both vector
// fields of 32^3 voxels, a 256-segment pro curve through the liquid with point velocities,
// and 32 items, eight of each type), against the same launch with the view off (gravity
// only). Particles fill a 1.28 m cube uniformly; the ratio of the two is the view's cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/forces/ondrix_gpu_forces.cuh"
#include "flip/flip_solver.cuh"

namespace {

constexpr float kSize = 1.28f;

uint32_t next_random(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}
float uniform(uint32_t& s) { return (float)(next_random(s) >> 8) * (1.0f / 16777216.0f); }

void fill(FlipSolver& s, int n) {
  std::vector<float> x(n), y(n), z(n), vx(n, 0.1f), vy(n, 0.0f), vz(n, -0.2f);
  uint32_t seed = 12345u;
  for (int i = 0; i < n; ++i) {
    x[i] = kSize * uniform(seed);
    y[i] = kSize * uniform(seed);
    z[i] = kSize * uniform(seed);
  }
  s.upload_extra_particles(x.data(), y.data(), z.data(), vx.data(), vy.data(), vz.data(), nullptr, nullptr, n, true);
}

// Every term of the view, acting everywhere in the cube.
GpuForcesView every_term(OndrixGpuForces& forces) {
  char msg[512] = {0};
  OndrixForcesDesc d;
  ondrix_default_forces_desc(&d);
  d.wind_velocity[0] = 1.0f, d.wind_drag = 0.5f, d.drag_coeff = 0.1f;
  d.noise_amplitude = 1.0f, d.noise_octaves = 3;
  d.vortex_strength = 1.0f, d.vortex_radius = 1.0f;
  d.vortex_center[0] = d.vortex_center[2] = 0.64f;
  d.vdb_vel_blend = 0.5f;

  const int nf = 32;
  std::vector<float> fx((size_t)nf * nf * nf, 0.5f), fy(fx.size(), 0.1f), fz(fx.size(), -0.3f);
  OndrixVectorFieldDesc f;
  ondrix_default_vector_field_desc(&f);
  f.nx = f.ny = f.nz = nf, f.voxel_size = kSize / nf, f.vx = fx.data(), f.vy = fy.data(), f.vz = fz.data();
  forces.set_vector_field(kVectorFieldVel, &f, nullptr, 0, nullptr, msg, sizeof(msg));
  forces.set_vector_field(kVectorFieldForce, &f, nullptr, 0, nullptr, msg, sizeof(msg));

  // A helix of 256 segments through the cube, wide enough to reach most particles.
  const int segments = 256;
  std::vector<float> pos, vel;
  std::vector<uint32_t> a, b;
  for (int i = 0; i <= segments; ++i) {
    const float t = (float)i / segments;
    pos.insert(pos.end(), {0.64f + 0.4f * std::cos(12.0f * t), 0.1f + 1.08f * t, 0.64f + 0.4f * std::sin(12.0f * t)});
    vel.insert(vel.end(), {0.0f, 1.0f, 0.0f});
    if (i < segments) a.push_back((uint32_t)i), b.push_back((uint32_t)i + 1);
  }
  OndrixCurveForceProDesc c;
  ondrix_default_curve_force_pro_desc(&c);
  c.num_points = segments + 1, c.num_segments = segments;
  c.pos_xyz = pos.data(), c.vel_xyz = vel.data(), c.seg_a = a.data(), c.seg_b = b.data();
  c.influence_radius = 0.5f, c.inherit_vel = 0.5f;
  forces.set_curve_pro(&c, nullptr, 0, nullptr, msg, sizeof(msg));

  for (int i = 0; i < 32; ++i) {
    OndrixForceItem it;
    ondrix_default_force_item(&it);
    it.type = (uint32_t)(i % 4);
    it.pos[0] = kSize * (float)(i % 4) / 3.0f, it.pos[1] = kSize * (float)(i / 8) / 3.0f, it.pos[2] = 0.64f;
    it.radius = 2.0f, it.octaves = 3, it.strength = 1.0f;
    forces.host_items.push_back(it);
  }
  forces.upload_force_array_host(nullptr, 0, nullptr, msg, sizeof(msg));
  return forces.build_view(d, nullptr);
}

void BM_FlipBodyForces(benchmark::State& state) {
  const bool view_on = state.range(0) != 0;
  const int n = (int)state.range(1);
  SimConfig c;
  c.nx = c.ny = c.nz = 64;
  c.voxel_size_dx = kSize / 64;
  for (float& v : c.fill_box) v = 0.0f;
  c.max_particles = n;
  FlipSolver s;
  s.init(c);
  fill(s, n);
  OndrixGpuForces forces;
  if (view_on) s.gpu_forces = every_term(forces);
  const SubstepContext ctx = s.make_substep_context(0.5f, 0.005f, 1.0f / 24.0f, 1, 0, false, true, 0.0f, 1.0f);
  for (auto _ : state) {
    s.apply_body_forces(ctx);
    cudaStreamSynchronize(s.stream);
  }
  state.counters["particles"] = s.num_particles;
  state.SetItemsProcessed(state.iterations() * (int64_t)s.num_particles);
  forces.release();
}
BENCHMARK(BM_FlipBodyForces)
    ->ArgsProduct({{0, 1}, {65536}})
    ->ArgNames({"view", "particles"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
