// Mesher-object runs: host points (sphere, velocities, a non-finite point), .oxc frames
// written by the frame writer (FLIP particles, frames without them, a stored level set),
// external points (radii, attribute flags, the coarsened grid), live tokens of fluids in
// other contexts, the object's colliders, and the grid guard every run passes before it
// uploads anything.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "cache/oxc_test_util.h"
#include "core/cache/ondrix_cache_format.h"
#include "core/api/ondrix_fluid.h"
#include "colliders/mesh_fixtures.h"
#include "fluid/scene_input_descs.h"
#include "mesher/mesher_object_test_support.h"

namespace ondrix_test {
namespace {

constexpr float kDx = 0.1f;
constexpr double kH = 0.75 * kDx;             // mesh cell at the default voxel scale
constexpr double kRs = 0.3 * kDx * 1.75;      // support radius of the default particle radius
const std::array<float, 3> kCentre = {5.0f, -2.0f, 1.0f};
constexpr float kRadius = 0.8f;

// Mean distance of the vertices from `c`, and their spread.
struct Radial {
  double mean = 0.0, min = 1e30, max = 0.0;
};
Radial radial(const Mesh& m, const std::array<float, 3>& c, size_t first = 0, size_t last = SIZE_MAX) {
  Radial r;
  size_t n = 0;
  for (size_t v = first; v < std::min(last, m.vertices()); ++v) {
    const auto p = m.vertex(v);
    const double d = std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) + (p[2] - c[2]) * (p[2] - c[2]));
    r.mean += d;
    r.min = std::min(r.min, d);
    r.max = std::max(r.max, d);
    ++n;
  }
  if (n > 0) r.mean /= (double)n;
  return r;
}

void expect_ball_sphere(const Mesh& m, const std::array<float, 3>& c, double radius) {
  expect_closed_sphere_like(m);
  const double area_radius = std::sqrt(mesh_area(m) / (4 * kPi));
  const double volume_radius = std::cbrt(3 * mesh_volume(m, {c[0], c[1], c[2]}) / (4 * kPi));
  EXPECT_NEAR(area_radius, radius + kRs, kH);
  EXPECT_NEAR(volume_radius, radius + kRs, kH);
}

class MesherRunTest : public MesherObjectTest {
 protected:
  void SetUp() override {
    MesherObjectTest::SetUp();
    ball = ball_particles(kDx, {0.0f, 0.0f, 0.0f}, kRadius);
    ball_xyz = world_xyz(ball, kCentre);
    mesher = create();
  }
  OndrixResult run_points(const std::vector<float>& xyz, const std::vector<float>* vel = nullptr,
                          const OndrixMesherParams* params = nullptr) {
    view = run_view();
    return ondrix_mesher_run_from_host_points_vel(mesher, xyz.data(), vel != nullptr ? vel->data() : nullptr,
                                                  xyz.size() / 3, nullptr, nullptr, kDx, params, &view);
  }
  // The last mesh as the reading call shows it.
  Mesh last_mesh() {
    OndrixMeshHostView v = run_view();
    EXPECT_EQ(ondrix_mesher_get_mesh_view(mesher, &v), ONDRIX_OK);
    return copy_mesh(v);
  }

  Particles ball;
  std::vector<float> ball_xyz;
  OndrixMesherHandle mesher = nullptr;
  OndrixMeshHostView view{};
};

