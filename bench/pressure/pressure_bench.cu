// Pressure solver benchmarks: iterations, final relative residual and time per solve at
// tolerance 1e-5 for liquid in the lower 60 % of an n^3 closed box, for a dam-break column that
// fills 5 % of its box, and for a thin 256x16x256 basin whose coarsest level is too large for
// the shared-memory solve. The right-hand side is the negative divergence of a random face
// velocity field (zero flux through the closed walls); every solve starts from zero.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/ondrix_gpu.cuh"
#include "mg_pcg.cuh"

namespace {

uint32_t hash_u32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}
float signed_rand(uint32_t seed, uint64_t i) {
  return (hash_u32(seed * 0x9e3779b9u + (uint32_t)i + (uint32_t)(i >> 32) * 0x85ebca6bu) >> 8) *
             (2.0f / 16777216.0f) -
         1.0f;
}

void check(cudaError_t e, const char* what) {
  if (e != cudaSuccess) {
    std::fprintf(stderr, "%s: %s\n", what, cudaGetErrorString(e));
    std::abort();
  }
}

// Liquid where inside(i, j, k); closed box; b = -div(u) for random u on faces between cells.
template <class Inside>
void run(benchmark::State& state, int nx, int ny, int nz, bool weights, Inside inside) {
  const size_t cells = size_t(nx) * ny * nz;
  std::vector<float> phi(cells), b(cells, 0.0f);
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) phi[(size_t(k) * ny + j) * nx + i] = inside(i, j, k) ? -0.5f : 0.5f;
  // Face (i, j, k) on axis a lies between cell (i, j, k) - e_a and cell (i, j, k).
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const size_t c = (size_t(k) * ny + j) * nx + i;
        const uint64_t f = c * 3;
        if (i > 0) {
          const float u = signed_rand(1, f);
          b[c] -= u;
          b[c - 1] += u;
        }
        if (j > 0) {
          const float v = signed_rand(1, f + 1);
          b[c] -= v;
          b[c - nx] += v;
        }
        if (k > 0) {
          const float w = signed_rand(1, f + 2);
          b[c] -= w;
          b[c - size_t(nx) * ny] += w;
        }
      }
  cudaStream_t stream;
  check(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), "stream");
  mg::MGPCGSolver solver;
  solver.init(nx, ny, nz, 0.25f, 0.0f, false);
  const size_t ws = mg::workspace_bytes(solver.levels, weights);
  unsigned char* d_ws = nullptr;
  float *d_phi = nullptr, *d_b = nullptr, *d_x = nullptr, *d_w[3] = {nullptr, nullptr, nullptr};
  check(cudaMalloc(reinterpret_cast<void**>(&d_ws), ws), "workspace");
  check(cudaMalloc(reinterpret_cast<void**>(&d_phi), cells * 4), "phi");
  check(cudaMalloc(reinterpret_cast<void**>(&d_b), cells * 4), "b");
  check(cudaMalloc(reinterpret_cast<void**>(&d_x), cells * 4), "x");
  check(cudaMemcpy(d_phi, phi.data(), cells * 4, cudaMemcpyHostToDevice), "phi up");
  check(cudaMemcpy(d_b, b.data(), cells * 4, cudaMemcpyHostToDevice), "b up");
  if (weights) {
    const size_t nf[3] = {size_t(nx + 1) * ny * nz, size_t(nx) * (ny + 1) * nz, size_t(nx) * ny * (nz + 1)};
    for (int a = 0; a < 3; ++a) {
      std::vector<float> w(nf[a], 1.0f);
      check(cudaMalloc(reinterpret_cast<void**>(&d_w[a]), nf[a] * 4), "weights");
      check(cudaMemcpy(d_w[a], w.data(), nf[a] * 4, cudaMemcpyHostToDevice), "weights up");
    }
  }
  solver.bind_workspace(d_ws, ws, weights, stream);

  int iters = 0;
  float residual = 0.0f;
  for (auto _ : state) {
    state.PauseTiming();
    check(cudaMemsetAsync(d_x, 0, cells * 4, stream), "x clear");
    check(cudaStreamSynchronize(stream), "sync");
    state.ResumeTiming();
    solver.solve(d_phi, d_b, d_x, 200, 1e-5f, iters, residual, d_w[0], d_w[1], d_w[2], 63u);
  }
  state.counters["iterations"] = iters;
  state.counters["residual"] = residual;
  state.counters["levels"] = (double)solver.levels.size();
  state.counters["coarsest_cells"] = solver.levels.back().cells;

  check(cudaStreamSynchronize(stream), "sync");
  solver.release();
  for (void* p : {(void*)d_ws, (void*)d_phi, (void*)d_b, (void*)d_x, (void*)d_w[0], (void*)d_w[1], (void*)d_w[2]})
    if (p) cudaFree(p);
  cudaStreamDestroy(stream);
}

// Liquid in the lower 60 % of an n^3 closed box; range(1) = 1 adds face weights (all open).
void BM_Box60(benchmark::State& state) {
  const int n = (int)state.range(0);
  const int depth = (int)(0.6 * n);
  run(state, n, n, n, state.range(1) != 0, [&](int, int j, int) { return j < depth; });
}

// Dam break: a column a quarter of the box wide, half high and 0.4 deep (5 % of the box).
void BM_DamBreak5(benchmark::State& state) {
  const int n = (int)state.range(0);
  run(state, n, n, n, false,
      [&](int i, int j, int k) { return i < n / 4 && j < n / 2 && k < (2 * n) / 5; });
}

// Thin basin 256x16x256, liquid in the lower 60 %: its coarsest level (64x4x64) is solved by
// red-black sweeps in global memory.
void BM_ThinBasin(benchmark::State& state) {
  run(state, 256, 16, 256, state.range(0) != 0, [](int, int j, int) { return j < 10; });
}

BENCHMARK(BM_Box60)->Args({64, 0})->Args({128, 0})->Args({256, 0})->Args({128, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_DamBreak5)->Arg(128)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ThinBasin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
