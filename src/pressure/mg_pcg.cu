// Multigrid-preconditioned conjugate gradient: kernels, level hierarchy, PCG driver and graph
// capture. See mg_pcg.cuh for what the solver computes.
#include "pressure/mg_pcg.cuh"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/device/ondrix_cuda_check.h"

#define MG_CHECK(call) ONDRIX_CUDA_CHECK_AT(call, "src/pressure/mg_pcg")
// The launches since the thread's last error was read: a refusal of one for its configuration.
#define MG_CHECK_LAUNCHES() ONDRIX_CUDA_CHECK_LAUNCHES_AT("src/pressure/mg_pcg")

namespace mg {
namespace {

// ---- launch shapes --------------------------------------------------------------------------
constexpr unsigned kBX = 16, kBY = 4, kBZ = 4;  // 3-D cell blocks (256 threads)
constexpr unsigned kCellThreads = kBX * kBY * kBZ;
constexpr unsigned kElemBlock = 256;
// Reducing kernels (dot products, the operator with p.Ap, the update with r.r) run 256-thread
// blocks over a bounded grid: each block owns a contiguous range of items, each thread
// accumulates its strided share of that range in a register, and the block reduces once.
// Enough blocks to fill the device, and no more: every block costs a barrier, a few warp
// shuffles and one atomic (and on the host backend a fiber switch per thread and collective).
constexpr unsigned kReduceBlock = 256;
constexpr unsigned kReduceBlocksPerSM = 4;
// Fewest items a thread of a reducing kernel accumulates before the grid grows.
constexpr unsigned kReduceMinItemsPerThread = 4;
// Most sums one reducing kernel forms side by side.
constexpr unsigned kMaxReduceSums = 2;
// Dynamic shared memory of every reducing kernel: the block's 256 partial sums of each sum.
// (Dynamic, not a static __shared__ array: the host backend keeps static shared memory in
// thread-local storage, which a dynamically loaded library has little of.)
constexpr size_t kReduceSharedBytes = kMaxReduceSums * kReduceBlock * sizeof(double);
// Red-black iterations of the coarsest level when it is not solved in shared memory.
constexpr int kCoarseFallbackIters = 16;
// Passes of the shared-memory coarsest-level solve (first half red-black, second black-red).
constexpr int kCoarseSharedPasses = 32;
constexpr int kReuseMaxIters = 24;
// The residual norm below which a float solution cannot get closer to the exact one, as a
// multiple of FLT_EPSILON * |x|: rounding x to float alone leaves about 2 of it with the
// 7-point operator, and the true residual |b - A x| of the iterates levels off near 4 (measured
// from 64^3 to 256^3 for a resting pool, whose pressure grows with depth). Below it the
// recurrence's residual keeps falling while the true one stands still.
constexpr double kFloatFloorFactor = 4.0;

inline unsigned ceil_div(long long a, long long b) { return (unsigned)((a + b - 1) / b); }
inline dim3 cell_block() { return dim3(kBX, kBY, kBZ); }
inline dim3 cell_grid(int nx, int ny, int nz) {
  return dim3(ceil_div(nx, kBX), ceil_div(ny, kBY), ceil_div(nz, kBZ));
}
inline dim3 sweep_grid(int nx, int ny, int nz) {
  return dim3(ceil_div(ceil_div(nx, 2), kBX), ceil_div(ny, kBY), ceil_div(nz, kBZ));
}
inline unsigned elem_blocks(int n) { return ceil_div(n, kElemBlock); }
// Grid of a reducing kernel over n items on a device with `sm_count` multiprocessors.
inline dim3 reduce_grid(int n, int sm_count) {
  const unsigned cap = (unsigned)(sm_count > 0 ? sm_count : 1) * kReduceBlocksPerSM;
  const unsigned want = ceil_div(n, (long long)kReduceBlock * kReduceMinItemsPerThread);
  return dim3(want < 1 ? 1 : (want < cap ? want : cap));
}
inline size_t round256(size_t n) { return (n + 255) & ~size_t(255); }
inline size_t level_bytes(const Level& l) { return round256(size_t(4) * size_t(l.cells)); }
// Float parameters baked into graphs compare bit for bit: a NaN matches itself.
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }


// ---- device helpers -------------------------------------------------------------------------

// Sums of K values over a block of exactly 256 threads launched with kReduceSharedBytes of
// dynamic shared memory; the results are valid in thread 0. One barrier for every thread, then
// the first warp adds the 256 partial sums of each value (eight per lane, then shuffles).
// kBlock is the launch's block size, so that a launch shape that no longer fits fails to
// compile.
template <unsigned kBlock, unsigned K>
__device__ void block_reduce_sums_256(double (&v)[K]) {
  static_assert(kBlock == 256, "block_reduce_sums_256 reduces blocks of exactly 256 threads");
  static_assert(K <= kMaxReduceSums && kReduceSharedBytes >= K * kBlock * sizeof(double),
                "the partial sums need K * kBlock doubles");
  ONDRIX_DYNAMIC_SHARED(double, partial);
  const unsigned tid = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  for (unsigned k = 0; k < K; ++k) partial[k * kBlock + tid] = v[k];
  __syncthreads();
  if (tid < 32) {
    for (unsigned k = 0; k < K; ++k) {
      double s = partial[k * kBlock + tid];
      for (unsigned t = tid + 32; t < kBlock; t += 32) s += partial[k * kBlock + t];
      for (int off = 16; off > 0; off >>= 1) s += __shfl_down_sync(0xffffffffu, s, off);
      v[k] = s;
    }
  }
}

// Adds the block's sums of v[k] to *targets[k] (one atomic per block and sum, none for a zero
// sum); the reducing kernels run kReduceBlock threads per block.
template <unsigned K>
__device__ inline void block_accumulate(double (&v)[K], double* const (&targets)[K]) {
  block_reduce_sums_256<kReduceBlock>(v);
  const unsigned tid = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  if (tid == 0)
    for (unsigned k = 0; k < K; ++k)
      if (v[k] != 0.0) atomicAdd(targets[k], v[k]);
}
__device__ inline void block_accumulate(double v, double* target) {
  double sums[1] = {v};
  double* const targets[1] = {target};
  block_accumulate(sums, targets);
}

// Walk of one thread over its share of the items 0..n-1 in a 1-D launch of whole warps. Block
// b owns the contiguous range [b*chunk, (b+1)*chunk) (chunk a multiple of the block size),
// each warp of it a contiguous slice of chunk/warps items, and the lanes of a warp stride
// through their slice by the warp size: every step of a warp reads 32 consecutive items, and
// on the host backend, which runs a block's threads one after another, the lanes that follow
// one another read the cache lines the previous lane has just brought in.
struct ItemRange {
  int at, step, end;
  __device__ explicit ItemRange(int n) : step(warpSize) {
    const long long per_block = ((long long)n + gridDim.x - 1) / gridDim.x;
    const long long chunk = (per_block + blockDim.x - 1) / blockDim.x * blockDim.x;
    const long long slice = chunk / (blockDim.x / warpSize);
    const long long warp = threadIdx.x / warpSize, lane = threadIdx.x % warpSize;
    const long long first = (long long)blockIdx.x * chunk + warp * slice + lane;
    const long long last = (long long)blockIdx.x * chunk + (warp + 1) * slice;
    end = (int)(last < n ? last : n);
    at = (int)(first < end ? first : end);
  }
  __device__ bool valid() const { return at < end; }
  __device__ bool advance() {
    if (at >= end - step) return false;
    at += step;
    return true;
  }
};

// ItemRange over the cells of an nx*ny*nz grid that keeps (i, j, k) of the linear index
// c = (k*ny + j)*nx + i up to date by carries, without a division per cell.
struct CellRange {
  ItemRange g;
  int i, j, k;     // coordinates of g.at
  int si, sj, sk;  // the stride in cells, decomposed
  int nx, ny;
  __device__ CellRange(int nx_, int ny_, int nz_) : g(nx_ * ny_ * nz_), nx(nx_), ny(ny_) {
    const int sxy = nx * ny;
    i = g.at % nx;
    j = (g.at / nx) % ny;
    k = g.at / sxy;
    si = g.step % nx;
    sj = (g.step / nx) % ny;
    sk = g.step / sxy;
  }
  __device__ int c() const { return g.at; }
  __device__ bool valid() const { return g.valid(); }
  __device__ bool advance() {
    if (!g.advance()) return false;
    i += si;
    int carry = 0;
    if (i >= nx) {
      i -= nx;
      carry = 1;
    }
    j += sj + carry;
    carry = 0;
    if (j >= ny) {
      j -= ny;
      carry = 1;
    }
    k += sk + carry;
    return true;
  }
};

// Neighbour order: -x, +x, -y, +y, -z, +z (the bit order of the closed mask).
struct CellNeighbours {
  bool in[6];   // neighbour inside the grid
  bool liq[6];  // inside and liquid
  int idx[6];
  int liquid_count;
};

__device__ inline CellNeighbours cell_neighbours(const float* phi, int i, int j, int k, int nx, int ny,
                                                 int nz) {
  CellNeighbours n;
  const int c = (k * ny + j) * nx + i;
  const int sxy = nx * ny;
  n.in[0] = i > 0;      n.idx[0] = c - 1;
  n.in[1] = i < nx - 1; n.idx[1] = c + 1;
  n.in[2] = j > 0;      n.idx[2] = c - nx;
  n.in[3] = j < ny - 1; n.idx[3] = c + nx;
  n.in[4] = k > 0;      n.idx[4] = c - sxy;
  n.in[5] = k < nz - 1; n.idx[5] = c + sxy;
  n.liquid_count = 0;
  for (int s = 0; s < 6; ++s) {
    n.liq[s] = n.in[s] && phi[n.idx[s]] < 0.0f;
    n.liquid_count += n.liq[s] ? 1 : 0;
  }
  return n;
}

// Ghost-fluid fraction from liquid cell c towards its air neighbour on side s.
__device__ inline float ghost_theta(const CellNeighbours& n, int s, float phi_c, float phi_n,
                                    float theta_min, float theta_bias) {
  if (!n.liq[s ^ 1]) return 1.0f;
  const int axis = s >> 1;
  for (int a = 0; a < 3; ++a) {
    if (a != axis && !n.liq[2 * a] && !n.liq[2 * a + 1]) return 1.0f;
  }
  if (n.liquid_count < 2) return 1.0f;
  const float t = theta_bias - phi_c / fmaxf(phi_n - phi_c, 1e-6f);
  return fminf(1.0f, fmaxf(fmaxf(theta_min, 0.25f), t));
}

// Sum of coupling * x over the in-grid neighbours (coupling 1 when the arrays are null).
__device__ inline float neighbour_sum(const float* fu, const float* fv, const float* fw, const float* x,
                                      int i, int j, int k, int c, int nx, int ny, int nz) {
  const int sxy = nx * ny;
  float s = 0.0f;
  if (fu) {
    if (i > 0) s += fu[c - 1] * x[c - 1];
    if (i < nx - 1) s += fu[c] * x[c + 1];
    if (j > 0) s += fv[c - nx] * x[c - nx];
    if (j < ny - 1) s += fv[c] * x[c + nx];
    if (k > 0) s += fw[c - sxy] * x[c - sxy];
    if (k < nz - 1) s += fw[c] * x[c + sxy];
  } else {
    if (i > 0) s += x[c - 1];
    if (i < nx - 1) s += x[c + 1];
    if (j > 0) s += x[c - nx];
    if (j < ny - 1) s += x[c + nx];
    if (k > 0) s += x[c - sxy];
    if (k < nz - 1) s += x[c + sxy];
  }
  return s;
}

// ---- operator assembly ----------------------------------------------------------------------

__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_build_l0_matrixfree(int nx, int ny, int nz, const float* phi, unsigned closed_mask, float theta_min,
                          float theta_bias, float* diag, float* x) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int c = (k * ny + j) * nx + i;
  const float pc = phi[c];
  if (!(pc < 0.0f)) {
    x[c] = 0.0f;
    diag[c] = 0.0f;
    return;
  }
  const CellNeighbours n = cell_neighbours(phi, i, j, k, nx, ny, nz);
  float ghost = 0.0f;
  for (int s = 0; s < 6; ++s) {
    if (!n.in[s]) {
      if (!((closed_mask >> s) & 1u)) ghost += 1.0f;
    } else if (!n.liq[s]) {
      ghost += 1.0f / ghost_theta(n, s, pc, phi[n.idx[s]], theta_min, theta_bias);
    }
  }
  const float d = ghost + (float)n.liquid_count;
  if (d <= 1e-7f) {
    x[c] = 0.0f;
    diag[c] = 0.0f;
  } else {
    x[c] = ghost;
    diag[c] = d;
  }
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_build_l0_faces_mat(int nx, int ny, int nz, const float* phi, const float* w_u, const float* w_v, const float* w_w,
                         unsigned closed_mask, float theta_min, float theta_bias, float* x, float* face_u,
                         float* face_v, float* face_w) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int c = (k * ny + j) * nx + i;
  const float pc = phi[c];
  if (!(pc < 0.0f)) {
    x[c] = -1.0f;
    face_u[c] = 0.0f;
    face_v[c] = 0.0f;
    face_w[c] = 0.0f;
    return;
  }
  const CellNeighbours n = cell_neighbours(phi, i, j, k, nx, ny, nz);
  const int iu = (k * ny + j) * (nx + 1) + i;
  const int iv = (k * (ny + 1) + j) * nx + i;
  const int iw = (k * ny + j) * nx + i;
  float w[6];
  w[0] = w_u ? w_u[iu] : 1.0f;
  w[1] = w_u ? w_u[iu + 1] : 1.0f;
  w[2] = w_v ? w_v[iv] : 1.0f;
  w[3] = w_v ? w_v[iv + nx] : 1.0f;
  w[4] = w_w ? w_w[iw] : 1.0f;
  w[5] = w_w ? w_w[iw + nx * ny] : 1.0f;
  float ghost = 0.0f;
  for (int s = 0; s < 6; ++s) {
    if (!(w[s] > 0.0f)) continue;
    if (!n.in[s]) {
      if (!((closed_mask >> s) & 1u)) ghost += w[s];
    } else if (!n.liq[s]) {
      ghost += w[s] / ghost_theta(n, s, pc, phi[n.idx[s]], theta_min, theta_bias);
    }
  }
  x[c] = ghost;
  face_u[c] = (n.liq[1] && w[1] > 0.0f) ? w[1] : 0.0f;
  face_v[c] = (n.liq[3] && w[3] > 0.0f) ? w[3] : 0.0f;
  face_w[c] = (n.liq[5] && w[5] > 0.0f) ? w[5] : 0.0f;
}

