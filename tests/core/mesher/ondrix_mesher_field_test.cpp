// The surface mesher's field: the exact sphere of one particle, particles with non-finite
// coordinates, the level set alone (narrow-band mode), and colliders carved out of the liquid
// or the surface kept off closed walls.
#include <memory>

#include "core/api/ondrix_scene_objects.h"
#include "mesher/mesher_test_support.h"

namespace ondrix_test {
namespace {

// Builds meshes from inputs whose surface can be worked out by hand and measures the result
// against that shape. A test prepares host data, uploads it through DeviceParticles or
// DeviceArray, points an OndrixMesherInput at the device memory and calls build, so those owners
// have to outlive the build. Particle positions are relative to the grid, while the mesh comes
// back in world space, shifted by the grid origin. Tests with a non-zero origin undo that shift
// before they measure.
constexpr float kDx = 0.1f;
// Edge of a mesh cell at oversampling 1: 0.75 of a 0.1 grid cell is 0.075. The tolerances below
// are fractions or multiples of it.
constexpr double kH = 0.75 * kDx;

TEST_F(MesherTest, OneParticleWithoutSmoothingGivesTheExactSphere) {
  Particles p;
  p.add(1.0f, 1.0f, 1.0f);
  DeviceParticles d(p);
  DeviceArray<float> pscale(std::vector<float>{0.4f});  // 4 dx, the largest radius
  OndrixMesherInput in = mesher_input({20, 20, 20}, kDx, {-1.0f, 0.0f, 2.0f});
  set_particles(in, d);
  in.pscale = pscale.get();
  in.pscale_max = 0.4f;
  in.params.droplet_scale = 1.0f;
  in.params.smoothing_iters = 0;
  const Mesh m = build(in);
  // 0.4 times the influence scale 1.75 gives 0.7. A sphere this many cells wide keeps the faceting
  // error below the 2 % allowed for area and volume.
  const double R = 0.4 * 1.75;  // support radius, 9.3 mesh cells
  ASSERT_GE(R, 8 * kH);
  EXPECT_TRUE(topology(m).closed_manifold());
  EXPECT_NEAR(mesh_area(m) / (4 * kPi * R * R), 1.0, 0.02);
  // The reference point is the particle's centre in world space: (1, 1, 1) plus the origin (-1, 0,
  // 2) is (0, 1, 3).
  EXPECT_NEAR(mesh_volume(m, {0.0, 1.0, 3.0}) / (4 * kPi * R * R * R / 3), 1.0, 0.02);
}

TEST_F(MesherTest, ParticlesWithANonFiniteCoordinateAreSkipped) {
  const Particles ball = ball_particles(kDx, {1.0f, 1.0f, 1.0f}, 0.5f);
  const float nan = std::nanf(""), inf = INFINITY;
  Particles mixed;
  mixed.add(nan, 1.0f, 1.0f);
  for (size_t i = 0; i < ball.size(); ++i) {
    // Bad particles go in at the front, in the middle and at the end, so skipping has to work at
    // any index. They also shift the indices of the good particles, which must not change the
    // mesh.
    if (i == ball.size() / 2) {
      mixed.add(1.0f, inf, 1.0f);
      mixed.add(-inf, -inf, nan);
    }
    mixed.add(ball.x[i], ball.y[i], ball.z[i]);
  }
  mixed.add(1.0f, 1.0f, -inf);
  DeviceParticles clean(ball), dirty(mixed);
  OndrixMesherInput in = mesher_input({20, 20, 20}, kDx, {0.0f, 0.0f, 0.0f});
  set_particles(in, clean);
  const Mesh expected = build(in);
  ASSERT_GT(expected.triangles(), 0u);
  set_particles(in, dirty);
  const Mesh got = build(in);
  // Exact equality, not a tolerance: a skipped particle may not disturb even the order of vertices
  // and triangles.
  EXPECT_EQ(got.pos, expected.pos);
  EXPECT_EQ(got.tri, expected.tri);
}

// Level set of a sphere of radius R about c on an n^3 grid (cell centres).
std::vector<float> sphere_phi(int n, float dx, const std::array<float, 3>& c, float R) {
  std::vector<float> phi((size_t)n * n * n);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        // Samples sit at cell centres, so index 0 is at 0.5 dx. A sampling at the nodes would move
        // the sphere by half a cell on every axis.
        const float x = (i + 0.5f) * dx - c[0], y = (j + 0.5f) * dx - c[1], z = (k + 0.5f) * dx - c[2];
        // x runs fastest, then y, then z. The value is negative inside the sphere, which is the
        // liquid side.
        phi[((size_t)k * n + j) * n + i] = std::sqrt(x * x + y * y + z * z) - R;
      }
  return phi;
}

TEST_F(MesherTest, LevelSetAloneGivesItsSurface) {
  const std::array<float, 3> c = {1.5f, 1.4f, 1.6f};
  const float R = 0.8f;
  DeviceArray<float> phi(sphere_phi(30, kDx, c, R));
  OndrixMesherInput in = mesher_input({30, 30, 30}, kDx, {5.0f, 0.0f, 0.0f});
  // set_particles is not called here, so the level set is the only source of the surface.
  in.narrow_band = 1;
  in.phi = phi.get();
  const Mesh m = build(in);
  const Topology t = topology(m);
  EXPECT_TRUE(t.closed_manifold());
  // Euler number 2 means a single sphere-like piece. Two separate spheres would also be closed,
  // but would give 4.
  EXPECT_EQ(t.euler(), 2);
  ASSERT_GT(m.vertices(), 0u);
  for (size_t v = 0; v < m.vertices(); ++v) {
    const auto p = m.vertex(v);
    // Only x needs the grid origin taken off, as the origin is (5, 0, 0).
    const double r = std::sqrt((p[0] - 5.0 - c[0]) * (p[0] - 5.0 - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) +
                               (p[2] - c[2]) * (p[2] - c[2]));
    ASSERT_NEAR(r, R, kH) << "vertex " << v;
  }
}

TEST_F(MesherTest, LevelSetAboveTheOuterBandEverywhereGivesTheEmptyView) {
  // A value of 1.0 is ten grid cells of distance at each sample, so no cell comes near the
  // surface.
  DeviceArray<float> phi(std::vector<float>(20 * 20 * 20, 1.0f));
  OndrixMesherInput in = mesher_input({20, 20, 20}, kDx, {0.0f, 0.0f, 0.0f});
  in.narrow_band = 1;
  in.phi = phi.get();
  const Mesh m = build(in);
  EXPECT_EQ(view.vertex_count, 0u);
  EXPECT_EQ(view.triangle_count, 0u);
  EXPECT_EQ(view.positions_xyz, nullptr);
  // The build did run, so it reports device time, but with no mesh there is nothing to copy back
  // and the transfer time stays exactly 0.
  EXPECT_GT(view.gpu_ms, 0.0);
  EXPECT_EQ(view.d2h_ms, 0.0);
}

// ---- Colliders --------------------------------------------------------------------------------

MovingCollider small_hull(const std::array<float, 3>& start) {
  MovingCollider h = default_moving_collider();
  h.enabled = 1;
  h.length = 0.8f;
  h.beam = 0.25f;
  h.draft = 0.2f;
  h.deck_height_stern = 0.25f;
  h.deck_height_bow = 0.3f;
  // The pose is evaluated at time 0 and the hull has no cruise speed, so it rests at its start
  // position.
  h.cruise_speed = 0.0f;
  for (int a = 0; a < 3; ++a) h.start_position[a] = start[a];
  return h;
}

// The same two shapes reach the mesher by two routes, as fields of the input and as a collider
// object, and all four results have to meet the same distance bounds.
TEST_F(MesherTest, SubtractedCollidersKeepEveryVertexTheirOffsetOutside) {
  const std::array<float, 3> origin = {-1.0f, 0.5f, 0.0f};
  const Particles ball = ball_particles(kDx, {1.0f, 1.0f, 1.0f}, 0.7f);
  DeviceParticles d(ball);
  const SphereSdf sphere{{origin[0] + 1.6f, origin[1] + 1.0f, origin[2] + 1.0f}, 0.4f};
  // The sphere's centre lies 0.6 from this corner on each axis, the middle of 20 voxels of 0.06,
  // which span 1.2. That leaves 0.2 of known distances around the radius of 0.4.
  const std::array<float, 3> grid_origin = {origin[0] + 1.0f, origin[1] + 0.4f, origin[2] + 0.4f};
  const std::vector<float> sdf = sphere.grid(20, 0.06f, grid_origin);
  DeviceArray<float> d_sdf(sdf);
  const MovingCollider hull = small_hull({1.0f, 1.3f, 1.0f});  // grid-relative
  const RigidPose pose = hull.eval_pose(0.0f);

  enum Source { kInputHull, kInputGrid, kObjectHull, kObjectGrid };
  for (Source src : {kInputHull, kInputGrid, kObjectHull, kObjectGrid}) {
    SCOPED_TRACE(testing::Message() << "source " << src);
    OndrixMesherInput in = mesher_input({20, 20, 20}, kDx, origin);
    set_particles(in, d);
    in.params.subtract_colliders = 1;
    in.params.collider_offset = 0.05f;
    // Created in every round, even when the input does not refer to it, so the single destroy call
    // after the build covers all four cases.
    auto* object = new OndrixCollider_t();
    if (src == kInputHull) {
      in.has_moving_collider = 1;
      in.moving_collider = hull;
    } else if (src == kObjectHull) {
      object->has_hull = 1;
      object->hull = hull;
      for (int a = 0; a < 3; ++a) object->hull.start_position[a] += origin[a];  // the object holds world positions
      in.collider = object;
    } else if (src == kInputGrid) {
      in.sdf_grid = OndrixMesherSdfGrid{d_sdf.get(), 20, 20, 20, 0.06f, {grid_origin[0], grid_origin[1], grid_origin[2]}};
    } else {
      object->has_sdf_grid = 1;
      object->sdf_nx = object->sdf_ny = object->sdf_nz = 20;
      object->sdf_voxel_size = 0.06f;
      for (int a = 0; a < 3; ++a) object->sdf_origin[a] = grid_origin[a];
      object->sdf_phi = sdf;
      in.collider = object;
    }
    const Mesh m = build(in);
    destroy_collider_object(object);
    const Topology t = topology(m);
    EXPECT_TRUE(t.closed_manifold());
    ASSERT_GT(m.vertices(), 0u);
    const bool is_hull = src == kInputHull || src == kObjectHull;
    double nearest = 1e9;
    for (size_t v = 0; v < m.vertices(); ++v) {
      const auto p = m.vertex(v);
      // The hull's pose is relative to the grid, so the origin is taken off the vertex first. The
      // sphere was placed in world space and takes the vertex as it is.
      const double dist = is_hull ? hull.sdf_world_pose((float)(p[0] - origin[0]), (float)(p[1] - origin[1]),
                                                        (float)(p[2] - origin[2]), pose)
                                  : sphere.at(p);
      nearest = std::min(nearest, dist);
    }
    // The tolerance is one mesh cell either way, so the nearest vertex may lie between -0.025 and
    // 0.125 from the collider.
    EXPECT_GE(nearest, 0.05 - kH);
    EXPECT_LT(nearest, 0.05 + kH);  // the collider did cut the ball
  }
}

// A block of liquid against the -X, -Y and -Z walls. Without an offset its surface wraps the
// particles beyond the walls; one cell of offset puts it one mesh cell inside them (exactly
// without smoothing; smoothing may only move it further in, by less than half a cell).
TEST_F(MesherTest, OffsetModeKeepsTheSurfaceOneCellOffClosedWalls) {
  const Particles block =
      lattice_particles(kDx, {0.0f, 0.0f, 0.0f}, {1.0f, 0.6f, 1.0f}, [](float, float, float) { return true; });
  DeviceParticles d(block);
  struct Case {
    float cells;
    int smoothing;
    double lo, hi;  // range of the lowest vertex coordinate on each axis
  };
  // With an offset of one cell the lowest vertex must lie in 0.075 to 0.075075 without smoothing
  // and in 0.075 to 0.1125 with two iterations. The first case only asks that the surface passes
  // the wall.
  for (const Case c : {Case{0.0f, 2, -1.0, 0.0}, Case{1.0f, 0, kH, kH + 1e-3 * kH}, Case{1.0f, 2, kH, 1.5 * kH}}) {
    SCOPED_TRACE(testing::Message() << "collider_offset_cells " << c.cells << " smoothing " << c.smoothing);
    OndrixMesherInput in = mesher_input({20, 20, 20}, kDx, {0.0f, 0.0f, 0.0f});
    set_particles(in, d);
    in.params.collider_offset_cells = c.cells;
    in.params.smoothing_iters = c.smoothing;
    const Mesh m = build(in);
    EXPECT_TRUE(topology(m).closed_manifold());
    for (int a = 0; a < 3; ++a) {
      // An empty mesh would leave this at 1e9 and fail the upper bound, so no separate check for
      // vertices is needed.
      double lowest = 1e9;
      for (size_t v = 0; v < m.vertices(); ++v) lowest = std::min(lowest, m.vertex(v)[a]);
      EXPECT_GE(lowest, c.lo - 1e-6) << "axis " << a;
      EXPECT_LT(lowest, c.hi) << "axis " << a;
    }
  }
}

}  // namespace
}  // namespace ondrix_test
