// Loading a GPU mesh collider: meshes with their checks, flags and clamped parameters,
// external distance grids, the switches, release and device memory; and the collider calls
// of the fluid family with their codes and messages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/colliders/ondrix_collider_gpu_impl.cuh"
#include "fluid/fluid_test_support.h"
#include "mesh_fixtures.h"

namespace {

using namespace mc_test;
using ondrix_test::DeviceLayerTest;
using ondrix_test::last_error;

// NaN compares unequal to everything, itself included, so the tests put the replacement value into
// an expected vector before comparing it with what was loaded.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Holds one collider per test and drives it directly, without a fluid handle. The tests read the
// collider's internal state after each load, so they depend on its field names as well as on its
// public calls.
class ColliderLoad : public DeviceLayerTest {
 protected:
  void TearDown() override {
    // The collider is a member, and its destructor runs after TearDown has finished; its buffers
    // must therefore be given back here, ahead of the base class.
    c.release();  // before the device layer is reset
    DeviceLayerTest::TearDown();
  }
  // Empties the message first, so that any text found afterwards comes from this call and not from
  // an earlier refusal.
  bool load(const OndrixColliderMeshDesc* d, const float* origin = nullptr) {
    message[0] = '\0';
    return c.set_mesh(d, origin, 0, nullptr, message, sizeof message);
  }
  // Mode 0 replaces and mode 1 forms a union. The grids are flat arrays of nx * ny * nz floats,
  // and a null velocity pointer means that component is not supplied.
  bool load_grid(const float* sdf, const float* vx, const float* vy, const float* vz, int nx, int ny, int nz,
                 int mode = 0) {
    message[0] = '\0';
    return c.set_sdf_grid(sdf, vx, vy, vz, nx, ny, nz, mode, 0, nullptr, message, sizeof message);
  }
  // The length comes from the collider's own vertex count, so comparing two results also catches a
  // refused load that changed the count.
  std::vector<float> device_positions() {
    return download(c.state().d_positions.as<float>(), 3 * size_t(c.state().num_vertices));
  }