// x holds the ghost diagonal (negative: no liquid); turns it into diag plus activity.
__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_build_diag_from_faces(int nx, int ny, int nz, const float* face_u, const float* face_v, const float* face_w,
                            float* x, float* diag) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int c = (k * ny + j) * nx + i;
  const float ghost = x[c];
  if (ghost < 0.0f) {
    x[c] = 0.0f;
    diag[c] = 0.0f;
    return;
  }
  const int sxy = nx * ny;
  float d = ghost;
  if (i < nx - 1) d += face_u[c];
  if (i > 0) d += face_u[c - 1];
  if (j < ny - 1) d += face_v[c];
  if (j > 0) d += face_v[c - nx];
  if (k < nz - 1) d += face_w[c];
  if (k > 0) d += face_w[c - sxy];
  if (d <= 1e-7f) {
    x[c] = 0.0f;
    diag[c] = 0.0f;
  } else {
    diag[c] = d;
  }
}

// Coarse cell ghost: sum of the ghost diagonals of its active children, -1 when none is active.
__device__ inline float coarse_ghost(const float* f_diag, const float* f_x, int I, int J, int K, int fnx,
                                     int fny, int fnz) {
  float ghost = 0.0f;
  bool any = false;
  for (int c = 0; c < 2; ++c) {
    const int k = 2 * K + c;
    if (k >= fnz) continue;
    for (int b = 0; b < 2; ++b) {
      const int j = 2 * J + b;
      if (j >= fny) continue;
      for (int a = 0; a < 2; ++a) {
        const int i = 2 * I + a;
        if (i >= fnx) continue;
        const int fc = (k * fny + j) * fnx + i;
        if (f_diag[fc] > 0.0f) {
          ghost += f_x[fc];
          any = true;
        }
      }
    }
  }
  return any ? ghost : -1.0f;
}

