// Emission mask: a per-cell weight in [0, 1] on the liquid grid, built from weighted points.
// Each point adds its weight to the eight cells around it (trilinear weights); the weighted
// mean is taken where points landed, then four dilation passes spread it to neighbouring
// cells. Cells that no point reaches within four cells keep weight 1, so a mask only changes
// emission near its points.
#include <algorithm>
#include <cmath>

#include "core/device/ondrix_cuda_check.h"
#include "whitewater/whitewater_launch.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace {

using namespace ww_launch;

constexpr const char* kUnit = "src/whitewater";
#define WW_CHECK(call) ONDRIX_CUDA_CHECK_AT(call, kUnit)
// Blocks of the dilation passes over the grid.
constexpr unsigned kDilateBlockX = 8, kDilateBlockY = 8, kDilateBlockZ = 4;
constexpr unsigned kDilateBlockThreads = kDilateBlockX * kDilateBlockY * kDilateBlockZ;
static_assert(covers_launch_cell_limit(kDilateBlockY) && covers_launch_cell_limit(kDilateBlockZ),
              "the dilation covers the cells a grid may have along y and z");

__device__ inline bool finite_f(float v) { return v - v == 0.0f; }

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_splat_emit_mask(int count, const float* points, const float* weights, float ox, float oy, float oz, int nx,
                         int ny, int nz, float dx, float* A, float* B) {
  const int p = blockIdx.x * blockDim.x + threadIdx.x;
  if (p >= count) return;
  const float rel[3] = {points[3 * p] - ox, points[3 * p + 1] - oy, points[3 * p + 2] - oz};
  if (!finite_f(rel[0]) || !finite_f(rel[1]) || !finite_f(rel[2])) return;
  const int n[3] = {nx, ny, nz};
  int base[3];
  float f[3];
  for (int a = 0; a < 3; ++a) {
    const float g = rel[a] / dx - 0.5f;
    if (g < -1.0f || g > (float)n[a]) return;
    const float b = fminf(fmaxf(floorf(g), 0.0f), (float)(n[a] - 2));
    base[a] = (int)b;
    f[a] = fminf(fmaxf(g - b, 0.0f), 1.0f);
  }
  const float wv = weights[p];
  const float w = finite_f(wv) ? fminf(fmaxf(wv, 0.0f), 1.0f) : 1.0f;
  for (int c = 0; c < 8; ++c) {
    const int i = base[0] + (c & 1), j = base[1] + ((c >> 1) & 1), k = base[2] + ((c >> 2) & 1);
    const float t = ((c & 1) ? f[0] : 1.0f - f[0]) * ((c & 2) ? f[1] : 1.0f - f[1]) * ((c & 4) ? f[2] : 1.0f - f[2]);
    const int64_t cell = ((int64_t)k * ny + j) * nx + i;
    atomicAdd(&A[cell], w * t);
    atomicAdd(&B[cell], t);
  }
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kItemBlock)
    k_ww_norm_emit_mask(int64_t cells, float* A, const float* B, uint8_t* flag) {
  const int64_t c = (int64_t)blockIdx.x * blockDim.x + threadIdx.x;
  if (c >= cells) return;
  if (B[c] > 1e-6f) {
    const float v = A[c] / B[c];
    A[c] = finite_f(v) ? fminf(fmaxf(v, 0.0f), 1.0f) : 1.0f;
    flag[c] = 1;
  } else {
    A[c] = 1.0f;
    flag[c] = 0;
  }
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kDilateBlockThreads)
    k_ww_dilate_emit_mask(int nx, int ny, int nz, const float* in, const uint8_t* in_flag, float* out,
                          uint8_t* out_flag) {
  int i, j, k;
  if (!thread_index_3d(nx, ny, nz, i, j, k)) return;
  const int64_t c = ((int64_t)k * ny + j) * nx + i;
  if (in_flag[c]) {
    out[c] = in[c];
    out_flag[c] = 1;
    return;
  }
  const int64_t sy = nx, sz = (int64_t)nx * ny;
  float sum = 0.0f;
  int n = 0;
  const bool inside[6] = {i > 0, i < nx - 1, j > 0, j < ny - 1, k > 0, k < nz - 1};
  const int64_t nb[6] = {c - 1, c + 1, c - sy, c + sy, c - sz, c + sz};
  for (int q = 0; q < 6; ++q) {
    if (inside[q] && in_flag[nb[q]]) {
      sum += in[nb[q]];
      ++n;
    }
  }
  if (n > 0) {
    out[c] = fminf(fmaxf(sum / (float)n, 0.0f), 1.0f);
    out_flag[c] = 1;
  } else {
    out[c] = 1.0f;
    out_flag[c] = 0;
  }
}

}  // namespace