  OndrixGpuCollider c;
  char message[512] = {};
};

// A tetrahedron and six loose vertices: 10 vertices, 4 triangles.
Mesh ten_vertex_mesh() {
  Mesh m = tetrahedron({1, 2, 3}, 0.5);
  // These become vertices 4 to 9, which no triangle uses. A bad value placed in one of them shows
  // that the checks go over the whole vertex array, not just the corners in use.
  for (int k = 0; k < 6; ++k) m.add_vertex(k, -k, 0.5 * k);
  return m;
}

TEST_F(ColliderLoad, MeshUploadsRelativeToTheOriginAndUnloads) {
  EXPECT_EQ(c.alloc_bytes(), 0u);
  EXPECT_FALSE(c.active());
  const Mesh m = ten_vertex_mesh();
  const OndrixColliderMeshDesc d = desc_of(m);
  const float origin[3] = {0.5f, -1.0f, 2.0f};
  ASSERT_TRUE(load(&d, origin)) << message;
  // The ten positions need just 120 bytes, so the floor and not the data sets the size of that
  // buffer.
  EXPECT_EQ(c.alloc_bytes(), 36864u);  // nine device buffers at their 4096-byte floor
  EXPECT_TRUE(c.active());
  EXPECT_EQ(c.num_triangles(), 4u);
  const OndrixGpuCollider::Impl& s = c.state();
  // The four faces close the tetrahedron, and the loose vertices do not count as an open part.
  EXPECT_EQ(s.has_closed_parts, 1);
  EXPECT_EQ(s.has_open_parts, 0);
  EXPECT_EQ(s.mesh_uploaded_this_frame, 1);
  EXPECT_EQ(s.has_explicit_vel, 0);
  const std::vector<float> p = device_positions();
  // i % 3 selects the axis. Loose vertex 5 at (1, -1, 0.5) is stored as (0.5, 0, -1.5) after the
  // origin (0.5, -1, 2) is subtracted.
  for (size_t i = 0; i < p.size(); ++i) EXPECT_FLOAT_EQ(p[i], m.pos[i] - origin[i % 3]) << i;
  EXPECT_EQ(download(s.d_orientation.as<int8_t>(), 4), std::vector<int8_t>(4, 1));

  // Zero counts unload whatever the pointers; buffers stay for the next mesh.
  OndrixColliderMeshDesc empty = d;
  // The vertex count stays at 10, so one zero count is enough. With both counts nonzero the null
  // positions would be refused, hence the counts must be looked at before the pointers.
  empty.num_triangles = 0;
  empty.pos_xyz = nullptr;
  ASSERT_TRUE(load(&empty));
  EXPECT_FALSE(c.active());
  EXPECT_EQ(c.num_triangles(), 0u);
  EXPECT_EQ(c.alloc_bytes(), 36864u);
  // Loads a mesh again so that the null descriptor on the next line has something to unload.
  ASSERT_TRUE(load(&d));
  ASSERT_TRUE(load(nullptr));
  EXPECT_FALSE(c.active());
}

TEST_F(ColliderLoad, RefusedMeshesKeepThePreviousOne) {
  const Mesh m = ten_vertex_mesh();
  const OndrixColliderMeshDesc good = desc_of(m);
  ASSERT_TRUE(load(&good));
  const std::vector<float> before = device_positions();

  std::vector<uint32_t> bad_index = m.tri;
  // Valid indices run from 0 to 9. Entry 5 is the last corner of the second triangle, so it is
  // still within the three triangles that the refused descriptor declares.
  bad_index[5] = 10;  // == num_vertices
  struct Case {
    const char* what;
    int vertex;  // -1: none
    float value;
    const uint32_t* tri;
    bool null_pos;
    std::string text;
  } cases[] = {
      {"null positions", -1, 0, m.tri.data(), true, "OndrixColliderMeshDesc pos_xyz and tri_indices must be non-NULL."},
      {"null indices", -1, 0, nullptr, false, "OndrixColliderMeshDesc pos_xyz and tri_indices must be non-NULL."},
      {"index equal to the vertex count", -1, 0, bad_index.data(), false,
       "OndrixColliderMeshDesc tri_indices[5]=10 exceeds num_vertices=10."},
      {"NaN vertex", 7, kNaN, m.tri.data(), false, "OndrixColliderMeshDesc pos_xyz of vertex 7 is not finite."},
      {"infinite vertex", 2, kInf, m.tri.data(), false, "OndrixColliderMeshDesc pos_xyz of vertex 2 is not finite."},
      {"negative infinite unused vertex", 9, -kInf, m.tri.data(), false,
       "OndrixColliderMeshDesc pos_xyz of vertex 9 is not finite."},
  };
  for (const Case& k : cases) {
    std::vector<float> pos = m.pos;
    // Overwrites the y component: vertex 7 has its y at float 22. The copy is made afresh for each
    // case, so one bad value does not reach the next.
    if (k.vertex >= 0) pos[3 * k.vertex + 1] = k.value;
    OndrixColliderMeshDesc d = good;
    d.pos_xyz = k.null_pos ? nullptr : pos.data();
    d.tri_indices = k.tri;
    d.num_triangles = 3;  // a refused load must not change the counts either
    EXPECT_FALSE(load(&d)) << k.what;
    EXPECT_EQ(std::string(message), k.text) << k.what;
    EXPECT_TRUE(c.active()) << k.what;
    // The count is 4 from the first mesh, not the 3 of the refused descriptor; a load that stored
    // its counts before finishing the checks would fail here.
    EXPECT_EQ(c.num_triangles(), 4u) << k.what;
    EXPECT_EQ(device_positions(), before) << k.what;
  }
  // Without a buffer the refusal is silent.
  OndrixColliderMeshDesc d = good;
  d.tri_indices = nullptr;
  EXPECT_FALSE(c.set_mesh(&d, nullptr, 0, nullptr, nullptr, 0));
}

TEST_F(ColliderLoad, ClampsParametersAndMarksChanges) {
  const Mesh m = ten_vertex_mesh();
  struct Case {
    // The cases pin the ranges: padding -2 to 4, shell 0 to 4, velocity scale 0 to 3. Infinities
    // go to the nearer end, while NaN has no nearer end and gives the defaults 0, 0 and 1.
    float padding, shell, vel_scale;
    float want_padding, want_shell, want_vel_scale;
    // Expected thin-shell flag. A thickness of 1e-7 is stored as given but leaves the flag at 0;
    // 0.5 sets it.
    uint8_t thin;
  } cases[] = {
      {9.0f, 0.0f, 1.0f, 4.0f, 0.0f, 1.0f, 0},     {-5.0f, 0.0f, 1.0f, -2.0f, 0.0f, 1.0f, 0},
      {0.0f, 1e-7f, 1.0f, 0.0f, 1e-7f, 1.0f, 0},   {0.0f, 0.5f, 1.0f, 0.0f, 0.5f, 1.0f, 1},
      {0.0f, 7.0f, -1.0f, 0.0f, 4.0f, 0.0f, 1},    {0.0f, 0.0f, 5.0f, 0.0f, 0.0f, 3.0f, 0},
      {kNaN, kNaN, kNaN, 0.0f, 0.0f, 1.0f, 0},     {-kInf, kInf, kInf, -2.0f, 4.0f, 3.0f, 1},
  };
  for (const Case& k : cases) {
    OndrixColliderMeshDesc d = desc_of(m);
    d.padding = k.padding;
    d.shell_thickness = k.shell;
    d.vel_scale = k.vel_scale;
    // Any nonzero value counts as set, and the state must hold exactly 1.
    d.invert = 7;
    ASSERT_TRUE(load(&d)) << message;
    const OndrixGpuCollider::Impl& s = c.state();
    EXPECT_EQ(s.padding, k.want_padding) << k.padding;
    EXPECT_EQ(s.shell_thickness, k.want_shell) << k.shell;
    EXPECT_EQ(s.vel_scale, k.want_vel_scale) << k.vel_scale;
    EXPECT_EQ(s.thin_shell, k.thin) << k.shell;
    EXPECT_EQ(s.invert, 1);
  }

  // The same mesh again leaves the mark as it was; another parameter sets it.
  OndrixColliderMeshDesc d = desc_of(m);
  ASSERT_TRUE(load(&d));
  // Cleared by hand, so that whatever the mark reads next is the work of the following load alone.
  c.state().dirty = 0;
  ASSERT_TRUE(load(&d));
  EXPECT_EQ(c.state().dirty, 0);
  d.padding = 1.0f;
  ASSERT_TRUE(load(&d));
  EXPECT_EQ(c.state().dirty, 1);

  // Switches mark a change only when they change; the origin only beyond 1e-7.
  c.state().dirty = 0;
  // Both switches are on from the start, so setting them to true changes nothing.
  c.set_vel_back_extrap_enabled(true);
  c.set_use_explicit_vel_override(true);
  const float origin[3] = {0.0f, 5e-8f, 0.0f};
  c.set_domain_min(origin);
  c.set_domain_min(nullptr);
  EXPECT_EQ(c.state().dirty, 0);
  c.set_use_explicit_vel_override(false);
  EXPECT_EQ(c.state().dirty, 1);
  // The switch above has just set the mark; without this reset the origin check below would pass
  // by itself.
  c.state().dirty = 0;
  const float moved[3] = {0.0f, 1e-3f, 0.0f};
  c.set_domain_min(moved);
  EXPECT_EQ(c.state().dirty, 1);
  EXPECT_EQ(c.state().domain_min[1], 1e-3f);
}

TEST_F(ColliderLoad, ExplicitVelocitiesWithNonFiniteComponentsZeroed) {
  const Mesh m = ten_vertex_mesh();
  std::vector<float> vel(3 * m.vertices(), 2.0f);
  // Float 4 is the y of vertex 1 and float 29 the z of vertex 9, the last of the 30. The other
  // components of both vertices must keep their 2.0.
  vel[4] = kNaN;
  vel[29] = -kInf;
  const OndrixColliderMeshDesc d = desc_of(m, vel.data());
  ASSERT_TRUE(load(&d)) << message;
  EXPECT_EQ(c.state().has_explicit_vel, 1);
  std::vector<float> want = vel;
  want[4] = want[29] = 0.0f;
  EXPECT_EQ(download(c.state().d_explicit_vel.as<float>(), vel.size()), want);
  // A mesh without velocities must drop the flag, or the previous mesh's velocities would be taken
  // for its own.
  const OndrixColliderMeshDesc without = desc_of(m);
  ASSERT_TRUE(load(&without));
  EXPECT_EQ(c.state().has_explicit_vel, 0);
}

TEST_F(ColliderLoad, SdfGridChecksSanitisesAndClears) {
  std::vector<float> sdf(4 * 3 * 2, 0.25f);
  sdf[3] = kNaN;
  sdf[10] = -kInf;
  std::vector<float> vx(sdf.size(), 0.0f), vy(sdf.size(), 0.0f), vz(sdf.size(), 0.0f);
  // The speeds sit in different cells on purpose. The bound is the largest speed of a single cell,
  // here 3; combining the largest components across cells would give sqrt(9 + 4), about 3.61.
  vx[5] = 3.0f;
  vy[6] = kNaN;
  vz[7] = -2.0f;

  for (int mode : {2, -1}) {
    EXPECT_FALSE(load_grid(sdf.data(), nullptr, nullptr, nullptr, 4, 3, 2, mode));
    EXPECT_STREQ(message, "combine_mode must be 0 (replace) or 1 (union).");
  }
  // The product is 2^31, one above the largest signed 32-bit integer. The array holds just 24
  // values, so the size has to be refused before any cell is read.
  EXPECT_FALSE(load_grid(sdf.data(), nullptr, nullptr, nullptr, 2048, 1024, 1024));
  EXPECT_STREQ(message, "SDF grid dimensions exceed 32-bit cell limit (2048 x 1024 x 1024 = 2147483648 cells).");
  EXPECT_FALSE(c.active());
  EXPECT_EQ(c.alloc_bytes(), 0u);

  // Two of three velocity grids: none are taken.
  ASSERT_TRUE(load_grid(sdf.data(), vx.data(), vy.data(), nullptr, 4, 3, 2, 1)) << message;
  // A reference to the live state, so the checks further down see the later loads through it.
  const OndrixGpuCollider::Impl& s = c.state();
  EXPECT_TRUE(c.active());
  EXPECT_EQ(s.has_sdf_velocity, 0);
  EXPECT_EQ(s.d_ext_vel_x.capacity, 0u);
  EXPECT_EQ(c.max_speed(), 0.0f);
  std::vector<float> want = sdf;
  // Both bad cells become +1000, far outside the collider; the negative infinity does not turn
  // into solid.
  want[3] = want[10] = 1000.0f;
  EXPECT_EQ(download(s.d_ext_sdf.as<float>(), sdf.size()), want);
  EXPECT_EQ(s.combine_mode, 1);
  EXPECT_EQ(s.sdf_grid_changed, 1);

  ASSERT_TRUE(load_grid(sdf.data(), vx.data(), vy.data(), vz.data(), 4, 3, 2)) << message;
  EXPECT_EQ(s.has_sdf_velocity, 1);
  EXPECT_EQ(c.max_speed(), 3.0f);
  EXPECT_EQ(download(s.d_ext_vel_y.as<float>(), sdf.size())[6], 0.0f);

  // A static mesh with the grid: the grid's speed is the bound until the next frame.
  const Mesh m = ten_vertex_mesh();
  const OndrixColliderMeshDesc d = desc_of(m);
  ASSERT_TRUE(load(&d));
  EXPECT_EQ(c.max_speed(), 3.0f);

  // Clearing frees the grid's buffers; the mesh stays.
  const uint64_t with_grid = c.alloc_bytes();
  ASSERT_TRUE(load_grid(nullptr, nullptr, nullptr, nullptr, 4, 3, 2));
  EXPECT_EQ(s.has_sdf_grid, 0);
  EXPECT_TRUE(c.active());
  EXPECT_EQ(c.max_speed(), 0.0f);
  EXPECT_EQ(with_grid - c.alloc_bytes(), 4u * 4096u);
  ASSERT_TRUE(load_grid(sdf.data(), nullptr, nullptr, nullptr, 0, 3, 2));  // a size below 1 clears too
}

// An animated volume collider loads a grid of the held size at every frame: on a device with
// room for exactly one grid with velocities, each frame's grid loads in place, its non-finite
// values replaced and its speed taken as at the first load (the values staged in blocks of
// 16 cells, the last cells of 31^3 apart). A grid one layer larger needs the old grid and the
// new at once: it fails for memory and leaves the last frame's grid loaded.
TEST_F(ColliderLoad, EachFramesGridLoadsInPlaceOnADeviceThatHoldsOneGrid) {
  constexpr int n = 31;
  constexpr size_t cells = size_t(n) * n * n, bytes = 4 * cells;  // 116 KiB a grid
  cuda_host::testing::DeviceConfig one_grid;
  // One grid takes 119164 bytes, which rounds up to 466 units or 119296 bytes. Four of them leave
  // 132 spare bytes each, too little for a second copy of even one grid.
  one_grid.total_memory = 4 * ((bytes + 255) / 256 * 256);  // the device layer's 256-byte unit
  cuda_host::testing::configure_devices({one_grid});
  std::vector<float> want;
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    std::vector<float> sdf(cells, 0.1f * float(frame)), vx(cells, 0.0f), vy(cells, 1.0f + frame), vz(cells, 0.0f);
    // The bad cells move with the frame: cells 0 and 29790 at first, then 1 and 29789. Values
    // repaired in an earlier frame therefore cannot hide a missed repair in this one.
    sdf[frame] = kNaN;
    sdf[cells - 1 - frame] = -kInf;
    vx[frame + 1] = kInf;
    vy[cells - 2] = kNaN;
    vz[frame + 2] = 2.0f;
    // The fastest cell lies among the last 15, which do not fill a block of 16. If they were left
    // out, frame 0 would report sqrt(1 + 4), about 2.24, instead of sqrt(1 + 6.25), about 2.69.
    vz[cells - 3] = -2.5f;
    ASSERT_TRUE(load_grid(sdf.data(), vx.data(), vy.data(), vz.data(), n, n, n)) << message;
    // Counts the requested bytes, without the device's rounding, and stays the same in each frame
    // because no second set of buffers is held.
    EXPECT_EQ(c.alloc_bytes(), 4 * bytes);
    want = sdf;
    want[frame] = want[cells - 1 - frame] = 1000.0f;
    EXPECT_EQ(download(c.state().d_ext_sdf.as<float>(), cells), want);
    EXPECT_EQ(download(c.state().d_ext_vel_x.as<float>(), cells)[frame + 1], 0.0f);
    EXPECT_EQ(download(c.state().d_ext_vel_y.as<float>(), cells)[cells - 2], 0.0f);
    EXPECT_FLOAT_EQ(c.max_speed(), std::sqrt((1.0f + frame) * (1.0f + frame) + 6.25f));
  }
  std::vector<float> larger(cells + n * n, 1.0f);
  // Running out of device memory is reported by an exception, unlike bad arguments, which return
  // false with a message.
  EXPECT_THROW(load_grid(larger.data(), larger.data(), larger.data(), larger.data(), n, n, n + 1),
               OndrixCudaError);
  int dims[3] = {0, 0, 0};
  ASSERT_TRUE(c.sdf_grid_size(dims));
  EXPECT_EQ(dims[2], n);
  EXPECT_EQ(download(c.state().d_ext_sdf.as<float>(), cells), want);
}