// Level 1 from a matrix-free level 0: couplings count the active fine pairs across each face.
__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_coarsen_l0_mf_to_l1(int fnx, int fny, int fnz, const float* f_diag, const float* f_x, int cnx, int cny, int cnz,
                          float* c_x, float* c_fu, float* c_fv, float* c_fw) {
  int I, J, K;
  if (!thread_index_3d(cnx, cny, cnz, I, J, K)) return;
  const int C = (K * cny + J) * cnx + I;
  c_x[C] = coarse_ghost(f_diag, f_x, I, J, K, fnx, fny, fnz);
  const int fsxy = fnx * fny;
  float fu = 0.0f, fv = 0.0f, fw = 0.0f;
  if (I + 1 < cnx && 2 * I + 2 < fnx) {
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 2; ++b) {
        const int j = 2 * J + b, k = 2 * K + c;
        if (j >= fny || k >= fnz) continue;
        const int l = (k * fny + j) * fnx + 2 * I + 1;
        if (f_diag[l] > 0.0f && f_diag[l + 1] > 0.0f) fu += 1.0f;
      }
  }
  if (J + 1 < cny && 2 * J + 2 < fny) {
    for (int c = 0; c < 2; ++c)
      for (int a = 0; a < 2; ++a) {
        const int i = 2 * I + a, k = 2 * K + c;
        if (i >= fnx || k >= fnz) continue;
        const int l = (k * fny + 2 * J + 1) * fnx + i;
        if (f_diag[l] > 0.0f && f_diag[l + fnx] > 0.0f) fv += 1.0f;
      }
  }
  if (K + 1 < cnz && 2 * K + 2 < fnz) {
    for (int b = 0; b < 2; ++b)
      for (int a = 0; a < 2; ++a) {
        const int i = 2 * I + a, j = 2 * J + b;
        if (i >= fnx || j >= fny) continue;
        const int l = ((2 * K + 1) * fny + j) * fnx + i;
        if (f_diag[l] > 0.0f && f_diag[l + fsxy] > 0.0f) fw += 1.0f;
      }
  }
  c_fu[C] = fu;
  c_fv[C] = fv;
  c_fw[C] = fw;
}

// Coarse level from a level with couplings: coarse couplings sum the fine ones across the face.
__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_coarsen_faces(int fnx, int fny, int fnz, const float* f_diag, const float* f_x, const float* f_fu,
                    const float* f_fv, const float* f_fw, int cnx, int cny, int cnz, float* c_x, float* c_fu,
                    float* c_fv, float* c_fw) {
  int I, J, K;
  if (!thread_index_3d(cnx, cny, cnz, I, J, K)) return;
  const int C = (K * cny + J) * cnx + I;
  c_x[C] = coarse_ghost(f_diag, f_x, I, J, K, fnx, fny, fnz);
  float fu = 0.0f, fv = 0.0f, fw = 0.0f;
  if (I + 1 < cnx && 2 * I + 2 < fnx) {
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 2; ++b) {
        const int j = 2 * J + b, k = 2 * K + c;
        if (j >= fny || k >= fnz) continue;
        fu += f_fu[(k * fny + j) * fnx + 2 * I + 1];
      }
  }
  if (J + 1 < cny && 2 * J + 2 < fny) {
    for (int c = 0; c < 2; ++c)
      for (int a = 0; a < 2; ++a) {
        const int i = 2 * I + a, k = 2 * K + c;
        if (i >= fnx || k >= fnz) continue;
        fv += f_fv[(k * fny + 2 * J + 1) * fnx + i];
      }
  }
  if (K + 1 < cnz && 2 * K + 2 < fnz) {
    for (int b = 0; b < 2; ++b)
      for (int a = 0; a < 2; ++a) {
        const int i = 2 * I + a, j = 2 * J + b;
        if (i >= fnx || j >= fny) continue;
        fw += f_fw[((2 * K + 1) * fny + j) * fnx + i];
      }
  }
  c_fu[C] = fu;
  c_fv[C] = fv;
  c_fw[C] = fw;
}

// ---- operator application and reductions ----------------------------------------------------
// 1-D launches over reduce_grid(): each thread accumulates its share of its block's range in a
// register and the block reduces once.

// out = A x on active cells (0 elsewhere); adds x.Ax to *acc when acc is not null.
// Shared body of the operator kernels; null face weights select the matrix-free level-0 form.
__device__ inline void apply_A_range(int nx, int ny, int nz, const float* diag, const float* fu, const float* fv,
                                     const float* fw, const float* x, float* out, double* acc) {
  double sum = 0.0;
  CellRange w(nx, ny, nz);
  if (w.valid()) {
    do {
      const int c = w.c();
      const float d = diag[c];
      float ax = 0.0f;
      if (d > 0.0f) {
        ax = d * x[c] - neighbour_sum(fu, fv, fw, x, w.i, w.j, w.k, c, nx, ny, nz);
        sum += (double)x[c] * (double)ax;
      }
      out[c] = ax;
    } while (w.advance());
  }
  if (acc) block_accumulate(sum, acc);
}

ONDRIX_MAX_DYNAMIC_SHARED(k_apply_A_l0_mf, kReduceSharedBytes);
__global__ void ONDRIX_LAUNCH_BOUNDS(kReduceBlock)
    k_apply_A_l0_mf(int nx, int ny, int nz, const float* diag, const float* x, float* out, double* acc) {
  apply_A_range(nx, ny, nz, diag, nullptr, nullptr, nullptr, x, out, acc);
}

ONDRIX_MAX_DYNAMIC_SHARED(k_apply_A_mat, kReduceSharedBytes);
__global__ void ONDRIX_LAUNCH_BOUNDS(kReduceBlock)
    k_apply_A_mat(int nx, int ny, int nz, const float* diag, const float* fu, const float* fv, const float* fw,
                  const float* x, float* out, double* acc) {
  apply_A_range(nx, ny, nz, diag, fu, fv, fw, x, out, acc);
}

ONDRIX_MAX_DYNAMIC_SHARED(k_dot_reduce, kReduceSharedBytes);
__global__ void ONDRIX_LAUNCH_BOUNDS(kReduceBlock) k_dot_reduce(int n, const float* a, const float* b, double* out) {
  double sum = 0.0;
  ItemRange g(n);
  if (g.valid()) {
    do {
      sum += (double)a[g.at] * (double)b[g.at];
    } while (g.advance());
  }
  block_accumulate(sum, out);
}

// ---- smoothing, transfer and coarsest-level solve -------------------------------------------

