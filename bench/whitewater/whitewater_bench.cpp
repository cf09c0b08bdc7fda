// Whitewater benchmarks; compare the ratios of one run:
//   - one air step on a 256 x 128 x 128 liquid grid (a pool in the lower third, moving) at
//     downsample 2, 3 and 4, on a frame's first substep (20 pressure iterations) and a later
//     one (4), with a plain oneTBB pass over the same air grid (read three velocity grids,
//     write three) as the memory-bound yardstick;
//   - compaction of 2 M particles of which every other one is dead, beside a oneTBB stable
//     compaction of the same fourteen channels on the host;
//   - one emission phase on a 128 x 64 x 128 grid (a sheared sheet with crests), and the
//     ordering of its sites by cell alone: the price of repeatable slots and identifiers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_scan.h>

#include "whitewater/ondrix_air_field.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace {

struct Stream {
  cudaStream_t s = nullptr;
  Stream() { cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking); }
  ~Stream() { cudaStreamDestroy(s); }
};

template <class T>
T* device_copy(const std::vector<T>& v) {
  T* p = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&p), v.size() * sizeof(T));
  cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
  return p;
}

// Liquid grids of nx x ny x nz cells on the device: level set from phi_of, every face valid
// (flags 3) with the velocity of vel_of at the face centre, previous velocities equal.
struct LiquidGrids {
  int nx, ny, nz;
  float dx;
  float *phi, *u, *v, *w;
  uint8_t *fu, *fv, *fw;
  template <class PhiOf, class VelOf>
  LiquidGrids(int nx_, int ny_, int nz_, float dx_, PhiOf phi_of, VelOf vel_of) : nx(nx_), ny(ny_), nz(nz_), dx(dx_) {
    std::vector<float> hp((size_t)nx * ny * nz);
    for (int k = 0; k < nz; ++k)
      for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) hp[((size_t)k * ny + j) * nx + i] = phi_of((i + 0.5f) * dx, (j + 0.5f) * dx, (k + 0.5f) * dx);
    std::vector<float> hu((size_t)(nx + 1) * ny * nz), hv((size_t)nx * (ny + 1) * nz), hw((size_t)nx * ny * (nz + 1));
    float a[3];
    for (int k = 0; k < nz; ++k)
      for (int j = 0; j < ny; ++j)
        for (int i = 0; i <= nx; ++i) {
          vel_of(i * dx, (j + 0.5f) * dx, (k + 0.5f) * dx, a);
          hu[((size_t)k * ny + j) * (nx + 1) + i] = a[0];
        }
    for (int k = 0; k < nz; ++k)
      for (int j = 0; j <= ny; ++j)
        for (int i = 0; i < nx; ++i) {
          vel_of((i + 0.5f) * dx, j * dx, (k + 0.5f) * dx, a);
          hv[((size_t)k * (ny + 1) + j) * nx + i] = a[1];
        }
    for (int k = 0; k <= nz; ++k)
      for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
          vel_of((i + 0.5f) * dx, (j + 0.5f) * dx, k * dx, a);
          hw[((size_t)k * ny + j) * nx + i] = a[2];
        }
    phi = device_copy(hp), u = device_copy(hu), v = device_copy(hv), w = device_copy(hw);
    fu = device_copy(std::vector<uint8_t>(hu.size(), 3));
    fv = device_copy(std::vector<uint8_t>(hv.size(), 3));
    fw = device_copy(std::vector<uint8_t>(hw.size(), 3));
  }
  ~LiquidGrids() {
    for (float* p : {phi, u, v, w}) cudaFree(p);
    for (uint8_t* p : {fu, fv, fw}) cudaFree(p);
  }
  WwLiquidGrids view() const {
    WwLiquidGrids g;
    g.phi = phi, g.u = u, g.v = v, g.w = w, g.u_old = u, g.v_old = v, g.w_old = w;
    g.flags_u = fu, g.flags_v = fv, g.flags_w = fw;
    return g;
  }
};

