// Narrow-band rasterisation of mesh colliders side by side with OpenVDB's mesh-to-volume
// conversion on the same mesh, cell size and band: a UV sphere of about 2,200 triangles, a
// torus of 100,000 triangles and one large flat triangle, bands of 3 and 6 cells, both on the
// CPU here. Each round times one update of the collider and one conversion of OpenVDB back to
// back; the figures are the minima over the rounds of wall time and of process CPU time (the
// CPU time of all threads, which other work on a shared machine inflates less than the wall
// time), and the ratios OpenVDB / ours (above 1: ours is faster).
//
// Accuracy, over the cells within both bands: the largest difference between the two fields
// (open meshes compare unsigned distances), and the largest difference of each to the exact
// distance to the mesh (brute force in double precision) over a sample of those cells.
//
// The collider's band is at least 4 cells; asked for 3 it rasterises 4, OpenVDB 3. The
// collider's distances are exact to the nearest triangle; OpenVDB fills most of its band by
// propagation from the surface, so the differences between the two are mostly OpenVDB's.
//
// Usage: mesh_collider_bench [case name filter] [rounds=5]
#include <openvdb/openvdb.h>
#include <openvdb/tools/MeshToVolume.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/colliders/ondrix_collider_gpu_impl.cuh"
#include "mesh_fixtures.h"
#include "side_by_side.h"

namespace {

using mc_test::Mesh;

struct Case {
  const char* name;
  Mesh mesh;
  float dx;
  int n;        // grid cells per axis
  bool closed;  // signed comparison
};


void run(const Case& c, float band_cells, int rounds) {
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

  update();
  convert();
  bench::MinTiming ours, vdb;
  for (int r = 0; r < rounds; ++r) {
    ours.add(update);
    vdb.add(convert);
  }
  const std::vector<float> field = sdf.host();
  const float our_band = view.far_value;

  // Cells within both bands: the largest difference between the fields, and a sample of them
  // for the exact distance.
  const float vdb_band = band_cells * dx;
  const float limit = std::min(our_band, vdb_band) * 0.999f;
  const float open_offset = c.closed ? 0.0f : 0.75f * dx;  // an open mesh is solid within 0.75 dx
  auto acc = grid->getConstAccessor();
  size_t our_band_cells = 0;
  double worst = 0.0;
  std::vector<size_t> both;
  for (int k = 0; k < n; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const size_t g = (size_t(k) * n + j) * n + i;
        const float o = field[g] + open_offset;
        our_band_cells += std::fabs(o) < our_band;
        const float w = acc.getValue(openvdb::Coord(i, j, k));
        if (std::fabs(o) < limit && std::fabs(w) < limit) {
          worst = std::max(worst, double(std::fabs(o - w)));
          both.push_back(g);
        }
      }
  constexpr size_t kSample = 2000;
  std::vector<mc_test::Vec> sample;
  std::vector<size_t> sample_cells;
  for (size_t q = 0; q < kSample && !both.empty(); ++q) {
    const size_t g = both[q * both.size() / kSample];
    const int i = int(g % n), j = int(g / n % n), k = int(g / (size_t(n) * n));
    sample.push_back({(i + 0.5) * dx, (j + 0.5) * dx, (k + 0.5) * dx});
    sample_cells.push_back(g);
  }
  const std::vector<mc_test::Nearest> exact = mc_test::brute_force_nearest(c.mesh, sample);
  double our_err = 0.0, vdb_err = 0.0;
  for (size_t q = 0; q < sample.size(); ++q) {
    const size_t g = sample_cells[q];
    const int i = int(g % n), j = int(g / n % n), k = int(g / (size_t(n) * n));
    const double d = std::sqrt(exact[q].best2);
    our_err = std::max(our_err, std::fabs(std::fabs(double(field[g]) + open_offset) - d));
    vdb_err = std::max(vdb_err, std::fabs(std::fabs(double(acc.getValue(openvdb::Coord(i, j, k)))) - d));
  }

  const size_t vdb_cells = grid->activeVoxelCount();
  std::printf("%-24s band %.0f (ours %.1f) | ours %8.2f ms (cpu %8.2f) %6.2f Mcells/s | OpenVDB %8.2f ms (cpu %8.2f) "
              "%6.2f Mcells/s | ratio %.2f (cpu %.2f) | max diff %.4f dx, to exact %.4f dx ours, %.4f dx OpenVDB\n",
              c.name, band_cells, our_band / dx, ours.wall, ours.cpu, our_band_cells / ours.wall * 1e-3, vdb.wall,
              vdb.cpu, vdb_cells / vdb.wall * 1e-3, vdb.wall / ours.wall, vdb.cpu / ours.cpu, worst / dx, our_err / dx,
              vdb_err / dx);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  openvdb::initialize();
  const char* filter = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const Case cases[] = {
      {"sphere, 2208 triangles", mc_test::uv_sphere({0.65, 0.65, 0.65}, 0.5, 48, 24), 0.02f, 65, true},
      {"torus, 100000 triangles", mc_test::torus({0.6, 0.6, 0.6}, 0.35, 0.12, 250, 200), 0.005f, 240, true},
      {"large flat triangle", [] {
         Mesh m;
         m.add_vertex(0.05, 0.05, 0.61);
         m.add_vertex(1.9, 0.1, 0.63);
         m.add_vertex(0.1, 1.9, 0.6);
         m.tri = {0, 1, 2};
         return m;
       }(), 0.01f, 200, false},
  };
  std::printf("minima of %d rounds, ours and OpenVDB interleaved; both on the CPU (host backend)\n", rounds);
  for (const Case& c : cases) {
    if (std::strstr(c.name, filter) == nullptr) continue;
    for (float band : {3.0f, 6.0f}) run(c, band, rounds);
  }
  return 0;
}