// Shared body of the red-black sweeps; null face weights select the matrix-free level-0 form.
__device__ inline void rb_smooth_cell(int nx, int ny, int nz, int colour, const float* diag, const float* fu,
                                      const float* fv, const float* fw, const float* b, float* x) {
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  const int k = blockIdx.z * blockDim.z + threadIdx.z;
  const int i = 2 * (int)(blockIdx.x * blockDim.x + threadIdx.x) + ((j + k + colour) & 1);
  if (i >= nx || j >= ny || k >= nz) return;
  const int c = (k * ny + j) * nx + i;
  const float d = diag[c];
  if (d > 0.0f) x[c] = (b[c] + neighbour_sum(fu, fv, fw, x, i, j, k, c, nx, ny, nz)) / d;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_rb_smooth_l0_mf(int nx, int ny, int nz, int colour, const float* diag, const float* b, float* x) {
  rb_smooth_cell(nx, ny, nz, colour, diag, nullptr, nullptr, nullptr, b, x);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_rb_smooth_mat(int nx, int ny, int nz, int colour, const float* diag, const float* fu, const float* fv,
                    const float* fw, const float* b, float* x) {
  rb_smooth_cell(nx, ny, nz, colour, diag, fu, fv, fw, b, x);
}

// A red sweep from a zero guess: b/diag on active red cells, 0 everywhere else.
__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_rb_init_red(int nx, int ny, int nz, const float* diag, const float* b, float* x) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int c = (k * ny + j) * nx + i;
  const float d = diag[c];
  x[c] = (((i + j + k) & 1) == 0 && d > 0.0f) ? b[c] / d : 0.0f;
}

// Coarse right-hand side: the sum of the fine residuals of the active children.
__device__ inline void restrict_residual_cell(int fnx, int fny, int fnz, const float* f_diag, const float* f_fu,
                                              const float* f_fv, const float* f_fw, const float* f_b,
                                              const float* f_x, int cnx, int cny, int cnz, const float* c_diag,
                                              float* c_b) {
  int I, J, K;
  if (!thread_index_3d(cnx, cny, cnz, I, J, K)) return;
  const int C = (K * cny + J) * cnx + I;
  float sum = 0.0f;
  if (c_diag[C] > 0.0f) {
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 2; ++b)
        for (int a = 0; a < 2; ++a) {
          const int i = 2 * I + a, j = 2 * J + b, k = 2 * K + c;
          if (i >= fnx || j >= fny || k >= fnz) continue;
          const int fc = (k * fny + j) * fnx + i;
          const float d = f_diag[fc];
          if (!(d > 0.0f)) continue;
          const float ax = d * f_x[fc] - neighbour_sum(f_fu, f_fv, f_fw, f_x, i, j, k, fc, fnx, fny, fnz);
          sum += f_b[fc] - ax;
        }
  }
  c_b[C] = sum;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_restrict_residual_l0_mf(int fnx, int fny, int fnz, const float* f_diag, const float* f_b, const float* f_x,
                              int cnx, int cny, int cnz, const float* c_diag, float* c_b) {
  restrict_residual_cell(fnx, fny, fnz, f_diag, nullptr, nullptr, nullptr, f_b, f_x, cnx, cny, cnz, c_diag, c_b);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_restrict_residual_mat(int fnx, int fny, int fnz, const float* f_diag, const float* f_fu, const float* f_fv,
                            const float* f_fw, const float* f_b, const float* f_x, int cnx, int cny, int cnz,
                            const float* c_diag, float* c_b) {
  restrict_residual_cell(fnx, fny, fnz, f_diag, f_fu, f_fv, f_fw, f_b, f_x, cnx, cny, cnz, c_diag, c_b);
}

// Every active fine cell adds `scale` times the x of its parent.
__global__ void ONDRIX_LAUNCH_BOUNDS(kCellThreads)
    k_prolongate_add(int fnx, int fny, int fnz, const float* f_diag, float* f_x, int cnx, int cny, const float* c_x,
                     float scale) {
  int i, j, k;
  if (!thread_index_3d(fnx, fny, fnz, i, j, k)) return;
  const int fc = (k * fny + j) * fnx + i;
  if (f_diag[fc] > 0.0f) f_x[fc] += scale * c_x[((k >> 1) * cny + (j >> 1)) * cnx + (i >> 1)];
}

// Coarsest level in shared memory: one block of 256 threads, x held in s_x (cells floats).
// Passes 0..15 sweep red then black, passes 16..31 black then red, which keeps the solve
// symmetric as a preconditioner.
ONDRIX_MAX_DYNAMIC_SHARED(k_coarse_rb_solve, kCoarseSharedMaxCells * sizeof(float));
__global__ void ONDRIX_LAUNCH_BOUNDS(256)
    k_coarse_rb_solve(int nx, int ny, int nz, const float* diag, const float* fu, const float* fv, const float* fw,
                      const float* b, float* x) {
  ONDRIX_DYNAMIC_SHARED(float, s_x);
  const int cells = nx * ny * nz;
  const int tid = threadIdx.x;
  for (int c = tid; c < cells; c += blockDim.x) s_x[c] = 0.0f;
  __syncthreads();
  for (int pass = 0; pass < kCoarseSharedPasses; ++pass) {
    const int first = pass < kCoarseSharedPasses / 2 ? 0 : 1;
    for (int half = 0; half < 2; ++half) {
      const int colour = half == 0 ? first : 1 - first;
      for (int c = tid; c < cells; c += blockDim.x) {
        const int i = c % nx;
        const int j = (c / nx) % ny;
        const int k = c / (nx * ny);
        if (((i + j + k) & 1) != colour) continue;
        const float d = diag[c];
        if (d > 0.0f) s_x[c] = (b[c] + neighbour_sum(fu, fv, fw, s_x, i, j, k, c, nx, ny, nz)) / d;
      }
      __syncthreads();
    }
  }
  for (int c = tid; c < cells; c += blockDim.x) x[c] = s_x[c];
}

// ---- PCG vector and scalar kernels ----------------------------------------------------------

// A PCG denominator (rz, rz_old, pAp) that can be divided by: positive enough and finite. NaN
// and infinity fail, so that a solve whose arithmetic has left the numbers ends as a breakdown.
__device__ inline bool usable_denominator(double v) { return v > 1e-30 && v <= DBL_MAX; }

// A step (alpha, beta) is the quotient of two usable denominators rounded to the float the
// vectors are updated with: finite in double, it can still lie beyond float's range.
__device__ inline float float_step(double num, double den) { return (float)(num / den); }
__device__ inline bool usable_step(float v) { return v <= FLT_MAX; }
__device__ inline bool finite_float(float v) { return fabsf(v) <= FLT_MAX; }

// One element of x moved by the step: the update on trial and the commit of the accepted one
// compute it alike, so that the committed x is the one the decision accepted, bit for bit.
__device__ inline float stepped(float x, float alpha, float p) { return x + alpha * p; }

// The new search direction, after the accepted update of the previous iteration is added to x
// (it moves x along the old p, which this kernel overwrites). The first iteration of a solve
// (no update counted yet) starts from p = z; later ones take p = z + beta p with
// beta = rz / rz_old. The device picks which, so that every iteration is the same work and one
// loop body serves them all.
__global__ void ONDRIX_LAUNCH_BOUNDS(kElemBlock)
    k_update_p_dev(int n, const PcgScalars* s, const float* z, float* p, float* x) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  if (s->pending != 0u) x[i] = stepped(x[i], s->alpha, p[i]);
  if (s->iters == 0) {
    p[i] = z[i];
    return;
  }
  if (s->breakdown != 0u || !usable_denominator(s->rz) || !usable_denominator(s->rz_old)) return;
  const float beta = float_step(s->rz, s->rz_old);
  if (!usable_step(beta)) return;
  p[i] = p[i] * beta + z[i];
}

// Keeps rz as rz_old for the update; an rz that cannot serve as a denominator, or a beta beyond
// float's range, is a breakdown. Runs after k_update_p_dev, which reads the previous rz_old
// and has made the pending update of x.
__global__ void ONDRIX_LAUNCH_BOUNDS(1) k_commit_rz_old(PcgScalars* s) {
  s->pending = 0u;
  if (s->iters == 0) {
    s->rz_old = s->rz;
    s->breakdown = usable_denominator(s->rz) ? 0u : 1u;
  } else if (s->breakdown == 0u && usable_denominator(s->rz) && usable_denominator(s->rz_old) &&
             usable_step(float_step(s->rz, s->rz_old))) {
    s->rz_old = s->rz;
  } else {
    s->breakdown = 1u;
  }
}

// The update on trial, with alpha = rz_old / pAp: r -= alpha Ap, rr = r.r of the new residual
// and xx = x.x of the new solution x + alpha p, which is not written here: the decision that
// follows accepts the update or ends the solve as a breakdown, and only an accepted update
// reaches x. An element of r whose new value is not finite keeps its old one (the update is
// then refused, its rr not being finite), so r never holds a value that is not finite either.
ONDRIX_MAX_DYNAMIC_SHARED(k_axpy_p_x_r_and_dot_dev, kReduceSharedBytes);
__global__ void ONDRIX_LAUNCH_BOUNDS(kReduceBlock)
    k_axpy_p_x_r_and_dot_dev(int n, PcgScalars* s, const float* p, const float* ap, const float* x, float* r) {
  if (s->breakdown != 0u || !usable_denominator(s->rz_old) || !usable_denominator(s->pAp)) return;
  const float alpha = float_step(s->rz_old, s->pAp);
  if (!usable_step(alpha)) return;
  double sums[2] = {0.0, 0.0};
  ItemRange g(n);
  if (g.valid()) {
    do {
      const int i = g.at;
      const float xi = stepped(x[i], alpha, p[i]);
      const float ri = r[i] - alpha * ap[i];
      if (finite_float(ri)) r[i] = ri;
      sums[0] += (double)ri * (double)ri;
      sums[1] += (double)xi * (double)xi;
    } while (g.advance());
  }
  double* const targets[2] = {&s->rr, &s->xx};
  block_accumulate(sums, targets);
}

// Adds the accepted update still pending to x (after the last iteration of a solve).
__global__ void ONDRIX_LAUNCH_BOUNDS(kElemBlock) k_pcg_commit_x(int n, const PcgScalars* s, const float* p, float* x) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && s->pending != 0u) x[i] = stepped(x[i], s->alpha, p[i]);
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kElemBlock) k_mask_rhs_and_pressure(int n, const float* diag, float* b, float* x) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n && !(diag[i] > 0.0f)) {
    b[i] = 0.0f;
    x[i] = 0.0f;
  }
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kElemBlock)
    k_r_equals_b_minus_Ax(int n, const float* diag, const float* b, const float* ax, float* r) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) r[i] = diag[i] > 0.0f ? b[i] - ax[i] : 0.0f;
}

// ---- the solve's decisions, made on the device ---------------------------------------------
// One thread each. The kLoop forms also set the condition of the graph's iteration loop.

