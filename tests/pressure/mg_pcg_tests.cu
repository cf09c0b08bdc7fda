// Tests of the multigrid-preconditioned CG pressure solver: level lists and workspace sizes,
// limit and misuse messages, agreement with a direct solve of an independently assembled
// matrix (liquid under a free surface, with and without face weights), device-reduced residuals
// on a large grid, the stop at float's floor, the early exits, breakdowns (updates beyond
// float's range among them), graph replay against the timed path, graph recapture (new
// arrays, changed parameters), the stop decided on the device at the first update that meets
// the tolerance, what a solve costs the host, a solve begun after an abandoned one, and the
// reuse solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/ondrix_core_internal.h"
#include "pressure/mg_pcg.cuh"
#if defined(ONDRIX_BACKEND_HOST)
#include "cuda_host/test_api.h"
#endif

namespace {

// ---- problems ---------------------------------------------------------------------------------

struct Problem {
  int nx = 0, ny = 0, nz = 0;
  unsigned mask = 63;
  bool weights = false;
  float theta_min = 0.25f;
  std::vector<float> phi, wu, wv, ww, b;
  int cells() const { return nx * ny * nz; }
  int at(int i, int j, int k) const { return (k * ny + j) * nx + i; }
};

uint32_t hash_u32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}
float unit_rand(uint32_t seed, uint32_t i) { return (hash_u32(seed * 0x9e3779b9u + i) >> 8) * (1.0f / 16777216.0f); }

// Liquid in the lower ~60 % of the box under a wavy free surface, with a few airborne droplets
// and an air bubble; with weights, random open fractions and one liquid cell shut in by
// covered faces. Random right-hand side on every cell (air cells are masked by the solver).
Problem make_problem(int nx, int ny, int nz, unsigned mask, bool weights, uint32_t seed = 1) {
  Problem p;
  p.nx = nx;
  p.ny = ny;
  p.nz = nz;
  p.mask = mask;
  p.weights = weights;
  p.phi.resize(p.cells());
  p.b.resize(p.cells());
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const float h = 0.6f * ny + 1.3f * std::sin(0.7f * i) * std::cos(0.5f * k);
        p.phi[p.at(i, j, k)] = (j + 0.5f) - h;
      }
  p.phi[p.at(nx / 2, ny - 2, nz / 2)] = -0.3f;  // droplet
  p.phi[p.at(2, ny - 3, 1)] = -0.2f;            // droplet
  p.phi[p.at(nx / 3, 2, nz / 3)] = 0.4f;        // bubble
  for (int c = 0; c < p.cells(); ++c) p.b[c] = unit_rand(seed, c) * 2.0f - 1.0f;
  if (weights) {
    p.wu.resize(size_t(nx + 1) * ny * nz);
    p.wv.resize(size_t(nx) * (ny + 1) * nz);
    p.ww.resize(size_t(nx) * ny * (nz + 1));
    auto fill = [&](std::vector<float>& w, uint32_t s) {
      for (size_t f = 0; f < w.size(); ++f) {
        const float r = unit_rand(seed + s, (uint32_t)f);
        w[f] = r < 0.5f ? 1.0f : 0.05f + 0.95f * unit_rand(seed + s + 7, (uint32_t)f);
      }
    };
    fill(p.wu, 11);
    fill(p.wv, 23);
    fill(p.ww, 37);
    // Corner cell (1, 0, 1): every face covered, so it has no coupling at all.
    const int i = 1, j = 0, k = 1;
    p.wu[(k * ny + j) * (nx + 1) + i] = 0.0f;
    p.wu[(k * ny + j) * (nx + 1) + i + 1] = 0.0f;
    p.wv[(k * (ny + 1) + j) * nx + i] = 0.0f;
    p.wv[(k * (ny + 1) + j + 1) * nx + i] = 0.0f;
    p.ww[(k * ny + j) * nx + i] = 0.0f;
    p.ww[((k + 1) * ny + j) * nx + i] = 0.0f;
  }
  return p;
}

// ---- reference: independent assembly and a banded Cholesky solve in double ---------------------

struct Reference {
  std::vector<int> index;  // cell -> active row, -1 when inactive
  std::vector<int> cell_of;
  std::vector<double> diag;
  std::vector<double> cu, cv, cw;  // couplings to +x, +y, +z (per cell)
  std::vector<double> x;           // solution on cells (0 inactive)
};

double theta_of(const Problem& p, int i, int j, int k, int side) {
  auto liquid = [&](int a, int b, int c) {
    return a >= 0 && b >= 0 && c >= 0 && a < p.nx && b < p.ny && c < p.nz && p.phi[p.at(a, b, c)] < 0.0f;
  };
  const int d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  bool liq[6];
  int count = 0;
  for (int s = 0; s < 6; ++s) {
    liq[s] = liquid(i + d[s][0], j + d[s][1], k + d[s][2]);
    count += liq[s];
  }
  const int opposite = side ^ 1;
  if (!liq[opposite]) return 1.0;
  for (int axis = 0; axis < 3; ++axis)
    if (axis != side / 2 && !liq[2 * axis] && !liq[2 * axis + 1]) return 1.0;
  if (count < 2) return 1.0;
  const float pc = p.phi[p.at(i, j, k)];
  const float pn = p.phi[p.at(i + d[side][0], j + d[side][1], k + d[side][2])];
  const float t = 0.0f - pc / std::max(pn - pc, 1e-6f);
  return std::min(1.0f, std::max(std::max(p.theta_min, 0.25f), t));
}

// Weight of the face on `side` of cell (i, j, k).
double face_weight(const Problem& p, int i, int j, int k, int side) {
  if (!p.weights) return 1.0;
  const int nx = p.nx, ny = p.ny;
  switch (side) {
    case 0: return p.wu[(k * ny + j) * (nx + 1) + i];
    case 1: return p.wu[(k * ny + j) * (nx + 1) + i + 1];
    case 2: return p.wv[(k * (ny + 1) + j) * nx + i];
    case 3: return p.wv[(k * (ny + 1) + j + 1) * nx + i];
    case 4: return p.ww[(k * ny + j) * nx + i];
    default: return p.ww[((k + 1) * ny + j) * nx + i];
  }
}

