// The fluid's own mesh output: a small dam break meshed after frame 0 (closed, its free sides
// at the support radius beyond the block), the cached mesh between steps, rebuilds after a
// step or a new mesher block, output mode 0, telemetry, and 20 stepped frames with a hull
// carved out of the liquid.
#include <cmath>
#include <cstring>

#include "fluid/fluid_test_support.h"
#include "mesher/mesh_checks.h"

using namespace ondrix_test;

namespace {

constexpr float kDx = 0.04f;
// The water block: x up to 0.32, y up to 0.24, the whole depth in z (8 x 6 x 8 cells).
constexpr float kBlockX = 0.32f, kBlockY = 0.24f;

class FluidMeshTest : public FluidTest {
 protected:
  // A 16 x 12 x 8 box with the block against the -X wall, meshed.
  OndrixFluidHandle dam_break() {
    OndrixFlipSolverDesc d = defaults();
    d.domain_max[0] = 0.64f;
    d.domain_max[1] = 0.48f;
    d.domain_max[2] = 0.32f;
    d.voxel_size_dx = kDx;
    d.mesher.output_mode = 1;
    OndrixFluidHandle f = create(&d);
    EXPECT_EQ(ondrix_create_source(ctx, &source), ONDRIX_OK);
    OndrixTankDesc tank;
    ondrix_default_tank_desc(&tank);
    tank.enabled = 1;
    tank.tank_min_x = 0.0f;
    tank.tank_max_x = kBlockX;
    tank.tank_min_z = 0.0f;
    tank.tank_max_z = 0.32f;
    tank.fill_min_y = 0.0f;
    tank.fill_max_y = kBlockY;
    EXPECT_EQ(ondrix_source_set_tank(source, &tank), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_flip_set_sources(f, source), ONDRIX_OK) << last_error();
    return f;
  }
  OndrixMeshHostView fetch(OndrixFluidHandle f) {
    OndrixMeshHostView v{};
    EXPECT_EQ(ondrix_fetch_mesh_host(f, &v), ONDRIX_OK) << last_error();
    return v;
  }
  OndrixTelemetryInfo telemetry(OndrixFluidHandle f) {
    OndrixTelemetryInfo t{};
    t.struct_size = sizeof(t);
    EXPECT_EQ(ondrix_flip_get_telemetry(f, &t), ONDRIX_OK) << last_error();
    return t;
  }