// How a solve starts, from bb = b.b and (warm start) rr = r.r of b - A x: with b.b at most
// bb_min there is nothing to solve (x is cleared; residual 0); a warm start worse than zero,
// or whose residual is not a number, is replaced by zero; the solve iterates unless the start
// already meets the tolerance. A b.b that is not finite (a NaN or an infinity in the
// right-hand side) leaves nothing to solve for and no residual: the solve ends at once as a
// breakdown, keeping x, with a residual that is not a number. `ran` tells whether b.b
// exceeded bb_min.
template <bool kLoop>
__global__ void ONDRIX_LAUNCH_BOUNDS(1)
    k_pcg_start(PcgScalars* s, double bb_min, bool zero_start, cudaGraphConditionalHandle loop) {
  const double bb = s->bb;
  s->iters = 0;
  s->ran = bb > bb_min ? 1u : 0u;
  s->restart = 0u;
  s->go = 0u;
  s->rel = 0.0;
  if (!(bb <= bb_min)) {
    if (bb <= DBL_MAX) {
      double rr = zero_start ? bb : s->rr;
      if (!(rr <= bb)) {
        s->restart = 1u;
        rr = bb;
      }
      s->rel = sqrt(rr) / sqrt(bb);
      s->go = s->rel <= s->tol ? 0u : 1u;
    } else {
      s->breakdown = 1u;
      s->rel = __longlong_as_double(0x7ff8000000000000LL);  // quiet NaN
    }
  }
  if (kLoop) cudaGraphSetConditional(loop, s->go);
}

// Carries out the start: x cleared when there is nothing to solve or the warm start was
// replaced, and then r = b; a solve that broke down at its start keeps x.
__global__ void ONDRIX_LAUNCH_BOUNDS(kElemBlock)
    k_pcg_apply_start(int n, const PcgScalars* s, float* x, float* r, const float* b) {
  if (s->breakdown || (s->ran && !s->restart)) return;
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  x[i] = 0.0f;
  if (s->restart) r[i] = b[i];
}

// After an update: counts it and decides whether the solve goes on. A breakdown (a
// denominator not positive enough, or a denominator, alpha, the new r.r or the new x.x that is
// not finite) ends it with x and the residual of the last accepted update, flagged in
// `breakdown`; otherwise the update is accepted (its x made pending), the new residual is kept
// and the solve ends at the tolerance, at the update limit, or where the residual has reached
// what float x can resolve (about kFloatFloorFactor * eps * |x|).
template <bool kLoop>
__global__ void ONDRIX_LAUNCH_BOUNDS(1) k_pcg_decide(PcgScalars* s, cudaGraphConditionalHandle loop) {
  const int u = ++s->iters;
  unsigned go = 0u;
  const bool denominators = usable_denominator(s->rz_old) && usable_denominator(s->pAp);
  const float alpha = denominators ? float_step(s->rz_old, s->pAp) : 0.0f;
  if (s->breakdown != 0u || !denominators || !usable_step(alpha) || !(s->rr <= DBL_MAX) || !(s->xx <= DBL_MAX)) {
    s->breakdown = 1u;
  } else {
    s->alpha = alpha;
    s->pending = 1u;
    const double rel = sqrt(s->rr) / sqrt(s->bb);
    s->rel = rel;
    const bool floor =
        s->stop_at_float_floor != 0u && sqrt(s->rr) <= kFloatFloorFactor * (double)FLT_EPSILON * sqrt(s->xx);
    s->floor_stop = rel > s->tol && floor ? 1u : 0u;
    go = rel <= s->tol || u >= s->max_iters || s->floor_stop ? 0u : 1u;
  }
  s->go = go;
  if (kLoop) cudaGraphSetConditional(loop, go);
}

}  // namespace

// ---- level list and workspace ---------------------------------------------------------------

void build_level_list(int nx, int ny, int nz, std::vector<Level>& levels) {
  levels.clear();
  long long lx = nx, ly = ny, lz = nz;
  for (int e = 0; e < kMaxLevels; ++e) {
    long long cells = lx * ly;  // |nx*ny| < 2^62
    if (lz != 0 && std::llabs(cells) > LLONG_MAX / std::llabs(lz)) {
      cells = LLONG_MAX;  // saturate instead of overflowing
    } else {
      cells *= lz;
    }
    if (lx < 1 || ly < 1 || lz < 1 || cells < 1 || cells > 2147483647LL) {
      char msg[256];
      std::snprintf(msg, sizeof msg, "MG level %d cell count %lld exceeds 32-bit index limit", e, cells);
      throw std::runtime_error(msg);
    }
    Level l;
    l.nx = (int32_t)lx;
    l.ny = (int32_t)ly;
    l.nz = (int32_t)lz;
    l.cells = (int32_t)cells;
    levels.push_back(l);
    if ((lx <= 12 && ly <= 8 && lz <= 8) || lx <= 4 || ly <= 4 || lz <= 4) break;
    lx = (lx + 1) >> 1;
    ly = (ly + 1) >> 1;
    lz = (lz + 1) >> 1;
  }
}

size_t workspace_bytes(const std::vector<Level>& levels, bool has_col) {
  if (levels.empty()) return 0;
  size_t total = level_bytes(levels[0]) * (has_col ? 8 : 5);
  for (size_t l = 1; l < levels.size(); ++l) total += 6 * level_bytes(levels[l]);
  return total;
}

// ---- MGPCGSolver ----------------------------------------------------------------------------

void MGPCGSolver::init(int nx, int ny, int nz, float theta_min, float theta_bias, bool timing_on) {
  release();
  ghost_theta_min = theta_min > 0.25f ? (theta_min < 1.0f ? theta_min : 1.0f) : 0.25f;
  ghost_theta_bias = theta_bias;
  timing = timing_on;
  setup_ms = precond_ms = update_ms = 0.0;
  build_level_list(nx, ny, nz, levels);
  try {
    void* d = nullptr;
    // Every scalar is written on the solver's stream before it is read; no clearing here.
    MG_CHECK(cudaMalloc(&d, 256));
    d_scalars = static_cast<PcgScalars*>(d);
    void* h = nullptr;
    ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaHostAlloc(&h, kHostRecords * sizeof(PcgScalars), cudaHostAllocDefault),
                                    "src/pressure/mg_pcg");
    h_scalars = static_cast<PcgScalars*>(h);
    for (int r = 0; r < kHostRecords; ++r) h_scalars[r] = PcgScalars{};
    MG_CHECK(cudaEventCreate(&ev_start));
    MG_CHECK(cudaEventCreate(&ev_stop));
  } catch (...) {
    release();
    throw;
  }
  // Multiprocessors of the current device size the grids of the reducing kernels; an
  // unanswered query leaves the smallest grid, which is slower but computes the same.
  int device = 0, sms = 0;
  if (cudaGetDevice(&device) == cudaSuccess &&
      cudaDeviceGetAttribute(&sms, cudaDevAttrMultiProcessorCount, device) == cudaSuccess && sms > 0) {
    sm_count = sms;
  } else {
    sm_count = 1;
    discard_cuda_error();  // the failed query is not an error of the solver
  }
}

void MGPCGSolver::destroy_graphs() noexcept {
  cudaGraphExec_t* execs[4] = {&graph_solve, &graph_precond, &graph_update, &graph_reuse};
  for (cudaGraphExec_t* e : execs) {
    // Tolerated: a failure is taken off the thread's last error here, so that the next
    // checked call does not report it as its own (this also runs on every workspace growth).
    if (*e) discard_cuda_failure(cudaGraphExecDestroy(*e));
    *e = nullptr;
  }
  graph_x = nullptr;
  graph_operator = OperatorInputs{};
  graph_prolongation_scale = 0.0f;
  graph_reuse_x = nullptr;
  graph_reuse_prolongation_scale = 0.0f;
}

void MGPCGSolver::release() noexcept {
  destroy_graphs();
  // Teardown: each failure is tolerated and taken off the thread's last error where it happens.
  if (d_scalars) discard_cuda_failure(cudaFree(d_scalars));
  if (h_scalars) discard_cuda_failure(cudaFreeHost(h_scalars));
  if (ev_start) discard_cuda_failure(cudaEventDestroy(ev_start));
  if (ev_stop) discard_cuda_failure(cudaEventDestroy(ev_stop));
  d_scalars = nullptr;
  h_scalars = nullptr;
  ev_start = ev_stop = nullptr;
  levels.clear();
  d_r = d_p = d_ap = nullptr;
  workspace_used = 0;
  records_in_flight = 0u;
}

