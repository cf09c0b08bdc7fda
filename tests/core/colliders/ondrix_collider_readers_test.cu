// Device readers of a mesh channel's view, evaluated in a kernel: exact distances, normals
// and vertex velocities near a box's faces and edges, the open plane's shell, the answers
// outside the view's box (plain, inverted, reset), and the grid path where the exact path
// does not apply (cells wholly inside, meshes with closed and open parts).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/colliders/ondrix_collider_gpu_impl.cuh"
#include "mesh_fixtures.h"
#include "test_support.h"

namespace {

using namespace mc_test;
using ondrix_test::DeviceLayerTest;

// What both readers answer at one point.
struct Reading {
  float sdf;       // mc_eval_sdf
  float sdf_nv;    // distance of mc_eval_sdf_and_normal_vel
  float n[3], v[3];
};

__global__ void k_read_view(int count, MeshColliderView view, int nx, int ny, int nz, float dx, const float* points,
                            Reading* out) {
  const int q = blockIdx.x * blockDim.x + threadIdx.x;
  if (q >= count) return;
  const float x = points[3 * q], y = points[3 * q + 1], z = points[3 * q + 2];
  Reading r;
  r.sdf = mc_eval_sdf(view, x, y, z, nx, ny, nz, dx);
  mc_eval_sdf_and_normal_vel(view, x, y, z, nx, ny, nz, dx, r.sdf_nv, r.n[0], r.n[1], r.n[2], r.v[0], r.v[1], r.v[2]);
  out[q] = r;
}

// A linear velocity field, so that barycentric mixes of vertex values are the field itself.
Vec field(const Vec& p) { return {0.5 + 0.1 * p[1], -0.2 * p[0], 0.3 + 0.05 * p[2]}; }

class ColliderReaders : public DeviceLayerTest {
 protected:
  static constexpr int kN = 24;
  static constexpr float kDx = 0.1f;

  // Loads `m` (with the field as explicit vertex velocities) and writes it into the target.
  MeshColliderView update(OndrixGpuCollider& c, const Mesh& m, Target& t, uint32_t invert = 0) {
    std::vector<float> vel;
    for (uint32_t i = 0; i < m.vertices(); ++i) {
      const Vec f = field(vertex(m, i));
      vel.insert(vel.end(), {float(f[0]), float(f[1]), float(f[2])});
    }
    OndrixColliderMeshDesc d = desc_of(m, vel.data());
    d.invert = invert;
    char message[256] = {};
    EXPECT_TRUE(c.set_mesh(&d, nullptr, 0, nullptr, message, sizeof message)) << message;
    c.begin_frame(0.04f, nullptr, nullptr);
    MeshColliderView v;
    c.update_at_alpha(1.0f, 0.04f, t.nx, t.ny, t.nz, t.dx, false, 0.0f, t.sdf.ptr, t.vx.ptr, t.vy.ptr, t.vz.ptr,
                      nullptr, &v);
    return v;
  }

  static std::vector<Reading> read(const MeshColliderView& v, const std::vector<Vec>& points, int n = kN,
                                   float dx = kDx) {
    std::vector<float> flat;
    for (const Vec& p : points) flat.insert(flat.end(), {float(p[0]), float(p[1]), float(p[2])});
    float* d_points = nullptr;
    Reading* d_out = nullptr;
    cudaMalloc(reinterpret_cast<void**>(&d_points), flat.size() * sizeof(float));
    cudaMalloc(reinterpret_cast<void**>(&d_out), points.size() * sizeof(Reading));
    cudaMemcpy(d_points, flat.data(), flat.size() * sizeof(float), cudaMemcpyHostToDevice);
    const int count = int(points.size());
    ONDRIX_LAUNCH(k_read_view, (count + 63) / 64, 64, 0, 0)(count, v, n, n, n, dx, d_points, d_out);
    std::vector<Reading> out = download(d_out, points.size());
    cudaFree(d_points);
    cudaFree(d_out);
    return out;
  }