TEST_F(MesherRunTest, HostPointsOfABallGiveTheSphereAndTheReadingCallsAgree) {
  ASSERT_EQ(run_points(ball_xyz), ONDRIX_OK) << last_error();
  const Mesh m = copy_mesh(view);
  expect_ball_sphere(m, kCentre, kRadius);
  EXPECT_EQ(view.pinned, 1);

  OndrixMeshHostView again = run_view();
  ASSERT_EQ(ondrix_mesher_get_mesh_view(mesher, &again), ONDRIX_OK);
  EXPECT_EQ(again.positions_xyz, view.positions_xyz);
  EXPECT_EQ(again.tri_indices, view.tri_indices);
  EXPECT_EQ(again.gpu_ms, view.gpu_ms);
  EXPECT_EQ(again.d2h_ms, view.d2h_ms);
  OndrixMeshInfo info{};
  info.struct_size = sizeof(info);
  ASSERT_EQ(ondrix_mesher_get_info(mesher, &info), ONDRIX_OK);
  EXPECT_EQ(info.vertex_count, view.vertex_count);
  EXPECT_EQ(info.triangle_count, view.triangle_count);
  EXPECT_EQ(info.has_normals, 1u);
  EXPECT_EQ(info.attribute_flags, 2u);  // transferred, but without point velocities all zero
  EXPECT_EQ(info.gpu_ms, view.gpu_ms);
  OndrixHostMeshView host{};
  host.struct_size = sizeof(host);
  ASSERT_EQ(ondrix_mesher_download_mesh(mesher, &host), ONDRIX_OK);
  EXPECT_EQ(host.vertex_count, view.vertex_count);
  EXPECT_EQ(host.positions_xyz, view.positions_xyz);
  EXPECT_EQ(host.normals_xyz, view.normals_xyz);
  ASSERT_NE(host.velocities_xyz, nullptr);
  for (size_t i = 0; i < 3 * host.vertex_count; ++i) ASSERT_EQ(host.velocities_xyz[i], 0.0f) << i;
  EXPECT_FALSE(record(mesher)->reconstructor.has_mac_vel());
  EXPECT_EQ(host.tri_indices, view.tri_indices);
  EXPECT_EQ(host.d2h_ms, view.d2h_ms);

  // Points with non-finite coordinates are left out of the grid and of the mesh.
  const float nan = std::nanf("");
  std::vector<float> dirty = ball_xyz;
  const float bad[][3] = {{nan, kCentre[1], kCentre[2]}, {nan, nan, nan}, {kCentre[0], INFINITY, kCentre[2]}};
  for (const auto& p : bad) dirty.insert(dirty.begin() + 3 * (ball.size() / 2), p, p + 3);
  ASSERT_EQ(run_points(dirty), ONDRIX_OK) << last_error();
  const Mesh d = copy_mesh(view);
  EXPECT_EQ(d.pos, m.pos);
  EXPECT_EQ(d.tri, m.tri);

  // No points: an empty view, and the last mesh stays.
  view = run_view();
  ASSERT_EQ(ondrix_mesher_run_from_host_points(mesher, nullptr, 0, nullptr, nullptr, kDx, nullptr, &view), ONDRIX_OK);
  EXPECT_EQ(view.vertex_count, 0u);
  EXPECT_EQ(view.positions_xyz, nullptr);
  EXPECT_EQ(last_mesh().pos, m.pos);
}

TEST_F(MesherRunTest, PointVelocitiesReachEveryVertex) {
  std::vector<float> vel(ball_xyz.size(), 0.0f);
  for (size_t i = 0; i < ball.size(); ++i) vel[3 * i] = 1.0f;
  ASSERT_EQ(run_points(ball_xyz, &vel), ONDRIX_OK) << last_error();
  const Mesh m = copy_mesh(view);
  ASSERT_GT(m.vertices(), 0u);
  ASSERT_EQ(m.vel.size(), m.pos.size());
  for (size_t v = 0; v < m.vertices(); ++v) {
    ASSERT_NEAR(m.vel[3 * v], 1.0f, 1e-4f) << v;
    ASSERT_NEAR(m.vel[3 * v + 1], 0.0f, 1e-4f) << v;
    ASSERT_NEAR(m.vel[3 * v + 2], 0.0f, 1e-4f) << v;
    ASSERT_NEAR(m.speed[v], 1.0f, 1e-4f) << v;
  }
  OndrixMeshInfo info{};
  info.struct_size = sizeof(info);
  ASSERT_EQ(ondrix_mesher_get_info(mesher, &info), ONDRIX_OK);
  EXPECT_EQ(info.attribute_flags, 2u);
  // Transfer switched off: no face velocities and no vertex velocities.
  OndrixMesherParams p;
  ondrix_default_mesher_params(&p);
  p.transfer_velocity = 0;
  ASSERT_EQ(run_points(ball_xyz, &vel, &p), ONDRIX_OK);
  EXPECT_EQ(view.velocities_xyz, nullptr);
  EXPECT_FALSE(record(mesher)->reconstructor.has_mac_vel());
}

