// Pressure solver benchmarks: iterations, final relative residual and time per solve at
// tolerance 1e-5, for liquid in the lower 60 % of an n^3 closed box, for a dam-break column that
// fills 5 % of its box, and for thin 256x16x256 basins whose coarsest level is too large for the
// shared-memory solve. Two right-hand sides: the negative divergence of a random face velocity
// field (zero flux through the closed walls), and the gravity step of a pool at rest (every
// interior vertical face moving down by one unit; only the bottom layer is out of balance, and
// the pressure that answers it grows with depth, which is where float arithmetic runs out).
//
// Each case runs two methods side by side: the earlier one (plain coarse-grid correction,
// iterating until the recurrence's residual reaches the tolerance) and the current one (doubled
// coarse-grid correction, stopping also at float's floor). Every solve starts from zero. The
// first solve of a solver also captures its graphs: it is reported as cold_ms; the timed
// iterations are warm solves. Beside the solver's own residual (`residual`, from its float
// recurrence) stands `true_residual`, |b - A x| / |b| recomputed in double from the float x.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/device/ondrix_gpu.cuh"
#include "pressure/mg_pcg.cuh"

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

enum Rhs { kRandom = 0, kPool = 1 };
enum Method { kEarlier = 0, kCurrent = 1 };

template <class T>
std::vector<T> download(const T* d, size_t n) {
  std::vector<T> h(n);
  check(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), "download");
  return h;
}

// |b - A x| / |b| in double over the active cells, with the level-0 operator the solver built
// (its diagonal, and its couplings in face-weight form; unit couplings otherwise).
double true_relative_residual(const mg::MGPCGSolver& solver, const std::vector<float>& b, const float* d_x) {
  const mg::Level& l = solver.levels[0];
  const size_t cells = size_t(l.cells);
  const std::vector<float> diag = download(l.diag, cells), x = download(d_x, cells);
  std::vector<float> fu, fv, fw;
  if (l.face_u) fu = download(l.face_u, cells), fv = download(l.face_v, cells), fw = download(l.face_w, cells);
  const size_t sx = 1, sy = size_t(l.nx), sz = size_t(l.nx) * l.ny;
  double rr = 0.0, bb = 0.0;
  for (int k = 0; k < l.nz; ++k)
    for (int j = 0; j < l.ny; ++j)
      for (int i = 0; i < l.nx; ++i) {
        const size_t c = k * sz + j * sy + i;
        if (!(diag[c] > 0.0f)) continue;
        auto coupling = [&](const std::vector<float>& f, size_t at) { return f.empty() ? 1.0 : (double)f[at]; };
        double ax = (double)diag[c] * x[c];
        if (i > 0) ax -= coupling(fu, c - sx) * x[c - sx];
        if (i < l.nx - 1) ax -= coupling(fu, c) * x[c + sx];
        if (j > 0) ax -= coupling(fv, c - sy) * x[c - sy];
        if (j < l.ny - 1) ax -= coupling(fv, c) * x[c + sy];
        if (k > 0) ax -= coupling(fw, c - sz) * x[c - sz];
        if (k < l.nz - 1) ax -= coupling(fw, c) * x[c + sz];
        const double r = (double)b[c] - ax;
        rr += r * r;
        bb += (double)b[c] * b[c];
      }
  return bb > 0.0 ? std::sqrt(rr / bb) : 0.0;
}