  // Host trilinear sample of a downloaded cell grid, as the grid path takes it.
  static float trilinear(const std::vector<float>& g, const Vec& p) {
    int i0[3];
    double f[3];
    for (int a = 0; a < 3; ++a) {
      const double c = p[a] / kDx - 0.5;
      i0[a] = std::min(std::max(int(std::floor(c)), 0), kN - 2);
      f[a] = std::min(std::max(c - i0[a], 0.0), 1.0);
    }
    double s = 0.0;
    for (int c = 0; c < 8; ++c) {
      const int i = i0[0] + (c & 1), j = i0[1] + ((c >> 1) & 1), k = i0[2] + ((c >> 2) & 1);
      const double w = ((c & 1) ? f[0] : 1 - f[0]) * ((c & 2) ? f[1] : 1 - f[1]) * ((c & 4) ? f[2] : 1 - f[2]);
      s += w * g[(size_t(k) * kN + j) * kN + i];
    }
    return float(s);
  }
};

const Vec kLo{0.43, 0.41, 0.44}, kHi{1.17, 1.19, 1.16};

// Near a closed box the readers give the exact distance, the face normal and the face's
// velocity; outside a convex edge the direction from the edge, and on the edge itself the
// mean of the two faces' normals.
TEST_F(ColliderReaders, ExactNearFacesAndEdges) {
  OndrixGpuCollider c;
  Target t(kN, kDx, true);
  const MeshColliderView v = update(c, box(kLo, kHi), t);
  ASSERT_NE(v.cell_tri, nullptr);
  struct Case {
    const char* name;
    Vec p;
    double sdf;
    Vec normal;
    Vec closest;
  };
  const double s = 1.0 / std::sqrt(2.0);
  const Case cases[] = {
      {"0.3 dx outside +x", {kHi[0] + 0.03, 0.8, 0.8}, 0.03, {1, 0, 0}, {kHi[0], 0.8, 0.8}},
      {"0.3 dx inside -y", {0.9, kLo[1] + 0.03, 0.7}, -0.03, {0, -1, 0}, {0.9, kLo[1], 0.7}},
      {"outside the +x +y edge", {kHi[0] + 0.03, kHi[1] + 0.04, 0.8}, 0.05, {0.6, 0.8, 0}, {kHi[0], kHi[1], 0.8}},
      {"on the +x +y edge", {kHi[0], kHi[1], 0.8}, 0.0, {s, s, 0}, {kHi[0], kHi[1], 0.8}},
  };
  std::vector<Vec> points;
  for (const Case& k : cases) points.push_back(k.p);
  const std::vector<Reading> r = read(v, points);
  for (size_t q = 0; q < points.size(); ++q) {
    SCOPED_TRACE(cases[q].name);
    EXPECT_NEAR(r[q].sdf, cases[q].sdf, 2e-6);
    EXPECT_NEAR(r[q].sdf_nv, cases[q].sdf, 2e-6);
    const Vec f = field(cases[q].closest);
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(r[q].n[a], cases[q].normal[a], 1e-5) << a;
      EXPECT_NEAR(r[q].v[a], f[a], 1e-5) << a;
    }
  }
}

// An open plane is a shell 0.75 cells thick on either side: 0.5 dx away reads -0.25 dx, with
// the normal pointing away from the plane.
TEST_F(ColliderReaders, OpenPlaneShell) {
  OndrixGpuCollider c;
  Target t(kN, kDx, true);
  const MeshColliderView v = update(c, plane_z(0.31, 1.33, 0.32, 1.29, 0.83), t);
  ASSERT_EQ(v.thin_shell, 1);
  EXPECT_FLOAT_EQ(v.shell_offset, 0.75f * kDx);
  const std::vector<Reading> r = read(v, {{0.8, 0.8, 0.83 + 0.05}, {0.8, 0.8, 0.83 - 0.05}});
  for (int q = 0; q < 2; ++q) {
    EXPECT_NEAR(r[q].sdf, -0.25 * kDx, 2e-6) << q;
    EXPECT_NEAR(r[q].sdf_nv, -0.25 * kDx, 2e-6) << q;
    EXPECT_NEAR(r[q].n[2], q == 0 ? 1.0 : -1.0, 1e-6) << q;
  }
}