// A frame file of the ball's particles on an n^3 grid of kDx at `origin`, written by the frame
// writer; the test may add a level set or take the particles away.
struct FrameFile {
  std::vector<float> p[3], v[3];
  std::vector<float> phi;
  oxc::OxcFrameData frame;

  FrameFile(const Particles& ball, const std::array<float, 3>& origin, const std::array<float, 3>& centre_rel,
            int n = 20) {
    for (size_t i = 0; i < ball.size(); ++i) {
      p[0].push_back(ball.x[i] + centre_rel[0]);
      p[1].push_back(ball.y[i] + centre_rel[1]);
      p[2].push_back(ball.z[i] + centre_rel[2]);
      for (int a = 0; a < 3; ++a) v[a].push_back(0.0f);
    }
    frame.dx = kDx;
    frame.nx = frame.ny = frame.nz = n;
    for (int a = 0; a < 3; ++a) {
      frame.origin[a] = origin[a];
      frame.extent[a] = n * kDx;
      frame.flip_p[a] = p[a].data();
      frame.flip_v[a] = v[a].data();
    }
    frame.flags = oxc::OXC_HAS_FLIP;
    frame.flip_count = ball.size();
  }
  void write(const std::string& path) {
    oxc::OxcWriteScratch scratch;
    std::string error;
    ASSERT_EQ(oxc::write_frame(path, frame, scratch, nullptr, error, false), 0) << error;
  }
};

TEST_F(MesherRunTest, OxcFramesMeshTheirFlipParticles) {
  oxc_test::TempDir dir;
  const std::array<float, 3> origin = {kCentre[0] - 1.0f, kCentre[1] - 1.0f, kCentre[2] - 1.0f};
  FrameFile file(ball, origin, {1.0f, 1.0f, 1.0f});
  file.write(dir.file("ball.oxc"));
  view = run_view();
  ASSERT_EQ(ondrix_mesher_run_from_oxc(mesher, dir.file("ball.oxc").c_str(), nullptr, &view), ONDRIX_OK)
      << last_error();
  const Mesh from_file = copy_mesh(view);
  expect_ball_sphere(from_file, kCentre, kRadius);
  // The same particles as host points on the same grid mesh vertex for vertex alike.
  const float size[3] = {2.0f, 2.0f, 2.0f};
  std::vector<float> world;
  for (size_t i = 0; i < ball.size(); ++i)
    for (int a = 0; a < 3; ++a) world.push_back(file.frame.flip_p[a][i]);  // the writer made them world
  view = run_view();
  ASSERT_EQ(ondrix_mesher_run_from_host_points(mesher, world.data(), ball.size(), origin.data(), size, kDx, nullptr,
                                               &view),
            ONDRIX_OK);
  EXPECT_EQ(copy_mesh(view).pos, from_file.pos);

  // A frame without FLIP particles: an empty view, the last mesh kept.
  FrameFile empty(ball, origin, {1.0f, 1.0f, 1.0f});
  empty.frame.flags = 0;
  empty.frame.flip_count = 0;
  empty.write(dir.file("empty.oxc"));
  view = run_view();
  ASSERT_EQ(ondrix_mesher_run_from_oxc(mesher, dir.file("empty.oxc").c_str(), nullptr, &view), ONDRIX_OK);
  EXPECT_EQ(view.struct_size, 96u);
  EXPECT_EQ(view.vertex_count, 0u);
  EXPECT_EQ(view.pinned, 1);
  EXPECT_EQ(last_mesh().pos, from_file.pos);

  // A stored level set of the grid's size puts the run in narrow-band mode: here it holds a
  // larger sphere than the particles, and the mesh follows it.
  constexpr int kN = 26;
  const std::array<float, 3> wide = {kCentre[0] - 1.3f, kCentre[1] - 1.3f, kCentre[2] - 1.3f};
  FrameFile banded(ball, wide, {1.3f, 1.3f, 1.3f}, kN);
  banded.phi.resize(kN * kN * kN);
  const float big = kRadius + 0.2f;
  for (int k = 0; k < kN; ++k)
    for (int j = 0; j < kN; ++j)
      for (int i = 0; i < kN; ++i) {
        const float x = (i + 0.5f) * kDx - 1.3f, y = (j + 0.5f) * kDx - 1.3f, z = (k + 0.5f) * kDx - 1.3f;
        banded.phi[(k * kN + j) * kN + i] = std::sqrt(x * x + y * y + z * z) - big;
      }
  banded.frame.phi = banded.phi.data();
  banded.frame.narrow_band = true;
  banded.frame.flags |= oxc::OXC_HAS_NB_PHI;
  banded.write(dir.file("banded.oxc"));
  view = run_view();
  ASSERT_EQ(ondrix_mesher_run_from_oxc(mesher, dir.file("banded.oxc").c_str(), nullptr, &view), ONDRIX_OK)
      << last_error();
  const Mesh nb = copy_mesh(view);
  EXPECT_TRUE(topology(nb).closed_manifold());
  const Radial r = radial(nb, kCentre);
  EXPECT_NEAR(r.mean, big, kH);  // the particles alone would give kRadius + kRs

  // A failing read returns the reader's code and message.
  view = run_view();
  EXPECT_EQ(ondrix_mesher_run_from_oxc(mesher, dir.file("missing.oxc").c_str(), nullptr, &view),
            ONDRIX_ERR_IO_FAILURE);
  EXPECT_NE(last_error().find("missing.oxc"), std::string::npos) << last_error();
}

