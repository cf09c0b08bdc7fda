// Per-frame driving of the GPU mesh collider: positions interpolated between consecutive
// uploads, back-extrapolated along explicit velocities, vertex velocities from finite
// differences or explicit values (a rotating paddle carries omega x r), the reuse of an
// unchanged static update and what breaks it, a refused load that leaves no history over a
// block that lost it, the external grid replacing or united with the mesh, and the updater
// record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/colliders/ondrix_collider_gpu_impl.cuh"
#include "cuda_host/test_api.h"
#include "mesh_fixtures.h"
#include "test_support.h"

namespace {

using namespace mc_test;
using ondrix_test::DeviceLayerTest;

// Update options besides the frame fraction.
struct UpdateArgs {
  float frame_dt = 0.04f;
  bool band_margin = false;
  float margin = 0.0f;
};

class ColliderFrame : public DeviceLayerTest {
 protected:
  static void load(OndrixGpuCollider& c, const Mesh& m, const float* vel = nullptr, float vel_scale = 1.0f,
                   float shell = 0.0f) {
    OndrixColliderMeshDesc d = desc_of(m, vel);
    d.vel_scale = vel_scale;
    d.shell_thickness = shell;
    char message[256] = {};
    ASSERT_TRUE(c.set_mesh(&d, nullptr, 0, nullptr, message, sizeof message)) << message;
  }
  static MeshColliderView update(OndrixGpuCollider& c, const Target& t, float alpha, UpdateArgs a = {}) {
    MeshColliderView v;
    const bool vel = t.vx.size > 0;
    c.update_at_alpha(alpha, a.frame_dt, t.nx, t.ny, t.nz, t.dx, a.band_margin, a.margin, t.sdf.ptr,
                      vel ? t.vx.ptr : nullptr, vel ? t.vy.ptr : nullptr, vel ? t.vz.ptr : nullptr, nullptr, &v);
    cudaDeviceSynchronize();
    return v;
  }
  // One whole frame with a single update at alpha 1.
  static void frame(OndrixGpuCollider& c, const Target& t, float dt = 0.04f) {
    c.begin_frame(dt, nullptr, nullptr);
    update(c, t, 1.0f, UpdateArgs{dt});
    c.end_frame(nullptr, nullptr);
  }
};

Mesh moved(Mesh m, const Vec& d) {
  for (size_t i = 0; i < m.pos.size(); ++i) m.pos[i] += float(d[i % 3]);
  return m;
}

// A box uploaded once per frame moves smoothly inside the frame: at alpha a its leading face
// stands at history + a (current - history), within 0.05 dx, and the cells at its surface
// carry the finite-difference velocity times vel_scale.
TEST_F(ColliderFrame, SubFrameInterpolationAndFiniteDifferenceVelocity) {
  const float dx = 0.1f, dt = 0.04f;
  const Vec lo{0.43, 0.52, 0.47}, hi{1.07, 1.11, 1.03};
  const Vec step{0.04, 0.0, 0.0};  // 1 m/s over the frame
  OndrixGpuCollider c;
  Target t(24, dx, true);
  load(c, box(lo, hi), nullptr, 2.0f);
  frame(c, t);
  const Mesh next = moved(box(lo, hi), step);
  load(c, next, nullptr, 2.0f);
  float speed = -1.0f;
  c.begin_frame(dt, nullptr, &speed);
  EXPECT_NEAR(speed, 2.0f, 1e-4f);
  const int j = 8, k = 7;  // a row of cells through the middle of the +x face
  for (float alpha : {0.0f, 0.25f, 0.5f, 1.0f}) {
    SCOPED_TRACE(alpha);
    const MeshColliderView v = update(c, t, alpha, UpdateArgs{dt});
    EXPECT_NEAR(v.max_speed, 2.0f, 1e-4f);
    const double face = hi[0] + alpha * step[0];
    const std::vector<float> sdf = t.sdf.host(), vx = t.vx.host(), vy = t.vy.host();
    int near_surface = 0;
    for (int i = 0; i < t.nx; ++i) {
      const double x = (i + 0.5) * dx;
      if (std::fabs(x - face) > 1.5 * dx) continue;
      const size_t g = t.index(i, j, k);
      EXPECT_NEAR(sdf[g], x - face, 0.05 * dx) << i;
      EXPECT_NEAR(vx[g], 2.0f, 1e-4f) << i;
      EXPECT_NEAR(vy[g], 0.0f, 1e-4f) << i;
      ++near_surface;
    }
    EXPECT_GE(near_surface, 2);
  }
  c.end_frame(nullptr, nullptr);

  // Frame step 0: the mesh moved again but nothing moves it within the frame.
  load(c, moved(next, step), nullptr, 2.0f);
  c.begin_frame(0.0f, nullptr, &speed);
  EXPECT_EQ(speed, 0.0f);
  update(c, t, 0.5f, UpdateArgs{0.0f});
  const std::vector<float> vx = t.vx.host();
  EXPECT_EQ(*std::max_element(vx.begin(), vx.end()), 0.0f);
  EXPECT_EQ(*std::min_element(vx.begin(), vx.end()), 0.0f);
}

// A load whose mesh outgrows the history block drops the history before the block grows:
// when any allocation of the load is refused, the collider holds no history over a block
// that does not hold it (a history of the old mesh over a fresh block would give the old
// mesh, loaded again, velocities from whatever the block holds). The next load and frame work.
TEST_F(ColliderFrame, ARefusedLoadLeavesNoHistoryOverABlockThatLostIt) {
  namespace t = cuda_host::testing;
  const Vec lo{0.43, 0.52, 0.47}, hi{1.07, 1.11, 1.03};
  const Mesh small = box(lo, hi);
  const Mesh large = subdivided_box(lo, hi, 12);
  Target tg(24, 0.1f, true);
  bool loaded = false;
  for (long long refused = 0; !loaded && refused < 64; ++refused) {
    SCOPED_TRACE(refused);
    OndrixGpuCollider c;
    load(c, small);
    frame(c, tg);
    ASSERT_EQ(c.state().history_valid, 1);
    const OndrixColliderMeshDesc d = desc_of(large);
    ASSERT_GT(12ull * d.num_vertices, c.state().d_history.capacity);
    t::fail_allocation_after(refused);
    char message[256] = {};
    try {
      loaded = c.set_mesh(&d, nullptr, 0, nullptr, message, sizeof message);
      EXPECT_TRUE(loaded) << message;
    } catch (const OndrixCudaError& e) {
      EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
    }
    t::fail_allocation_after(-1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    const OndrixGpuCollider::Impl& s = c.state();
    if (s.history_valid) EXPECT_GE(s.d_history.capacity, 12ull * s.history_num_vertices);
    if (loaded) break;
    EXPECT_FALSE(c.active());
    // The next load and frame work.
    load(c, large);
    float speed = -1.0f;
    c.begin_frame(0.04f, nullptr, &speed);
    EXPECT_EQ(speed, 0.0f);
    update(c, tg, 1.0f);
    c.end_frame(nullptr, nullptr);
    EXPECT_EQ(c.state().history_num_vertices, d.num_vertices);
  }
  EXPECT_TRUE(loaded);
}

// The grid's origin moves after a load: the frame start shifts the mesh and its history to it.
// Whichever launch of the frame is refused, the retried frame writes what a frame that was
// never refused writes (a shift accepted before a later refusal used to be made again).
TEST_F(ColliderFrame, ARefusedFrameShiftsTheMeshToANewOriginOnce) {
  namespace t = cuda_host::testing;
  const Vec lo{0.43, 0.52, 0.47}, hi{1.07, 1.11, 1.03};
  const Mesh m = box(lo, hi);
  const float origin[3] = {0.1f, -0.05f, 0.2f};
  // Returns whether a launch was refused; the targets hold the frame done last.
  const auto run = [&](long long refused, Target& tg) {
    OndrixGpuCollider c;
    load(c, m);
    frame(c, tg);
    load(c, moved(m, {0.04, 0.0, 0.0}));
    c.set_domain_min(origin);
    t::refuse_launch_after(refused);
    bool failed = false;
    try {
      frame(c, tg);
    } catch (const OndrixCudaError& e) {
      EXPECT_EQ(e.code, cudaErrorInvalidConfiguration);
      failed = true;
    }
    t::refuse_launch_after(-1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    if (failed) frame(c, tg);
    return failed;
  };
  Target want(24, 0.1f, true);
  ASSERT_FALSE(run(-1, want));
  const std::vector<float> sdf = want.sdf.host(), vx = want.vx.host();
  ASSERT_LT(*std::min_element(sdf.begin(), sdf.end()), 0.0f);  // the box is in the grid
  ASSERT_GT(*std::max_element(vx.begin(), vx.end()), 0.5f);    // and moving
  int refusals = 0;
  for (long long k = 0; k < 64; ++k) {
    SCOPED_TRACE(k);
    Target got(24, 0.1f, true);
    if (!run(k, got)) break;
    EXPECT_EQ(got.sdf.host(), sdf);
    EXPECT_EQ(got.vx.host(), vx);
    ++refusals;
  }
  EXPECT_GE(refusals, 3);
}

// A mesh uploaded with explicit velocities and no history is placed back along them: at
// alpha 0 with a frame of 0.04 s it stands at current - 0.04 v, at alpha 1 where it was sent.
TEST_F(ColliderFrame, BackExtrapolationAlongExplicitVelocities) {
  const Mesh m = box({0.43, 0.52, 0.47}, {1.07, 1.11, 1.03});
  std::vector<float> vel;
  for (uint32_t i = 0; i < m.vertices(); ++i) vel.insert(vel.end(), {1.0f, -0.5f, float(i) * 0.25f});
  OndrixGpuCollider c;
  Target t(24, 0.1f);
  load(c, m, vel.data());
  c.begin_frame(0.04f, nullptr, nullptr);
  for (float alpha : {0.0f, 1.0f}) {
    const MeshColliderView v = update(c, t, alpha);
    const std::vector<float> p = download(v.positions, m.pos.size());
    for (size_t q = 0; q < p.size(); ++q)
      EXPECT_NEAR(p[q], m.pos[q] - (1.0f - alpha) * 0.04f * vel[q], 1e-6f) << alpha << " " << q;
  }
}

// A paddle turning about the vertical axis through its middle, closed (a thin box) and open
// (a shell around a single quad). With explicit velocities omega x r the cells at its surface
// carry omega x r at their closest point; with consecutive uploads, the chord velocity: the
// displacement of each vertex over the frame divided by the frame step. Both within 1 %.
TEST_F(ColliderFrame, RotatingPaddleCarriesItsSurfaceVelocity) {
  const float dx = 0.05f, dt = 0.04f, omega = 3.0f;
  const Vec axis_point{0.8, 0.8, 0.8};
  // Paddle in its own frame: x along the blade, y up, z across (thin).
  const double half_len = 0.5, half_h = 0.3, half_t = 0.04;
  auto rotate = [&](const Mesh& m, double angle) {
    Mesh r = m;
    for (uint32_t i = 0; i < m.vertices(); ++i) {
      const double x = m.pos[3 * i] - axis_point[0], z = m.pos[3 * i + 2] - axis_point[2];
      r.pos[3 * i] = float(axis_point[0] + std::cos(angle) * x + std::sin(angle) * z);
      r.pos[3 * i + 2] = float(axis_point[2] - std::sin(angle) * x + std::cos(angle) * z);
    }
    return r;
  };
  // omega about +y: v = omega x r = omega (r_z, 0, -r_x).
  auto spin = [&](const Vec& q) { return Vec{omega * (q[2] - axis_point[2]), 0.0, -omega * (q[0] - axis_point[0])}; };
  // The vertex that stands at q now stood at R^-1 q a frame ago: (I - R^-1) q / dt.
  auto chord = [&](const Vec& q) {
    const double x = q[0] - axis_point[0], z = q[2] - axis_point[2], a = omega * dt;
    return Vec{((1 - std::cos(a)) * x + std::sin(a) * z) / dt, 0.0, (-std::sin(a) * x + (1 - std::cos(a)) * z) / dt};
  };
  Mesh quad;
  quad.add_vertex(axis_point[0] - half_len, axis_point[1] - half_h, axis_point[2]);
  quad.add_vertex(axis_point[0] + half_len, axis_point[1] - half_h, axis_point[2]);
  quad.add_vertex(axis_point[0] + half_len, axis_point[1] + half_h, axis_point[2]);
  quad.add_vertex(axis_point[0] - half_len, axis_point[1] + half_h, axis_point[2]);
  quad.tri = {0, 1, 2, 0, 2, 3};
  struct Case {
    const char* name;
    Mesh mesh;
    float shell;
    double face_offset;  // distance of the blade's faces from its mid-plane
  };
  const Case cases[] = {
      {"closed", box({axis_point[0] - half_len, axis_point[1] - half_h, axis_point[2] - half_t},
                     {axis_point[0] + half_len, axis_point[1] + half_h, axis_point[2] + half_t}),
       0.0f, half_t},
      {"open shell", quad, 1.0f, 0.0},
  };
  for (const Case& k : cases) {
    for (bool finite_difference : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (finite_difference ? ", finite difference" : ", explicit"));
      OndrixGpuCollider c;
      Target t(32, dx, true);
      const double angle = finite_difference ? omega * dt : 0.0;
      const Mesh now = rotate(k.mesh, angle);
      if (finite_difference) {
        load(c, k.mesh, nullptr, 1.0f, k.shell);
        frame(c, t);
        load(c, now, nullptr, 1.0f, k.shell);
      } else {
        std::vector<float> vel;
        for (uint32_t i = 0; i < now.vertices(); ++i) {
          const Vec s = spin(vertex(now, i));
          vel.insert(vel.end(), {float(s[0]), float(s[1]), float(s[2])});
        }
        load(c, now, vel.data(), 1.0f, k.shell);
      }
      c.begin_frame(dt, nullptr, nullptr);
      update(c, t, 1.0f, UpdateArgs{dt});
      const std::vector<float> vx = t.vx.host(), vy = t.vy.host(), vz = t.vz.host();
      // Blade frame at the current angle: along (cos, 0, -sin), across (sin, 0, cos).
      const Vec along{std::cos(angle), 0.0, -std::sin(angle)}, across{std::sin(angle), 0.0, std::cos(angle)};
      int checked = 0;
      double worst = 0.0;
      for (int kk = 0; kk < t.nz; ++kk)
        for (int j = 0; j < t.ny; ++j)
          for (int i = 0; i < t.nx; ++i) {
            const Vec p = t.centre(i, j, kk);
            const Vec r = sub(p, axis_point);
            const double u = dot(r, along), h = r[1], w = dot(r, across);
            // Cells beside a big face whose closest point lies inside that face.
            if (std::fabs(u) > half_len - 2 * dx || std::fabs(h) > half_h - 2 * dx) continue;
            if (std::fabs(w) < k.face_offset || std::fabs(w) > k.face_offset + 1.5 * dx) continue;
            const double side = w >= 0 ? k.face_offset : -k.face_offset;
            const Vec q{axis_point[0] + u * along[0] + side * across[0], p[1], axis_point[2] + u * along[2] + side * across[2]};
            const Vec want = finite_difference ? chord(q) : spin(q);
            const size_t g = t.index(i, j, kk);
            const double len = std::sqrt(dot(want, want));
            if (len < 0.2 * omega * half_len) continue;  // near the axis the relative error means little
            const Vec got{vx[g], vy[g], vz[g]};
            const Vec diff = sub(got, want);
            worst = std::max(worst, std::sqrt(dot(diff, diff)) / len);
            ++checked;
          }
      EXPECT_GT(checked, 50);
      EXPECT_LE(worst, 0.01);
    }
  }
}

// An unchanged static collider updated again into the same targets does no GPU work (a cell
// the test overwrote stays overwritten). A new cell edge, band margin or velocity grids
// rewrite the targets to exactly what a fresh collider writes.
TEST_F(ColliderFrame, StaticReuseAndWhatBreaksIt) {
  const Mesh m = uv_sphere({0.8, 0.8, 0.8}, 0.4, 24, 12);
  struct Case {
    const char* name;
    float dx;
    bool band_margin;
    float margin;
    bool new_vel_grids;
  };
  const Case cases[] = {
      {"repeat", 0.1f, false, 0.0f, false},
      {"cell edge", 0.11f, false, 0.0f, false},
      {"band margin", 0.1f, true, 6.0f, false},
      {"velocity grids", 0.1f, false, 0.0f, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OndrixGpuCollider c;
    Target t(20, 0.1f, true);
    load(c, m);
    frame(c, t);
    const size_t marked = t.index(1, 1, 1);
    const float poison = 123.0f;
    cudaMemcpy(t.sdf.ptr + marked, &poison, sizeof poison, cudaMemcpyHostToDevice);
    Target fresh_vel(20, 0.1f, true);
    const std::vector<float> junk(fresh_vel.cells(), 555.0f);
    for (DeviceGrid* g : {&fresh_vel.vx, &fresh_vel.vy, &fresh_vel.vz})
      cudaMemcpy(g->ptr, junk.data(), junk.size() * sizeof(float), cudaMemcpyHostToDevice);
    auto run = [&](OndrixGpuCollider& col, Target& sdf_of, const Target& vel_of) {
      MeshColliderView v;
      col.begin_frame(0.04f, nullptr, nullptr);
      col.update_at_alpha(1.0f, 0.04f, 20, 20, 20, k.dx, k.band_margin, k.margin, sdf_of.sdf.ptr, vel_of.vx.ptr,
                          vel_of.vy.ptr, vel_of.vz.ptr, nullptr, &v);
      col.end_frame(nullptr, nullptr);
      cudaDeviceSynchronize();
      return v;
    };
    const MeshColliderView v = run(c, t, k.new_vel_grids ? fresh_vel : t);
    const std::vector<float> sdf = t.sdf.host();
    if (std::string(k.name) == "repeat") {
      EXPECT_EQ(sdf[marked], poison);
      continue;
    }
    OndrixGpuCollider ref;
    Target want(20, k.dx, true);
    for (DeviceGrid* g : {&want.sdf, &want.vx, &want.vy, &want.vz})
      cudaMemcpy(g->ptr, junk.data(), junk.size() * sizeof(float), cudaMemcpyHostToDevice);
    load(ref, m);
    const MeshColliderView w = run(ref, want, want);
    EXPECT_EQ(v.far_value, w.far_value);
    EXPECT_EQ(sdf, want.sdf.host());
    const Target& vel = k.new_vel_grids ? fresh_vel : t;
    EXPECT_EQ(vel.vx.host(), want.vx.host());
    EXPECT_EQ(vel.vz.host(), want.vz.host());
  }
}

// An external grid of the target's size replaces the mesh (copied whole, far value 10 dx) or,
// in union mode, is united with it; a grid of another size is ignored.
TEST_F(ColliderFrame, ExternalGridReplacesOrUnites) {
  const int n = 12;
  const float dx = 0.1f;
  const Mesh m = box({0.32, 0.33, 0.34}, {0.67, 0.68, 0.69});
  // A slab x < 0.25 as the external grid, with velocity (0, 0, 2) inside it.
  std::vector<float> ext(size_t(n) * n * n);
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) ext[(size_t(k) * n + j) * n + i] = (i + 0.5f) * dx - 0.25f;
  struct Case {
    const char* name;
    int grid_n;
    int combine;
    bool with_mesh;
  };
  const Case cases[] = {
      {"replace", n, 0, true}, {"union", n, 1, true}, {"other size, mesh", n + 1, 0, true}, {"other size", n + 1, 0, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OndrixGpuCollider c;
    if (k.with_mesh) load(c, m);
    std::vector<float> g(size_t(k.grid_n) * k.grid_n * k.grid_n, 1.0f), gz(g.size(), 2.0f), g0(g.size(), 0.0f);
    if (k.grid_n == n) g = ext;
    char message[256] = {};
    ASSERT_TRUE(c.set_sdf_grid(g.data(), g0.data(), g0.data(), gz.data(), k.grid_n, k.grid_n, k.grid_n, k.combine,
                               0, nullptr, message, sizeof message))
        << message;
    Target t(n, dx, true);
    c.begin_frame(0.04f, nullptr, nullptr);
    const MeshColliderView v = update(c, t, 1.0f);
    const std::vector<float> sdf = t.sdf.host(), vz = t.vz.host();
    const size_t in_slab = t.index(1, 5, 5), in_box = t.index(5, 5, 5), far_cell = t.index(10, 10, 10);
    if (std::string(k.name) == "other size") {
      EXPECT_EQ(v.active, 0);
      continue;
    }
    ASSERT_EQ(v.active, 1);
    const bool grid = k.grid_n == n, mesh = k.with_mesh && (k.combine == 1 || !grid);
    EXPECT_EQ(v.sdf_union, grid ? 1 : 0);
    if (grid) {
      EXPECT_EQ(v.aabb[1], n * dx);
      EXPECT_EQ(v.cell_tri, nullptr);
      EXPECT_FLOAT_EQ(sdf[in_slab], ext[in_slab]);
      EXPECT_EQ(vz[in_slab], 2.0f);
    }
    if (grid && !mesh) EXPECT_FLOAT_EQ(v.far_value, 10.0f * dx);
    EXPECT_EQ(sdf[in_box] < 0.0f, mesh);
    EXPECT_GT(sdf[far_cell], 0.0f);
  }
}

// The updater forwards to the collider; with no collider every callback does nothing.
TEST_F(ColliderFrame, UpdaterRecord) {
  OndrixGpuCollider c;
  MeshColliderUpdater u = c.make_updater();
  EXPECT_EQ(u.collider, &c);
  EXPECT_FALSE(u.active(u.collider));
  load(c, box({0.3, 0.3, 0.3}, {0.6, 0.6, 0.6}));
  EXPECT_TRUE(u.active(u.collider));
  Target t(10, 0.1f);
  float speed = -1.0f;
  u.begin_frame(u.collider, 0.04f, nullptr, &speed);
  EXPECT_EQ(speed, 0.0f);
  MeshColliderView v;
  u.update_at_alpha(u.collider, 1.0f, 0.04f, 10, 10, 10, 0.1f, false, 0.0f, t.sdf.ptr, nullptr, nullptr, nullptr,
                    nullptr, &v);
  EXPECT_EQ(v.active, 1);
  double ms = -1.0;
  u.end_frame(u.collider, nullptr, &ms);
  EXPECT_GE(ms, 0.0);

  EXPECT_FALSE(u.active(nullptr));
  speed = -1.0f;
  u.begin_frame(nullptr, 0.04f, nullptr, &speed);
  EXPECT_EQ(speed, -1.0f);
  MeshColliderView untouched;
  reset_mesh_collider_view(&untouched);
  untouched.active = 7;
  u.update_at_alpha(nullptr, 1.0f, 0.04f, 10, 10, 10, 0.1f, false, 0.0f, t.sdf.ptr, nullptr, nullptr, nullptr,
                    nullptr, &untouched);
  EXPECT_EQ(untouched.active, 7);
}

}  // namespace