void MGPCGSolver::bind_workspace(unsigned char* buf, size_t len, bool has_col_in, cudaStream_t stream_in) {
  destroy_graphs();
  stream = stream_in;
  has_col = has_col_in;
  if (levels.empty()) throw std::runtime_error("MGPCGSolver has no level list");
  const Level finest = levels[0];
  build_level_list(finest.nx, finest.ny, finest.nz, levels);
  d_r = d_p = d_ap = nullptr;
  workspace_used = 0;
  const size_t required = workspace_bytes(levels, has_col);
  if (len < required) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "MGPCGSolver workspace too small (%zu < %zu)", len, required);
    throw std::runtime_error(msg);
  }
  size_t off = 0;
  auto take = [&](const Level& l) {
    float* p = reinterpret_cast<float*>(buf + off);
    off += level_bytes(l);
    return p;
  };
  Level& l0 = levels[0];
  l0.diag = take(l0);
  l0.x = take(l0);
  if (has_col) {
    l0.face_u = take(l0);
    l0.face_v = take(l0);
    l0.face_w = take(l0);
  }
  d_r = take(l0);
  d_p = take(l0);
  d_ap = take(l0);
  for (size_t e = 1; e < levels.size(); ++e) {
    Level& l = levels[e];
    l.diag = take(l);
    l.face_u = take(l);
    l.face_v = take(l);
    l.face_w = take(l);
    l.x = take(l);
    l.b = take(l);
  }
  workspace_used = off;
}

void MGPCGSolver::unbind_workspace() noexcept {
  destroy_graphs();
  for (Level& l : levels) l.diag = l.face_u = l.face_v = l.face_w = l.x = l.b = nullptr;
  d_r = d_p = d_ap = nullptr;
  workspace_used = 0;
}

bool OperatorInputs::operator==(const OperatorInputs& o) const {
  return phi == o.phi && w_u == o.w_u && w_v == o.w_v && w_w == o.w_w && closed_mask == o.closed_mask &&
         same_bits(theta_min, o.theta_min) && same_bits(theta_bias, o.theta_bias);
}

void MGPCGSolver::build_operator(const OperatorInputs& op) {
  const float *phi = op.phi, *w_u = op.w_u, *w_v = op.w_v, *w_w = op.w_w;
  const unsigned closed_mask = op.closed_mask;
  const float theta_min = op.theta_min, theta_bias = op.theta_bias;
  const Level& l0 = levels[0];
  if (has_col) {
    ONDRIX_LAUNCH(k_build_l0_faces_mat, cell_grid(l0.nx, l0.ny, l0.nz), cell_block(), 0, stream)
    (l0.nx, l0.ny, l0.nz, phi, w_u, w_v, w_w, closed_mask, theta_min, theta_bias, l0.x, l0.face_u,
     l0.face_v, l0.face_w);
    ONDRIX_LAUNCH(k_build_diag_from_faces, cell_grid(l0.nx, l0.ny, l0.nz), cell_block(), 0, stream)
    (l0.nx, l0.ny, l0.nz, l0.face_u, l0.face_v, l0.face_w, l0.x, l0.diag);
  } else {
    ONDRIX_LAUNCH(k_build_l0_matrixfree, cell_grid(l0.nx, l0.ny, l0.nz), cell_block(), 0, stream)
    (l0.nx, l0.ny, l0.nz, phi, closed_mask, theta_min, theta_bias, l0.diag, l0.x);
  }
  for (size_t e = 1; e < levels.size(); ++e) {
    const Level& f = levels[e - 1];
    const Level& c = levels[e];
    const dim3 grid = cell_grid(c.nx, c.ny, c.nz);
    if (e == 1 && !has_col) {
      ONDRIX_LAUNCH(k_coarsen_l0_mf_to_l1, grid, cell_block(), 0, stream)
      (f.nx, f.ny, f.nz, f.diag, f.x, c.nx, c.ny, c.nz, c.x, c.face_u, c.face_v, c.face_w);
    } else {
      ONDRIX_LAUNCH(k_coarsen_faces, grid, cell_block(), 0, stream)
      (f.nx, f.ny, f.nz, f.diag, f.x, f.face_u, f.face_v, f.face_w, c.nx, c.ny, c.nz, c.x, c.face_u, c.face_v,
       c.face_w);
    }
    ONDRIX_LAUNCH(k_build_diag_from_faces, grid, cell_block(), 0, stream)
    (c.nx, c.ny, c.nz, c.face_u, c.face_v, c.face_w, c.x, c.diag);
  }
}

void MGPCGSolver::dot(const float* a, const float* b, double* target) {
  MG_CHECK(cudaMemsetAsync(target, 0, sizeof(double), stream));
  launch_dot(a, b, target);
}

void MGPCGSolver::launch_dot(const float* a, const float* b, double* target) {
  const int n = levels[0].cells;
  ONDRIX_LAUNCH(k_dot_reduce, reduce_grid(n, sm_count), dim3(kReduceBlock), kReduceSharedBytes, stream)
  (n, a, b, target);
}

void MGPCGSolver::apply_level0(const float* x, float* out, double* acc) {
  const Level& l0 = levels[0];
  const dim3 grid = reduce_grid(l0.cells, sm_count);
  if (l0.face_u) {
    ONDRIX_LAUNCH(k_apply_A_mat, grid, dim3(kReduceBlock), kReduceSharedBytes, stream)
    (l0.nx, l0.ny, l0.nz, l0.diag, l0.face_u, l0.face_v, l0.face_w, x, out, acc);
  } else {
    ONDRIX_LAUNCH(k_apply_A_l0_mf, grid, dim3(kReduceBlock), kReduceSharedBytes, stream)
    (l0.nx, l0.ny, l0.nz, l0.diag, x, out, acc);
  }
}

void MGPCGSolver::launch_axpy(const float* x) {
  const int n = levels[0].cells;
  ONDRIX_LAUNCH(k_axpy_p_x_r_and_dot_dev, reduce_grid(n, sm_count), dim3(kReduceBlock), kReduceSharedBytes,
                stream)
  (n, d_scalars, d_p, d_ap, x, d_r);
}

void MGPCGSolver::sweep(int level, int colour, const float* rhs) {
  const Level& l = levels[level];
  const dim3 grid = sweep_grid(l.nx, l.ny, l.nz);
  if (l.face_u) {
    ONDRIX_LAUNCH(k_rb_smooth_mat, grid, cell_block(), 0, stream)
    (l.nx, l.ny, l.nz, colour, l.diag, l.face_u, l.face_v, l.face_w, rhs, l.x);
  } else {
    ONDRIX_LAUNCH(k_rb_smooth_l0_mf, grid, cell_block(), 0, stream)(l.nx, l.ny, l.nz, colour, l.diag, rhs, l.x);
  }
}

void MGPCGSolver::emit_vcycle(int level, bool has_col_in) {
  const Level& l = levels[level];
  // Level 0 is matrix-free exactly when it carries no couplings.
  const bool matrix_free = level == 0 && !has_col_in;
  const float* rhs = level == 0 ? d_r : l.b;
  const int last = (int)levels.size() - 1;
  if (level == last) {
    if (l.cells <= kCoarseSharedMaxCells && !matrix_free) {
      ONDRIX_LAUNCH(k_coarse_rb_solve, dim3(1), dim3(256), size_t(l.cells) * sizeof(float), stream)
      (l.nx, l.ny, l.nz, l.diag, l.face_u, l.face_v, l.face_w, rhs, l.x);
    } else {
      // Red-black iterations, the second half in black-red order: the mirrored sequence keeps
      // the preconditioner symmetric, as conjugate gradients require.
      MG_CHECK(cudaMemsetAsync(l.x, 0, size_t(l.cells) * sizeof(float), stream));
      for (int it = 0; it < kCoarseFallbackIters; ++it) {
        const int first = it < kCoarseFallbackIters / 2 ? 0 : 1;
        sweep(level, first, rhs);
        sweep(level, 1 - first, rhs);
      }
    }
    return;
  }
  const Level& c = levels[level + 1];
  ONDRIX_LAUNCH(k_rb_init_red, cell_grid(l.nx, l.ny, l.nz), cell_block(), 0, stream)(l.nx, l.ny, l.nz, l.diag, rhs, l.x);
  sweep(level, 1, rhs);
  sweep(level, 0, rhs);
  sweep(level, 1, rhs);
  const dim3 cgrid = cell_grid(c.nx, c.ny, c.nz);
  if (l.face_u) {
    ONDRIX_LAUNCH(k_restrict_residual_mat, cgrid, cell_block(), 0, stream)
    (l.nx, l.ny, l.nz, l.diag, l.face_u, l.face_v, l.face_w, rhs, l.x, c.nx, c.ny, c.nz, c.diag, c.b);
  } else {
    ONDRIX_LAUNCH(k_restrict_residual_l0_mf, cgrid, cell_block(), 0, stream)
    (l.nx, l.ny, l.nz, l.diag, rhs, l.x, c.nx, c.ny, c.nz, c.diag, c.b);
  }
  emit_vcycle(level + 1, has_col_in);
  ONDRIX_LAUNCH(k_prolongate_add, cell_grid(l.nx, l.ny, l.nz), cell_block(), 0, stream)
  (l.nx, l.ny, l.nz, l.diag, l.x, c.nx, c.ny, c.x, prolongation_scale);
  sweep(level, 1, rhs);
  sweep(level, 0, rhs);
  sweep(level, 1, rhs);
  sweep(level, 0, rhs);
}