// ---- air step ----------------------------------------------------------------------------

const LiquidGrids& air_scene() {
  static const LiquidGrids g(
      256, 128, 128, 0.02f, [](float, float y, float) { return y - 0.85f; },
      [](float x, float y, float z, float a[3]) {
        a[0] = 1.5f * std::sin(3.0f * z);
        a[1] = 0.4f * std::cos(2.0f * x) - 0.2f * y;
        a[2] = 0.8f;
      });
  return g;
}

// Arguments: downsample, substep.
void BM_AirStep(benchmark::State& state) {
  const LiquidGrids& g = air_scene();
  Stream st;
  OndrixAirField air;
  AirAdvectConfig c;
  c.enabled = 1;
  c.downsample = (int)state.range(0);
  air.set_config(c);
  MovingCollider hull{};
  WwMeshColliders meshes;
  reset_mesh_collider_view(&meshes.liquid);
  GpuForcesView forces{};
  const int substep = (int)state.range(1);
  for (auto _ : state) {
    air.step(1.0f / 96.0f, 0, substep, g.nx, g.ny, g.nz, g.dx, 63u, hull, RigidPose{}, meshes, forces, g.phi, g.u, g.fu,
             g.v, g.fv, g.w, g.fw, st.s);
    cudaStreamSynchronize(st.s);
  }
  state.counters["air_cells"] = (double)air.nx * air.ny * air.nz;
  state.counters["pressure_iters"] = air_pressure_iterations(c.pressure_iters, substep);
}
BENCHMARK(BM_AirStep)
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Yardstick: read three velocity grids and write three, with oneTBB, over the air cells of
// downsample 2.
void BM_AirGridPassTbb(benchmark::State& state) {
  const size_t cells = (size_t)128 * 64 * 64;
  std::vector<float> a(cells, 1.0f), b(cells, 2.0f), c(cells, 3.0f), x(cells), y(cells), z(cells);
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, cells, 4096), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) {
        x[i] = a[i] * 0.99f;
        y[i] = b[i] * 0.99f;
        z[i] = c[i] * 0.99f;
      }
    });
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["air_cells"] = (double)cells;
}
BENCHMARK(BM_AirGridPassTbb)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- compaction ---------------------------------------------------------------------------

constexpr int kCompactCount = 2000000;

void BM_CompactHalfDead(benchmark::State& state) {
  Stream st;
  WhitewaterSolver s;
  WhitewaterConfig c;
  c.enabled = 1;
  c.capacity = kCompactCount;
  s.init(64, 64, 64, 0.05f, -9.81f, 1u, c, st.s);
  std::vector<float> life(kCompactCount);
  for (int i = 0; i < kCompactCount; ++i) life[i] = (i % 2) ? 0.0f : 1.0f;
  float* d_pattern = device_copy(life);
  for (auto _ : state) {
    state.PauseTiming();
    cudaMemcpyAsync(s.d_life_left, d_pattern, life.size() * sizeof(float), cudaMemcpyDeviceToDevice, st.s);
    cudaStreamSynchronize(st.s);
    s.live_count = kCompactCount;
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.compact_dead());
    cudaStreamSynchronize(st.s);
  }
  cudaFree(d_pattern);
  state.counters["particles"] = kCompactCount;
}
BENCHMARK(BM_CompactHalfDead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same stable compaction of ten float, three word and one byte channel with oneTBB.
void BM_CompactHalfDeadTbb(benchmark::State& state) {
  const size_t n = kCompactCount;
  std::vector<std::vector<float>> f(10, std::vector<float>(n, 1.0f)), ft(10, std::vector<float>(n));
  std::vector<std::vector<uint32_t>> u(3, std::vector<uint32_t>(n, 7u)), ut(3, std::vector<uint32_t>(n));
  std::vector<uint8_t> st(n, 1), stt(n);
  std::vector<int32_t> scan(n);
  for (size_t i = 0; i < n; ++i) f[6][i] = (i % 2) ? 0.0f : 1.0f;  // remaining life
  for (auto _ : state) {
    const int32_t kept = tbb::parallel_scan(
        tbb::blocked_range<size_t>(0, n, 16384), 0,
        [&](const tbb::blocked_range<size_t>& r, int32_t sum, bool final) {
          for (size_t i = r.begin(); i != r.end(); ++i) {
            if (final) scan[i] = sum;
            sum += f[6][i] > 0.0f ? 1 : 0;
          }
          return sum;
        },
        [](int32_t a, int32_t b) { return a + b; });
    // One channel at a time, as the solver does.
    auto scatter = [&](const auto& src, auto& dst) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 16384), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i != r.end(); ++i)
          if (f[6][i] > 0.0f) dst[scan[i]] = src[i];
      });
    };
    for (int c = 0; c < 10; ++c) scatter(f[c], ft[c]);
    for (int c = 0; c < 3; ++c) scatter(u[c], ut[c]);
    scatter(st, stt);
    benchmark::DoNotOptimize(kept);
    benchmark::DoNotOptimize(ft[0].data());
  }
  state.counters["particles"] = (double)n;
}
BENCHMARK(BM_CompactHalfDeadTbb)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- emission -----------------------------------------------------------------------------