TEST_F(MesherRunTest, ExternalPointsFollowTheirRadiiAndAttributeFlags) {
  // Three separate points of radii 0.1, 0.2 and 0.3 without smoothing: spheres of radius
  // pscale x influence x the sparse-droplet factor 0.75.
  const std::vector<float> pos = {0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f};
  const std::vector<float> pscale = {0.1f, 0.2f, 0.3f};
  OndrixMesherDesc desc;
  ondrix_default_mesher_desc(&desc);
  desc.smoothing_iters = 0;
  ASSERT_EQ(ondrix_mesher_mesh_external_points(mesher, pos.data(), nullptr, pscale.data(), 3, &desc, kDx), ONDRIX_OK)
      << last_error();
  EXPECT_EQ(record(mesher)->desc.smoothing_iters, 0);
  const Mesh m = last_mesh();
  EXPECT_EQ(topology(m).components, 3u);
  for (int i = 0; i < 3; ++i) {
    const std::array<float, 3> c = {pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]};
    // Vertices of this sphere: those nearer to its centre than to the others.
    Radial r;
    size_t n = 0;
    for (size_t v = 0; v < m.vertices(); ++v) {
      const auto p = m.vertex(v);
      const double d = std::hypot(p[0] - c[0], p[1] - c[1], p[2] - c[2]);
      if (d > 0.6) continue;
      r.min = std::min(r.min, d);
      r.max = std::max(r.max, d);
      ++n;
    }
    SCOPED_TRACE(i);
    ASSERT_GT(n, 0u);
    const double expected = pscale[i] * 1.2 * 0.75;
    // Vertices on mesh edges through the centre's axes lie on the sphere; the others inside
    // it by the chord error of linear interpolation.
    EXPECT_NEAR(r.max, expected, 1e-3);
    EXPECT_GT(r.min, expected - 0.1 * kH);
  }

  // Velocity transfer by attribute flags, and the empty mesh of a switched-off descriptor.
  std::vector<float> vel(ball_xyz.size(), 0.0f);
  for (size_t i = 0; i < ball.size(); ++i) vel[3 * i + 1] = 2.0f;
  struct Case {
    uint32_t enabled, flags;
    int32_t count;
    bool mesh, velocities;
  };
  const Case cases[] = {{1, 0, (int32_t)ball.size(), true, true}, {1, 1, (int32_t)ball.size(), true, false},
                        {1, 2, (int32_t)ball.size(), true, true}, {0, 2, (int32_t)ball.size(), false, false},
                        {1, 2, (int32_t)ball.size(), true, true}, {1, 2, 0, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " flags " << c.flags << " count " << c.count);
    ondrix_default_mesher_desc(&desc);
    desc.enabled = c.enabled;
    desc.attribute_flags = c.flags;
    ASSERT_EQ(ondrix_mesher_mesh_external_points(mesher, ball_xyz.data(), vel.data(), nullptr, c.count, &desc, kDx),
              ONDRIX_OK)
        << last_error();
    OndrixMeshHostView v = run_view();
    ASSERT_EQ(ondrix_mesher_get_mesh_view(mesher, &v), ONDRIX_OK);
    EXPECT_EQ(v.vertex_count > 0, c.mesh);
    EXPECT_EQ(v.velocities_xyz != nullptr, c.velocities);
    if (c.velocities) EXPECT_NEAR(v.velocities_xyz[1], 2.0f, 1e-4f);
    OndrixMeshInfo info{};
    info.struct_size = sizeof(info);
    ASSERT_EQ(ondrix_mesher_get_info(mesher, &info), ONDRIX_OK);  // an empty build counts as a build
    EXPECT_EQ(info.vertex_count, v.vertex_count);
  }

  // No finite position: refused, and the descriptor of the last accepted run stays.
  const float nan = std::nanf("");
  const std::vector<float> bad = {nan, 0.0f, 0.0f, 1.0f, INFINITY, 0.0f};
  const float stored = record(mesher)->desc.voxel_scale;
  desc.voxel_scale = stored + 0.1f;
  EXPECT_EQ(ondrix_mesher_mesh_external_points(mesher, bad.data(), nullptr, nullptr, 2, &desc, kDx),
            ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "ondrix_mesher_mesh_external_points: all input positions are non-finite.");
  EXPECT_EQ(record(mesher)->desc.voxel_scale, stored);
}