// Preconditioner step: rz cleared, z = V-cycle(r), rz = r.z.
void MGPCGSolver::enqueue_precond(bool has_col_in) {
  MG_CHECK(cudaMemsetAsync(&d_scalars->rz, 0, sizeof(double), stream));
  emit_vcycle(0, has_col_in);
  launch_dot(d_r, levels[0].x, &d_scalars->rz);
}

// Operator-and-update step: pAp, rr and xx cleared, Ap with pAp, then the update on trial (r,
// rr and the new x's xx).
void MGPCGSolver::enqueue_update(float* x) {
  MG_CHECK(cudaMemsetAsync(&d_scalars->pAp, 0, 3 * sizeof(double), stream));
  apply_level0(d_p, d_ap, &d_scalars->pAp);
  launch_axpy(x);
}

// One whole iteration: precondition, the previous iteration's accepted update made and the new
// direction (the first one picked on the device), the update on trial.
void MGPCGSolver::enqueue_iteration(float* x, bool has_col_in) {
  MG_CHECK(cudaMemsetAsync(&d_scalars->rz, 0, 4 * sizeof(double), stream));
  emit_vcycle(0, has_col_in);
  const int n = levels[0].cells;
  launch_dot(d_r, levels[0].x, &d_scalars->rz);
  ONDRIX_LAUNCH(k_update_p_dev, dim3(elem_blocks(n)), dim3(kElemBlock), 0, stream)
  (n, d_scalars, levels[0].x, d_p, x);
  ONDRIX_LAUNCH(k_commit_rz_old, dim3(1), dim3(1), 0, stream)(d_scalars);
  apply_level0(d_p, d_ap, &d_scalars->pAp);
  launch_axpy(x);
}

void MGPCGSolver::enqueue_commit(float* x) {
  const int n = levels[0].cells;
  ONDRIX_LAUNCH(k_pcg_commit_x, dim3(elem_blocks(n)), dim3(kElemBlock), 0, stream)(n, d_scalars, d_p, x);
}

// Everything of a solve before its iterations: the operator and the hierarchy, the masked
// right-hand side (already in d_p) and its b.b, the warm start's residual and r.r, and the
// start decided and carried out on the device.
void MGPCGSolver::enqueue_solve_setup(const OperatorInputs& op, float* x, bool loop_kernels,
                                      cudaGraphConditionalHandle loop) {
  build_operator(op);
  const Level& l0 = levels[0];
  const int n = l0.cells;
  ONDRIX_LAUNCH(k_mask_rhs_and_pressure, dim3(elem_blocks(n)), dim3(kElemBlock), 0, stream)(n, l0.diag, d_p, x);
  dot(d_p, d_p, &d_scalars->bb);
  apply_level0(x, d_ap, nullptr);
  ONDRIX_LAUNCH(k_r_equals_b_minus_Ax, dim3(elem_blocks(n)), dim3(kElemBlock), 0, stream)(n, l0.diag, d_p, d_ap, d_r);
  dot(d_r, d_r, &d_scalars->rr);
  if (loop_kernels) {
    ONDRIX_LAUNCH(k_pcg_start<true>, dim3(1), dim3(1), 0, stream)(d_scalars, 1e-24, false, loop);
  } else {
    ONDRIX_LAUNCH(k_pcg_start<false>, dim3(1), dim3(1), 0, stream)(d_scalars, 1e-24, false, loop);
  }
  ONDRIX_LAUNCH(k_pcg_apply_start, dim3(elem_blocks(n)), dim3(kElemBlock), 0, stream)(n, d_scalars, x, d_r, d_p);
}

void MGPCGSolver::enqueue_decide(bool loop_kernels, cudaGraphConditionalHandle loop) {
  if (loop_kernels) {
    ONDRIX_LAUNCH(k_pcg_decide<true>, dim3(1), dim3(1), 0, stream)(d_scalars, loop);
  } else {
    ONDRIX_LAUNCH(k_pcg_decide<false>, dim3(1), dim3(1), 0, stream)(d_scalars, loop);
  }
}

namespace {

// A stream capture in thread-local mode, into a new graph or into a given one (a conditional
// node's body); ended if left by an exception, and a graph it made then destroyed.
class StreamCapture {
 public:
  StreamCapture(cudaStream_t stream, cudaGraph_t into = nullptr) : stream_(stream), own_(into == nullptr) {
    MG_CHECK(into ? cudaStreamBeginCaptureToGraph(stream, into, nullptr, nullptr, 0, cudaStreamCaptureModeThreadLocal)
                  : cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal));
  }
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;
  ~StreamCapture() {
    if (!capturing_) return;
    cudaGraph_t partial = nullptr;
    cudaStreamEndCapture(stream_, &partial);
    if (partial && own_) cudaGraphDestroy(partial);
    discard_cuda_error();  // the failure that left the capture is on its way out
  }
  // The graph being captured into.
  cudaGraph_t graph() const {
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    cudaGraph_t g = nullptr;
    MG_CHECK(cudaStreamGetCaptureInfo(stream_, &status, nullptr, &g));
    return g;
  }
  // Ends the capture; the caller owns a graph the capture made.
  cudaGraph_t end() {
    MG_CHECK_LAUNCHES();  // a kernel refused while captured would be missing from the graph
    capturing_ = false;
    cudaGraph_t g = nullptr;
    MG_CHECK(cudaStreamEndCapture(stream_, &g));
    return g;
  }

 private:
  cudaStream_t stream_;
  bool own_;
  bool capturing_ = true;
};

// A graph destroyed with its holder.
struct OwnedGraph {
  cudaGraph_t graph = nullptr;
  OwnedGraph() = default;
  OwnedGraph(const OwnedGraph&) = delete;
  OwnedGraph& operator=(const OwnedGraph&) = delete;
  ~OwnedGraph() {
    if (graph) discard_cuda_failure(cudaGraphDestroy(graph));  // tolerated
  }
  cudaGraphExec_t instantiate() const {
    cudaGraphExec_t exec = nullptr;
    MG_CHECK(cudaGraphInstantiate(&exec, graph, 0));
    return exec;
  }
};

// Captures into a new graph what `body()` enqueues and instantiates it.
template <class Body>
cudaGraphExec_t capture_exec(cudaStream_t stream, Body body) {
  OwnedGraph g;
  {
    StreamCapture capture(stream);
    body();
    g.graph = capture.end();
  }
  return g.instantiate();
}

// Adds a conditional node on `handle` after the capture's current nodes and makes it the one
// the next captured work follows; returns its body.
cudaGraph_t add_conditional_node(cudaStream_t stream, cudaGraphConditionalHandle handle,
                                 cudaGraphConditionalNodeType type) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  cudaGraph_t graph = nullptr;
  const cudaGraphNode_t* deps = nullptr;
  size_t num_deps = 0;
  MG_CHECK(cudaStreamGetCaptureInfo(stream, &status, nullptr, &graph, &deps, nullptr, &num_deps));
  cudaGraphNodeParams params{};
  params.type = cudaGraphNodeTypeConditional;
  params.conditional.handle = handle;
  params.conditional.type = type;
  params.conditional.size = 1;
  cudaGraphNode_t node = nullptr;
  MG_CHECK(cudaGraphAddNode(&node, graph, deps, nullptr, num_deps, &params));
  MG_CHECK(cudaStreamUpdateCaptureDependencies(stream, &node, nullptr, 1, cudaStreamSetCaptureDependencies));
  return params.conditional.phGraph_out[0];
}

}  // namespace

// A graph of the work `setup(loop)` enqueues, which ends with the start setting `loop`, then
// the iterations on x in one while node, for as long as the decision after each update keeps
// `loop` set, and last the commit of the update the last decision accepted. The handle
// belongs to that node alone; the start and the decision inside its body are the kernels that
// set it. The body is captured once the graph's own capture has ended and the stream is free.
template <class Setup>
cudaGraphExec_t MGPCGSolver::capture_with_iterations(float* x, bool has_col_in, Setup setup) {
  OwnedGraph g;
  cudaGraph_t body_graph = nullptr;
  cudaGraphConditionalHandle loop = 0;
  {
    StreamCapture capture(stream);
    MG_CHECK(cudaGraphConditionalHandleCreate(&loop, capture.graph(), 0, cudaGraphCondAssignDefault));
    setup(loop);
    body_graph = add_conditional_node(stream, loop, cudaGraphCondTypeWhile);
    enqueue_commit(x);
    g.graph = capture.end();
  }
  {
    StreamCapture body(stream, body_graph);
    enqueue_iteration(x, has_col_in);
    enqueue_decide(true, loop);
    body.end();
  }
  return g.instantiate();
}