TEST_F(ColliderLoad, ReleaseEmptiesButKeepsTheSettings) {
  const Mesh m = ten_vertex_mesh();
  OndrixColliderMeshDesc d = desc_of(m);
  d.padding = 1.5f;
  d.invert = 1;
  const float origin[3] = {1.0f, 2.0f, 3.0f};
  ASSERT_TRUE(load(&d, origin));
  std::vector<float> sdf(8, 1.0f);
  ASSERT_TRUE(load_grid(sdf.data(), nullptr, nullptr, nullptr, 2, 2, 2));
  c.set_use_explicit_vel_override(false);
  c.release();
  const OndrixGpuCollider::Impl& s = c.state();
  EXPECT_FALSE(c.active());
  EXPECT_EQ(c.alloc_bytes(), 0u);
  EXPECT_EQ(s.h_positions.capacity, 0u);
  EXPECT_EQ(s.ev_start, nullptr);
  EXPECT_EQ(s.num_vertices, 0u);
  // The cached view goes back to an empty one, with a large far value and a box whose maximum lies
  // below its minimum.
  EXPECT_EQ(s.cached_view.far_value, 1e6f);
  EXPECT_EQ(s.cached_view.box_max_x, -1);
  EXPECT_EQ(s.applied_domain_min[0], 0.0f);
  EXPECT_EQ(s.padding, 1.5f);
  EXPECT_EQ(s.invert, 1);
  EXPECT_EQ(s.use_explicit_vel, 0);
  // The requested origin survives the release, whereas the applied one above is back at zero.
  EXPECT_EQ(s.domain_min[2], 3.0f);
  ASSERT_TRUE(load(&d));  // usable at once
  EXPECT_EQ(c.num_triangles(), 4u);
}