const LiquidGrids& emission_scene() {
  // A sheet at y = 0.64 with crests along x, sheared below its surface.
  static const LiquidGrids g(
      128, 64, 128, 0.02f,
      [](float x, float y, float z) {
        const float crest = 0.06f * std::exp(-std::pow(std::sin(4.0f * x + 1.5f * z) / 0.25f, 2.0f));
        return y - 0.64f - crest;
      },
      [](float x, float y, float z, float a[3]) {
        a[0] = 5.0f + 40.0f * std::fmin(y - 0.64f, 0.0f);
        a[1] = 2.0f * std::cos(4.0f * x + 1.5f * z);
        a[2] = 0.5f;
      });
  return g;
}

void prepare_emitter(WhitewaterSolver& s, cudaStream_t stream) {
  const LiquidGrids& g = emission_scene();
  WhitewaterConfig c;
  c.enabled = 1;
  c.capacity = 4000000;
  s.init(g.nx, g.ny, g.nz, g.dx, -9.81f, 1u, c, stream);
}

int emit_once(WhitewaterSolver& s, int frame) {
  const LiquidGrids& g = emission_scene();
  MovingCollider hull{};
  WwMeshColliders meshes;
  reset_mesh_collider_view(&meshes.liquid);
  MeshColliderView no_sink;
  reset_mesh_collider_view(&no_sink);
  s.live_count = 0;
  return s.emit_particles(1.0f / 48.0f, 0.0f, frame, 0, hull, RigidPose{}, g.view(), 0u, meshes, no_sink, false);
}

void BM_EmissionPhase(benchmark::State& state) {
  Stream st;
  WhitewaterSolver s;
  prepare_emitter(s, st.s);
  int frame = 2, emitted = 0;
  for (auto _ : state) {
    emitted = emit_once(s, frame++);
    cudaStreamSynchronize(st.s);
  }
  state.counters["sites"] = s.last_emit_sites;
  state.counters["emitted"] = emitted;
}
BENCHMARK(BM_EmissionPhase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmissionSiteOrder(benchmark::State& state) {
  Stream st;
  WhitewaterSolver s;
  prepare_emitter(s, st.s);
  emit_once(s, 2);
  const int sites = s.last_emit_sites;
  for (auto _ : state) {
    s.order_emit_sites(sites);
    cudaStreamSynchronize(st.s);
  }
  state.counters["sites"] = sites;
}
BENCHMARK(BM_EmissionSiteOrder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