// Independent assembly of the operator on the active cells (no solve: x stays empty).
Reference reference_assemble(const Problem& p) {
  Reference r;
  const int n = p.cells();
  r.index.assign(n, -1);
  r.diag.assign(n, 0.0);
  r.cu.assign(n, 0.0);
  r.cv.assign(n, 0.0);
  r.cw.assign(n, 0.0);
  const int d[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
  for (int k = 0; k < p.nz; ++k)
    for (int j = 0; j < p.ny; ++j)
      for (int i = 0; i < p.nx; ++i) {
        const int c = p.at(i, j, k);
        if (!(p.phi[c] < 0.0f)) continue;
        double diag = 0.0;
        for (int s = 0; s < 6; ++s) {
          const double w = face_weight(p, i, j, k, s);
          if (!(w > 0.0)) continue;
          const int a = i + d[s][0], b = j + d[s][1], e = k + d[s][2];
          const bool inside = a >= 0 && b >= 0 && e >= 0 && a < p.nx && b < p.ny && e < p.nz;
          if (!inside) {
            if (!((p.mask >> s) & 1u)) diag += w;
          } else if (p.phi[p.at(a, b, e)] < 0.0f) {
            diag += w;
            if (s == 1) r.cu[c] = w;
            if (s == 3) r.cv[c] = w;
            if (s == 5) r.cw[c] = w;
          } else {
            diag += w / theta_of(p, i, j, k, s);
          }
        }
        if (diag > 1e-7) {
          r.diag[c] = diag;
          r.index[c] = (int)r.cell_of.size();
          r.cell_of.push_back(c);
        }
      }
  return r;
}

Reference reference_solve(const Problem& p) {
  Reference r = reference_assemble(p);
  const int n = p.cells();
  // Symmetric band matrix over active rows; bandwidth at most nx*ny rows.
  const int m = (int)r.cell_of.size();
  int bw = 0;
  auto couple = [&](int c, int nbr) {
    if (r.index[c] >= 0 && r.index[nbr] >= 0) bw = std::max(bw, std::abs(r.index[nbr] - r.index[c]));
  };
  for (int c = 0; c < n; ++c) {
    if (r.cu[c] > 0) couple(c, c + 1);
    if (r.cv[c] > 0) couple(c, c + p.nx);
    if (r.cw[c] > 0) couple(c, c + p.nx * p.ny);
  }
  // band[row][bw + col - row] for col in [row - bw, row].
  std::vector<double> band(size_t(m) * (bw + 1), 0.0);
  auto A = [&](int row, int col) -> double& { return band[size_t(row) * (bw + 1) + bw + col - row]; };
  for (int row = 0; row < m; ++row) A(row, row) = r.diag[r.cell_of[row]];
  auto set_off = [&](int c, int nbr, double w) {
    const int a = r.index[c], b = r.index[nbr];
    if (a < 0 || b < 0) return;
    A(std::max(a, b), std::min(a, b)) = -w;
  };
  for (int c = 0; c < n; ++c) {
    if (r.cu[c] > 0) set_off(c, c + 1, r.cu[c]);
    if (r.cv[c] > 0) set_off(c, c + p.nx, r.cv[c]);
    if (r.cw[c] > 0) set_off(c, c + p.nx * p.ny, r.cw[c]);
  }
  for (int row = 0; row < m; ++row) {  // band Cholesky, lower factor in place
    for (int col = std::max(0, row - bw); col <= row; ++col) {
      double s = A(row, col);
      for (int t = std::max(0, row - bw); t < col; ++t)
        if (col - t <= bw) s -= A(row, t) * A(col, t);
      if (col == row) {
        EXPECT_GT(s, 0.0) << "reference matrix not positive definite";
        A(row, row) = std::sqrt(s);
      } else {
        A(row, col) = s / A(col, col);
      }
    }
  }
  std::vector<double> y(m);
  for (int row = 0; row < m; ++row) {
    double s = p.b[r.cell_of[row]];
    for (int t = std::max(0, row - bw); t < row; ++t) s -= A(row, t) * y[t];
    y[row] = s / A(row, row);
  }
  for (int row = m - 1; row >= 0; --row) {
    double s = y[row];
    for (int t = row + 1; t <= std::min(m - 1, row + bw); ++t) s -= A(t, row) * y[t];
    y[row] = s / A(row, row);
  }
  r.x.assign(n, 0.0);
  for (int row = 0; row < m; ++row) r.x[r.cell_of[row]] = y[row];
  return r;
}

// Relative residual |b - A x| / |b| over the reference's active cells.
double reference_residual(const Problem& p, const Reference& r, const std::vector<float>& x,
                          const std::vector<float>& b) {
  double rr = 0.0, bb = 0.0;
  for (int c = 0; c < p.cells(); ++c) {
    if (r.index[c] < 0) continue;
    const int i = c % p.nx, j = (c / p.nx) % p.ny, k = c / (p.nx * p.ny);
    double ax = r.diag[c] * x[c];
    if (i > 0) ax -= r.cu[c - 1] * x[c - 1];
    if (i < p.nx - 1) ax -= r.cu[c] * x[c + 1];
    if (j > 0) ax -= r.cv[c - p.nx] * x[c - p.nx];
    if (j < p.ny - 1) ax -= r.cv[c] * x[c + p.nx];
    const int sxy = p.nx * p.ny;
    if (k > 0) ax -= r.cw[c - sxy] * x[c - sxy];
    if (k < p.nz - 1) ax -= r.cw[c] * x[c + sxy];
    rr += (b[c] - ax) * (b[c] - ax);
    bb += double(b[c]) * b[c];
  }
  return std::sqrt(rr / bb);
}

// ---- device fixture ---------------------------------------------------------------------------

template <class T>
T* upload(const std::vector<T>& h) {
  void* d = nullptr;
  EXPECT_EQ(cudaMalloc(&d, std::max<size_t>(h.size(), 1) * sizeof(T)), cudaSuccess);
  if (!h.empty()) {
    EXPECT_EQ(cudaMemcpy(d, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  return static_cast<T*>(d);
}
template <class T>
std::vector<T> download(const T* d, size_t n) {
  std::vector<T> h(n);
  EXPECT_EQ(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

// A solver bound to its own workspace with a problem's inputs on the device.
struct Rig {
  const Problem& p;
  mg::MGPCGSolver solver;
  cudaStream_t stream = nullptr;
  unsigned char* workspace = nullptr;
  float *phi = nullptr, *wu = nullptr, *wv = nullptr, *ww = nullptr, *b = nullptr, *x = nullptr;

  explicit Rig(const Problem& prob, bool timing = false) : p(prob) {
    EXPECT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    solver.init(p.nx, p.ny, p.nz, p.theta_min, 0.0f, timing);
    const size_t bytes = mg::workspace_bytes(solver.levels, p.weights);
    EXPECT_EQ(cudaMalloc(reinterpret_cast<void**>(&workspace), bytes), cudaSuccess);
    solver.bind_workspace(workspace, bytes, p.weights, stream);
    phi = upload(p.phi);
    b = upload(p.b);
    x = upload(std::vector<float>(p.cells(), 0.0f));
    if (p.weights) {
      wu = upload(p.wu);
      wv = upload(p.wv);
      ww = upload(p.ww);
    }
  }
  ~Rig() {
    cudaStreamSynchronize(stream);
    solver.release();
    for (void* d : {(void*)workspace, (void*)phi, (void*)wu, (void*)wv, (void*)ww, (void*)b, (void*)x})
      if (d) cudaFree(d);
    cudaStreamDestroy(stream);
  }
  // Solves into `dst` (default: x) from the values it holds.
  void solve(int max_iters, float tol, int& iters, float& residual, float* dst = nullptr, const float* rhs = nullptr) {
    solver.solve(phi, rhs ? rhs : b, dst ? dst : x, max_iters, tol, iters, residual, wu, wv, ww, p.mask);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  }
  std::vector<float> get(const float* d) { return download(d, p.cells()); }
  void put(float* d, const std::vector<float>& h) {
    ASSERT_EQ(cudaMemcpy(d, h.data(), h.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  }
};

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no exception>";
}

// ---- level lists and workspace ----------------------------------------------------------------

TEST(MgLevels, LevelListsAndWorkspaceSizes) {
  struct Case {
    int nx, ny, nz;
    std::vector<std::array<int, 3>> dims;
    size_t bytes_mf, bytes_col;  // 0: not checked
  };
  const std::vector<Case> cases = {
      {64, 64, 64, {{64, 64, 64}, {32, 32, 32}, {16, 16, 16}, {8, 8, 8}}, 6139904, 9285632},
      {100, 50, 30, {{100, 50, 30}, {50, 25, 15}, {25, 13, 8}, {13, 7, 4}}, 3522560, 5322752},
      {256, 128, 128, {{256, 128, 128}, {128, 64, 64}, {64, 32, 32}, {32, 16, 16}, {16, 8, 8}, {8, 4, 4}}, 0, 0},
      {12, 8, 8, {{12, 8, 8}}, 0, 0},
      {13, 8, 8, {{13, 8, 8}, {7, 4, 4}}, 0, 0},
      {100, 4, 100, {{100, 4, 100}}, 0, 0},
      {2048, 640, 640,
       {{2048, 640, 640}, {1024, 320, 320}, {512, 160, 160}, {256, 80, 80}, {128, 40, 40}, {64, 20, 20},
        {32, 10, 10}, {16, 5, 5}},
       0, 0},
      {1024, 1024, 1024,
       {{1024, 1024, 1024}, {512, 512, 512}, {256, 256, 256}, {128, 128, 128}, {64, 64, 64}, {32, 32, 32},
        {16, 16, 16}, {8, 8, 8}},
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nx) + "x" + std::to_string(c.ny) + "x" + std::to_string(c.nz));
    std::vector<mg::Level> levels;
    mg::build_level_list(c.nx, c.ny, c.nz, levels);
    ASSERT_EQ(levels.size(), c.dims.size());
    for (size_t l = 0; l < levels.size(); ++l) {
      EXPECT_EQ(levels[l].nx, c.dims[l][0]);
      EXPECT_EQ(levels[l].ny, c.dims[l][1]);
      EXPECT_EQ(levels[l].nz, c.dims[l][2]);
      EXPECT_EQ(levels[l].cells, c.dims[l][0] * c.dims[l][1] * c.dims[l][2]);
    }
    if (c.bytes_mf) {
      EXPECT_EQ(mg::workspace_bytes(levels, false), c.bytes_mf);
      EXPECT_EQ(mg::workspace_bytes(levels, true), c.bytes_col);
    }
  }
}

TEST(MgLevels, LimitAndMisuseMessages) {
  std::vector<mg::Level> levels;
  EXPECT_EQ(message_of([&] { mg::build_level_list(2048, 1024, 1024, levels); }),
            "MG level 0 cell count 2147483648 exceeds 32-bit index limit");
  EXPECT_TRUE(levels.empty());
  EXPECT_EQ(message_of([&] { mg::build_level_list(0, 64, 64, levels); }),
            "MG level 0 cell count 0 exceeds 32-bit index limit");

  mg::MGPCGSolver solver;
  solver.init(64, 64, 64, 0.25f, 0.0f, false);
  static unsigned char dummy[256];
  EXPECT_EQ(message_of([&] { solver.bind_workspace(dummy, 6139903, false, nullptr); }),
            "MGPCGSolver workspace too small (6139903 < 6139904)");
  EXPECT_EQ(solver.d_r, nullptr);
  EXPECT_EQ(solver.levels[0].diag, nullptr);

  // has_col mismatch leaves x untouched.
  Problem p = make_problem(12, 8, 8, 63, false);
  Rig rig(p);
  std::vector<float> before(p.cells(), 3.5f);
  rig.put(rig.x, before);
  float* w = upload(std::vector<float>(size_t(13) * 9 * 9, 1.0f));
  int iters = -1;
  float res = -1.0f;
  EXPECT_EQ(message_of([&] { rig.solver.solve(rig.phi, rig.b, rig.x, 10, 1e-5f, iters, res, w, w, w, 63); }),
            "MGPCGSolver has_col mismatch (1 vs 0)");
  EXPECT_EQ(message_of([&] { rig.solver.solve_reuse_hierarchy(rig.b, rig.x, true); }),
            "MGPCGSolver solve_reuse_hierarchy has_col mismatch (1 vs 0)");
  EXPECT_EQ(rig.get(rig.x), before);
  EXPECT_EQ(iters, -1);
  cudaFree(w);

  Problem pc = make_problem(12, 8, 8, 63, true);
  Rig rig_col(pc);
  EXPECT_EQ(message_of([&] {
              rig_col.solver.solve(rig_col.phi, rig_col.b, rig_col.x, 10, 1e-5f, iters, res, nullptr, nullptr,
                                   nullptr, 63);
            }),
            "MGPCGSolver has_col mismatch (0 vs 1)");
}

#if defined(ONDRIX_BACKEND_HOST)
// A failing CUDA call throws the CUDA error type naming this unit; init then holds nothing.
TEST(MgLevels, AllocationFailureNamesTheUnit) {
  struct ClearInjection {
    ~ClearInjection() { cuda_host::testing::fail_allocation_after(-1); }
  } clear;
  cuda_host::testing::fail_allocation_after(1);  // device scalars succeed, the host copy fails
  mg::MGPCGSolver solver;
  try {
    solver.init(16, 16, 16, 0.25f, 0.0f, false);
    ADD_FAILURE() << "init succeeded";
  } catch (const OndrixCudaError& e) {
    EXPECT_EQ(e.code, cudaErrorMemoryAllocation);
    EXPECT_NE(std::string(e.what()).find("src/pressure/mg_pcg:"), std::string::npos) << e.what();
  }
  EXPECT_EQ(solver.d_scalars, nullptr);
  EXPECT_EQ(solver.h_scalars, nullptr);
  EXPECT_TRUE(solver.levels.empty());
}
#endif

// ---- convergence against a direct solve -------------------------------------------------------

struct ConvergenceCase {
  const char* name;
  int nx, ny, nz;
  unsigned mask;
  bool weights;
  float theta_min;
  float prolongation_scale;
};

void PrintTo(const ConvergenceCase& c, std::ostream* os) { *os << c.name; }

class MgConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(MgConvergence, AgreesWithDirectSolve) {
  const ConvergenceCase& c = GetParam();
  Problem p = make_problem(c.nx, c.ny, c.nz, c.mask, c.weights);
  p.theta_min = c.theta_min;
  const Reference ref = reference_solve(p);
  Rig rig(p);
  rig.solver.prolongation_scale = c.prolongation_scale;
  int iters = 0;
  float residual = 0.0f;
  rig.solve(200, 1e-6f, iters, residual);
  const std::vector<float> x = rig.get(rig.x);
  EXPECT_LE(residual, 1e-6f);
  EXPECT_GE(iters, 1);
  EXPECT_LE(iters, 20) << "multigrid preconditioner is not effective";

  double err = 0.0, norm = 0.0;
  for (int i = 0; i < p.cells(); ++i) {
    if (ref.index[i] < 0) {
      EXPECT_EQ(x[i], 0.0f) << "inactive cell " << i;
      continue;
    }
    err = std::max(err, std::abs(x[i] - ref.x[i]));
    norm = std::max(norm, std::abs(ref.x[i]));
  }
  EXPECT_LE(err / norm, 2e-5) << "iterations " << iters;
  // The solver's own residual agrees with the one of the reference matrix.
  std::vector<float> b = p.b;
  for (int i = 0; i < p.cells(); ++i)
    if (ref.index[i] < 0) b[i] = 0.0f;
  EXPECT_LE(reference_residual(p, ref, x, b), 5e-6);
  if (c.weights) {
    EXPECT_LT(ref.index[p.at(1, 0, 1)], 0) << "shut-in liquid cell should be inactive";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, MgConvergence,
    ::testing::Values(ConvergenceCase{"closed_box_three_levels", 28, 18, 10, 63, false, 0.25f, 1.0f},
                      ConvergenceCase{"closed_box_three_levels_weights", 28, 18, 10, 63, true, 0.25f, 1.0f},
                      ConvergenceCase{"open_sides_theta_floor", 24, 12, 10, 63u & ~(1u | 8u | 32u), false, 0.05f, 1.0f},
                      ConvergenceCase{"open_sides_weights", 24, 12, 10, 63u & ~(2u | 8u | 16u), true, 0.4f, 1.0f},
                      ConvergenceCase{"single_level_matrix_free", 12, 8, 8, 63, false, 0.25f, 1.0f},
                      ConvergenceCase{"single_level_weights", 12, 8, 8, 63, true, 0.25f, 1.0f},
                      ConvergenceCase{"scaled_correction", 28, 18, 10, 63, false, 0.25f, 2.0f},
                      ConvergenceCase{"scaled_correction_weights", 28, 18, 10, 63, true, 0.25f, 2.0f}),
    [](const ::testing::TestParamInfo<ConvergenceCase>& i) { return std::string(i.param.name); });

// ---- large grids: reductions over many cells per thread ----------------------------------------

// On a grid far larger than one reducing grid covers, the residual the solver reduces on the
// device agrees with one recomputed on the host (part way and at convergence), and the solve
// converges as on small grids. With three multiprocessors the reducing kernels run twelve
// blocks over uneven ranges, the last ones empty.
TEST(MgSolve, LargeGridResidualMatchesHost) {
#if defined(ONDRIX_BACKEND_HOST)
  cuda_host::testing::DeviceConfig device;
  device.multiprocessor_count = 3;
  cuda_host::testing::configure_devices({device});
  struct Restore {
    ~Restore() { cuda_host::testing::reset(); }
  } restore;
#endif
  for (bool weights : {false, true}) {
    SCOPED_TRACE(weights ? "weights" : "matrix-free");
    Problem p = make_problem(61, 37, 45, 63, weights);
    const Reference ref = reference_assemble(p);
    std::vector<float> b = p.b;
    for (int c = 0; c < p.cells(); ++c)
      if (ref.index[c] < 0) b[c] = 0.0f;
    Rig rig(p);
    int iters = 0;
    float res = 0.0f;
    rig.solve(3, 1e-9f, iters, res);
    EXPECT_EQ(iters, 3);
    EXPECT_GT(res, 1e-4f);
    const std::vector<float> x3 = rig.get(rig.x);
    EXPECT_NEAR(res, reference_residual(p, ref, x3, b), 1e-3 * res);
    double xx = 0.0;  // the solution's norm, reduced on the device beside the residual's
    for (float v : x3) xx += double(v) * v;
    EXPECT_NEAR(rig.solver.h_scalars->xx, xx, 1e-5 * xx);

    rig.solve(100, 1e-5f, iters, res);  // on from the warm start
    EXPECT_LE(res, 1e-5f);
    EXPECT_LE(iters, 20) << "multigrid preconditioner is not effective";
    EXPECT_LE(reference_residual(p, ref, rig.get(rig.x), b), 2e-5);
  }
}

// ---- float's floor -------------------------------------------------------------------------------

// A resting pool: flat surface, every interior vertical face moving down by one unit, so that
// only the bottom layer is out of balance and the pressure grows with depth. In float the true
// residual of such a solution levels off well above 1e-9 while the recurrence keeps falling:
// the solve stops where the true residual stands, and iterating on buys nothing.
TEST(MgSolve, StopsAtFloatFloor) {
  for (bool weights : {false, true}) {
    SCOPED_TRACE(weights ? "weights" : "matrix-free");
    Problem p = make_problem(40, 40, 40, 63, weights);
    for (int k = 0; k < p.nz; ++k)
      for (int j = 0; j < p.ny; ++j)
        for (int i = 0; i < p.nx; ++i) {
          p.phi[p.at(i, j, k)] = (j + 0.5f) - 0.6f * p.ny;
          p.b[p.at(i, j, k)] = j == 0 ? -1.0f : 0.0f;
        }
    const Reference ref = reference_assemble(p);
    auto true_residual = [&](Rig& rig) { return reference_residual(p, ref, rig.get(rig.x), p.b); };

    Rig rig(p);
    int iters = 0;
    float res = 0.0f;
    rig.solve(60, 1e-9f, iters, res);
    EXPECT_GE(iters, 2);
    EXPECT_LE(iters, 10);
    EXPECT_GT(res, 1e-9f) << "stopped at the floor, not at the tolerance";
    EXPECT_TRUE(rig.solver.stopped_at_float_floor);
    const int floor_iters = iters;
    const double at_stop = true_residual(rig);
    EXPECT_LT(at_stop, 1e-3);

    // Iterating on from there leaves the true residual where it stood.
    rig.solver.stop_at_float_floor = false;
    rig.solve(10, 1e-12f, iters, res);
    EXPECT_GE(iters, 1);
    EXPECT_GT(true_residual(rig), 0.5 * at_stop);

    // Without the floor the recurrence runs on to the tolerance, for nothing.
    Rig plain(p);
    plain.solver.stop_at_float_floor = false;
    int plain_iters = 0;
    plain.solve(60, 1e-9f, plain_iters, res);
    EXPECT_GT(plain_iters, floor_iters);
    EXPECT_FALSE(plain.solver.stopped_at_float_floor);
    EXPECT_GT(true_residual(plain), 0.5 * at_stop);
  }
}

// ---- preconditioner symmetry ---------------------------------------------------------------------

// Conjugate gradients need a symmetric preconditioner: r1.M(r2) = r2.M(r1) on every path of the
// coarsest level (shared-memory solve, and red-black sweeps in global memory with and without
// couplings, the latter on a thin grid whose only level has more than 4,096 cells).
TEST(MgPreconditioner, IsSymmetric) {
  struct Case {
    const char* name;
    int nx, ny, nz;
    bool weights;
    float prolongation_scale;
  };
  const Case cases[] = {{"vcycle_matrix_free", 28, 18, 10, false, 1.0f},
                        {"vcycle_weights", 28, 18, 10, true, 1.0f},
                        {"vcycle_scaled_correction", 28, 18, 10, true, 2.0f},
                        {"sweeps_matrix_free", 12, 8, 8, false, 1.0f},
                        {"sweeps_couplings_thin", 100, 4, 100, true, 1.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Problem p = make_problem(c.nx, c.ny, c.nz, 63, c.weights);
    const bool thin = std::string(c.name) == "sweeps_couplings_thin";
    if (thin) {  // nearly full tank: only a small pocket of air, so the sweeps converge slowly
      for (int k = 0; k < p.nz; ++k)
        for (int j = 0; j < p.ny; ++j)
          for (int i = 0; i < p.nx; ++i) p.phi[p.at(i, j, k)] = (j == p.ny - 1 && i < 8 && k < 8) ? 0.5f : -0.5f;
    }
    Rig rig(p);
    rig.solver.prolongation_scale = c.prolongation_scale;
    int iters = 0;
    float res = 0;
    rig.solve(1, 1e-9f, iters, res);  // builds the operator
    if (thin) {
      ASSERT_EQ(rig.solver.levels.size(), 1u);
      ASSERT_GT(rig.solver.levels[0].cells, mg::kCoarseSharedMaxCells);
    }
    const std::vector<float> diag = rig.get(rig.solver.levels[0].diag);
    auto precondition = [&](uint32_t seed, std::vector<float>& r) {
      r.assign(p.cells(), 0.0f);
      for (int i = 0; i < p.cells(); ++i)
        if (diag[i] > 0.0f) r[i] = unit_rand(seed, i) - 0.5f;
      rig.put(rig.solver.d_r, r);
      rig.solver.emit_vcycle(0, c.weights);
      EXPECT_EQ(cudaStreamSynchronize(rig.stream), cudaSuccess);
      return rig.get(rig.solver.levels[0].x);
    };
    std::vector<float> r1, r2;
    const std::vector<float> z1 = precondition(5, r1);
    const std::vector<float> z2 = precondition(6, r2);
    double r1z2 = 0, r2z1 = 0, r1z1 = 0;
    for (int i = 0; i < p.cells(); ++i) {
      r1z2 += double(r1[i]) * z2[i];
      r2z1 += double(r2[i]) * z1[i];
      r1z1 += double(r1[i]) * z1[i];
    }
    EXPECT_GT(r1z1, 0.0);
    EXPECT_NEAR(r1z2, r2z1, 1e-5 * r1z1);
  }
}

// ---- early exits -------------------------------------------------------------------------------

TEST(MgSolve, EarlyExits) {
  Problem p = make_problem(28, 18, 10, 63, false);
  const Reference ref = reference_solve(p);
  Rig rig(p);
  int iters = -1;
  float res = -1.0f;

  // Right-hand side only on air cells: masked to zero, x cleared.
  std::vector<float> air_only(p.cells(), 0.0f);
  for (int c = 0; c < p.cells(); ++c)
    if (ref.index[c] < 0) air_only[c] = 5.0f;
  float* rhs_air = upload(air_only);
  rig.put(rig.x, std::vector<float>(p.cells(), 9.0f));
  rig.solve(50, 1e-5f, iters, res, nullptr, rhs_air);
  EXPECT_EQ(iters, 0);
  EXPECT_EQ(res, 0.0f);
  EXPECT_EQ(rig.get(rig.x), std::vector<float>(p.cells(), 0.0f));
  cudaFree(rhs_air);

  // A warm start far worse than zero is replaced by zero: first relative residual exactly 1.
  rig.put(rig.x, std::vector<float>(p.cells(), 1e4f));
  rig.solve(50, 1.0f, iters, res);
  EXPECT_EQ(iters, 0);
  EXPECT_EQ(res, 1.0f);
  EXPECT_EQ(rig.get(rig.x), std::vector<float>(p.cells(), 0.0f));

  // max_iters 1: exactly one update.
  rig.solve(1, 1e-9f, iters, res);
  EXPECT_EQ(iters, 1);
  EXPECT_GT(res, 0.0f);
  EXPECT_LT(res, 1.0f);

  // A converged warm start returns at once with its residual; inactive cells are zeroed.
  rig.solve(100, 1e-6f, iters, res);
  std::vector<float> solved = rig.get(rig.x);
  for (int c = 0; c < p.cells(); ++c)
    if (ref.index[c] < 0) solved[c] = 42.0f;
  rig.put(rig.x, solved);
  rig.solve(100, 1e-4f, iters, res);
  EXPECT_EQ(iters, 0);
  EXPECT_GT(res, 0.0f);
  EXPECT_LE(res, 1e-4f);
  const std::vector<float> after = rig.get(rig.x);
  for (int c = 0; c < p.cells(); ++c) EXPECT_EQ(after[c], ref.index[c] < 0 ? 0.0f : solved[c]) << c;

  // A right-hand side assembled directly in the solver's d_p is used in place.
  rig.put(rig.solver.d_p, p.b);
  rig.put(rig.x, std::vector<float>(p.cells(), 0.0f));
  rig.solve(100, 1e-6f, iters, res, nullptr, rig.solver.d_p);
  EXPECT_GT(iters, 0);
  const std::vector<float> in_place = rig.get(rig.x);
  for (int c = 0; c < p.cells(); ++c) EXPECT_NEAR(in_place[c], ref.x[c], 1e-4) << c;
}

// ---- breakdowns ----------------------------------------------------------------------------------

// A solve whose arithmetic fails ends as a breakdown and reports the updates it made and the
// residual before the failure, never a converged residual, on the graph path and the
// host-driven one; x keeps what the updates before the failure left.
// - A NaN or an infinity in the right-hand side: nothing to solve for, no residual (NaN),
//   no update; the warm start stays.
// - A right-hand side near float's largest value: b.b is finite, but the preconditioner
//   overflows in the first iteration; the residual stays the start's, 1, and x stays zero.
// - A closed box full of liquid: the operator is singular (constants are its null space) and
//   a random right-hand side has no solution; x grows along the null space until p.Ap turns
//   non-positive and the solve stops there, its residual far from the tolerance. (The stop at
//   float's floor, off here, would end it a little earlier, also above the tolerance.)
// The reuse solve reports a NaN right-hand side as not run and leaves its x zero.
TEST(MgSolve, AFailedSolveEndsAsABreakdownNeverAsConverged) {
  struct Case {
    const char* name;
    bool weights;
    float bad;          // written into one liquid cell of b (0: none)
    float scale;        // b scaled by it
    bool full_box;      // every cell liquid behind closed walls
    bool warm;          // start from a finite warm start instead of zero
    int iters;          // expected updates (-1: at least one, fewer than the limit)
    float residual;     // expected residual (NaN: not a number; -1: above the tolerance, finite)
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"nan_rhs", false, nan, 1.0f, false, true, 0, nan},
      {"nan_rhs_weights", true, nan, 1.0f, false, true, 0, nan},
      {"infinite_rhs_weights", true, inf, 1.0f, false, true, 0, nan},
      {"overflow_in_preconditioner", false, 0.0f, 3e38f, false, false, 1, 1.0f},
      {"singular_full_box", false, 0.0f, 1.0f, true, false, -1, -1.0f},
      {"singular_full_box_weights", true, 0.0f, 1.0f, true, false, -1, -1.0f},
  };
  for (bool timing : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (timing ? ", host-driven" : ", graph"));
      Problem p = make_problem(12, 10, 8, 63, c.weights);
      if (c.full_box) {
        std::fill(p.phi.begin(), p.phi.end(), -1.0f);
        for (std::vector<float>* w : {&p.wu, &p.wv, &p.ww}) std::fill(w->begin(), w->end(), 1.0f);
      }
      const Reference ref = reference_assemble(p);
      const int liquid = p.at(5, 1, 4);
      ASSERT_GE(ref.index[liquid], 0);
      for (float& v : p.b) v *= c.scale;
      if (c.bad != 0.0f) p.b[liquid] = c.bad;
      std::vector<float> start(p.cells(), 0.0f);
      if (c.warm)
        for (int i = 0; i < p.cells(); ++i) start[i] = ref.index[i] < 0 ? 0.0f : 0.01f * float(i % 13);
      Rig rig(p, timing);
      rig.solver.stop_at_float_floor = false;
      rig.put(rig.x, start);
      int iters = -2;
      float res = -2.0f;
      const int max_iters = 60;
      rig.solve(max_iters, 1e-6f, iters, res);
      EXPECT_EQ(rig.solver.h_scalars[mg::kSolveRecord].breakdown, 1u);
      if (c.iters >= 0) {
        ASSERT_EQ(iters, c.iters);
      } else {
        EXPECT_GE(iters, 1);
        EXPECT_LT(iters, max_iters);
      }
      if (std::isnan(c.residual)) {
        EXPECT_TRUE(std::isnan(res)) << res;
      } else if (c.residual < 0.0f) {
        EXPECT_TRUE(std::isfinite(res));
        EXPECT_GT(res, 1e-3f);
      } else {
        EXPECT_EQ(res, c.residual);
      }
      const std::vector<float> x = rig.get(rig.x);
      if (c.iters == 0 || c.iters == 1) EXPECT_EQ(x, start) << "no update landed";
      for (float v : x) ASSERT_TRUE(std::isfinite(v));
    }

  Problem p = make_problem(12, 10, 8, 63, false);
  p.b[p.at(5, 1, 4)] = nan;
  Rig rig(p);
  int iters = 0;
  float res = 0.0f;
  rig.solve(10, 1e-6f, iters, res);
  float* q = upload(std::vector<float>(p.cells(), 7.0f));
  EXPECT_FALSE(rig.solver.solve_reuse_hierarchy(rig.b, q, false));
  EXPECT_EQ(rig.get(q), std::vector<float>(p.cells(), 0.0f));
  cudaFree(q);
}

// ---- updates beyond float's range ---------------------------------------------------------------

// A grid of one level (nz = 4: the preconditioner is the shared-memory coarsest-level solve) in
// face-weight form behind closed walls, all air and every face covered; the cases make cells
// liquid and open the faces they need. At most 1,024 cells, so that every reduction is one
// block and the bits do not depend on the order of blocks.
struct CoveredGrid {
  Problem p;
  CoveredGrid(int nx, int ny) {
    p.nx = nx;
    p.ny = ny;
    p.nz = 4;
    p.mask = 63;
    p.weights = true;
    p.phi.assign(p.cells(), 1.0f);
    p.b.assign(p.cells(), 0.0f);
    p.wu.assign(size_t(nx + 1) * ny * 4, 0.0f);
    p.wv.assign(size_t(nx) * (ny + 1) * 4, 0.0f);
    p.ww.assign(size_t(nx) * ny * 5, 0.0f);
  }
  void liquid(int i, int j, int k, float b) {
    p.phi[p.at(i, j, k)] = -1.0f;
    p.b[p.at(i, j, k)] = b;
  }
  // Opens the x face between cells i-1 and i, or the y face between j-1 and j.
  void open_x(int i, int j, int k) { p.wu[(k * p.ny + j) * (p.nx + 1) + i] = 1.0f; }
  void open_y(int i, int j, int k) { p.wv[(k * (p.ny + 1) + j) * p.nx + i] = 1.0f; }
  // Two liquid cells (i, j, k) and (i+1, j, k) joined by an open face and shut in by covered
  // ones: no Dirichlet term, so the operator is singular there (constants are its null space),
  // and a right-hand side `b` on the black cell alone (0 on the red one) has no solution. The
  // preconditioner's red-black passes, red last, leave the same value on both cells, whose
  // A z is exactly 0: the pocket adds to r.z and nothing to p.Ap.
  void pocket(int i, int j, int k, float b) {
    const bool first_red = ((i + j + k) & 1) == 0;
    liquid(i, j, k, first_red ? 0.0f : b);
    liquid(i + 1, j, k, first_red ? b : 0.0f);
    open_x(i + 1, j, k);
  }
  // A liquid cell whose -x, +x, -y, +y faces (the first `open` of them) open onto air cells:
  // diagonal `open`, so the preconditioner gives z = r / open exactly for a power of two.
  void lone(int i, int j, int k, int open, float b) {
    liquid(i, j, k, b);
    if (open > 0) open_x(i, j, k);
    if (open > 1) open_x(i + 1, j, k);
    if (open > 2) open_y(i, j, k);
    if (open > 3) open_y(i, j + 1, k);
  }
};

// An update whose step or result lies beyond float's range ends the solve as a breakdown, and
// nothing of it lands: x is, bit for bit, the last accepted iterate (the start when the first
// update fails, else what a solve capped one update earlier leaves), the residual is that
// iterate's, and neither x nor r holds a value that is not finite. Each case on the graph path
// and the host-driven one (which ends the same, bit for bit), alone and in the order the
// pressure projection runs it (begun, the density solve on the same hierarchy, finished),
// where the density potential stays finite too.
// - alpha beyond float: a pocket's r.z of 31 * 2^28 over a p.Ap of 2^-98 from a lone cell;
//   the quotient is finite in double and infinite in float.
// - x beyond float: a finite alpha (about 1.6e35) times the pocket's p overflows x; r stays
//   finite, so only x.x tells. From a warm start on the pocket (on its null space, so r = b).
// - r beyond float: 160 pockets and a lone cell of diagonal 4 give alpha 5.84375 exactly; x
//   stays below float's largest value and the lone cell's r = t - alpha t goes past it.
// - x grows past float over updates: a pocket beside a row of four cells; the solve chases the
//   pocket's missing solution, and the fourth update would overflow x.
TEST(MgSolve, AnUpdateBeyondFloatRangeIsABreakdownThatKeepsTheLastAcceptedIterate) {
  struct Case {
    const char* name;
    void (*build)(CoveredGrid&);
    float warm;  // warm start on the cells of the first pocket (0: zero start)
    int iters;   // updates reported; the breakdown comes at the last of them
  };
  const Case cases[] = {
      {"alpha_beyond_float",
       [](CoveredGrid& g) {
         g.pocket(0, 0, 0, std::ldexp(1.0f, 14));
         g.lone(4, 2, 2, 1, std::ldexp(1.0f, -49));
       },
       0.0f, 1},
      {"x_beyond_float_warm",
       [](CoveredGrid& g) {
         g.pocket(0, 0, 0, std::ldexp(1.0f, 14));
         g.lone(4, 2, 2, 1, std::ldexp(1.0f, -42));
       },
       5.0f, 1},
      {"r_beyond_float",
       [](CoveredGrid& g) {
         for (int n = 0; n < 160; ++n) g.pocket(2 * (n % 12), (n / 12) % 4, n / 48, std::ldexp(1.0f, 120));
         g.lone(12, 6, 2, 4, std::ldexp(1.0f, 126));
       },
       0.0f, 1},
      {"x_grows_past_float_over_updates",
       [](CoveredGrid& g) {
         g.pocket(0, 0, 0, 1.0f);
         const float b[4] = {1.5f, 1.25f, 2.0f, 0.5f};
         for (int i = 2; i < 6; ++i) g.liquid(i, 3, 2, b[i - 2]);
         for (int i = 2; i <= 6; ++i) g.open_x(i, 3, 2);  // ends open onto air
       },
       0.0f, 4},
  };
  struct Outcome {
    int iters;
    float residual;
    std::vector<float> x;
  };
  std::vector<Outcome> graph_outcomes;  // the graph path's, which the host-driven path matches
  for (bool timing : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (timing ? ", host-driven" : ", graph"));
      CoveredGrid g(24, 8);
      c.build(g);
      const Problem& p = g.p;
      ASSERT_LE(p.cells(), 1024);
      std::vector<float> start(p.cells(), 0.0f);
      start[p.at(0, 0, 0)] = start[p.at(1, 0, 0)] = c.warm;
      Rig rig(p, timing);
      rig.solver.stop_at_float_floor = false;
      const int max_iters = 50;
      auto all_finite = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float e) { return std::isfinite(e); });
      };

      rig.put(rig.x, start);
      int iters = -1;
      float res = -1.0f;
      rig.solve(max_iters, 1e-6f, iters, res);
      EXPECT_EQ(rig.solver.h_scalars[mg::kSolveRecord].breakdown, 1u);
      ASSERT_EQ(iters, c.iters);
      const std::vector<float> x = rig.get(rig.x);
      EXPECT_TRUE(all_finite(x));
      EXPECT_TRUE(all_finite(rig.get(rig.solver.d_r)));

      // The last accepted iterate and its residual.
      std::vector<float> expected_x = start;
      float expected_res = 1.0f;  // the start's: r = b on every case
      if (iters > 1) {
        rig.put(rig.x, start);
        int capped = 0;
        rig.solve(iters - 1, 1e-6f, capped, expected_res);
        ASSERT_EQ(capped, iters - 1);
        EXPECT_EQ(rig.solver.h_scalars[mg::kSolveRecord].breakdown, 0u);
        expected_x = rig.get(rig.x);
      }
      EXPECT_EQ(res, expected_res);
      EXPECT_EQ(x, expected_x);
      if (!timing) {
        graph_outcomes.push_back({iters, res, x});
      } else {
        const Outcome& o = graph_outcomes.at(size_t(&c - cases));
        EXPECT_EQ(iters, o.iters);
        EXPECT_EQ(res, o.residual);
        EXPECT_EQ(x, o.x);
      }

      // In the projection's order: what it receives is the same, and the potential is finite.
      rig.put(rig.x, start);
      float* potential = upload(std::vector<float>(p.cells(), 3.0f));
      rig.solver.begin_solve(rig.phi, rig.b, rig.x, max_iters, 1e-6f, rig.wu, rig.wv, rig.ww, p.mask);
      ASSERT_EQ(cudaMemcpyAsync(rig.solver.d_p, rig.b, p.cells() * sizeof(float), cudaMemcpyDeviceToDevice,
                                rig.stream),
                cudaSuccess);
      EXPECT_TRUE(rig.solver.solve_reuse_hierarchy(rig.solver.d_p, potential, true));
      int projected_iters = -1;
      float projected_res = -1.0f;
      rig.solver.finish_solve(projected_iters, projected_res);
      EXPECT_EQ(projected_iters, iters);
      EXPECT_EQ(projected_res, res);
      EXPECT_EQ(rig.get(rig.x), x);
      EXPECT_TRUE(all_finite(rig.get(potential)));
      cudaFree(potential);
    }
}

// ---- graphs ------------------------------------------------------------------------------------

TEST(MgGraphs, ReplayMatchesTimedPath) {
  for (bool weights : {false, true}) {
    SCOPED_TRACE(weights ? "weights" : "matrix-free");
    Problem p = make_problem(28, 18, 10, 63, weights);
    Rig graphed(p, false), timed(p, true);
    // Eight full iterations on both paths, past float's floor.
    graphed.solver.stop_at_float_floor = timed.solver.stop_at_float_floor = false;
    int it_g = 0, it_t = 0;
    float res_g = 0, res_t = 0;
    graphed.solve(8, 1e-9f, it_g, res_g);
    timed.solve(8, 1e-9f, it_t, res_t);
    EXPECT_EQ(it_g, 8);
    EXPECT_EQ(it_t, 8);
    EXPECT_NEAR(res_g, res_t, 1e-3f * res_g);
    const std::vector<float> xg = graphed.get(graphed.x), xt = timed.get(timed.x);
    double diff = 0, norm = 0;
    for (int c = 0; c < p.cells(); ++c) {
      diff = std::max(diff, (double)std::abs(xg[c] - xt[c]));
      norm = std::max(norm, (double)std::abs(xg[c]));
    }
    EXPECT_LE(diff, 1e-5 * norm);
    EXPECT_EQ(graphed.solver.setup_ms, 0.0);
    EXPECT_EQ(graphed.solver.precond_ms, 0.0);
    EXPECT_GE(timed.solver.setup_ms, 0.0);
    EXPECT_GE(timed.solver.precond_ms, 0.0);
    EXPECT_GE(timed.solver.update_ms, 0.0);
    EXPECT_EQ(graphed.solver.graph_captures, 1u);
    EXPECT_EQ(timed.solver.graph_captures, 1u);
  }
}

TEST(MgGraphs, NewPressureArrayRecapturesSameOneReuses) {
  Problem p = make_problem(28, 18, 10, 63, true);
  const Reference ref = reference_solve(p);
  Rig rig(p);
  int iters = 0;
  float res = 0;
  rig.solve(100, 1e-6f, iters, res);
  EXPECT_EQ(rig.solver.graph_captures, 1u);
  EXPECT_EQ(rig.solver.graph_x, rig.x);
  const std::vector<float> x1 = rig.get(rig.x);

  // Same array, negated right-hand side: the warm start is worse than zero, so it iterates
  // again through the same graphs.
  std::vector<float> neg = p.b;
  for (float& v : neg) v = -v;
  float* rhs_neg = upload(neg);
  rig.solve(100, 1e-6f, iters, res, nullptr, rhs_neg);
  EXPECT_GT(iters, 0);
  EXPECT_EQ(rig.solver.graph_captures, 1u);
  const std::vector<float> x1_neg = rig.get(rig.x);
  for (int c = 0; c < p.cells(); ++c) EXPECT_NEAR(x1_neg[c], -ref.x[c], 1e-4) << c;

  // A new pressure array: recaptured, and the updates land in the new array only.
  float* x2 = upload(std::vector<float>(p.cells(), 0.0f));
  rig.solve(100, 1e-6f, iters, res, x2);
  EXPECT_GT(iters, 0);
  EXPECT_EQ(rig.solver.graph_captures, 2u);
  EXPECT_EQ(rig.solver.graph_x, x2);
  EXPECT_EQ(rig.get(rig.x), x1_neg);
  const std::vector<float> x2h = rig.get(x2);
  for (int c = 0; c < p.cells(); ++c) EXPECT_NEAR(x2h[c], ref.x[c], 1e-4) << c;
  (void)x1;
  cudaFree(rhs_neg);
  cudaFree(x2);

  // Rebinding invalidates the graphs.
  rig.solver.bind_workspace(rig.workspace, mg::workspace_bytes(rig.solver.levels, true), true, rig.stream);
  EXPECT_EQ(rig.solver.graph_solve, nullptr);
  EXPECT_EQ(rig.solver.graph_x, nullptr);
}

// Every value that the graphs bake into their kernels and that can change between solves
// (the ghost-fluid parameters, which a runtime update changes, and the coarse-grid
// correction weight) recaptures them: after the change a solver gives, bit for bit, what a
// solver that had the new value from the start gives, in the solve and in the reuse solve.
// On a grid of fewer than 1,024 cells every reduction is one block, so the bits do not
// depend on the order of blocks.
TEST(MgGraphs, AChangedBakedValueRecapturesTheGraphs) {
  struct Change {
    const char* name;
    void (*apply)(mg::MGPCGSolver&);
    bool in_timed_graphs;  // the host-driven path builds the operator outside its graphs
  };
  const Change changes[] = {
      {"ghost_theta_min", [](mg::MGPCGSolver& s) { s.ghost_theta_min = 0.6f; }, false},
      {"ghost_theta_bias", [](mg::MGPCGSolver& s) { s.ghost_theta_bias = 0.3f; }, false},
      {"prolongation_scale", [](mg::MGPCGSolver& s) { s.prolongation_scale = 1.0f; }, true},
  };
  for (bool timing : {false, true})
    for (bool weights : {false, true})
      for (const Change& change : changes) {
        SCOPED_TRACE(std::string(change.name) + (weights ? ", weights" : ", matrix-free") +
                     (timing ? ", host-driven" : ", graph"));
        Problem p = make_problem(12, 10, 8, 63, weights);
        ASSERT_LE(p.cells(), 1024);
        const std::vector<float> zero(p.cells(), 0.0f);
        std::vector<float> b2(p.cells());
        for (int c = 0; c < p.cells(); ++c) b2[c] = unit_rand(77, c) - 0.5f;
        struct Result {
          int iters = 0;
          float residual = 0.0f;
          std::vector<float> x, q;
        };
        // A solve and a reuse solve from zero.
        auto run = [&](Rig& rig, float* d_b2, float* q) {
          Result r;
          rig.put(rig.x, zero);
          rig.put(q, zero);
          rig.solve(100, 1e-6f, r.iters, r.residual);
          EXPECT_TRUE(rig.solver.solve_reuse_hierarchy(d_b2, q, weights));
          r.x = rig.get(rig.x);
          r.q = rig.get(q);
          return r;
        };

        Rig changed(p, timing);
        float* b2_changed = upload(b2);
        float* q_changed = upload(zero);
        const Result before = run(changed, b2_changed, q_changed);
        const uint64_t captures = changed.solver.graph_captures;
        change.apply(changed.solver);
        const Result after = run(changed, b2_changed, q_changed);
        EXPECT_EQ(changed.solver.graph_captures, captures + (!timing || change.in_timed_graphs ? 1 : 0));
        EXPECT_NE(after.x, before.x) << "the change makes no difference here";

        Rig fresh(p, timing);
        change.apply(fresh.solver);
        float* b2_fresh = upload(b2);
        float* q_fresh = upload(zero);
        const Result expected = run(fresh, b2_fresh, q_fresh);
        EXPECT_EQ(after.iters, expected.iters);
        EXPECT_EQ(after.residual, expected.residual);
        EXPECT_EQ(after.x, expected.x);
        EXPECT_EQ(after.q, expected.q);
        for (float* d : {b2_changed, q_changed, b2_fresh, q_fresh}) cudaFree(d);
      }
}

// The device stops at the first update whose residual meets the tolerance, as a host reading
// each update's residual would, not an update later: solves capped at k updates give the
// residual after each, and a tolerance just above one of them stops at the first update that
// meets it.
TEST(MgGraphs, StopsAtTheFirstUpdateThatMeetsTheTolerance) {
  for (bool timing : {false, true}) {
    SCOPED_TRACE(timing ? "host-driven" : "graph");
    Problem p = make_problem(28, 18, 10, 63, true);
    Rig rig(p, timing);
    rig.solver.stop_at_float_floor = false;
    const std::vector<float> zero(p.cells(), 0.0f);
    constexpr int kUpdates = 6;
    std::vector<float> after;  // [k - 1]: the residual after k updates from zero
    int iters = 0;
    float res = 0.0f;
    for (int k = 1; k <= kUpdates; ++k) {
      rig.put(rig.x, zero);
      rig.solve(k, 1e-12f, iters, res);
      ASSERT_EQ(iters, k);
      after.push_back(res);
    }
    for (int m = 1; m <= kUpdates; ++m) {
      const float tol = after[m - 1] * 1.001f;
      int expected = 0;
      for (int k = kUpdates; k >= 1; --k)
        if (after[k - 1] <= tol) expected = k;
      rig.put(rig.x, zero);
      rig.solve(100, tol, iters, res);
      EXPECT_EQ(iters, expected) << "tolerance just above the residual after " << m << " updates";
      EXPECT_NEAR(res, after[expected - 1], 1e-4f * after[expected - 1]);
    }
  }
}

#if defined(ONDRIX_BACKEND_HOST)
// What a solve costs the host, however many updates it makes: one graph launch and one wait
// (the limits written, the right-hand side copied in, the record read back). Begun before
// the reuse solve, it is reported after it without a wait of its own.
TEST(MgGraphs, ASolveIsOneGraphLaunchAndOneWait) {
  using cuda_host::testing::DeviceCounts;
  Problem p = make_problem(28, 18, 10, 63, false);
  Rig rig(p);
  int iters = 0, previous = 0;
  float res = 0.0f;
  rig.solve(100, 1e-5f, iters, res);  // captures the graph
  const std::vector<float> zero(p.cells(), 0.0f);
  for (float tol : {1e-2f, 1e-6f}) {
    rig.put(rig.x, zero);
    cuda_host::testing::reset_device_counts();
    rig.solver.solve(rig.phi, rig.b, rig.x, 100, tol, iters, res, nullptr, nullptr, nullptr, p.mask);
    const DeviceCounts c = cuda_host::testing::device_counts();
    EXPECT_GT(iters, previous) << "tolerance " << tol;
    previous = iters;
    EXPECT_EQ(c.graph_launches, 1u);
    EXPECT_EQ(c.kernel_launches + c.memsets, 0u);
    EXPECT_EQ(c.host_syncs(), 1u);
    EXPECT_EQ(c.copies[cudaMemcpyHostToDevice], 1u);
    EXPECT_EQ(c.copies[cudaMemcpyDeviceToHost], 1u);
    EXPECT_EQ(c.copies[cudaMemcpyDeviceToDevice], 1u);
    EXPECT_EQ(c.copy_bytes[cudaMemcpyDeviceToHost], sizeof(mg::PcgScalars));
    EXPECT_GT(c.graph_kernels, 20u * unsigned(iters)) << "the iterations ran in the graph";
  }

  rig.put(rig.x, zero);
  std::vector<float> b2(p.cells(), 0.0f);
  const std::vector<float> diag = rig.get(rig.solver.levels[0].diag);
  for (int c = 0; c < p.cells(); ++c) b2[c] = diag[c] > 0.0f ? 0.01f * float(c % 7) - 0.03f : 0.0f;
  float* d_b2 = upload(b2);
  float* q = upload(zero);
  cuda_host::testing::reset_device_counts();
  rig.solver.begin_solve(rig.phi, rig.b, rig.x, 100, 1e-6f, nullptr, nullptr, nullptr, p.mask);
  EXPECT_TRUE(rig.solver.solve_reuse_hierarchy(d_b2, q, false));
  int after_reuse = 0;
  rig.solver.finish_solve(after_reuse, res);
  const DeviceCounts c = cuda_host::testing::device_counts();
  EXPECT_EQ(after_reuse, previous) << "the same solve, reported after the reuse solve";
  EXPECT_EQ(c.graph_launches, 2u);
  EXPECT_EQ(c.host_syncs(), 1u);
  cudaFree(d_b2);
  cudaFree(q);
}
#endif

// A solve begun and never finished (abandoned by an exception between begin and finish)
// still has its record's copies queued. A solve begun after it runs with its own limits and
// reports its own figures, and the abandoned one ran with its own too: one update, where the
// next solve asks for a hundred.
TEST(MgGraphs, ASolveBegunAfterAnAbandonedOneKeepsItsOwnLimits) {
  for (bool weights : {false, true}) {
    SCOPED_TRACE(weights ? "weights" : "matrix-free");
    Problem p = make_problem(12, 10, 8, 63, weights);
    ASSERT_LE(p.cells(), 1024);  // one block per reduction: the bits do not depend on block order
    const std::vector<float> zero(p.cells(), 0.0f);
    Rig rig(p);
    float* abandoned = upload(zero);
    int one_iters = 0, full_iters = 0, iters = -1;
    float one_res = 0.0f, full_res = 0.0f, res = -1.0f;
    // The figures of each solve alone.
    rig.solve(1, 1e-9f, one_iters, one_res, abandoned);
    const std::vector<float> one_update = rig.get(abandoned);
    rig.solve(100, 1e-6f, full_iters, full_res);
    const std::vector<float> solved = rig.get(rig.x);
    ASSERT_EQ(one_iters, 1);
    ASSERT_GT(full_iters, 1);

    rig.put(abandoned, zero);
    rig.put(rig.x, zero);
    rig.solver.begin_solve(rig.phi, rig.b, abandoned, 1, 1e-9f, rig.wu, rig.wv, rig.ww, p.mask);
    rig.solve(100, 1e-6f, iters, res);
    EXPECT_EQ(iters, full_iters);
    EXPECT_EQ(res, full_res);
    EXPECT_EQ(rig.get(rig.x), solved);
    EXPECT_EQ(rig.get(abandoned), one_update);
    cudaFree(abandoned);
  }
}

// ---- reuse solve ---------------------------------------------------------------------------------

TEST(MgSolve, ReuseHierarchy) {
  for (bool weights : {false, true}) {
    SCOPED_TRACE(weights ? "weights" : "matrix-free");
    Problem p = make_problem(28, 18, 10, 63, weights);
    const Reference ref = reference_solve(p);
    Rig rig(p);
    int iters = 0;
    float res = 0;
    rig.solve(100, 1e-5f, iters, res);

    // A second right-hand side on the same operator; the potential lands in its own array.
    std::vector<float> b2(p.cells());
    for (int c = 0; c < p.cells(); ++c) b2[c] = ref.index[c] < 0 ? 0.0f : unit_rand(99, c) - 0.5f;
    float* d_b2 = upload(b2);
    float* q = upload(std::vector<float>(p.cells(), 7.0f));
    EXPECT_TRUE(rig.solver.solve_reuse_hierarchy(d_b2, q, weights));
    ASSERT_EQ(cudaStreamSynchronize(rig.stream), cudaSuccess);
    const std::vector<float> q_graph = rig.get(q);
    EXPECT_LE(reference_residual(p, ref, q_graph, b2), 1.05e-3);

    // With the graphs dropped the reuse solve captures its own again, with the same result.
    rig.solver.destroy_graphs();
    EXPECT_TRUE(rig.solver.solve_reuse_hierarchy(d_b2, q, weights));
    const std::vector<float> q_direct = rig.get(q);
    for (int c = 0; c < p.cells(); ++c) EXPECT_NEAR(q_direct[c], q_graph[c], 1e-5f) << c;

    // An all-zero right-hand side does not run and leaves q zero.
    rig.put(q, std::vector<float>(p.cells(), 7.0f));
    rig.put(d_b2, std::vector<float>(p.cells(), 0.0f));
    EXPECT_FALSE(rig.solver.solve_reuse_hierarchy(d_b2, q, weights));
    EXPECT_EQ(rig.get(q), std::vector<float>(p.cells(), 0.0f));
    cudaFree(d_b2);
    cudaFree(q);
  }
}

}  // namespace

#if defined(ONDRIX_BACKEND_HOST)
// A kernel refused for its configuration (blocks of 256 threads on a device that takes 128)
// fails the solve with the CUDA error, on the graph path, the timed path and the reuse
// solve, captures included; nothing of it stays on the thread, and with the limits back the
// same solver solves.
TEST(MgSolve, ALaunchRefusedForItsConfigurationFailsTheSolve) {
  namespace t = cuda_host::testing;
  const t::DeviceLimits defaults = t::device_limits(0);
  t::DeviceLimits small_blocks = defaults;
  small_blocks.max_threads_per_block = 128;
  const Problem p = make_problem(20, 12, 10, 63, false);
  const Reference ref = reference_solve(p);
  const auto expect_refused = [&](const std::function<void()>& call) {
    t::set_device_limits(0, small_blocks);
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const OndrixCudaError& e) {
      EXPECT_EQ(e.code, cudaErrorInvalidConfiguration) << e.what();
      EXPECT_NE(std::string(e.what()).find("src/pressure/mg_pcg"), std::string::npos) << e.what();
    }
    t::set_device_limits(0, defaults);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  };
  for (bool timing : {false, true}) {
    SCOPED_TRACE(timing ? "timed" : "graph");
    Rig rig(p, timing);
    int iters = 0;
    float res = 0.0f;
    expect_refused([&] { rig.solve(200, 1e-6f, iters, res); });
    rig.solve(200, 1e-6f, iters, res);
    EXPECT_GT(iters, 0);
    EXPECT_LE(res, 1e-6f);
    const std::vector<float> x = rig.get(rig.x);
    for (int c = 0; c < p.cells(); ++c) ASSERT_NEAR(x[c], ref.x[c], 1e-4) << c;
    if (timing) continue;
    expect_refused([&] { rig.solver.solve_reuse_hierarchy(rig.b, rig.x, false); });
    EXPECT_TRUE(rig.solver.solve_reuse_hierarchy(rig.b, rig.x, false));
  }
}
#endif