// Liquid where inside(i, j, k); closed box; b = -div(u) for u on the faces between cells.
template <class Inside>
void run(benchmark::State& state, int nx, int ny, int nz, bool weights, Rhs rhs, Method method, Inside inside) {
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
          const float u = rhs == kRandom ? signed_rand(1, f) : 0.0f;
          b[c] -= u;
          b[c - 1] += u;
        }
        if (j > 0) {
          const float v = rhs == kRandom ? signed_rand(1, f + 1) : -1.0f;
          b[c] -= v;
          b[c - nx] += v;
        }
        if (k > 0) {
          const float w = rhs == kRandom ? signed_rand(1, f + 2) : 0.0f;
          b[c] -= w;
          b[c - size_t(nx) * ny] += w;
        }
      }
  for (size_t c = 0; c < cells; ++c)
    if (!(phi[c] < 0.0f)) b[c] = 0.0f;  // as the solver masks it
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
  solver.prolongation_scale = method == kCurrent ? 2.0f : 1.0f;
  solver.stop_at_float_floor = method == kCurrent;

  int iters = 0;
  float residual = 0.0f;
  auto solve_from_zero = [&] {
    check(cudaMemsetAsync(d_x, 0, cells * 4, stream), "x clear");
    check(cudaStreamSynchronize(stream), "sync");
    const auto t0 = std::chrono::steady_clock::now();
    solver.solve(d_phi, d_b, d_x, 200, 1e-5f, iters, residual, d_w[0], d_w[1], d_w[2], 63u);
    check(cudaStreamSynchronize(stream), "sync");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  const double cold_ms = solve_from_zero();  // captures the graphs
  for (auto _ : state) {
    state.PauseTiming();
    check(cudaMemsetAsync(d_x, 0, cells * 4, stream), "x clear");
    check(cudaStreamSynchronize(stream), "sync");
    state.ResumeTiming();
    solver.solve(d_phi, d_b, d_x, 200, 1e-5f, iters, residual, d_w[0], d_w[1], d_w[2], 63u);
    check(cudaStreamSynchronize(stream), "sync");
  }
  state.counters["cold_ms"] = cold_ms;
  state.counters["iterations"] = iters;
  state.counters["residual"] = residual;
  state.counters["true_residual"] = true_relative_residual(solver, b, d_x);
  state.counters["levels"] = (double)solver.levels.size();

  solver.release();
  for (void* p : {(void*)d_ws, (void*)d_phi, (void*)d_b, (void*)d_x, (void*)d_w[0], (void*)d_w[1], (void*)d_w[2]})
    if (p) cudaFree(p);
  cudaStreamDestroy(stream);
}

// The last two arguments of each benchmark are the right-hand side (0 random, 1 pool) and the
// method (0 earlier, 1 current).

// Liquid in the lower 60 % of an n^3 closed box; args: n, face weights (all open) or not.
void BM_Box60(benchmark::State& state) {
  const int n = (int)state.range(0);
  const int depth = (int)(0.6 * n);
  run(state, n, n, n, state.range(1) != 0, Rhs(state.range(2)), Method(state.range(3)),
      [&](int, int j, int) { return j < depth; });
}

// Dam break: a column a quarter of the box wide, half high and 0.4 deep (5 % of the box).
void BM_DamBreak5(benchmark::State& state) {
  const int n = (int)state.range(0);
  run(state, n, n, n, false, Rhs(state.range(1)), Method(state.range(2)),
      [&](int i, int j, int k) { return i < n / 4 && j < n / 2 && k < (2 * n) / 5; });
}

// Thin basins 256x16x256 whose coarsest level (64x4x64) is solved by red-black sweeps in
// global memory: liquid in the lower 60 % (kind 0), or a nearly full tank with a 32x32 pocket
// of air under the lid (kind 1). Args: kind, face weights, right-hand side, method.
void BM_ThinBasin(benchmark::State& state) {
  const Rhs rhs = Rhs(state.range(2));
  const Method method = Method(state.range(3));
  if (state.range(0) == 0) {
    run(state, 256, 16, 256, state.range(1) != 0, rhs, method, [](int, int j, int) { return j < 10; });
  } else {
    run(state, 256, 16, 256, state.range(1) != 0, rhs, method,
        [](int i, int j, int k) { return !(j == 15 && i < 32 && k < 32); });
  }
}

BENCHMARK(BM_Box60)
    ->ArgsProduct({{64, 128, 256}, {0}, {kRandom, kPool}, {kEarlier, kCurrent}})
    ->Args({128, 1, kRandom, kEarlier})
    ->Args({128, 1, kRandom, kCurrent})
    ->Args({128, 1, kPool, kEarlier})
    ->Args({128, 1, kPool, kCurrent})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_DamBreak5)
    ->ArgsProduct({{64, 128, 256}, {kRandom, kPool}, {kEarlier, kCurrent}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_ThinBasin)
    ->ArgsProduct({{0, 1}, {1}, {kRandom, kPool}, {kEarlier, kCurrent}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