void WhitewaterSolver::set_emit_mask_points(const float* points_xyz, const float* weights, int count,
                                            const float* origin) {
  if (points_xyz == nullptr || weights == nullptr || count < 1 || nx < 2 || ny < 2 || nz < 2 || !(dx > 0.0f)) {
    clear_emit_mask();
    return;
  }
  const int64_t cells = (int64_t)nx * ny * nz;
  emit_mask_active = 0;
  // Each group's size is recorded once its arrays exist; the byte estimate follows them.
  const auto update_bytes = [&] {
    emit_mask_alloc_bytes = 16ull * (uint64_t)emit_mask_point_capacity + 10ull * (uint64_t)emit_mask_cells;
  };
  if (cells != emit_mask_cells) {
    emit_mask_cells = 0;
    update_bytes();
    replace_device_arrays({device_array(d_emit_mask_a, (size_t)cells), device_array(d_emit_mask_b, (size_t)cells),
                           device_array(d_emit_mask_flag_a, (size_t)cells),
                           device_array(d_emit_mask_flag_b, (size_t)cells)},
                          kUnit, __LINE__);
    emit_mask_cells = cells;
    update_bytes();
  }
  if (count > emit_mask_point_capacity) {
    const int cap = std::max(count, std::max(1024, 2 * emit_mask_point_capacity));
    emit_mask_point_capacity = 0;
    update_bytes();
    replace_device_arrays({device_array(d_emit_mask_points, (size_t)cap * 3), device_array(d_emit_mask_weights, (size_t)cap)},
                          kUnit, __LINE__);
    emit_mask_point_capacity = cap;
    update_bytes();
  }

  WW_CHECK(cudaMemcpyAsync(d_emit_mask_points, points_xyz, (size_t)count * 3 * sizeof(float), cudaMemcpyHostToDevice,
                           stream));
  WW_CHECK(cudaMemcpyAsync(d_emit_mask_weights, weights, (size_t)count * sizeof(float), cudaMemcpyHostToDevice, stream));
  WW_CHECK(cudaMemsetAsync(d_emit_mask_a, 0, (size_t)cells * sizeof(float), stream));
  WW_CHECK(cudaMemsetAsync(d_emit_mask_b, 0, (size_t)cells * sizeof(float), stream));
  const float o[3] = {origin != nullptr ? origin[0] : 0.0f, origin != nullptr ? origin[1] : 0.0f,
                      origin != nullptr ? origin[2] : 0.0f};
  ONDRIX_LAUNCH(k_ww_splat_emit_mask, item_blocks(count), kItemBlock, 0, stream)
  (count, d_emit_mask_points, d_emit_mask_weights, o[0], o[1], o[2], nx, ny, nz, dx, d_emit_mask_a, d_emit_mask_b);
  ONDRIX_LAUNCH(k_ww_norm_emit_mask, item_blocks(cells), kItemBlock, 0, stream)
  (cells, d_emit_mask_a, d_emit_mask_b, d_emit_mask_flag_a);
  const dim3 block(kDilateBlockX, kDilateBlockY, kDilateBlockZ);
  const dim3 grid((unsigned)((nx + kDilateBlockX - 1) / kDilateBlockX),
                  (unsigned)((ny + kDilateBlockY - 1) / kDilateBlockY),
                  (unsigned)((nz + kDilateBlockZ - 1) / kDilateBlockZ));
  for (int pass = 0; pass < 4; ++pass) {
    const bool forward = (pass & 1) == 0;  // A -> B, then B -> A: the result ends in A
    ONDRIX_LAUNCH(k_ww_dilate_emit_mask, grid, block, 0, stream)
    (nx, ny, nz, forward ? d_emit_mask_a : d_emit_mask_b, forward ? d_emit_mask_flag_a : d_emit_mask_flag_b,
     forward ? d_emit_mask_b : d_emit_mask_a, forward ? d_emit_mask_flag_b : d_emit_mask_flag_a);
  }
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);  // a mask that a refused launch never built is none
  WW_CHECK(cudaStreamSynchronize(stream));
  emit_mask_active = 1;
}

void WhitewaterSolver::clear_emit_mask() noexcept {
  free_device_ptr(d_emit_mask_a);
  free_device_ptr(d_emit_mask_b);
  free_device_ptr(d_emit_mask_flag_a);
  free_device_ptr(d_emit_mask_flag_b);
  free_device_ptr(d_emit_mask_points);
  free_device_ptr(d_emit_mask_weights);
  emit_mask_cells = 0;
  emit_mask_point_capacity = 0;
  emit_mask_active = 0;
  emit_mask_alloc_bytes = 0;
}