// ---- through the fluid family ------------------------------------------------------------------

class FluidColliderMesh : public ondrix_test::FluidTest {};

TEST_F(FluidColliderMesh, CodesAndMessages) {
  OndrixFluidHandle f = create();
  const Mesh m = ten_vertex_mesh();
  const OndrixColliderMeshDesc good = desc_of(m);
  ASSERT_EQ(ondrix_set_collider_mesh(f, &good), ONDRIX_OK) << last_error();
  // A reference into the fluid's record, so it shows the collider as each later call leaves it.
  const OndrixGpuCollider& channel = record(f)->collider_channel;

  std::vector<uint32_t> bad_index = m.tri;
  bad_index[11] = 10;
  OndrixColliderMeshDesc d = good;
  d.tri_indices = bad_index.data();
  EXPECT_EQ(ondrix_set_collider_mesh(f, &d), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "OndrixColliderMeshDesc tri_indices[11]=10 exceeds num_vertices=10.");

  std::vector<float> pos = m.pos;
  pos[3 * 4 + 2] = kNaN;
  d = good;
  d.pos_xyz = pos.data();
  EXPECT_EQ(ondrix_set_collider_mesh(f, &d), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "OndrixColliderMeshDesc pos_xyz of vertex 4 is not finite.");
  // The descriptor still points at this array, so changing the value is enough for the next call.
  pos[3 * 4 + 2] = kInf;
  EXPECT_EQ(ondrix_set_collider_mesh(f, &d), ONDRIX_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "OndrixColliderMeshDesc pos_xyz of vertex 4 is not finite.");

  d = good;
  d.pos_xyz = nullptr;
  EXPECT_EQ(ondrix_set_collider_mesh(f, &d), ONDRIX_ERR_INVALID_ARG);
  // The wording differs from that of set_mesh for the same mistake, so the two texts have to be
  // kept apart.
  EXPECT_EQ(last_error(), "OndrixColliderMeshDesc: pos_xyz and tri_indices must not be NULL.");
  EXPECT_EQ(channel.num_triangles(), 4u);  // still the first mesh
  // The record keeps its own triangle count beside the collider's; a refused mesh must leave both
  // alone, and an unload must bring both to zero.
  EXPECT_EQ(record(f)->collider_triangles, 4u);

  // The positions are still null and the triangle count is still 4: through this call, too, a zero
  // count unloads before the pointers matter.
  d.num_vertices = 0;
  ASSERT_EQ(ondrix_set_collider_mesh(f, &d), ONDRIX_OK);
  EXPECT_FALSE(channel.active());
  EXPECT_EQ(record(f)->collider_triangles, 0u);
}

}  // namespace