TEST(ExternalPointsGrid, LargeBoxesAreCoarsenedUnderTheCellLimit) {
  // 1000 x 1000 x 400 cells (dx 0.01, margin 3 dx): one coarsening by cbrt(6.25) x 1.02.
  const std::vector<float> cube = {0.0f, 0.0f, 0.0f, 9.935f, 9.935f, 3.935f};
  CellGrid g;
  ASSERT_EQ(external_points_grid(cube.data(), 2, 0.01f, 1.75f, 0.75f, 0.003f, &g), ExternalGridStatus::kOk);
  EXPECT_EQ(g.dx, 0.01f * (float)(std::cbrt(6.25) * 1.02));
  EXPECT_LE((double)g.nx * g.ny * g.nz, kExternalPointsMaxCells);
  EXPECT_FLOAT_EQ(g.origin[0], -0.03f);

  // A long thin box (10^9 x 8 x 8 cells) needs more than one coarsening.
  const std::vector<float> line = {0.0f, 0.0f, 0.0f, 1.0e7f, 0.0f, 0.0f};
  ASSERT_EQ(external_points_grid(line.data(), 2, 0.01f, 1.75f, 0.75f, 0.003f, &g), ExternalGridStatus::kOk);
  EXPECT_LE((double)g.nx * g.ny * g.nz, kExternalPointsMaxCells);
  EXPECT_GT((double)g.nx * g.ny * g.nz, 0.8 * kExternalPointsMaxCells);
  EXPECT_EQ(g.ny, 8);
  EXPECT_GE((double)g.nx * g.dx, 1.0e7);

  // Boxes that fit stay as they are; nothing finite gives no grid.
  const std::vector<float> small = {0.0f, 0.0f, 0.0f, 1.04f, 0.53f, 0.06f};
  ASSERT_EQ(external_points_grid(small.data(), 2, 0.1f, 1.75f, 0.75f, 0.03f, &g), ExternalGridStatus::kOk);
  EXPECT_EQ(g.dx, 0.1f);
  EXPECT_EQ(g.nx, 17);  // ceil((1.04 + 2 x 0.3) / 0.1)
  EXPECT_EQ(g.ny, 12);
  EXPECT_EQ(g.nz, 8);   // at least 8
  const float nan = std::nanf("");
  const std::vector<float> none = {nan, 0.0f, 0.0f};
  EXPECT_EQ(external_points_grid(none.data(), 1, 0.1f, 1.75f, 0.75f, 0.03f, &g), ExternalGridStatus::kNoFinitePoint);
}

