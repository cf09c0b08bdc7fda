// Field reconstructor benchmarks on a 256^3 grid, side by side with OpenVDB on the CPU:
//   - 1M particles (a jittered pool, one per cell in the bottom 16 layers) to the level set
//     and face velocities, and to face velocities alone, against OpenVDB's
//     ParticlesToLevelSet with spheres of radius 0.85 dx (narrow band 3 dx, its default, and
//     6 dx, the reconstructor's far value);
//   - the dense path (level set and three cell velocity grids to faces) against OpenVDB's
//     copyFromDense of the same level set and velocities into sparse grids.
// Compare the ratios of one run; every reconstructor iteration includes its uploads and
// waits for the stream.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/ParticlesToLevelSet.h>

#include "core/fields/ondrix_field_recon.cuh"
#include "core/device/flip_hash.cuh"

namespace {

constexpr int kN = 256;
constexpr int kPoolLayers = 16;
constexpr float kDx = 1.0f / kN;

float unit(uint32_t h) { return (float)(h >> 8) * (1.0f / 16777216.0f); }

struct Scene {
  std::vector<float> x, y, z, vx, vy, vz;
  std::vector<float> phi, cell_vx, cell_vy, cell_vz;

  Scene() {
    for (int k = 0; k < kN; ++k)
      for (int j = 0; j < kPoolLayers; ++j)
        for (int i = 0; i < kN; ++i) {
          const uint32_t id = (uint32_t)((k * kPoolLayers + j) * kN + i);
          const float px = (i + unit(hash32(3 * id))) * kDx;
          const float py = (j + unit(hash32(3 * id + 1))) * kDx;
          const float pz = (k + unit(hash32(3 * id + 2))) * kDx;
          x.push_back(px), y.push_back(py), z.push_back(pz);
          vx.push_back(std::sin(6.0f * pz)), vy.push_back(0.3f * std::cos(5.0f * px)), vz.push_back(0.5f);
        }
    const size_t cells = (size_t)kN * kN * kN;
    phi.resize(cells), cell_vx.resize(cells), cell_vy.resize(cells), cell_vz.resize(cells);
    for (int k = 0; k < kN; ++k)
      for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i) {
          const size_t c = ((size_t)k * kN + j) * kN + i;
          const float d = ((j + 0.5f) - kPoolLayers) * kDx;
          phi[c] = std::fmax(std::fmin(d, 6.0f * kDx), -6.0f * kDx);
          cell_vx[c] = std::sin(6.0f * (k + 0.5f) * kDx);
          cell_vy[c] = 0.3f * std::cos(5.0f * (i + 0.5f) * kDx);
          cell_vz[c] = 0.5f;
        }
  }
};

const Scene& scene() {
  static const Scene s;
  return s;
}

struct Stream {
  cudaStream_t s = nullptr;
  Stream() { cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking); }
  ~Stream() { cudaStreamDestroy(s); }
};

void upload_particles(OndrixFieldReconstructor& r, cudaStream_t s, const Scene& sc) {
  r.upload_soa_world(0, s, sc.x.data(), sc.y.data(), sc.z.data(), sc.vx.data(), sc.vy.data(), sc.vz.data(),
                     sc.x.size(), nullptr);
}

void counters(benchmark::State& state, size_t particles) {
  state.counters["particles"] = (double)particles;
  state.counters["cells"] = (double)kN * kN * kN;
}

// Argument 0: level set and face velocities; 1: face velocities alone.
void BM_ReconParticles(benchmark::State& state) {
  const Scene& sc = scene();
  const bool faces_only = state.range(0) == 1;
  Stream st;
  OndrixFieldReconstructor r;
  for (auto _ : state) {
    upload_particles(r, st.s, sc);
    if (faces_only)
      r.reconstruct_mac_vel_only(0, st.s, kN, kN, kN, kDx);
    else
      r.reconstruct_phi_and_mac_vel(0, st.s, kN, kN, kN, kDx);
    cudaStreamSynchronize(st.s);
  }
  counters(state, sc.x.size());
  state.counters["device_MiB"] = (double)r.alloc_bytes() / 1048576.0;
}
BENCHMARK(BM_ReconParticles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReconDense(benchmark::State& state) {
  const Scene& sc = scene();
  Stream st;
  OndrixFieldReconstructor r;
  for (auto _ : state) {
    r.upload_dense_fields(0, st.s, sc.phi.data(), sc.cell_vx.data(), sc.cell_vy.data(), sc.cell_vz.data(), kN, kN,
                          kN, kDx);
    cudaStreamSynchronize(st.s);
  }
  counters(state, 0);
}
BENCHMARK(BM_ReconDense)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- OpenVDB ---------------------------------------------------------------------------------

struct VdbParticles {
  using PosType = openvdb::Vec3R;
  const Scene* sc;
  size_t size() const { return sc->x.size(); }
  void getPos(size_t n, openvdb::Vec3R& p) const { p = openvdb::Vec3R(sc->x[n], sc->y[n], sc->z[n]); }
};

void BM_VdbParticlesToLevelSet(benchmark::State& state) {
  openvdb::initialize();
  const Scene& sc = scene();
  const float half_width = (float)state.range(0);
  const VdbParticles particles{&sc};
  size_t voxels = 0;
  for (auto _ : state) {
    openvdb::FloatGrid::Ptr grid = openvdb::createLevelSet<openvdb::FloatGrid>(kDx, half_width);
    openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*grid);
    raster.setRmin(0.5);
    raster.rasterizeSpheres(particles, 0.85 * kDx);
    raster.finalize(true);
    voxels = grid->activeVoxelCount();
    benchmark::DoNotOptimize(grid.get());
  }
  counters(state, sc.x.size());
  state.counters["active_voxels"] = (double)voxels;
}
BENCHMARK(BM_VdbParticlesToLevelSet)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VdbCopyFromDense(benchmark::State& state) {
  openvdb::initialize();
  const Scene& sc = scene();
  const openvdb::CoordBBox box(openvdb::Coord(0), openvdb::Coord(kN - 1));
  std::vector<openvdb::Vec3s> vel(sc.phi.size());
  for (size_t c = 0; c < vel.size(); ++c) vel[c] = openvdb::Vec3s(sc.cell_vx[c], sc.cell_vy[c], sc.cell_vz[c]);
  // The arrays are x fastest, which is the layout LayoutXYZ reads with z as the fastest axis:
  // the (i, j, k) -> (k, j, i) swap costs nothing here, both grids are cubes.
  openvdb::tools::Dense<const float, openvdb::tools::LayoutXYZ> phi(box, sc.phi.data());
  openvdb::tools::Dense<const openvdb::Vec3s, openvdb::tools::LayoutXYZ> v(box, vel.data());
  for (auto _ : state) {
    openvdb::FloatGrid::Ptr g = openvdb::FloatGrid::create(6.0f * kDx);
    openvdb::tools::copyFromDense(phi, *g, 0.0f);
    openvdb::Vec3SGrid::Ptr gv = openvdb::Vec3SGrid::create();
    openvdb::tools::copyFromDense(v, *gv, openvdb::Vec3s(0.0f));
    benchmark::DoNotOptimize(g.get());
    benchmark::DoNotOptimize(gv.get());
  }
  counters(state, 0);
}
BENCHMARK(BM_VdbCopyFromDense)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
