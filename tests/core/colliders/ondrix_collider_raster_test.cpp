// Narrow-band rasterisation of mesh colliders against independent truth: distances and
// nearest triangles by brute force in double precision, inside and outside by ray parity,
// the analytic shapes within their tessellation's sagitta; winding of inward, split, open
// and mixed meshes and of meshes on cell-centre lines; padding, shells and inversion;
// velocities; clearing of the previous box; 64-bit chunk totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/colliders/ondrix_collider_gpu_impl.cuh"
#include "core/colliders/ondrix_collider_raster.cuh"
#include "mesh_fixtures.h"
#include "test_support.h"

namespace {

using namespace mc_test;
using ondrix_test::DeviceLayerTest;

constexpr uint32_t kNone = 0xFFFFFFFFu;

class ColliderRaster : public DeviceLayerTest {
 protected:
  void load(OndrixGpuCollider& c, const Mesh& m, float padding = 0.0f, float shell = 0.0f, uint32_t invert = 0) {
    OndrixColliderMeshDesc d = desc_of(m);
    d.padding = padding;
    d.shell_thickness = shell;
    d.invert = invert;
    char message[256] = {};
    ASSERT_TRUE(c.set_mesh(&d, nullptr, 0, nullptr, message, sizeof message)) << message;
  }
  MeshColliderView raster(OndrixGpuCollider& c, const Target& t, bool full_fill = false) {
    MeshColliderView v;
    c.rasterize_mesh(t.grids(), 1.0f, 0.0f, false, 0.0f, full_fill, nullptr, &v);
    cudaDeviceSynchronize();
    return v;
  }
  static std::vector<uint32_t> cell_tri(const OndrixGpuCollider& c, const MeshColliderView& v) {
    return download(c.state().d_cell_tri.as<uint32_t>(), size_t(v.box_dim_x) * v.box_dim_y * v.box_dim_z);
  }
  static bool in_box(const MeshColliderView& v, int i, int j, int k) {
    return i >= v.box_min_x && i <= v.box_max_x && j >= v.box_min_y && j <= v.box_max_y && k >= v.box_min_z &&
           k <= v.box_max_z;
  }
  static size_t box_index(const MeshColliderView& v, int i, int j, int k) {
    return (size_t(k - v.box_min_z) * v.box_dim_y + (j - v.box_min_y)) * v.box_dim_x + (i - v.box_min_x);
  }
};

// Whether p lies inside the closed mesh: parity of the crossings of a ray in a direction that
// no edge or vertex of the test meshes lies on (double precision).
bool inside_by_ray(const Mesh& m, const Vec& p) {
  const Vec dir{0.2718281828, 0.3141592653, 0.9};
  int hits = 0;
  for (uint32_t tr = 0; tr < m.triangles(); ++tr) {
    const Vec a = vertex(m, m.tri[3 * tr]), b = vertex(m, m.tri[3 * tr + 1]), c = vertex(m, m.tri[3 * tr + 2]);
    const Vec e1 = sub(b, a), e2 = sub(c, a), h = cross(dir, e2);
    const double det = dot(e1, h);
    if (det == 0.0) continue;
    const Vec s = sub(p, a);
    const double u = dot(s, h) / det;
    const Vec q = cross(s, e1);
    const double v = dot(dir, q) / det;
    if (u < 0 || v < 0 || u + v > 1) continue;
    hits += dot(e2, q) / det > 0;
  }
  return hits % 2 == 1;
}

// Largest distance between the mesh's triangles and the shape, sampled over each triangle.
double sagitta(const Mesh& m, const std::function<double(const Vec&)>& shape) {
  double s = 0.0;
  constexpr int kSteps = 8;
  for (uint32_t tr = 0; tr < m.triangles(); ++tr) {
    const Vec a = vertex(m, m.tri[3 * tr]), b = vertex(m, m.tri[3 * tr + 1]), c = vertex(m, m.tri[3 * tr + 2]);
    for (int u = 0; u <= kSteps; ++u)
      for (int v = 0; u + v <= kSteps; ++v) {
        const double wb = double(u) / kSteps, wc = double(v) / kSteps, wa = 1.0 - wb - wc;
        const Vec p{wa * a[0] + wb * b[0] + wc * c[0], wa * a[1] + wb * b[1] + wc * c[1],
                    wa * a[2] + wb * b[2] + wc * c[2]};
        s = std::max(s, std::fabs(shape(p)));
      }
  }
  return s;
}

struct Shape {
  std::string name;
  Mesh mesh;
  std::function<double(const Vec&)> sdf;
};

// Every box cell within the band agrees with the brute-force distance to 0.01 dx and with the
// analytic shape to its sagitta + 0.01 dx, and names a nearest triangle (so the cells a
// triangle skips because another one must be nearer are right too); cells beyond the band
// read exactly +-band, cells outside the box the far value.
TEST_F(ColliderRaster, DistancesAndNearestTrianglesMatchBruteForce) {
  const float dx = 0.02f;
  const Vec lo{0.313, 0.25, 0.33}, hi{0.871, 0.79, 0.92};
  const Vec c{0.65, 0.65, 0.65};
  const Shape shapes[] = {
      {"box", box(lo, hi), [&](const Vec& p) { return box_sdf(p, lo, hi); }},
      // Flat faces of many triangles: their interior triangles bound where they are nearest
      // by narrow cones, those along the box's edges do not.
      {"subdivided box", subdivided_box(lo, hi, 7), [&](const Vec& p) { return box_sdf(p, lo, hi); }},
      {"sphere", uv_sphere(c, 0.5, 48, 24),
       [&](const Vec& p) { return std::sqrt(dot(sub(p, c), sub(p, c))) - 0.5; }},
      {"torus", torus(c, 0.35, 0.12, 48, 24),
       [&](const Vec& p) {
         const double q = std::hypot(p[0] - c[0], p[1] - c[1]) - 0.35;
         return std::hypot(q, p[2] - c[2]) - 0.12;
       }},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    if (s.name == "sphere") ASSERT_NEAR(s.mesh.triangles(), 2200, 10);
    OndrixGpuCollider col;
    load(col, s.mesh);
    Target t(65, dx);
    const MeshColliderView v = raster(col, t);
    const float band = 4.0f * dx;  // default band: 4 cells
    ASSERT_EQ(v.active, 1);
    EXPECT_EQ(v.thin_shell, 0);
    EXPECT_EQ(v.inverted, 0);
    EXPECT_EQ(v.far_value, band);
    ASSERT_NE(v.cell_tri, nullptr);
    ASSERT_GT(v.box_dim_x, 0);
    EXPECT_EQ(v.aabb[0], v.box_min_x * dx);
    EXPECT_EQ(v.aabb[5], (v.box_max_z + 1) * dx);

    const std::vector<float> sdf = t.sdf.host();
    const std::vector<uint32_t> tri = cell_tri(col, v);
    const double sag = sagitta(s.mesh, s.sdf);
    // Inside the mesh: the shape's sign where the tessellation cannot change it.
    auto inside = [&](const Vec& p) {
      const double a = s.sdf(p);
      return std::fabs(a) > sag + 1e-9 ? a < 0 : inside_by_ray(s.mesh, p);
    };
    // Brute force for every box cell the band may reach; the others must be beyond it.
    std::vector<Vec> points;
    std::vector<size_t> cells;
    int beyond = 0, outside_box = 0;
    for (int k = 0; k < t.nz; ++k)
      for (int j = 0; j < t.ny; ++j)
        for (int i = 0; i < t.nx; ++i) {
          const size_t g = t.index(i, j, k);
          if (!in_box(v, i, j, k)) {
            outside_box += sdf[g] != band;
            continue;
          }
          if (std::fabs(s.sdf(t.centre(i, j, k))) < band + sag + dx) {
            points.push_back(t.centre(i, j, k));
            cells.push_back(g);
          } else {
            const float want = inside(t.centre(i, j, k)) ? -band : band;
            beyond += sdf[g] != want || tri[box_index(v, i, j, k)] != kNone;
          }
        }
    EXPECT_EQ(outside_box, 0);
    EXPECT_EQ(beyond, 0);
    const std::vector<Nearest> truth = brute_force_nearest(s.mesh, points);
    double worst_brute = 0.0, worst_shape = 0.0;
    int wrong_far = 0, wrong_tri = 0, in_band = 0;
    for (size_t q = 0; q < points.size(); ++q) {
      const size_t g = cells[q];
      const int i = int(g % t.nx), j = int((g / t.nx) % t.ny), k = int(g / (size_t(t.nx) * t.ny));
      const double d = std::sqrt(truth[q].best2);
      const double sign = inside(points[q]) ? -1.0 : 1.0;
      const uint32_t got = tri[box_index(v, i, j, k)];
      if (d >= band * (1.0 + 1e-6)) {
        wrong_far += sdf[g] != float(sign * band) || got != kNone;
        continue;
      }
      if (d < band * (1.0 - 1e-6)) {
        ++in_band;
        worst_shape = std::max(worst_shape, std::fabs(sdf[g] - s.sdf(points[q])));
        // The nearest triangle; near-ties in float may pick either of the tied ones.
        if (got == kNone) {
          ++wrong_tri;
        } else if (got != truth[q].tri) {
          const Vec a = vertex(s.mesh, s.mesh.tri[3 * got]), b = vertex(s.mesh, s.mesh.tri[3 * got + 1]),
                    cc = vertex(s.mesh, s.mesh.tri[3 * got + 2]);
          wrong_tri += std::sqrt(point_triangle_dist2(points[q], a, b, cc)) - d > 1e-5 * dx;
        }
      }
      worst_brute = std::max(worst_brute, std::fabs(sdf[g] - sign * d));
    }
    EXPECT_GT(in_band, 1000);
    EXPECT_LE(worst_brute, 0.01 * dx);
    EXPECT_LE(worst_shape, sag + 0.01 * dx) << "sagitta " << sag;
    EXPECT_EQ(wrong_far, 0);
    EXPECT_EQ(wrong_tri, 0);
  }
}

// Duplicated triangles are exactly as far: the lowest index wins in every cell, whatever
// order the blocks run in.
TEST_F(ColliderRaster, ExactTiesGoToTheLowestTriangle) {
  Mesh m;
  for (int copy = 0; copy < 5; ++copy) m = concat(m, plane_z(0.21, 0.79, 0.23, 0.77, 0.5));
  OndrixGpuCollider c;
  load(c, m);
  Target t(20, 0.05f);
  const MeshColliderView v = raster(c, t);
  for (uint32_t tr : cell_tri(c, v)) ASSERT_TRUE(tr == 0 || tr == 1 || tr == kNone) << tr;
}

// Signed field of a closed cube, of the same cube wound inward and of its split-vertex export;
// the open and mixed cases.
TEST_F(ColliderRaster, InsideAndOutsideByWinding) {
  const float dx = 0.05f;
  const Vec lo{0.21, 0.26, 0.18}, hi{0.72, 0.69, 0.77};
  const Mesh cube = box(lo, hi);
  auto field = [&](const Mesh& m, MeshColliderView* view = nullptr) {
    OndrixGpuCollider c;
    load(c, m);
    Target t(20, dx);
    const MeshColliderView v = raster(c, t);
    if (view != nullptr) *view = v;
    return t.sdf.host();
  };
  Target grid(20, dx);
  const std::vector<float> closed = field(cube);
  int sign_errors = 0;
  for (int k = 0; k < 20; ++k)
    for (int j = 0; j < 20; ++j)
      for (int i = 0; i < 20; ++i) {
        const double want = box_sdf(grid.centre(i, j, k), lo, hi);
        if (std::fabs(want) > 1e-6) sign_errors += (closed[grid.index(i, j, k)] < 0) != (want < 0);
      }
  EXPECT_EQ(sign_errors, 0);
  EXPECT_EQ(field(split_vertices(cube)), closed);
  const std::vector<float> in = field(inward(cube));
  for (size_t g = 0; g < in.size(); ++g) ASSERT_NEAR(in[g], closed[g], 1e-6 * dx) << g;

  // One triangle removed: an open shell, solid only within 0.75 dx of the triangles.
  const Mesh open = without_triangle(cube, 3);
  MeshColliderView ov;
  const std::vector<float> shell = field(open, &ov);
  EXPECT_EQ(ov.thin_shell, 1);
  EXPECT_FLOAT_EQ(ov.shell_offset, 0.75f * dx);
  std::vector<Vec> points;
  for (int k = 0; k < 20; ++k)
    for (int j = 0; j < 20; ++j)
      for (int i = 0; i < 20; ++i) points.push_back(grid.centre(i, j, k));
  const std::vector<Nearest> truth = brute_force_nearest(open, points);
  for (size_t g = 0; g < points.size(); ++g) {
    const double d = std::min(std::sqrt(truth[g].best2), 4.0 * dx);
    if (in_box(ov, int(g % 20), int(g / 20 % 20), int(g / 400))) ASSERT_NEAR(shell[g], d - 0.75 * dx, 1e-4 * dx) << g;
  }

  // A closed sphere and a separate open plane: winding for the sphere, open keys for the plane.
  const Vec sc{0.3, 0.5, 0.5};
  const Mesh mixed = concat(uv_sphere(sc, 0.2, 24, 12), plane_z(0.6, 0.9, 0.1, 0.9, 0.52));
  MeshColliderView mv;
  const std::vector<float> both = field(mixed, &mv);
  EXPECT_EQ(mv.thin_shell, 0);
  EXPECT_EQ(mv.cell_tri, nullptr);
  EXPECT_LT(both[grid.index(6, 10, 10)], -3.0f * dx);  // near the sphere's centre
  EXPECT_GT(both[grid.index(6, 10, 16)], 0.0f);         // above the sphere
  // Plane at z = 0.52: cell centres at z = 0.475, 0.525, 0.575 lie 0.9, 0.1 and 1.1 dx from it.
  EXPECT_NEAR(both[grid.index(15, 10, 9)], 0.9f * dx - 0.75f * dx, 1e-6f);
  EXPECT_NEAR(both[grid.index(15, 10, 10)], 0.1f * dx - 0.75f * dx, 1e-6f);
  EXPECT_NEAR(both[grid.index(15, 10, 11)], 1.1f * dx - 0.75f * dx, 1e-6f);
}

// A cube whose vertices and edges lie on cell-centre lines (dx = 1/8, exact in binary): every
// column through a shared edge or vertex is crossed once on the way in and once on the way
// out, so the running sums are 0 or 1 and the inside is the cube with its lower faces.
TEST_F(ColliderRaster, ColumnsThroughEdgesAndVerticesCountOnce) {
  const float dx = 0.125f;
  const Vec lo{0.3125, 0.3125, 0.3125}, hi{0.8125, 0.8125, 0.8125};  // centres of cells 2 and 6
  for (const Mesh& m : {box(lo, hi), inward(box(lo, hi)), split_vertices(box(lo, hi))}) {
    OndrixGpuCollider c;
    load(c, m);
    Target t(10, dx);
    const MeshColliderView v = raster(c, t);
    const std::vector<int32_t> w =
        download(c.state().d_winding.as<int32_t>(), size_t(v.box_dim_x) * v.box_dim_y * v.box_dim_z);
    const std::vector<float> sdf = t.sdf.host();
    for (int k = v.box_min_z; k <= v.box_max_z; ++k)
      for (int j = v.box_min_y; j <= v.box_max_y; ++j)
        for (int i = v.box_min_x; i <= v.box_max_x; ++i) {
          // Symbolic perturbation (+eps, +eps^2) in x and y; crossings count from the next cell up.
          const bool want = i >= 2 && i < 6 && j >= 2 && j < 6 && k > 2 && k <= 6;
          ASSERT_EQ(w[box_index(v, i, j, k)], want ? 1 : 0) << i << " " << j << " " << k;
          if (i > 2 && i < 6 && j > 2 && j < 6 && k > 2 && k < 6) ASSERT_LT(sdf[t.index(i, j, k)], 0.0f);
        }
  }
}

// Padding moves the zero level, a shell thickness makes a solid slab around the triangles,
// invert swaps inside and outside; the band grows with them.
TEST_F(ColliderRaster, PaddingShellAndInversion) {
  const float dx = 0.1f;
  const Vec lo{0.5, 0.5, 0.5}, hi{1.5, 1.5, 1.5};
  struct Case {
    const char* what;
    float padding, shell;
    uint32_t invert;
    float band_cells;
    uint8_t thin, inverted;
    // Value at a cell centre at geometric signed distance d.
    std::function<float(float)> value;
  } cases[] = {
      {"plain", 0, 0, 0, 4.0f, 0, 0, [](float d) { return d; }},
      {"padding 2", 2, 0, 0, 5.5f, 0, 0, [&](float d) { return d - 2 * dx; }},
      {"padding -2", -2, 0, 0, 4.0f, 0, 0, [&](float d) { return d + 2 * dx; }},
      {"inverted", 0, 0, 1, 4.0f, 0, 1, [](float d) { return -d; }},
      {"shell 2 cells", 0, 2, 0, 4.5f, 1, 0, [&](float d) { return std::fabs(d) - dx; }},
      {"shell ignores invert", 0, 2, 1, 4.5f, 1, 0, [&](float d) { return std::fabs(d) - dx; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    OndrixGpuCollider c;
    load(c, box(lo, hi), k.padding, k.shell, k.invert);
    Target t(30, dx);
    const MeshColliderView v = raster(c, t);
    const float band = k.band_cells * dx;
    EXPECT_EQ(v.thin_shell, k.thin);
    EXPECT_EQ(v.inverted, k.inverted);
    EXPECT_FLOAT_EQ(v.far_value, k.inverted ? -band : band);
    EXPECT_FLOAT_EQ(v.sdf_offset, k.padding * dx);
    const std::vector<float> sdf = t.sdf.host();
    // Along the x axis through the box's middle: cells 2..17 at x = 0.25 ... 1.75.
    for (int i = 2; i < 18; ++i) {
      const float x = (i + 0.5f) * dx;
      const float d = std::max(0.5f - x, x - 1.5f);
      if (std::fabs(d) < band - 0.5f * dx) EXPECT_NEAR(sdf[t.index(i, 10, 10)], k.value(d), 1e-5f) << i;
    }
    EXPECT_EQ(sdf[t.index(29, 29, 29)], v.far_value);  // outside the box
  }
}

// Velocities: the barycentric vertex velocity at the closest point where a triangle is near,
// the mean velocity inside beyond the band, zero outside.
TEST_F(ColliderRaster, VelocitiesFromTheNearestTriangle) {
  const float dx = 0.05f;
  const Mesh cube = box({0.2, 0.2, 0.2}, {0.8, 0.8, 0.8});
  OndrixGpuCollider c;
  load(c, cube);
  // A linear field v = (x, 2, -z) at the vertices: its barycentric interpolation is exact.
  std::vector<float> vel;
  for (uint32_t q = 0; q < cube.vertices(); ++q) vel.insert(vel.end(), {cube.pos[3 * q], 2.0f, -cube.pos[3 * q + 2]});
  cudaMemcpy(c.state().d_vertex_vel.ptr, vel.data(), vel.size() * 4, cudaMemcpyHostToDevice);
  c.state().bulk_velocity[0] = 7.0f;
  Target t(20, dx, true);
  const MeshColliderView v = raster(c, t);
  const std::vector<float> vx = t.vx.host(), vy = t.vy.host(), vz = t.vz.host(), sdf = t.sdf.host();
  // (3, 10, 10) is 0.025 outside the -x face: closest point (0.2, 0.525, 0.525).
  EXPECT_NEAR(vx[t.index(3, 10, 10)], 0.2f, 1e-5f);
  EXPECT_NEAR(vy[t.index(3, 10, 10)], 2.0f, 1e-5f);
  EXPECT_NEAR(vz[t.index(3, 10, 10)], -0.525f, 1e-5f);
  // The centre is 0.275 (5.5 cells) inside: beyond the band, the mean velocity.
  EXPECT_EQ(sdf[t.index(10, 10, 10)], -v.far_value);
  EXPECT_EQ(vx[t.index(10, 10, 10)], 7.0f);
  EXPECT_EQ(vy[t.index(10, 10, 10)], 0.0f);
  EXPECT_EQ(vx[t.index(0, 0, 0)], 0.0f);  // outside, beyond the box
}

// The next rasterisation into the same target clears only the box written last; a new
// target, or a full fill, is cleared whole. Repeated runs are bitwise identical.
TEST_F(ColliderRaster, ClearsThePreviousBoxAndRepeatsBitwise) {
  const float dx = 0.05f;
  const Mesh here = uv_sphere({0.3, 0.3, 0.3}, 0.15, 16, 8);
  const Mesh there = uv_sphere({0.65, 0.7, 0.6}, 0.2, 16, 8);
  auto fresh = [&](const Mesh& m) {
    OndrixGpuCollider c;
    load(c, m);
    Target t(20, dx, true);
    raster(c, t);
    return std::make_pair(t.sdf.host(), t.vx.host());
  };
  const auto want_here = fresh(here), want_there = fresh(there);
  // Any order of blocks and threads gives the same bits.
  cuda_host::testing::ExecutionOrder order;
  order.blocks = cuda_host::testing::BlockOrder::Shuffle;
  order.threads = cuda_host::testing::ThreadOrder::Reverse;
  order.seed = 12345;
  cuda_host::testing::set_execution_order(order);
  EXPECT_EQ(fresh(there), want_there);
  order.blocks = cuda_host::testing::BlockOrder::Reverse;
  cuda_host::testing::set_execution_order(order);
  EXPECT_EQ(fresh(there), want_there);
  cuda_host::testing::set_execution_order(cuda_host::testing::environment_execution_order());

  OndrixGpuCollider c;
  load(c, here);
  Target t(20, dx, true);
  raster(c, t);
  EXPECT_EQ(t.sdf.host(), want_here.first);
  // A value the collider never wrote, outside both spheres' boxes, stays while the target is known.
  const size_t corner = t.index(19, 0, 19);
  const float mark = 123.0f;
  cudaMemcpy(t.sdf.ptr + corner, &mark, 4, cudaMemcpyHostToDevice);
  load(c, there);
  MeshColliderView v = raster(c, t);
  std::vector<float> got = t.sdf.host();
  EXPECT_EQ(got[corner], mark);
  got[corner] = want_there.first[corner];
  EXPECT_EQ(got, want_there.first);
  EXPECT_EQ(t.vx.host(), want_there.second);
  EXPECT_EQ(c.state().last_box[0], v.box_min_x);

  raster(c, t, /*full_fill=*/true);
  EXPECT_EQ(t.sdf.host(), want_there.first);

  // A mesh far outside the domain: active, empty box, nothing written but the reset.
  load(c, uv_sphere({5.0, 5.0, 5.0}, 0.2, 16, 8));
  v = raster(c, t);
  EXPECT_EQ(v.active, 1);
  EXPECT_EQ(v.box_dim_x, 0);
  EXPECT_EQ(v.box_max_x, -1);
  EXPECT_EQ(v.cell_tri, nullptr);
  EXPECT_EQ(v.aabb[0], 1.0f);
  EXPECT_EQ(v.aabb[1], -1.0f);
  for (float d : t.sdf.host()) ASSERT_EQ(d, 4.0f * dx);
}

// Degenerate and zero-area triangles (repeated corners, collinear corners, vertical walls)
// are accepted and leave a finite field.
TEST_F(ColliderRaster, DegenerateTrianglesAreHarmless) {
  Mesh m = box({0.2, 0.2, 0.2}, {0.8, 0.8, 0.8});
  const uint32_t a = m.add_vertex(0.5, 0.5, 0.9), b = m.add_vertex(0.6, 0.5, 0.9), d = m.add_vertex(0.7, 0.5, 0.9);
  m.tri.insert(m.tri.end(), {a, a, a, a, b, d, a, a, b, 0, 0, 7});
  OndrixGpuCollider c;
  load(c, m);
  EXPECT_EQ(c.num_triangles(), 16u);
  Target t(20, 0.05f, true);
  raster(c, t);
  for (const DeviceGrid* g : {&t.sdf, &t.vx, &t.vy, &t.vz})
    for (float x : g->host()) ASSERT_TRUE(std::isfinite(x));
  // The collinear triangle is an open part: a 0.75-cell slab around its segment.
  const std::vector<float> sdf = t.sdf.host();
  EXPECT_LT(sdf[t.index(10, 10, 10)], 0.0f);
  EXPECT_GT(sdf[t.index(18, 10, 10)], 0.0f);
  EXPECT_LT(sdf[t.index(12, 10, 18)], 0.0f);
  EXPECT_GT(sdf[t.index(12, 10, 19)], 0.0f);
}

// Chunk counts and offsets are 64-bit: triangles whose band covers a 4096^3 box have 4096^2
// columns each, and enough of them make a total beyond 2^32 that 32-bit offsets would wrap.
TEST_F(ColliderRaster, ChunkTotalsBeyond32Bits) {
  const uint64_t per = (uint64_t(4096) * 4096 + kMcChunkColumns - 1) / kMcChunkColumns;
  const uint32_t triangles = uint32_t((uint64_t(1) << 32) / per + 1);
  Mesh m = plane_z(1.0, 2.0, 1.0, 2.0, 1.0);
  m.tri.resize(3);
  for (uint32_t t = 1; t < triangles; ++t) m.tri.insert(m.tri.end(), {0, 1, 2});
  OndrixGpuCollider c;
  load(c, m);
  McCellBox box;
  box.b[0] = box.b[2] = box.b[4] = 0;
  box.b[1] = box.b[3] = box.b[5] = 4095;
  const uint64_t total = mc_detail::count_tri_chunks(c.state(), c.state().d_positions.as<float>(), box, 0.1f,
                                                     1000.0f, false, nullptr, nullptr);
  EXPECT_EQ(total, triangles * per);
  EXPECT_GT(total, uint64_t(1) << 32);
  const std::vector<uint64_t> offsets = download(c.state().d_chunk_offsets.as<uint64_t>(), triangles);
  EXPECT_EQ(offsets[1], per);
  EXPECT_EQ(offsets[triangles - 1], (triangles - 1) * per);
}

TEST(ColliderRasterParams, BandAndModes) {
  OndrixGpuCollider c;
  OndrixGpuCollider::Impl& m = c.state();
  m.has_closed_parts = 1;
  McRasterParams p = mc_raster_params(m, 0.1f, false, 0.0f);
  EXPECT_FLOAT_EQ(p.band_cells, 4.0f);
  EXPECT_TRUE(p.use_winding);
  EXPECT_FALSE(p.use_open_keys);
  p = mc_raster_params(m, 0.1f, true, 3.0f);  // margin 3 + 2.5 cells
  EXPECT_FLOAT_EQ(p.band_cells, 5.5f);
  EXPECT_FLOAT_EQ(p.band, 0.55f);
  m.padding = 1.0f;
  m.shell_thickness = 3.0f;
  m.thin_shell = 1;
  m.invert = 1;
  p = mc_raster_params(m, 0.1f, false, 0.0f);
  EXPECT_FLOAT_EQ(p.band_cells, 6.0f);  // 1 + 1.5 + 3.5
  EXPECT_TRUE(p.thin_shell);
  EXPECT_FALSE(p.inverted);
  EXPECT_FALSE(p.use_winding);
  EXPECT_FLOAT_EQ(p.shell_offset, 0.25f);  // 0.15 half shell + 0.1 padding
  m.has_open_parts = 1;
  p = mc_raster_params(m, 0.1f, false, 0.0f);
  EXPECT_FALSE(p.thin_shell);
  EXPECT_TRUE(p.use_open_keys);
  EXPECT_TRUE(p.use_winding);
  m.has_closed_parts = 0;
  m.thin_shell = 0;
  m.shell_thickness = 0.0f;
  p = mc_raster_params(m, 0.1f, false, 0.0f);
  EXPECT_TRUE(p.thin_shell);
  EXPECT_FLOAT_EQ(p.shell_offset, 0.175f);  // 0.75 dx + padding
}

}  // namespace