// Outside the view's box: the band width (with an upward normal and no velocity), for an
// inverted box minus the band with a normal towards the box's centre and the mean vertex
// velocity; a reset view answers 1e6 everywhere.
TEST_F(ColliderReaders, OutsideTheBoxAndInactive) {
  const Vec p{2.2, 0.8, 0.5};
  for (uint32_t invert : {0u, 1u}) {
    SCOPED_TRACE(invert ? "inverted" : "plain");
    OndrixGpuCollider c;
    Target t(kN, kDx, true);
    const Mesh m = box(kLo, kHi);
    const MeshColliderView v = update(c, m, t, invert);
    ASSERT_GT(p[0], v.aabb[1]);
    const float band = 4.0f * kDx;
    const Reading r = read(v, {p})[0];
    EXPECT_FLOAT_EQ(r.sdf, invert ? -band : band);
    EXPECT_FLOAT_EQ(r.sdf_nv, invert ? -band : band);
    if (!invert) {
      EXPECT_EQ(r.n[1], 1.0f);
      EXPECT_EQ(r.v[0] * r.v[0] + r.v[1] * r.v[1] + r.v[2] * r.v[2], 0.0f);
      continue;
    }
    Vec to{0.5 * (v.aabb[0] + v.aabb[1]) - p[0], 0.5 * (v.aabb[2] + v.aabb[3]) - p[1],
           0.5 * (v.aabb[4] + v.aabb[5]) - p[2]};
    const double len = std::sqrt(dot(to, to));
    Vec mean{0, 0, 0};
    for (uint32_t i = 0; i < m.vertices(); ++i)
      for (int a = 0; a < 3; ++a) mean[a] += field(vertex(m, i))[a] / m.vertices();
    for (int a = 0; a < 3; ++a) {
      EXPECT_NEAR(r.n[a], to[a] / len, 1e-6) << a;
      EXPECT_NEAR(r.v[a], mean[a], 1e-6) << a;
    }
  }
  MeshColliderView reset;
  reset_mesh_collider_view(&reset);
  const Reading r = read(reset, {{0.8, 0.8, 0.8}})[0];
  EXPECT_EQ(r.sdf, 1e6f);
  EXPECT_EQ(r.sdf_nv, 1e6f);
  EXPECT_EQ(r.n[1], 1.0f);
}

// The grid path answers in a cell whose eight corners lie inside (though within 1.5 cells of
// the surface) and anywhere near a mesh with both closed and open parts (no nearest-triangle
// table): the trilinear value, the central-difference normal, the trilinear velocity.
TEST_F(ColliderReaders, GridPathWhereTheExactPathDoesNotApply) {
  const Vec centre{1.2, 1.2, 1.2};
  struct Case {
    const char* name;
    Mesh mesh;
    Vec p;
  };
  const Case cases[] = {
      {"sphere, deep cell", uv_sphere(centre, 0.5, 24, 12), {1.2 + 0.37, 1.2, 1.2}},
      {"box and plane", concat(box(kLo, kHi), plane_z(1.4, 2.0, 1.4, 2.0, 1.83)), {kHi[0] + 0.03, 0.8, 0.8}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    OndrixGpuCollider c;
    Target t(kN, kDx, true);
    const MeshColliderView v = update(c, k.mesh, t);
    const std::vector<float> g = t.sdf.host();
    const float d = trilinear(g, k.p);
    ASSERT_LT(std::fabs(d), 1.5f * kDx);
    const Reading r = read(v, {k.p})[0];
    EXPECT_NEAR(r.sdf, d, 1e-6);
    EXPECT_NEAR(r.sdf_nv, d, 1e-6);
    Vec grad;
    for (int a = 0; a < 3; ++a) {
      Vec hi = k.p, lo = k.p;
      hi[a] += 0.5 * kDx;
      lo[a] -= 0.5 * kDx;
      grad[a] = trilinear(g, hi) - trilinear(g, lo);
    }
    const double len = std::sqrt(dot(grad, grad));
    const std::vector<float> vx = t.vx.host();
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.n[a], grad[a] / len, 1e-5) << a;
    EXPECT_NEAR(r.v[0], trilinear(vx, k.p), 1e-5);
  }
}

