// The fluid's mesh channels through the C interface: the emitter and sink mesh records and
// calls (sizes, defaults, refusals and clearing), a closed emitter filling its inside, a mesh
// that shapes the initial liquid, a sink mesh removing what enters it, the frame-0 cull at a
// collider mesh, a box sent every frame through a resting pool, and a collider mesh that grows
// between frames while an emitter reads the stored view.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/colliders/ondrix_collider_gpu_impl.cuh"
#include "fluid/fluid_test_support.h"
#include "colliders/mesh_fixtures.h"

using namespace ondrix_test;

namespace {

using mc_test::box;
using mc_test::Mesh;
using mc_test::Vec;

class FluidChannelsTest : public FluidTest {
 protected:
  // A closed box of cells of `dx` over [0, ext]; no fill unless a tank is bound.
  OndrixFlipSolverDesc tank(float ex, float ey, float ez, float dx) const {
    OndrixFlipSolverDesc d = defaults();
    for (float& v : d.domain_min) v = 0.0f;
    d.domain_max[0] = ex;
    d.domain_max[1] = ey;
    d.domain_max[2] = ez;
    d.voxel_size_dx = dx;
    return d;
  }
  // Binds a source whose tank fills [0, ex] x [0, depth] x [0, ez].
  void fill(OndrixFluidHandle f, float ex, float depth, float ez) {
    ASSERT_EQ(ondrix_create_source(ctx, &source), ONDRIX_OK) << last_error();
    OndrixTankDesc t;
    ondrix_default_tank_desc(&t);
    t.enabled = 1;
    t.tank_min_x = t.tank_min_z = 0.0f;
    t.tank_max_x = ex;
    t.tank_max_z = ez;
    t.fill_min_y = 0.0f;
    t.fill_max_y = depth;
    ASSERT_EQ(ondrix_source_set_tank(source, &t), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_flip_set_sources(f, source), ONDRIX_OK) << last_error();
  }
  static mc_test::Vec at(const std::vector<float>& x, const std::vector<float>& y, const std::vector<float>& z, size_t i) {
    return {x[i], y[i], z[i]};
  }
  OndrixSourceHandle source = nullptr;
};

TEST_F(FluidChannelsTest, RecordsAndRefusals) {
  OndrixEmitterMeshDesc e;
  std::memset(&e, 0xAB, sizeof e);
  ondrix_default_emitter_mesh_desc(&e);
  EXPECT_EQ(e.struct_size, 48u);
  EXPECT_EQ(e.positions, nullptr);
  EXPECT_EQ(e.thin_shell, 0);
  OndrixSinkMeshDesc k;
  std::memset(&k, 0xAB, sizeof k);
  ondrix_default_sink_mesh_desc(&k);
  EXPECT_EQ(k.struct_size, 40u);
  EXPECT_EQ(k.num_triangles, 0u);
  ondrix_default_emitter_mesh_desc(nullptr);
  ondrix_default_sink_mesh_desc(nullptr);

  OndrixFlipSolverDesc d = defaults();
  d.use_point_vel = 0;
  OndrixFluidHandle f = create(&d);
  const Mesh m = box({0.2, 0.2, 0.2}, {0.4, 0.4, 0.4});
  std::vector<uint32_t> bad_index = m.tri;
  bad_index[7] = 8;
  struct Case {
    const char* name;
    bool sink;
    uint32_t size;
    bool null_indices;
    const uint32_t* indices;
    OndrixResult code;
    std::string message;
  };
  const Case cases[] = {
      {"emitter size", false, 40, false, nullptr, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixEmitterMeshDesc: struct_size mismatch (got 40, expected 48)."},
      {"sink size", true, 48, false, nullptr, ONDRIX_ERR_ABI_MISMATCH,
       "OndrixSinkMeshDesc: struct_size mismatch (got 48, expected 40)."},
      {"emitter arrays", false, 48, true, nullptr, ONDRIX_ERR_INVALID_ARG,
       "OndrixEmitterMeshDesc: positions and indices must not be NULL."},
      {"sink arrays", true, 40, true, nullptr, ONDRIX_ERR_INVALID_ARG,
       "OndrixSinkMeshDesc: positions and indices must not be NULL."},
      {"emitter index", false, 48, false, bad_index.data(), ONDRIX_ERR_INVALID_ARG,
       "OndrixColliderMeshDesc tri_indices[7]=8 exceeds num_vertices=8."},
      {"sink index", true, 40, false, bad_index.data(), ONDRIX_ERR_INVALID_ARG,
       "OndrixColliderMeshDesc tri_indices[7]=8 exceeds num_vertices=8."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OndrixEmitterMeshDesc ed = emitter_mesh(m);
    OndrixSinkMeshDesc sd = sink_mesh(m);
    ed.struct_size = sd.struct_size = c.size;
    if (c.null_indices) ed.indices = sd.indices = nullptr;
    if (c.indices != nullptr) ed.indices = sd.indices = c.indices;
    const OndrixResult r = c.sink ? ondrix_set_sink_mesh(f, &sd) : ondrix_set_emitter_mesh(f, &ed);
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(last_error(), c.message);
    EXPECT_EQ(c.sink ? record(f)->sink_mesh_triangles : record(f)->emitter_mesh_triangles, 0u);
  }
  EXPECT_EQ(ondrix_set_emitter_mesh(reinterpret_cast<OndrixFluidHandle>(&e), nullptr), ONDRIX_ERR_INVALID_HANDLE);
  EXPECT_EQ(last_error(), "Invalid OndrixSolverHandle.");
  EXPECT_EQ(ondrix_set_sink_mesh(reinterpret_cast<OndrixFluidHandle>(&k), nullptr), ONDRIX_ERR_INVALID_HANDLE);

  // Loads keep the triangle count; the emitter's thin shell is 0.6 cells, its velocities are
  // kept but used only with use_point_vel. A refused load keeps the previous mesh; a null
  // record or a zero count clears.
  std::vector<float> vel(m.pos.size(), 1.0f);
  OndrixEmitterMeshDesc ed = emitter_mesh(m);
  ed.velocities = vel.data();
  ed.thin_shell = 1;
  ASSERT_EQ(ondrix_set_emitter_mesh(f, &ed), ONDRIX_OK) << last_error();
  EXPECT_EQ(record(f)->emitter_mesh_triangles, 12u);
  const OndrixGpuCollider::Impl& em = record(f)->emitter_mesh_channel.state();
  EXPECT_FLOAT_EQ(em.shell_thickness, 0.6f);
  EXPECT_EQ(em.has_explicit_vel, 1);
  EXPECT_EQ(em.use_explicit_vel, 0);
  EXPECT_EQ(em.vel_back_extrap, 0);
  ed.indices = bad_index.data();
  EXPECT_EQ(ondrix_set_emitter_mesh(f, &ed), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(record(f)->emitter_mesh_triangles, 12u);
  OndrixSinkMeshDesc sd = sink_mesh(m);
  ASSERT_EQ(ondrix_set_sink_mesh(f, &sd), ONDRIX_OK) << last_error();
  EXPECT_EQ(record(f)->sink_mesh_triangles, 12u);
  EXPECT_EQ(record(f)->sink_mesh_channel.state().has_explicit_vel, 0);
  EXPECT_FALSE(record(f)->solver_initialized);  // loading before the first step leaves the solver alone
  ASSERT_EQ(ondrix_set_emitter_mesh(f, nullptr), ONDRIX_OK);
  EXPECT_EQ(record(f)->emitter_mesh_triangles, 0u);
  EXPECT_FALSE(record(f)->emitter_mesh_channel.active());
  sd.num_triangles = 0;
  sd.positions = nullptr;
  ASSERT_EQ(ondrix_set_sink_mesh(f, &sd), ONDRIX_OK);
  EXPECT_EQ(record(f)->sink_mesh_triangles, 0u);
}

// Continuous emission from a closed mesh fills its inside only, and frame 0 starts with the
// source filled and the level set united with the mesh's distance.
TEST_F(FluidChannelsTest, ClosedEmitterFillsItsInside) {
  OndrixFlipSolverDesc d = tank(0.8f, 0.8f, 0.8f, 0.05f);
  d.emit_mode = 1;
  d.emit_active = 1;
  d.reseed = 0;
  OndrixFluidHandle f = create(&d);
  const Vec lo{0.23, 0.31, 0.27}, hi{0.52, 0.58, 0.49};
  const Mesh m = box(lo, hi);
  const OndrixEmitterMeshDesc e = emitter_mesh(m);
  ASSERT_EQ(ondrix_set_emitter_mesh(f, &e), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
  FlipSolver& s = record(f)->solver;
  std::vector<float> x, y, z, vx, vy, vz;
  s.download_particles(x, y, z, vx, vy, vz);
  const double dx = d.voxel_size_dx;
  // About ppc particles in every cell wholly inside, none outside.
  const double inside_cells = ((hi[0] - lo[0]) / dx) * ((hi[1] - lo[1]) / dx) * ((hi[2] - lo[2]) / dx);
  EXPECT_GT(x.size(), 0.8 * inside_cells * d.particles_per_cell);
  double worst = -1e9;
  for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, mc_test::box_sdf(at(x, y, z, i), lo, hi));
  EXPECT_LT(worst, 0.0);
  EXPECT_EQ(s.reference_particle_count, s.num_particles);
  EXPECT_GT(s.reference_liquid_cells, int(0.8 * inside_cells));
  EXPECT_EQ(s.reference_liquid_cells, s.liquid_cells);
  // One more frame adds to the cells the liquid left, still only inside the mesh.
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_GT(record(f)->last_step_stats.emitted, 0);
}

// Initial emission: the mesh shapes the initial liquid. Nothing more than 1e-4 dx outside it
// survives, the level set is air wherever the mesh's grid distance is not negative, and the
// counts follow the survivors; in the narrow band the cells just inside the new surface are
// seeded. A thin shell changes nothing; the channel is released either way.
TEST_F(FluidChannelsTest, InitialMeshSourceShapesTheLiquid) {
  const Vec lo{0.18, 0.12, 0.21}, hi{0.61, 0.37, 0.58};
  struct Case {
    const char* name;
    bool narrow_band, thin_shell;
  };
  for (const Case& k : {Case{"full volume", false, false}, Case{"narrow band", true, false},
                        Case{"thin shell", false, true}}) {
    SCOPED_TRACE(k.name);
    OndrixFlipSolverDesc d = tank(0.8f, 0.8f, 0.8f, 0.05f);
    d.narrow_band = k.narrow_band ? 1 : 0;
    OndrixFluidHandle f = create(&d);
    fill(f, 0.8f, 0.5f, 0.8f);
    const Mesh m = box(lo, hi);
    OndrixEmitterMeshDesc e = emitter_mesh(m);
    e.thin_shell = k.thin_shell ? 1 : 0;
    ASSERT_EQ(ondrix_set_emitter_mesh(f, &e), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_flip_reset(f, nullptr), ONDRIX_OK) << last_error();
    FlipSolver& s = record(f)->solver;
    const int n0 = s.num_particles;
    const int64_t nominal0 = s.nominal_particle_count;
    ASSERT_GT(n0, 0);
    ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
    EXPECT_EQ(s.d_emitter_sdf, nullptr);
    EXPECT_EQ(s.emitter_view.active, 0);
    if (k.thin_shell) {
      EXPECT_EQ(s.num_particles, n0);
      EXPECT_EQ(s.nominal_particle_count, nominal0);
      continue;
    }
    const double dx = d.voxel_size_dx;
    std::vector<float> x, y, z, vx, vy, vz;
    s.download_particles(x, y, z, vx, vy, vz);
    double worst = -1e9;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, mc_test::box_sdf(at(x, y, z, i), lo, hi));
    EXPECT_LE(worst, 1e-4 * dx);
    EXPECT_LT(s.num_particles, n0);
    EXPECT_EQ(s.reference_particle_count, s.num_particles);
    // The mesh's own grid distance, rasterised the same way, decides where liquid may stay.
    OndrixGpuCollider ref;
    OndrixColliderMeshDesc md = mc_test::desc_of(m);
    char message[256] = {};
    ASSERT_TRUE(ref.set_mesh(&md, d.domain_min, 0, nullptr, message, sizeof message)) << message;
    mc_test::Target grid(s.config.nx, s.config.ny, s.config.nz, float(dx), false);
    ref.update_at_alpha(1.0f, 0.0f, grid.nx, grid.ny, grid.nz, grid.dx, false, 0.0f, grid.sdf.ptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr);
    const std::vector<float> mesh_sdf = grid.sdf.host();
    const std::vector<float> phi = mc_test::download(s.d_phi, mesh_sdf.size());
    int wet_outside = 0, liquid = 0;
    for (size_t c = 0; c < phi.size(); ++c) {
      wet_outside += mesh_sdf[c] >= 0.0f && phi[c] < 0.0f;
      liquid += phi[c] < 0.0f;
    }
    EXPECT_EQ(wet_outside, 0);
    EXPECT_EQ(s.reference_liquid_cells, liquid);
    if (k.narrow_band) {
      EXPECT_EQ(s.nominal_particle_count, std::max<int64_t>(int64_t(s.config.particles_per_cell) * liquid,
                                                            s.num_particles));
    } else {
      const double ratio = double(s.num_particles) / n0;
      EXPECT_EQ(s.nominal_particle_count, std::max<int64_t>(std::llround(nominal0 * ratio), s.num_particles));
    }
  }
}

// A sink mesh removes what enters it: a column of liquid falls through a sink box.
TEST_F(FluidChannelsTest, SinkMeshRemovesWhatEntersIt) {
  OndrixFlipSolverDesc d = tank(0.6f, 0.8f, 0.6f, 0.05f);
  d.enable_sink = 1;
  d.reseed = 0;
  OndrixFluidHandle f = create(&d);
  ASSERT_EQ(ondrix_create_source(ctx, &source), ONDRIX_OK);
  OndrixTankDesc t;
  ondrix_default_tank_desc(&t);
  t.enabled = 1;
  t.tank_min_x = 0.2f;
  t.tank_max_x = 0.4f;
  t.tank_min_z = 0.2f;
  t.tank_max_z = 0.4f;
  t.fill_min_y = 0.5f;
  t.fill_max_y = 0.75f;
  ASSERT_EQ(ondrix_source_set_tank(source, &t), ONDRIX_OK);
  ASSERT_EQ(ondrix_flip_set_sources(f, source), ONDRIX_OK);
  const Vec lo{0.1, 0.1, 0.1}, hi{0.5, 0.3, 0.5};
  const Mesh m = box(lo, hi);
  const OndrixSinkMeshDesc k = sink_mesh(m);
  ASSERT_EQ(ondrix_set_sink_mesh(f, &k), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
  FlipSolver& s = record(f)->solver;
  const int n0 = s.num_particles;
  int removed = 0;
  for (int frame = 1; frame <= 12; ++frame) {
    ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
    removed += record(f)->last_step_stats.sink_removed;
    std::vector<float> x, y, z, vx, vy, vz;
    s.download_particles(x, y, z, vx, vy, vz);
    int inside = 0;
    for (size_t i = 0; i < x.size(); ++i) inside += mc_test::box_sdf(at(x, y, z, i), lo, hi) < -0.5 * d.voxel_size_dx;
    EXPECT_EQ(inside, 0) << "frame " << frame;
  }
  EXPECT_GT(removed, n0 / 4);
  EXPECT_EQ(s.num_particles, n0 - removed);
}

// Frame 0 removes the particles within 0.1 dx of a collider mesh and keeps those beyond.
TEST_F(FluidChannelsTest, FrameZeroCullAtTheColliderMesh) {
  OndrixFlipSolverDesc d = tank(0.8f, 0.6f, 0.8f, 0.05f);
  OndrixFluidHandle f = create(&d);
  fill(f, 0.8f, 0.4f, 0.8f);
  const Vec lo{0.27, 0.1, 0.33}, hi{0.52, 0.5, 0.61};
  const Mesh m = box(lo, hi);
  OndrixColliderMeshDesc md = mc_test::desc_of(m);
  ASSERT_EQ(ondrix_set_collider_mesh(f, &md), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_reset(f, nullptr), ONDRIX_OK);
  FlipSolver& s = record(f)->solver;
  const int n0 = s.num_particles;
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
  std::vector<float> x, y, z, vx, vy, vz;
  s.download_particles(x, y, z, vx, vy, vz);
  const double dx = d.voxel_size_dx;
  // Distances as the collider's reader measures them (host backend: device memory is host
  // memory), and to the box itself.
  const MeshColliderView& v = s.collider_view;
  int near_kept = 0;
  double closest = 1e9;
  for (size_t i = 0; i < x.size(); ++i) {
    closest = std::min<double>(closest, mc_eval_sdf(v, x[i], y[i], z[i], s.config.nx, s.config.ny, s.config.nz, 0.05f));
    near_kept += mc_test::box_sdf(at(x, y, z, i), lo, hi) < 0.5 * dx;
  }
  EXPECT_GT(closest, 0.1 * dx);
  EXPECT_GT(near_kept, 0);
  EXPECT_LT(s.num_particles, n0);
  EXPECT_EQ(s.reference_particle_count, s.num_particles);
  EXPECT_EQ(record(f)->last_step_stats.particles_inside_hull, 0);
}

// A closed box sent every frame through ondrix_set_collider_mesh moves at 1 m/s through a
// resting pool: the collider velocity grid holds its finite-difference velocity near its
// surface, no particle ends a frame inside it, the liquid rises ahead of it, and the liquid
// outside it keeps its volume.
TEST_F(FluidChannelsTest, BoxMovingThroughAPool) {
  const float dx = 0.05f, depth = 0.35f;
  OndrixFlipSolverDesc d = tank(2.0f, 0.8f, 0.6f, dx);
  OndrixFluidHandle f = create(&d);
  fill(f, 2.0f, depth, 0.6f);
  const float dt = 1.0f / 24.0f, speed = 1.0f;
  auto box_at = [&](int frame) {
    const double x0 = 0.3 + speed * dt * frame;
    return std::make_pair(Vec{x0, 0.15, 0.16}, Vec{x0 + 0.3, 0.65, 0.44});
  };
  auto send = [&](int frame) {
    const auto b = box_at(frame);
    const Mesh m = box(b.first, b.second);
    OndrixColliderMeshDesc md = mc_test::desc_of(m);
    ASSERT_EQ(ondrix_set_collider_mesh(f, &md), ONDRIX_OK) << last_error();
  };
  send(0);
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, dt), ONDRIX_OK) << last_error();
  FlipSolver& s = record(f)->solver;
  const int reference = (int)s.count_liquid_cells_outside_collider(false, RigidPose{});
  double worst = 0.0;
  float rise = 0.0f;
  for (int frame = 1; frame <= 16; ++frame) {
    send(frame);
    ASSERT_EQ(ondrix_flip_step_frame(f, frame, dt), ONDRIX_OK) << last_error();
    EXPECT_EQ(record(f)->last_step_stats.particles_inside_hull, 0) << "frame " << frame;
    const int outside = (int)s.count_liquid_cells_outside_collider(false, RigidPose{});
    worst = std::max(worst, std::fabs(double(outside - reference) / reference));
    // The liquid just ahead of the box's front face.
    const auto b = box_at(frame);
    std::vector<float> x, y, z, vx, vy, vz;
    s.download_particles(x, y, z, vx, vy, vz);
    float top = 0.0f;
    for (size_t i = 0; i < x.size(); ++i)
      if (x[i] > b.second[0] && x[i] < b.second[0] + 2 * dx && z[i] > 0.2f && z[i] < 0.4f) top = std::max(top, y[i]);
    rise = std::max(rise, top - depth);
    // Cells within a cell of the front face carry the box's velocity.
    const std::vector<float> vel = mc_test::download(s.d_collider_vel_x, size_t(s.num_cells));
    const int i = int(b.second[0] / dx), j = int(0.3f / dx), k = int(0.3f / dx);
    EXPECT_NEAR(vel[(size_t(k) * s.config.ny + j) * s.config.nx + i], speed, 1e-3f) << "frame " << frame;
  }
  std::printf("liquid cells outside the box: worst change %.2f %% of %d; rise ahead %.3f m\n", 100.0 * worst,
              reference, rise);
  EXPECT_LE(worst, 0.03);
  EXPECT_GT(rise, dx);
}

// A collider mesh that grows between frames replaces the blocks that the solver's stored view
// points at; the first substep's emission reads that view before the collider is updated. The
// old blocks stay valid until then (under the address sanitizer a freed block read fails).
TEST_F(FluidChannelsTest, GrowingColliderMeshUnderAStoredView) {
  OndrixFlipSolverDesc d = tank(0.8f, 0.8f, 0.8f, 0.05f);
  OndrixFluidHandle f = create(&d);
  ASSERT_EQ(ondrix_create_source(ctx, &source), ONDRIX_OK);
  OndrixEmitterDesc e;
  ondrix_default_emitter_desc(&e);
  e.continuous = 1;
  for (float& c : e.center) c = 0.4f;
  for (float& h : e.half_extents) h = 0.15f;
  ASSERT_EQ(ondrix_source_add_emitter(source, &e), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_set_sources(f, source), ONDRIX_OK);
  const Mesh small = box({0.3, 0.3, 0.3}, {0.5, 0.5, 0.5});
  OndrixColliderMeshDesc md = mc_test::desc_of(small);
  ASSERT_EQ(ondrix_set_collider_mesh(f, &md), ONDRIX_OK);
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
  ASSERT_EQ(record(f)->solver.collider_view.indices, record(f)->collider_channel.state().d_indices.as<uint32_t>());
  const Mesh big = mc_test::uv_sphere({0.4, 0.4, 0.4}, 0.12, 32, 16);
  md = mc_test::desc_of(big);
  ASSERT_EQ(ondrix_set_collider_mesh(f, &md), ONDRIX_OK);
  EXPECT_NE(record(f)->solver.collider_view.indices, record(f)->collider_channel.state().d_indices.as<uint32_t>());
  ASSERT_EQ(ondrix_flip_step_frame(f, 2, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_GT(record(f)->last_step_stats.emitted, 0);
  EXPECT_EQ(record(f)->last_step_stats.particles_inside_hull, 0);
}

}  // namespace
