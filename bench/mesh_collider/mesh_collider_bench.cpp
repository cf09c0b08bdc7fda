// Narrow-band rasterisation of mesh colliders against OpenVDB's mesh-to-volume conversion
// on the same mesh, cell size and band: a UV sphere of about 2,200 triangles, a torus of
// 100,000 triangles and one large flat triangle, bands of 3 and 6 cells. Both run on the CPU
// here. Per case it prints the median milliseconds of one update, narrow-band cells per
// second and the largest difference between the two distance fields over the cells that lie
// within both bands (open meshes compare unsigned distances).
//
// The collider's band is at least 4 cells; asked for 3 it rasterises 4, OpenVDB 3. The
// collider's distances are exact to the nearest triangle (its tests hold them to 0.01 dx of a
// brute-force reference); OpenVDB fills most of its band by propagation from the surface, so
// the differences printed are mostly OpenVDB's approximation away from the surface.
#include <openvdb/openvdb.h>
#include <openvdb/tools/MeshToVolume.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/ondrix_collider_gpu.cuh"
#include "core/ondrix_collider_gpu_impl.cuh"
#include "mesh_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
using mc_test::Mesh;

struct Case {
  const char* name;
  Mesh mesh;
  float dx;
  int n;        // grid cells per axis
  bool closed;  // signed comparison
  int runs;     // timed updates
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double median_ms(int runs, F f) {
  std::vector<double> ms;
  for (int r = 0; r < runs; ++r) {
    const Clock::time_point t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return median(ms);
}

void run(const Case& c, float band_cells, int runs) {
  const float dx = c.dx;
  const int n = c.n;
  const size_t cells = size_t(n) * n * n;

  // The collider: loaded once, then updated repeatedly into the same target.
  OndrixGpuCollider col;
  const OndrixColliderMeshDesc desc = mc_test::desc_of(c.mesh);
  char message[256] = {};
  if (!col.set_mesh(&desc, nullptr, 0, nullptr, message, sizeof message)) {
    std::printf("%s: %s\n", c.name, message);
    return;
  }
  mc_test::DeviceGrid sdf(cells);
  McTargetGrids target;
  target.nx = target.ny = target.nz = n;
  target.dx = dx;
  target.sdf = sdf.ptr;
  MeshColliderView view;
  // The band margin adds 2.5 cells: margin = band - 2.5.
  auto update = [&] {
    col.rasterize_mesh(target, 1.0f, 0.0f, true, band_cells - 2.5f, false, nullptr, &view);
    cudaStreamSynchronize(nullptr);
  };
  update();
  const double ours_ms = median_ms(runs, update);
  const std::vector<float> ours = sdf.host();
  const float our_band = view.far_value;

  // OpenVDB: voxel (i, j, k) centred at ((i + 0.5) dx, ...), as the collider's cells.
  std::vector<openvdb::Vec3s> points;
  for (size_t v = 0; v < c.mesh.pos.size(); v += 3)
    points.emplace_back(c.mesh.pos[v], c.mesh.pos[v + 1], c.mesh.pos[v + 2]);
  std::vector<openvdb::Vec3I> tris;
  for (size_t t = 0; t < c.mesh.tri.size(); t += 3) tris.emplace_back(c.mesh.tri[t], c.mesh.tri[t + 1], c.mesh.tri[t + 2]);
  openvdb::math::Transform::Ptr xform = openvdb::math::Transform::createLinearTransform(dx);
  xform->postTranslate(openvdb::Vec3d(0.5 * dx));
  openvdb::FloatGrid::Ptr grid;
  const std::vector<openvdb::Vec4I> quads;
  auto convert = [&] {
    grid = c.closed ? openvdb::tools::meshToLevelSet<openvdb::FloatGrid>(*xform, points, tris, band_cells)
                    : openvdb::tools::meshToUnsignedDistanceField<openvdb::FloatGrid>(*xform, points, tris, quads,
                                                                                      band_cells);
  };
  const double vdb_ms = median_ms(runs, convert);

  // Cells within both bands, and the largest difference there.
  const float vdb_band = band_cells * dx;
  const float limit = std::min(our_band, vdb_band) * 0.999f;
  const float open_offset = c.closed ? 0.0f : 0.75f * dx;  // an open mesh is solid within 0.75 dx
  auto acc = grid->getConstAccessor();
  size_t our_band_cells = 0;
  double worst = 0.0;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const float o = ours[(size_t(k) * n + j) * n + i] + open_offset;
        our_band_cells += std::fabs(o) < our_band;
        const float w = acc.getValue(openvdb::Coord(i, j, k));
        if (std::fabs(o) < limit && std::fabs(w) < limit) worst = std::max(worst, double(std::fabs(o - w)));
      }
  const size_t vdb_cells = grid->activeVoxelCount();
  std::printf("%-26s band %.0f (ours %.1f) cells: ours %8.2f ms %6.2f Mcells/s | OpenVDB %8.2f ms %6.2f Mcells/s | "
              "ratio %.2f | max diff %.4f dx\n",
              c.name, band_cells, our_band / dx, ours_ms, our_band_cells / ours_ms * 1e-3, vdb_ms,
              vdb_cells / vdb_ms * 1e-3, vdb_ms / ours_ms, worst / dx);
}

}  // namespace

// Optional argument: run only the cases whose name contains it.
int main(int argc, char** argv) {
  openvdb::initialize();
  const Case cases[] = {
      {"sphere, 2208 triangles", mc_test::uv_sphere({0.65, 0.65, 0.65}, 0.5, 48, 24), 0.02f, 65, true, 7},
      {"torus, 100000 triangles", mc_test::torus({0.6, 0.6, 0.6}, 0.35, 0.12, 250, 200), 0.005f, 240, true, 3},
      {"large flat triangle", [] {
         Mesh m;
         m.add_vertex(0.05, 0.05, 0.61);
         m.add_vertex(1.9, 0.1, 0.63);
         m.add_vertex(0.1, 1.9, 0.6);
         m.tri = {0, 1, 2};
         return m;
       }(), 0.01f, 200, false, 7},
  };
  std::printf("median of 3 or 7 updates; both on the CPU (host backend)\n");
  for (const Case& c : cases) {
    if (argc > 1 && std::strstr(c.name, argv[1]) == nullptr) continue;
    for (float band : {3.0f, 6.0f}) run(c, band, c.runs);
  }
  return 0;
}