void MGPCGSolver::ensure_graphs(float* x, bool has_col_in, const OperatorInputs& op) {
  const bool ready = timing ? graph_precond && graph_update : graph_solve != nullptr;
  // The timed path builds the operator outside its graphs.
  if (ready && x == graph_x && (timing || op == graph_operator) &&
      same_bits(prolongation_scale, graph_prolongation_scale))
    return;
  destroy_graphs();
  try {
    if (timing) {
      graph_precond = capture_exec(stream, [&] { enqueue_precond(has_col_in); });
      graph_update = capture_exec(stream, [&] { enqueue_update(x); });
    } else {
      graph_solve = capture_with_iterations(x, has_col_in, [&](cudaGraphConditionalHandle loop) {
        enqueue_solve_setup(op, x, true, loop);
      });
    }
  } catch (...) {
    destroy_graphs();
    throw;
  }
  graph_x = x;
  graph_operator = op;
  graph_prolongation_scale = prolongation_scale;
  ++graph_captures;
}

void MGPCGSolver::write_limits(int record, double tol, int max_iters) {
  // A copy of an earlier solve into or out of this record may still be queued (a solve
  // abandoned between begin and finish): it would read the new limits, or overwrite them
  // before they go out. Let it land first.
  if (records_in_flight & (1u << record)) wait();
  PcgScalars& h = h_scalars[record];
  h = PcgScalars{};
  h.tol = tol;
  h.max_iters = max_iters;
  h.stop_at_float_floor = stop_at_float_floor ? 1u : 0u;
  records_in_flight |= 1u << record;
  MG_CHECK(cudaMemcpyAsync(d_scalars, &h, sizeof(PcgScalars), cudaMemcpyHostToDevice, stream));
}

void MGPCGSolver::read_scalars(int record) {
  records_in_flight |= 1u << record;
  MG_CHECK(cudaMemcpyAsync(&h_scalars[record], d_scalars, sizeof(PcgScalars), cudaMemcpyDeviceToHost, stream));
}

void MGPCGSolver::wait() {
  MG_CHECK(cudaStreamSynchronize(stream));
  records_in_flight = 0u;
}

double MGPCGSolver::elapsed_ms() {
  MG_CHECK(cudaEventRecord(ev_stop, stream));
  MG_CHECK(cudaEventSynchronize(ev_stop));
  float ms = 0.0f;
  MG_CHECK(cudaEventElapsedTime(&ms, ev_start, ev_stop));
  return (double)ms;
}

void MGPCGSolver::solve(const float* phi, const float* b, float* x, int max_iters, float tol, int& iters,
                        float& residual, const float* w_u, const float* w_v, const float* w_w,
                        unsigned closed_mask) {
  begin_solve(phi, b, x, max_iters, tol, w_u, w_v, w_w, closed_mask);
  finish_solve(iters, residual);
}

void MGPCGSolver::begin_solve(const float* phi, const float* b, float* x, int max_iters, float tol,
                              const float* w_u, const float* w_v, const float* w_w, unsigned closed_mask) {
  const bool col = w_u && w_v && w_w;
  if (col != has_col) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "MGPCGSolver has_col mismatch (%d vs %d)", col ? 1 : 0, has_col ? 1 : 0);
    throw std::runtime_error(msg);
  }
  if (!d_r || !d_scalars) throw std::runtime_error("MGPCGSolver used before bind_workspace");
  stopped_at_float_floor = false;
  const OperatorInputs op{phi,           col ? w_u : nullptr, col ? w_v : nullptr, col ? w_w : nullptr,
                          closed_mask & 63u, ghost_theta_min,    ghost_theta_bias};

  write_limits(kSolveRecord, (double)tol, max_iters);
  if (b != d_p) {
    MG_CHECK(cudaMemcpyAsync(d_p, b, size_t(levels[0].cells) * sizeof(float), cudaMemcpyDeviceToDevice, stream));
  }
  if (timing) {
    solve_timed(op, x);
  } else {
    ensure_graphs(x, has_col, op);
    MG_CHECK(cudaGraphLaunch(graph_solve, stream));
    read_scalars(kSolveRecord);
  }
  MG_CHECK_LAUNCHES();
}

void MGPCGSolver::finish_solve(int& iters, float& residual) {
  if (records_in_flight & (1u << kSolveRecord)) wait();
  const PcgScalars& s = h_scalars[kSolveRecord];
  iters = s.iters;
  residual = (float)s.rel;
  stopped_at_float_floor = s.floor_stop != 0u;
}

// The solve with the host driving the iterations, so that events can time the setup, each
// preconditioner step and each operator-and-update step; the device decides as in the graph.
void MGPCGSolver::solve_timed(const OperatorInputs& op, float* x) {
  MG_CHECK(cudaEventRecord(ev_start, stream));
  enqueue_solve_setup(op, x, false, 0);
  MG_CHECK_LAUNCHES();
  setup_ms += elapsed_ms();
  read_scalars(kSolveRecord);
  wait();
  if (!h_scalars[kSolveRecord].go) return;
  ensure_graphs(x, has_col, op);
  const Level& l0 = levels[0];
  const int n = l0.cells;
  for (;;) {
    MG_CHECK(cudaEventRecord(ev_start, stream));
    MG_CHECK(cudaGraphLaunch(graph_precond, stream));
    precond_ms += elapsed_ms();
    MG_CHECK(cudaEventRecord(ev_start, stream));
    ONDRIX_LAUNCH(k_update_p_dev, dim3(elem_blocks(n)), dim3(kElemBlock), 0, stream)(n, d_scalars, l0.x, d_p, x);
    ONDRIX_LAUNCH(k_commit_rz_old, dim3(1), dim3(1), 0, stream)(d_scalars);
    MG_CHECK(cudaGraphLaunch(graph_update, stream));
    update_ms += elapsed_ms();
    enqueue_decide(false, 0);
    MG_CHECK_LAUNCHES();  // before the wait: a refused decision would leave the loop going
    read_scalars(kSolveRecord);
    wait();
    if (!h_scalars[kSolveRecord].go) break;
  }
  // The last accepted update, made after the loop as in the graph.
  MG_CHECK(cudaEventRecord(ev_start, stream));
  enqueue_commit(x);
  MG_CHECK_LAUNCHES();
  update_ms += elapsed_ms();
}

bool MGPCGSolver::solve_reuse_hierarchy(const float* b, float* x, bool has_col_in) {
  if (has_col_in != has_col) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "MGPCGSolver solve_reuse_hierarchy has_col mismatch (%d vs %d)",
                  has_col_in ? 1 : 0, has_col ? 1 : 0);
    throw std::runtime_error(msg);
  }
  if (!d_r || !d_scalars) throw std::runtime_error("MGPCGSolver used before bind_workspace");
  const Level& l0 = levels[0];
  const int n = l0.cells;
  const size_t bytes = size_t(n) * sizeof(float);
  write_limits(kReuseRecord, (double)0.001f, kReuseMaxIters);
  if (b != d_p) MG_CHECK(cudaMemcpyAsync(d_p, b, bytes, cudaMemcpyDeviceToDevice, stream));
  if (!graph_reuse || graph_reuse_x != x || !same_bits(prolongation_scale, graph_reuse_prolongation_scale)) {
    if (graph_reuse) discard_cuda_failure(cudaGraphExecDestroy(graph_reuse));  // tolerated
    graph_reuse = nullptr;
    graph_reuse_x = nullptr;
    // Zero start: x cleared, r = b, and the start decided on b.b alone.
    graph_reuse = capture_with_iterations(x, has_col, [&](cudaGraphConditionalHandle loop) {
      MG_CHECK(cudaMemsetAsync(x, 0, bytes, stream));
      ONDRIX_LAUNCH(k_mask_rhs_and_pressure, dim3(elem_blocks(n)), dim3(kElemBlock), 0, stream)(n, l0.diag, d_p, x);
      dot(d_p, d_p, &d_scalars->bb);
      MG_CHECK(cudaMemcpyAsync(d_r, d_p, bytes, cudaMemcpyDeviceToDevice, stream));
      ONDRIX_LAUNCH(k_pcg_start<true>, dim3(1), dim3(1), 0, stream)(d_scalars, 1e-22, true, loop);
    });
    graph_reuse_x = x;
    graph_reuse_prolongation_scale = prolongation_scale;
  }
  MG_CHECK(cudaGraphLaunch(graph_reuse, stream));
  read_scalars(kReuseRecord);
  MG_CHECK_LAUNCHES();
  wait();
  return h_scalars[kReuseRecord].ran != 0u;
}

}  // namespace mg