#if defined(ONDRIX_BACKEND_HOST)
// ---- teardown --------------------------------------------------------------------------------

// Teardown tolerates failing calls and takes each failure off the thread's last error, so
// that the next checked call is not blamed for it. Here every handle of a solver that holds
// its graphs goes stale at once (the device set is replaced, as a device reset drops a
// context's handles), so each of its destroy and free calls fails; then a new solver must
// solve without its checks reporting any of those failures.
TEST(MgTeardown, FailedTeardownCallsAreNotReportedByTheNextCheck) {
  namespace t = cuda_host::testing;
  struct Restore {
    ~Restore() { t::reset(); }
  } restore;
  const Problem p = make_problem(20, 12, 10, 63, false);
  std::vector<mg::Level> levels;
  mg::build_level_list(p.nx, p.ny, p.nz, levels);
  std::vector<unsigned char> fresh_block(mg::workspace_bytes(levels, false));  // only carved, never touched
  struct Case {
    const char* name;
    std::function<void(mg::MGPCGSolver&)> teardown;
  };
  const std::vector<Case> cases = {
      {"release", [](mg::MGPCGSolver& s) { s.release(); }},
      {"destroy_graphs", [](mg::MGPCGSolver& s) { s.destroy_graphs(); }},
      {"unbind_workspace", [](mg::MGPCGSolver& s) { s.unbind_workspace(); }},
      // A workspace growth binds the solver to a new block, destroying its graphs first.
      {"bind_workspace",
       [&](mg::MGPCGSolver& s) { s.bind_workspace(fresh_block.data(), fresh_block.size(), false, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::reset();
    mg::MGPCGSolver solver;
    {
      // A solver with its graphs, on a stream and workspace that stay unfreed: the device set
      // is replaced under them.
      cudaStream_t stream = nullptr;
      ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
      solver.init(p.nx, p.ny, p.nz, p.theta_min, 0.0f, false);
      const size_t bytes = mg::workspace_bytes(solver.levels, false);
      void* workspace = nullptr;
      ASSERT_EQ(cudaMalloc(&workspace, bytes), cudaSuccess);
      solver.bind_workspace(static_cast<unsigned char*>(workspace), bytes, false, stream);
      float* phi = upload(p.phi);
      float* b = upload(p.b);
      float* x = upload(std::vector<float>(p.cells(), 0.0f));
      int iters = 0;
      float res = 0.0f;
      solver.solve(phi, b, x, 50, 1e-5f, iters, res, nullptr, nullptr, nullptr, p.mask);
      ASSERT_GT(iters, 0);
      ASSERT_NE(solver.graph_solve, nullptr);
    }
    t::configure_devices({t::DeviceConfig{}});
    ASSERT_EQ(cudaPeekAtLastError(), cudaSuccess);

    c.teardown(solver);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << cudaGetErrorString(cudaPeekAtLastError());
    // The rest of the solver goes too, before anything new is allocated (stale addresses).
    solver.release();
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess) << cudaGetErrorString(cudaPeekAtLastError());

    Rig rig(p);
    int iters = 0;
    float res = 0.0f;
    EXPECT_NO_THROW(rig.solve(50, 1e-5f, iters, res));
    EXPECT_GT(iters, 0);
    EXPECT_LE(res, 1e-5f);
  }
}
#endif