  OndrixSourceHandle source = nullptr;
};

TEST_F(FluidMeshTest, DamBreakMeshAfterFrameZeroWrapsTheBlock) {
  OndrixFluidHandle f = dam_break();
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
  const OndrixMeshHostView v = fetch(f);
  const Mesh m = copy_mesh(v);
  expect_closed_sphere_like(m);
  EXPECT_GT(v.gpu_ms, 0.0);

  // Vertices on the free sides (+X and the top), away from the edges where they round off.
  const double h = 0.75 * kDx, rs = 0.3 * kDx * 1.75, edge = 2 * (rs + h);
  size_t side = 0, top = 0;
  double side_min = 1e9, side_max = -1e9, top_min = 1e9, top_max = -1e9;
  for (size_t i = 0; i < m.vertices(); ++i) {
    const auto p = m.vertex(i);
    const bool inner_z = p[2] > edge && p[2] < 0.32 - edge;
    if (inner_z && p[0] > kBlockX && p[1] > edge && p[1] < kBlockY - edge) {
      ++side;
      side_min = std::min(side_min, p[0] - kBlockX);
      side_max = std::max(side_max, p[0] - kBlockX);
    }
    if (inner_z && p[1] > kBlockY && p[0] > edge && p[0] < kBlockX - edge) {
      ++top;
      top_min = std::min(top_min, p[1] - kBlockY);
      top_max = std::max(top_max, p[1] - kBlockY);
    }
  }
  ASSERT_GT(side, 0u);
  ASSERT_GT(top, 0u);
  EXPECT_GE(side_min, rs - h);
  EXPECT_LE(side_max, rs + h);
  EXPECT_GE(top_min, rs - h);
  EXPECT_LE(top_max, rs + h);
}

TEST_F(FluidMeshTest, MeshIsRebuiltOnlyAfterAStepOrANewMesherBlock) {
  OndrixFluidHandle f = dam_break();
  ASSERT_EQ(ondrix_flip_step_frame(f, 0, 0.0f), ONDRIX_OK) << last_error();
  const OndrixMeshHostView first = fetch(f);
  ASSERT_GT(first.triangle_count, 0u);
  const Mesh first_mesh = copy_mesh(first);

  // Telemetry reports the last view's counts and times.
  OndrixTelemetryInfo t = telemetry(f);
  EXPECT_EQ(t.mesh_vertex_count, first.vertex_count);
  EXPECT_EQ(t.mesh_triangle_count, first.triangle_count);
  EXPECT_EQ(t.mesh_gpu_ms, first.gpu_ms);
  EXPECT_EQ(t.mesh_download_ms, first.d2h_ms);
  EXPECT_GT(t.mesher_vram_bytes, 0u);

  // A second fetch builds nothing: the same arrays and timings.
  const OndrixMeshHostView again = fetch(f);
  EXPECT_EQ(again.positions_xyz, first.positions_xyz);
  EXPECT_EQ(again.tri_indices, first.tri_indices);
  EXPECT_EQ(again.normals_xyz, first.normals_xyz);
  EXPECT_EQ(again.gpu_ms, first.gpu_ms);
  EXPECT_EQ(again.d2h_ms, first.d2h_ms);
  EXPECT_EQ(again.vertex_count, first.vertex_count);

  // A step moves the liquid and the next fetch follows it.
  ASSERT_EQ(ondrix_flip_step_frame(f, 1, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_TRUE(record(f)->mesh_dirty);
  const Mesh stepped = copy_mesh(fetch(f));
  EXPECT_FALSE(record(f)->mesh_dirty);
  EXPECT_NE(stepped.pos, first_mesh.pos);

  // A new mesher block rebuilds at the next fetch without a step.
  OndrixFlipSolverDesc d = record(f)->desc;
  d.mesher.voxel_scale = 0.5f;
  ASSERT_EQ(ondrix_flip_update_params(f, &d), ONDRIX_OK) << last_error();
  const OndrixMeshHostView finer = fetch(f);
  EXPECT_GT(finer.vertex_count, stepped.vertices());
  EXPECT_TRUE(topology(copy_mesh(finer)).closed_manifold());
  t = telemetry(f);
  EXPECT_EQ(t.mesh_vertex_count, finer.vertex_count);

  // Output mode 0: an empty view, the engine released, the counts zeroed.
  d.mesher.output_mode = 0;
  ASSERT_EQ(ondrix_flip_update_params(f, &d), ONDRIX_OK) << last_error();
  const OndrixMeshHostView off = fetch(f);
  EXPECT_EQ(off.vertex_count, 0u);
  EXPECT_EQ(off.positions_xyz, nullptr);
  t = telemetry(f);
  EXPECT_EQ(t.mesher_vram_bytes, 0u);
  EXPECT_EQ(t.mesh_vertex_count, 0u);
  EXPECT_EQ(t.mesh_triangle_count, 0u);
  EXPECT_EQ(t.mesh_gpu_ms, 0.0);
  ASSERT_EQ(ondrix_flip_step_frame(f, 2, 0.0f), ONDRIX_OK) << last_error();
  EXPECT_EQ(telemetry(f).mesh_vertex_count, 0u);
}

TEST_F(FluidMeshTest, SteppedFramesStayClosedAndKeepOutOfTheHull) {
  OndrixFluidHandle f = dam_break();
  OndrixFlipSolverDesc d = record(f)->desc;
  // Half a mesh cell of offset covers the interpolation of marching cubes across the hull's
  // edges, which may place a vertex up to a third of a mesh cell short of the carved surface.
  const float offset = 0.5f * 0.75f * kDx;
  d.mesher.subtract_colliders = 1;
  d.mesher.collider_offset = offset;
  ASSERT_EQ(ondrix_flip_update_params(f, &d), ONDRIX_OK);
  // A small hull moving slowly through the block.
  OndrixColliderHandle collider = nullptr;
  ASSERT_EQ(ondrix_create_collider(ctx, &collider), ONDRIX_OK);
  OndrixAnalyticHullDesc hull{};
  hull.struct_size = sizeof(hull);
  hull.enabled = 1;
  hull.length = 0.2f;
  hull.beam = 0.1f;
  hull.draft = 0.08f;
  hull.deck_height_stern = 0.06f;
  hull.deck_height_bow = 0.08f;
  hull.start_position[0] = 0.16f;
  hull.start_position[1] = 0.2f;
  hull.start_position[2] = 0.16f;
  hull.cruise_speed = 0.2f;
  hull.ramp_time = 0.2f;
  ASSERT_EQ(ondrix_collider_set_analytic_hull(collider, &hull), ONDRIX_OK) << last_error();
  ASSERT_EQ(ondrix_flip_set_colliders(f, collider), ONDRIX_OK) << last_error();

  double deepest = 1e9;
  for (int frame = 0; frame <= 20; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(ondrix_flip_step_frame(f, frame, 0.0f), ONDRIX_OK) << last_error();
    const Mesh m = copy_mesh(fetch(f));
    ASSERT_GT(m.triangles(), 0u);
    const Topology top = topology(m);
    EXPECT_TRUE(top.closed_manifold()) << "boundary " << top.boundary_edges << " non-manifold "
                                       << top.nonmanifold_edges << " misoriented " << top.misoriented_edges;
    const OndrixFluid_t* r = record(f);
    const MovingCollider& c = r->solver.config.collider;
    ASSERT_EQ(c.enabled, 1u);
    const RigidPose pose = c.eval_pose(static_cast<float>(r->sim_time_s));
    for (size_t v = 0; v < m.vertices(); ++v) {
      const auto p = m.vertex(v);
      deepest = std::min(deepest, (double)c.sdf_world_pose((float)p[0], (float)p[1], (float)p[2], pose));
    }
  }
  EXPECT_GE(deepest, 0.0);
  EXPECT_LT(deepest, offset + 0.75 * kDx);  // the hull did cut the liquid
}

}  // namespace