// A load that grows the mesh keeps the blocks that an earlier view points at (positions,
// vertex velocities, indices) until the next update has handed out a view of the new ones:
// the earlier view still reads the earlier mesh. Under the address sanitizer a freed block
// read here fails the test.
TEST_F(ColliderReaders, EarlierViewOutlivesAGrowingLoad) {
  OndrixGpuCollider c;
  Target t(kN, kDx, true);
  const MeshColliderView v = update(c, box(kLo, kHi), t);
  const std::vector<Vec> points{{kHi[0] + 0.03, kHi[1] + 0.04, 0.8}, {0.9, kLo[1] + 0.03, 0.7}};
  const std::vector<Reading> before = read(v, points);
  const Mesh bigger = uv_sphere({1.2, 1.2, 1.2}, 0.5, 48, 24);
  OndrixColliderMeshDesc d = desc_of(bigger);
  char message[256] = {};
  ASSERT_TRUE(c.set_mesh(&d, nullptr, 0, nullptr, message, sizeof message)) << message;
  ASSERT_GT(c.state().d_indices.capacity, 12u * box(kLo, kHi).triangles());
  ASSERT_FALSE(c.state().retired.empty());
  const std::vector<Reading> after = read(v, points);
  for (size_t q = 0; q < points.size(); ++q) {
    EXPECT_EQ(after[q].sdf, before[q].sdf) << q;
    for (int a = 0; a < 3; ++a) EXPECT_EQ(after[q].v[a], before[q].v[a]) << q;
  }
  MeshColliderView next;
  c.begin_frame(0.04f, nullptr, nullptr);
  c.update_at_alpha(1.0f, 0.04f, kN, kN, kN, kDx, false, 0.0f, t.sdf.ptr, t.vx.ptr, t.vy.ptr, t.vz.ptr, nullptr,
                    &next);
  EXPECT_TRUE(c.state().retired.empty());
  EXPECT_NEAR(read(next, {{1.2 + 0.53, 1.2, 1.2}})[0].sdf, 0.03, 1e-3);
}

}  // namespace
namespace {

// The side of a point near a box, sampled all round it within 1.5 cells: the nearest cells
// may name only one of the triangles that meet at an edge, yet the sign is always the box's.
TEST_F(ColliderReaders, SideIsRightNearEdgesAndCorners) {
  const float dx = 0.05f;
  const Vec lo{0.18, 0.12, 0.21}, hi{0.61, 0.37, 0.58};
  OndrixGpuCollider c;
  Target t(16, dx, false);
  const Mesh m = box(lo, hi);
  OndrixColliderMeshDesc d = desc_of(m);
  char message[256] = {};
  ASSERT_TRUE(c.set_mesh(&d, nullptr, 0, nullptr, message, sizeof message)) << message;
  MeshColliderView v;
  c.update_at_alpha(1.0f, 0.0f, 16, 16, 16, dx, false, 0.0f, t.sdf.ptr, nullptr, nullptr, nullptr, nullptr, &v);
  auto truth = [&](const Vec& p) { return box_sdf(p, lo, hi); };
  std::vector<Vec> points;
  uint32_t h = 12345u;
  auto next = [&] {
    h = h * 1664525u + 1013904223u;
    return (h >> 8) * (1.0 / 16777216.0);
  };
  while (points.size() < 20000) {
    const Vec p{lo[0] - 0.08 + next() * (hi[0] - lo[0] + 0.16), lo[1] - 0.08 + next() * (hi[1] - lo[1] + 0.16),
                lo[2] - 0.08 + next() * (hi[2] - lo[2] + 0.16)};
    const double d0 = truth(p);
    if (std::fabs(d0) < 1.5 * dx && std::fabs(d0) > 1e-3 * dx) points.push_back(p);
  }
  const std::vector<Reading> r = read(v, points, 16, dx);
  int wrong_side = 0;
  for (size_t q = 0; q < points.size(); ++q) {
    const double d0 = truth(points[q]);
    wrong_side += (r[q].sdf < 0) != (d0 < 0) || (r[q].sdf_nv < 0) != (d0 < 0);
  }
  EXPECT_EQ(wrong_side, 0);
}

}  // namespace