// Runs on a device of 1 GiB: grids beyond 2^31 - 1 cells, beyond the cells along y or z that a
// launch covers, or beyond the device memory are refused before anything is uploaded.
TEST_F(MesherRunTest, OversizedGridsAreRefusedBeforeAnyUpload) {
  ondrix_destroy_context(ctx);
  cuda_host::testing::configure_devices({device("small", 1)});
  ASSERT_EQ(ondrix_create_context(nullptr, &ctx), ONDRIX_OK);
  mesher = create();
  ASSERT_EQ(run_points(ball_xyz), ONDRIX_OK) << last_error();
  const int held = record(mesher)->reconstructor.num_particles();
  ASSERT_GT(held, 0);

  struct Case {
    const char* what;
    std::vector<float> points;  // two corners
    OndrixResult code;
    std::string message;
  };
  const Case cases[] = {
      {"over 2^31 - 1 cells", {0.0f, 0.0f, 0.0f, 200.0f, 200.0f, 100.0f}, ONDRIX_ERR_INVALID_ARG,
       "ondrix_mesher_run_from_host_points: the grid of 2006 x 2006 x 1006 = 4048180216 cells exceeds 2147483647 "
       "cells."},
      {"past what a launch covers along y", {0.0f, 0.0f, 0.0f, 0.0f, 30000.0f, 0.0f}, ONDRIX_ERR_INVALID_ARG,
       "ondrix_mesher_run_from_host_points: the grid has 300006 cells along y, beyond the 262139 that a launch can "
       "cover."},
      {"beyond the device memory", {0.0f, 0.0f, 0.0f, 100.0f, 100.0f, 100.0f}, ONDRIX_ERR_OUT_OF_VRAM,
       "ondrix_mesher_run_from_host_points: the grid of 1006 x 1006 x 1006 = 1018108216 cells needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_points(c.points), c.code);
    EXPECT_EQ(last_error().substr(0, c.message.size()), c.message);
    EXPECT_EQ(record(mesher)->reconstructor.num_particles(), held);
  }

  // The same guard for a frame file whose header names the grid.
  oxc_test::TempDir dir;
  FrameFile file(ball, {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f});
  file.frame.nx = file.frame.ny = file.frame.nz = 2000;
  file.write(dir.file("huge.oxc"));
  view = run_view();
  EXPECT_EQ(ondrix_mesher_run_from_oxc(mesher, dir.file("huge.oxc").c_str(), nullptr, &view), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(),
            "ondrix_mesher_run_from_oxc: the grid of 2000 x 2000 x 2000 = 8000000000 cells exceeds 2147483647 cells.");
  file.frame.nx = file.frame.ny = 8;
  file.frame.nz = 262140;
  file.write(dir.file("long.oxc"));
  EXPECT_EQ(ondrix_mesher_run_from_oxc(mesher, dir.file("long.oxc").c_str(), nullptr, &view), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(),
            "ondrix_mesher_run_from_oxc: the grid has 262140 cells along z, beyond the 262139 that a launch can cover.");
  file.frame.nx = file.frame.ny = file.frame.nz = 1000;
  file.write(dir.file("large.oxc"));
  EXPECT_EQ(ondrix_mesher_run_from_oxc(mesher, dir.file("large.oxc").c_str(), nullptr, &view), ONDRIX_ERR_OUT_OF_VRAM);
  EXPECT_EQ(record(mesher)->reconstructor.num_particles(), held);
  EXPECT_EQ(record(mesher)->mesher.alloc_bytes() < (size_t(1) << 30), true);
}

// The object's colliders: the distance grid carves the ball, a mesh collider takes its place
// while loaded (rasterised onto each run's grid), the grid applies again once the mesh is
// cleared, and clearing the grid too gives the whole ball back.
TEST_F(MesherRunTest, CollidersCarveTheBallAndTheMeshTakesPrecedence) {
  ASSERT_EQ(run_points(ball_xyz), ONDRIX_OK) << last_error();
  const Mesh whole = copy_mesh(view);
  const double offset = 0.5 * kH;  // covers the interpolation of marching cubes across the cut
  ASSERT_EQ(ondrix_mesher_set_csg_and_trim(mesher, 1, 0, 0, (float)offset), ONDRIX_OK);
  const SphereSdf sphere{{kCentre[0] + 0.7f, kCentre[1], kCentre[2]}, 0.4f};
  const std::array<float, 3> grid_origin = {sphere.c[0] - 0.6f, sphere.c[1] - 0.6f, sphere.c[2] - 0.6f};
  const std::vector<float> sdf = sphere.grid(20, 0.06f, grid_origin);
  ASSERT_EQ(ondrix_mesher_set_collider_sdf_grid(mesher, sdf.data(), 20, 20, 20, grid_origin.data(), 0.06f), ONDRIX_OK);
  const mc_test::Vec lo = {kCentre[0] - 0.3, kCentre[1] + 0.5, kCentre[2] - 0.3};
  const mc_test::Vec hi = {kCentre[0] + 0.3, kCentre[1] + 1.1, kCentre[2] + 0.3};
  auto box_sdf = [&](const std::array<double, 3>& p) {
    double outside = 0.0, inside = -1e9;
    for (int a = 0; a < 3; ++a) {
      const double d = std::max(lo[a] - p[a], p[a] - hi[a]);
      outside += std::max(d, 0.0) * std::max(d, 0.0);
      inside = std::max(inside, d);
    }
    return inside > 0.0 ? std::sqrt(outside) : inside;
  };
  // Signed distance of the vertex nearest to a collider.
  auto nearest = [&](const Mesh& m, auto&& dist) {
    double d = 1e9;
    for (size_t v = 0; v < m.vertices(); ++v) d = std::min(d, dist(m.vertex(v)));
    return d;
  };
  auto sphere_at = [&](const std::array<double, 3>& p) { return sphere.at(p); };
  // The whole ball reaches well into both colliders.
  EXPECT_LT(nearest(whole, sphere_at), -0.2);
  EXPECT_LT(nearest(whole, box_sdf), -0.1);

  ASSERT_EQ(run_points(ball_xyz), ONDRIX_OK) << last_error();
  const Mesh by_grid = copy_mesh(view);
  EXPECT_TRUE(topology(by_grid).closed_manifold());
  EXPECT_GE(nearest(by_grid, sphere_at), 0.0);
  EXPECT_LT(nearest(by_grid, sphere_at), offset + kH);  // the sphere did cut the ball
  EXPECT_LT(nearest(by_grid, box_sdf), -0.1);           // the box did not

  const mc_test::Mesh cube = mc_test::box(lo, hi);
  const OndrixColliderMeshDesc desc = collider_mesh(cube);
  ASSERT_EQ(ondrix_mesher_set_collider_mesh(mesher, &desc), ONDRIX_OK) << last_error();
  ASSERT_EQ(run_points(ball_xyz), ONDRIX_OK) << last_error();
  const Mesh by_mesh = copy_mesh(view);
  EXPECT_TRUE(topology(by_mesh).closed_manifold());
  EXPECT_GE(nearest(by_mesh, box_sdf), 0.0);
  EXPECT_LT(nearest(by_mesh, box_sdf), offset + kH);
  EXPECT_LT(nearest(by_mesh, sphere_at), -0.1);
  // A run on another grid rasterises the mesh there: the same cut, shifted with the ball.
  const std::array<float, 3> shift = {0.35f, -0.25f, 0.15f};
  std::vector<float> moved = ball_xyz;
  for (size_t i = 0; i < moved.size(); ++i) moved[i] += shift[i % 3];
  ASSERT_EQ(run_points(moved), ONDRIX_OK);
  const Mesh shifted = copy_mesh(view);
  EXPECT_GE(nearest(shifted, box_sdf), 0.0);
  EXPECT_LT(nearest(shifted, box_sdf), offset + kH);

  ASSERT_EQ(ondrix_mesher_set_collider_mesh(mesher, nullptr), ONDRIX_OK);
  EXPECT_EQ(record(mesher)->collider_sdf.ptr, nullptr);
  ASSERT_EQ(run_points(ball_xyz), ONDRIX_OK);
  EXPECT_EQ(copy_mesh(view).pos, by_grid.pos);

  ASSERT_EQ(ondrix_mesher_set_collider_sdf_grid(mesher, nullptr, 0, 0, 0, nullptr, 0.0f), ONDRIX_OK);
  ASSERT_EQ(run_points(ball_xyz), ONDRIX_OK) << last_error();
  EXPECT_EQ(copy_mesh(view).pos, whole.pos);
}

// A small dam break (16 x 12 x 8 cells) with mesh output, in particle mode.
OndrixFluidHandle small_dam_break(OndrixContextHandle c) {
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  d.domain_min[0] = 1.0f;
  d.domain_max[0] = 1.64f;
  d.domain_max[1] = 0.48f;
  d.domain_max[2] = 0.32f;
  d.voxel_size_dx = 0.04f;
  d.mesher.output_mode = 1;
  OndrixFluidHandle f = nullptr;
  EXPECT_EQ(ondrix_create_flip_solver(c, &d, &f), ONDRIX_OK) << last_error();
  return f;
}

// A small dam break of another context on the same device, in particle mode.
class LiveTokenTest : public MesherRunTest {
 protected:
  void SetUp() override {
    MesherRunTest::SetUp();
    ASSERT_EQ(ondrix_create_context(nullptr, &fluid_ctx), ONDRIX_OK);
    fluid = small_dam_break(fluid_ctx);
  }
  void TearDown() override {
    ondrix_destroy_context(fluid_ctx);
    MesherRunTest::TearDown();
  }
  Mesh fetch() {
    OndrixMeshHostView v{};
    EXPECT_EQ(ondrix_fetch_mesh_host(fluid, &v), ONDRIX_OK) << last_error();
    return copy_mesh(v);
  }
  Mesh run_token(uint64_t token) {
    view = run_view();
    EXPECT_EQ(ondrix_mesher_run_from_live_token(mesher, token, &record_of<OndrixFluid_t>(fluid)->desc.mesher, &view),
              ONDRIX_OK)
        << last_error();
    return copy_mesh(view);
  }

  OndrixContextHandle fluid_ctx = nullptr;
  OndrixFluidHandle fluid = nullptr;
};

TEST_F(LiveTokenTest, ATokenRunMeshesTheFluidLikeItsOwnFetch) {
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
  ASSERT_EQ(ondrix_flip_step_frame(fluid, 0, 0.0f), ONDRIX_OK) << last_error();
  // Directly after steps, without any synchronisation in between.
  for (int frame = 1; frame <= 3; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_EQ(ondrix_flip_step_frame(fluid, frame, 0.0f), ONDRIX_OK) << last_error();
    const Mesh by_token = run_token(token);
    const Mesh own = fetch();
    ASSERT_GT(own.triangles(), 0u);
    EXPECT_EQ(by_token.pos, own.pos);
    EXPECT_EQ(by_token.tri, own.tri);
    EXPECT_EQ(by_token.vel, own.vel);
    EXPECT_TRUE(topology(by_token).closed_manifold());
  }
  EXPECT_NE(record(mesher)->token_event, nullptr);

  // A reset renews the token; destruction makes it stale.
  ASSERT_EQ(ondrix_flip_reset(fluid, nullptr), ONDRIX_OK);
  view = run_view();
  EXPECT_EQ(ondrix_mesher_run_from_live_token(mesher, token, nullptr, &view), ONDRIX_ERR_STALE_TOKEN);
  ASSERT_EQ(ondrix_get_live_token(fluid, &token), ONDRIX_OK);
  ondrix_destroy_flip_solver(fluid);
  EXPECT_EQ(ondrix_mesher_run_from_live_token(mesher, token, nullptr, &view), ONDRIX_ERR_STALE_TOKEN);
  EXPECT_EQ(last_error(), "Stale, destroyed, or invalid Ondrix live_token.");
}

TEST_F(MesherRunTest, ATokenOfAFluidOnAnotherDeviceIsRefused) {
  ondrix_destroy_context(ctx);
  cuda_host::testing::configure_devices({device("first", 2), device("second", 2)});
  OndrixContextDesc cd;
  ondrix_default_context_desc(&cd);
  cd.cuda_device_id = 0;
  ASSERT_EQ(ondrix_create_context(&cd, &ctx), ONDRIX_OK);
  mesher = create();
  cd.cuda_device_id = 1;
  OndrixContextHandle second = nullptr;
  ASSERT_EQ(ondrix_create_context(&cd, &second), ONDRIX_OK);
  OndrixFluidHandle f = small_dam_break(second);
  uint64_t token = 0;
  ASSERT_EQ(ondrix_get_live_token(f, &token), ONDRIX_OK);
  view = run_view();
  EXPECT_EQ(ondrix_mesher_run_from_live_token(mesher, token, nullptr, &view), ONDRIX_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Live token belongs to a different CUDA device.");
  ondrix_destroy_context(second);
}

}  // namespace
}  // namespace ondrix_test
