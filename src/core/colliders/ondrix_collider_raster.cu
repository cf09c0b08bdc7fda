// Rasterisation of a mesh collider into its caller's target grids at one frame fraction:
// vertex positions at the fraction and their box, the cell box around it grown by the band,
// the winding pass for the closed parts, the chunked distance splat and the final distance,
// nearest triangle and velocity per box cell. Only the box written last is cleared before
// the next rasterisation into the same target.
#include "core/colliders/ondrix_collider_raster.cuh"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/colliders/ondrix_collider_geometry.cuh"
#include "core/device/ondrix_checked_product.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_device_algorithms.cuh"
#include "core/device/ondrix_ordered_key.cuh"

namespace {

constexpr const char* kUnit = "src/core/colliders/ondrix_collider_raster";
constexpr int kBlock = 256;
constexpr int kChunkBlock = 128;  // winding pass and distance splat: one thread per work chunk
// Blocks over the cells of a box (16 x 4 x 4) and over its z columns (16 x 16).
constexpr int kBoxBlockX = 16, kBoxBlockY = 4, kBoxBlockZ = 4;
constexpr int kBoxBlockThreads = kBoxBlockX * kBoxBlockY * kBoxBlockZ;
static_assert(covers_launch_cell_limit(kBoxBlockY) && covers_launch_cell_limit(kBoxBlockZ),
              "a box within the target grid fits the launch");
constexpr int kColumnBlockX = 16, kColumnBlockY = 16;
constexpr int kColumnBlockThreads = kColumnBlockX * kColumnBlockY;
constexpr unsigned kMaxStrideBlocks = 1024;
constexpr uint64_t kMaxChunkBlocks = 1u << 20;
// Shared memory of the vertex box reduction: six floats per warp. Dynamic, not static: the
// host backend keeps static shared memory in thread-local storage, of which a loaded library
// has little.
constexpr size_t kBoxShared = (kBlock / 32) * 6 * sizeof(float);
// Offset of the chunk read-back in the collider's page-locked scalars buffer.
constexpr size_t kChunkReadbackOffset = 64;

unsigned blocks_for(int64_t n, int per_block) { return unsigned((n + per_block - 1) / per_block); }

// Blocks of a launch over `chunks` work chunks; the kernels stride over the rest.
unsigned chunk_blocks(uint64_t chunks) {
  return unsigned(std::min<uint64_t>((chunks + kChunkBlock - 1) / kChunkBlock, kMaxChunkBlocks));
}

dim3 box_block() { return dim3(kBoxBlockX, kBoxBlockY, kBoxBlockZ); }
dim3 box_blocks(const McCellBox& box) {
  return dim3(blocks_for(box.dim(0), kBoxBlockX), blocks_for(box.dim(1), kBoxBlockY),
              blocks_for(box.dim(2), kBoxBlockZ));
}

__device__ inline void load_vertex(const float* positions, uint32_t v, float out[3]) {
  out[0] = positions[3 * size_t(v) + 0];
  out[1] = positions[3 * size_t(v) + 1];
  out[2] = positions[3 * size_t(v) + 2];
}

__device__ inline void load_triangle(const float* positions, const uint32_t* indices, uint32_t t, float a[3],
                                     float b[3], float c[3]) {
  load_vertex(positions, indices[3 * size_t(t) + 0], a);
  load_vertex(positions, indices[3 * size_t(t) + 1], b);
  load_vertex(positions, indices[3 * size_t(t) + 2], c);
}

// ---- positions at the frame fraction --------------------------------------------------------

// mode 1: history + (current - history) alpha; mode 2: current - explicit velocity x back_time;
// mode 0: current. The block's box goes into the scalars by atomic minimum and maximum of
// ordered keys (warp shuffles, one partial per warp in shared memory, the first warp last).
ONDRIX_MAX_DYNAMIC_SHARED(k_mc_interp_verts_and_aabb, kBoxShared);
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock)
    k_mc_interp_verts_and_aabb(uint32_t n, int mode, float alpha, float back_time, const float* history,
                               const float* current, const float* explicit_vel, float* out, McGpuScalars* scalars) {
  ONDRIX_DYNAMIC_SHARED(float, partial);  // 6 floats per warp (kBoxShared bytes)
  float box[6] = {INFINITY, INFINITY, INFINITY, -INFINITY, -INFINITY, -INFINITY};
  const uint64_t stride = uint64_t(blockDim.x) * gridDim.x;
  for (uint64_t v = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; v < n; v += stride) {
    for (int a = 0; a < 3; ++a) {
      const size_t i = 3 * v + a;
      float p = current[i];
      if (mode == 1) p = history[i] + (p - history[i]) * alpha;
      else if (mode == 2) p = p - explicit_vel[i] * back_time;
      out[i] = p;
      box[a] = fminf(box[a], p);
      box[3 + a] = fmaxf(box[3 + a], p);
    }
  }
  for (int off = 16; off > 0; off >>= 1) {
    for (int a = 0; a < 3; ++a) {
      box[a] = fminf(box[a], __shfl_down_sync(0xffffffffu, box[a], off));
      box[3 + a] = fmaxf(box[3 + a], __shfl_down_sync(0xffffffffu, box[3 + a], off));
    }
  }
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  if (lane == 0)
    for (int a = 0; a < 6; ++a) partial[6 * warp + a] = box[a];
  __syncthreads();
  if (warp == 0) {
    const int warps = int(blockDim.x + 31) >> 5;
    for (int a = 0; a < 3; ++a) {
      box[a] = lane < warps ? partial[6 * lane + a] : INFINITY;
      box[3 + a] = lane < warps ? partial[6 * lane + 3 + a] : -INFINITY;
    }
    for (int off = 16; off > 0; off >>= 1) {
      for (int a = 0; a < 3; ++a) {
        box[a] = fminf(box[a], __shfl_down_sync(0xffffffffu, box[a], off));
        box[3 + a] = fmaxf(box[3 + a], __shfl_down_sync(0xffffffffu, box[3 + a], off));
      }
    }
    if (lane == 0 && box[0] <= box[3] && box[1] <= box[4] && box[2] <= box[5]) {
      atomicMin(&scalars->min_x, ordered_key_of(box[0]));
      atomicMin(&scalars->min_y, ordered_key_of(box[1]));
      atomicMin(&scalars->min_z, ordered_key_of(box[2]));
      atomicMax(&scalars->max_x, ordered_key_of(box[3]));
      atomicMax(&scalars->max_y, ordered_key_of(box[4]));
      atomicMax(&scalars->max_z, ordered_key_of(box[5]));
    }
  }
}

// ---- clearing -------------------------------------------------------------------------------

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock)
    k_mc_fill_full_grid(int64_t cells, float far, float* sdf, float* vel_x, float* vel_y, float* vel_z) {
  const int64_t c = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (c >= cells) return;
  sdf[c] = far;
  if (vel_x != nullptr) vel_x[c] = 0.0f;
  if (vel_y != nullptr) vel_y[c] = 0.0f;
  if (vel_z != nullptr) vel_z[c] = 0.0f;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBoxBlockThreads)
    k_mc_reset_box(int bx0, int by0, int bz0, int dim_x, int dim_y, int dim_z, int nx, int ny, float far, float* sdf,
                   float* vel_x, float* vel_y, float* vel_z) {
  int i, j, k;
  if (!thread_index_3d(dim_x, dim_y, dim_z, i, j, k)) return;
  const int64_t c = (int64_t(k + bz0) * ny + (j + by0)) * nx + (i + bx0);
  sdf[c] = far;
  if (vel_x != nullptr) vel_x[c] = 0.0f;
  if (vel_y != nullptr) vel_y[c] = 0.0f;
  if (vel_z != nullptr) vel_z[c] = 0.0f;
}

__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock)
    k_mc_init_aabb_work(int64_t cells, uint64_t* closed_keys, uint64_t* open_keys, int32_t* winding) {
  const int64_t c = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (c >= cells) return;
  closed_keys[c] = kMcNoKey;
  if (open_keys != nullptr) open_keys[c] = kMcNoKey;
  if (winding != nullptr) winding[c] = 0;
}

// ---- work chunks ----------------------------------------------------------------------------
//
// The winding pass and the distance splat run one thread per work chunk: up to
// kMcChunkColumns vertical cell columns of one triangle's range, taken in order (x fastest).
// Each triangle's chunk count comes first, then their exclusive sums; a thread finds its
// triangle by binary search over the sums. Small triangles thus cost a few threads, large ones
// are spread over many, and every thread does enough work to amortise finding its triangle.

// The triangle of `chunk`: the last whose first chunk is <= chunk (triangles without chunks
// share the sum of the next one and are passed over).
__device__ inline uint32_t triangle_of_chunk(const uint64_t* chunk_offsets, uint32_t num_triangles, uint64_t chunk) {
  uint32_t lo = 0, hi = num_triangles - 1;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo + 1) / 2;
    if (chunk_offsets[mid] <= chunk) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

// Visits the columns of a chunk: column numbers [first, first + kMcChunkColumns) of a range of
// ni x nj columns starting at (i0, j0), clipped to the range; f(i, j) per column.
template <class F>
__device__ inline void for_each_chunk_column(uint64_t chunk_in_triangle, int i0, int j0, uint32_t ni, uint32_t nj,
                                             F f) {
  const uint64_t first = chunk_in_triangle * kMcChunkColumns;
  const uint64_t columns = uint64_t(ni) * nj;
  const uint64_t end = first + kMcChunkColumns < columns ? first + kMcChunkColumns : columns;
  int i = i0 + int(first % ni), j = j0 + int(first / ni);
  for (uint64_t col = first; col < end; ++col) {
    f(i, j);
    if (++i == i0 + int(ni)) {
      i = i0;
      ++j;
    }
  }
}

// ---- winding --------------------------------------------------------------------------------

// Sign (+1 or -1, never 0) of the edge function of the directed edge p -> q at point (x, y).
// The function is evaluated from the lexicographically smaller endpoint, so both triangles of
// a shared edge compute the same value; on the edge's line the sign is that of the point
// moved by (eps, eps^2), which counts a point on a shared edge or vertex exactly once. `value`
// receives the directed edge function itself.
__device__ inline int edge_sign(double px, double py, double qx, double qy, double x, double y, double& value) {
  const bool reversed = qx < px || (qx == px && qy < py);
  const double ox = reversed ? qx : px, oy = reversed ? qy : py;
  const double ex = (reversed ? px : qx) - ox, ey = (reversed ? py : qy) - oy;
  const double e = ex * (y - oy) - ey * (x - ox);
  int s;
  if (e > 0.0) s = 1;
  else if (e < 0.0) s = -1;
  else if (ey != 0.0) s = ey > 0.0 ? -1 : 1;
  else s = ex > 0.0 ? 1 : -1;
  value = reversed ? -e : e;
  return reversed ? -s : s;
}

// Columns that the winding pass visits for a triangle: its xy bounding box grown by one cell,
// clamped to the box. False when the triangle adds no crossing: an open part (sign 0), a
// vertical or non-finite triangle, or one beside the box's columns. `area` receives the
// signed area of the xy projection, in double precision.
__device__ inline bool winding_columns(const float a[3], const float b[3], const float c[3], int sign,
                                       const int box[6], float dx, double& area, int lo[], int hi[]) {
  if (sign == 0) return false;
  area = (double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0]);
  if (!(fabs(area) > 1e-18)) return false;  // vertical (or non-finite) triangles add no crossing
  const double h = dx;
  for (int q = 0; q < 2; ++q) {
    const double g_lo = floor(double(fminf(fminf(a[q], b[q]), c[q])) / h - 0.5) - 1.0;
    const double g_hi = ceil(double(fmaxf(fmaxf(a[q], b[q]), c[q])) / h - 0.5) + 1.0;
    const int bmin = box[2 * q], bmax = box[2 * q + 1];
    if (g_hi < bmin || g_lo > bmax) return false;
    lo[q] = mc_floor_clamped(g_lo, bmin, bmax);
    hi[q] = mc_floor_clamped(g_hi, bmin, bmax);
  }
  return true;
}

// One thread per work chunk of a closed triangle's columns: each vertical cell-centre column
// of the box that passes through the triangle's xy projection gets +1 (entering the solid) or
// -1 (leaving it) in the first cell above the crossing; crossings below the box count in its
// lowest cell, crossings above it not at all.
__global__ void ONDRIX_LAUNCH_BOUNDS(kChunkBlock)
    k_mc_winding_rasterize(uint32_t num_triangles, uint64_t total_chunks, int box_min_x, int box_max_x, int box_min_y,
                           int box_max_y, int box_min_z, int box_max_z, int box_dim_x, int box_dim_y, float dx,
                           const uint64_t* chunk_offsets, const float* positions, const uint32_t* indices,
                           const int8_t* orientation, int32_t* winding) {
  const int box[6] = {box_min_x, box_max_x, box_min_y, box_max_y, box_min_z, box_max_z};
  const uint64_t stride = uint64_t(blockDim.x) * gridDim.x;
  for (uint64_t chunk = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; chunk < total_chunks; chunk += stride) {
    const uint32_t t = triangle_of_chunk(chunk_offsets, num_triangles, chunk);
    float a[3], b[3], c[3];
    load_triangle(positions, indices, t, a, b, c);
    const int sign = orientation[t];
    double area;
    int lo[2], hi[2];
    if (!winding_columns(a, b, c, sign, box, dx, area, lo, hi)) continue;
    const int32_t add = area * sign < 0.0 ? 1 : -1;
    const double h = dx;
    for_each_chunk_column(chunk - chunk_offsets[t], lo[0], lo[1], uint32_t(hi[0] - lo[0] + 1),
                          uint32_t(hi[1] - lo[1] + 1), [&](int i, int j) {
                            const double x = (i + 0.5) * h, y = (j + 0.5) * h;
                            double e_bc, e_ca, e_ab;
                            const int s0 = edge_sign(b[0], b[1], c[0], c[1], x, y, e_bc);
                            const int s1 = edge_sign(c[0], c[1], a[0], a[1], x, y, e_ca);
                            const int s2 = edge_sign(a[0], a[1], b[0], b[1], x, y, e_ab);
                            if (s0 != s1 || s1 != s2) return;
                            const double z = (e_bc * a[2] + e_ca * b[2] + e_ab * c[2]) / area;
                            const double kz = floor(z / h - 0.5) + 1.0;
                            if (kz > box_max_z) return;
                            const int k = mc_floor_clamped(kz, box_min_z, box_max_z);
                            atomicAdd(&winding[(int64_t(k - box_min_z) * box_dim_y + (j - box_min_y)) * box_dim_x +
                                               (i - box_min_x)],
                                      add);
                          });
  }
}

// Inclusive running sum of the counts along z, per (x, y) column of the box.
__global__ void ONDRIX_LAUNCH_BOUNDS(kColumnBlockThreads)
    k_mc_winding_prefix_z(int box_dim_x, int box_dim_y, int box_dim_z, int32_t* winding) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int j = blockIdx.y * blockDim.y + threadIdx.y;
  if (i >= box_dim_x || j >= box_dim_y) return;
  const int64_t slab = int64_t(box_dim_x) * box_dim_y;
  int32_t* w = winding + int64_t(j) * box_dim_x + i;
  int32_t sum = 0;
  for (int k = 0; k < box_dim_z; ++k) {
    sum += w[k * slab];
    w[k * slab] = sum;
  }
}

// ---- distances ------------------------------------------------------------------------------

// Cells of the box whose centres lie in the triangle's bounding box grown by reach[axis] on
// either side, as an inclusive range per axis (lo[3], hi[3]); false when there are none.
__device__ inline bool tri_cell_range(const float a[3], const float b[3], const float c[3], const int box[6], float dx,
                                      const double reach[3], int lo[3], int hi[3]) {
  for (int k = 0; k < 3; ++k) {
    const double g_lo = double(fminf(fminf(a[k], b[k]), c[k])) - reach[k];
    const double g_hi = double(fmaxf(fmaxf(a[k], b[k]), c[k])) + reach[k];
    const int bmin = box[2 * k], bmax = box[2 * k + 1];
    if (!(g_hi >= double(bmin) * dx && g_lo <= double(bmax + 1) * dx)) return false;
    lo[k] = mc_floor_clamped(g_lo / dx - 0.5, bmin, bmax);
    hi[k] = mc_ceil_clamped(g_hi / dx - 0.5, bmin, bmax);
    if (hi[k] < lo[k]) return false;
  }
  return true;
}

// ---- where a triangle can be the nearest ----------------------------------------------------
//
// On a closed mesh whose fan around a vertex is a disc that does not fold over, the direction
// from a point to its nearest point on the surface lies, either way, within the normal cone of
// the surface there: the triangle's normal inside a triangle, between the two normals at an
// edge, within the cone of the vertex's normals at a vertex (the fan is then the graph of a
// function over the plane across the cone's axis whose slopes are at most the tangent of the
// cone's angle, which bounds the directions in which the vertex is nearest). So a triangle
// whose three vertices have cones within an angle of its normal can be the nearest one only
// for points whose projection on its plane lies within that angle's tangent times their height
// of the triangle. Smooth meshes have narrow cones, and their triangles then need to visit only
// a thin prism instead of the whole ball the band reaches; where a vertex is not regular or its
// fan folds or is too sharp, its triangles have no cone and visit the whole ball.

// Slack, in cells, added to the prism's sides for rounding.
constexpr double kConeSlackCells = 0.05;
// Cones of 75 degrees or more are not worth their tests: such triangles visit the whole ball.
constexpr float kMaxConeAngle = 1.3f;
// Margin added to a triangle's cone angle for rounding.
constexpr float kConeAngleMargin = 0.02f;

// Unit normal of a triangle, false when it collapses (its sine of angle under 1e-6).
__device__ inline bool unit_normal(const float a[3], const float b[3], const float c[3], float n[3]) {
  const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  n[0] = u[1] * v[2] - u[2] * v[1];
  n[1] = u[2] * v[0] - u[0] * v[2];
  n[2] = u[0] * v[1] - u[1] * v[0];
  const float nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  const float uu = u[0] * u[0] + u[1] * u[1] + u[2] * u[2], vv = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (!(nn > 1e-12f * uu * vv) || !(nn < INFINITY)) return false;
  const float inv = 1.0f / sqrtf(nn);
  for (int k = 0; k < 3; ++k) n[k] *= inv;
  return true;
}

__device__ inline float dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// One thread per welded vertex: the axis of its triangles' unit normals (their normalised sum)
// and the cosine of the largest angle between a normal and the axis; w = -2 for no cone (an
// irregular vertex, a collapsed triangle, a normal 75 degrees or more off the axis, or a fan
// whose angles projected across the axis do not make one turn).
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock)
    k_mc_vertex_cones(uint32_t num_welded, const uint32_t* vertex_start, const uint32_t* vertex_tris,
                      const uint8_t* regular, const uint32_t* corners, const float* positions, const uint32_t* indices,
                      float4* cones) {
  const uint64_t thread = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (thread >= num_welded) return;
  const uint32_t v = uint32_t(thread);
  float4 out = make_float4(0.0f, 0.0f, 0.0f, -2.0f);
  const uint32_t begin = vertex_start[v], end = vertex_start[v + 1];
  bool ok = regular[v] != 0;
  float axis[3] = {0.0f, 0.0f, 0.0f};
  for (uint32_t q = begin; q < end && ok; ++q) {
    float a[3], b[3], c[3], n[3];
    load_triangle(positions, indices, vertex_tris[q], a, b, c);
    ok = unit_normal(a, b, c, n);
    for (int k = 0; k < 3; ++k) axis[k] += n[k];
  }
  const float len = sqrtf(dot3(axis, axis));
  ok = ok && len > 0.5f;
  if (ok) {
    for (float& x : axis) x /= len;
    float cos_min = 1.0f, turn = 0.0f;
    for (uint32_t q = begin; q < end; ++q) {
      const uint32_t t = vertex_tris[q];
      float p[3][3], n[3];
      load_triangle(positions, indices, t, p[0], p[1], p[2]);
      unit_normal(p[0], p[1], p[2], n);
      const float cn = dot3(n, axis);
      cos_min = cn < cos_min ? cn : cos_min;
      // The fan's angle at the vertex, projected across the axis.
      const int at = corners[3 * size_t(t)] == v ? 0 : (corners[3 * size_t(t) + 1] == v ? 1 : 2);
      const float* o = p[at];
      const float* r = p[at == 2 ? 0 : at + 1];
      const float* s = p[at == 0 ? 2 : at - 1];
      float e[3], f[3];
      for (int k = 0; k < 3; ++k) {
        e[k] = r[k] - o[k];
        f[k] = s[k] - o[k];
      }
      const float ea = dot3(e, axis), fa = dot3(f, axis);
      for (int k = 0; k < 3; ++k) {
        e[k] -= ea * axis[k];
        f[k] -= fa * axis[k];
      }
      const float cr[3] = {e[1] * f[2] - e[2] * f[1], e[2] * f[0] - e[0] * f[2], e[0] * f[1] - e[1] * f[0]};
      turn += atan2f(dot3(cr, axis), dot3(e, f));
    }
    if (cos_min > cosf(kMaxConeAngle) && fabsf(turn - 6.2831853f) < 1.0f)
      out = make_float4(axis[0], axis[1], axis[2], cos_min);
  }
  cones[v] = out;
}

// One thread per triangle: its unit normal and the tangent of the angle within which, around
// it, lie the cones of its three vertices (plus a margin); w = -1 for no cone.
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock)
    k_mc_triangle_cones(uint32_t num_triangles, const float* positions, const uint32_t* indices,
                        const uint32_t* corners, const float4* vertex_cones, float4* tri_cones) {
  const uint64_t thread = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (thread >= num_triangles) return;
  const uint32_t t = uint32_t(thread);
  float a[3], b[3], c[3], n[3];
  load_triangle(positions, indices, t, a, b, c);
  float4 out = make_float4(0.0f, 0.0f, 0.0f, -1.0f);
  if (unit_normal(a, b, c, n)) {
    float angle = 0.0f;
    for (int k = 0; k < 3 && angle < kMaxConeAngle; ++k) {
      const float4 vc = vertex_cones[corners[3 * size_t(t) + k]];
      if (vc.w < -1.0f) {
        angle = kMaxConeAngle;
        break;
      }
      const float axis[3] = {vc.x, vc.y, vc.z};
      const float off = acosf(fminf(fmaxf(dot3(n, axis), -1.0f), 1.0f));
      const float wide = acosf(fminf(fmaxf(vc.w, -1.0f), 1.0f));
      angle = fmaxf(angle, off + wide);
    }
    angle += kConeAngleMargin;
    out = make_float4(n[0], n[1], n[2], angle < kMaxConeAngle ? tanf(angle) : -1.0f);
  }
  tri_cones[t] = out;
}

// How far from a triangle, per axis, lie the cells it may be nearest to: the band along the
// directions of its cone, plus the slack; the whole band without a cone.
__device__ inline void cone_reach(const float4* tri_cones, uint32_t t, double band, double slack, double reach[3]) {
  const float4 cone = tri_cones != nullptr ? tri_cones[t] : make_float4(0.0f, 0.0f, 0.0f, -1.0f);
  if (!(cone.w >= 0.0f)) {
    reach[0] = reach[1] = reach[2] = band;
    return;
  }
  const double tan_t = cone.w, cos_t = 1.0 / sqrt(1.0 + tan_t * tan_t), sin_t = tan_t * cos_t;
  const double n[3] = {fabs(double(cone.x)), fabs(double(cone.y)), fabs(double(cone.z))};
  for (int k = 0; k < 3; ++k) {
    // The largest component along axis k of a direction within the cone of the normal's line.
    const double ext = n[k] >= cos_t ? 1.0 : n[k] * cos_t + sqrt(1.0 - (n[k] < 1.0 ? n[k] * n[k] : 1.0)) * sin_t;
    reach[k] = band * (ext < 1.0 ? ext : 1.0) + slack;
  }
}

// Chunk count of every triangle: its columns in the winding pass (`for_winding`), or the
// columns of the cells it may be nearest to in the distance splat, kMcChunkColumns to a chunk.
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock)
    k_mc_count_tri_chunks(uint32_t num_triangles, int box_min_x, int box_max_x, int box_min_y, int box_max_y,
                          int box_min_z, int box_max_z, float dx, float band, bool for_winding, const float* positions,
                          const uint32_t* indices, const int8_t* orientation, const float4* tri_cones,
                          uint64_t* chunk_counts) {
  const uint64_t thread = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (thread >= num_triangles) return;
  const uint32_t t = uint32_t(thread);
  const int box[6] = {box_min_x, box_max_x, box_min_y, box_max_y, box_min_z, box_max_z};
  float a[3], b[3], c[3];
  load_triangle(positions, indices, t, a, b, c);
  int lo[3], hi[3];
  bool any;
  if (for_winding) {
    double area;
    any = winding_columns(a, b, c, orientation[t], box, dx, area, lo, hi);
  } else {
    double reach[3];
    cone_reach(tri_cones, t, band, kConeSlackCells * dx, reach);
    any = tri_cell_range(a, b, c, box, dx, reach, lo, hi);
  }
  const uint64_t columns = any ? uint64_t(hi[0] - lo[0] + 1) * uint64_t(hi[1] - lo[1] + 1) : 0;
  chunk_counts[t] = (columns + kMcChunkColumns - 1) / kMcChunkColumns;
}

// A triangle prepared for the distance splat, in grid-relative world units. The distance of
// a point is its distance to the plane when the point projects into the triangle (on the
// inner side of all three edges), else the distance to the nearest of the three edges, each a
// clamped projection. Every test is a dot product with a fixed vector, so along a column of
// cells each is a constant of the column plus a multiple of the cell's height, and only the
// final choice depends on the point. The cells of a column that may lie within the band are
// bounded by the ball around the centroid that holds the triangle, grown by the band, and by
// the slab of the band around its plane.
struct McSplatEdge {
  float v[3];      // start
  float e[3];      // end - start
  float inv_len2;  // 1 / |e|^2, 0 for an edge of no length
  float m[3];      // unit normal x e: towards the inside of the triangle
};

struct McSplatTriangle {
  McSplatEdge edge[3];        // a -> b, b -> c, c -> a
  float u[3];                 // unit normal (0 when not planar)
  bool planar;                // the normal is defined; otherwise only the edges count
  double cx, cy, cz, reach2;  // centroid, (largest vertex distance + band)^2
  float radius;               // largest vertex distance from the centroid
  double slab_nz, slab_c;     // plane u.p = slab_c; slab_nz = u_z when the slab narrows columns, else 0
  // With a cone: a point at height s over the plane lies within |s| tan + slack of the
  // triangle's sides, i.e. m.(p - v) + |e| (|s| tan + slack) >= 0 for every edge.
  bool coned;
  double side_tan[3], side_slack[3];  // |e| tan, |e| slack per edge
};

__device__ inline double mc_min(double a, double b) { return a < b ? a : b; }
__device__ inline double mc_max(double a, double b) { return a > b ? a : b; }

__device__ inline McSplatTriangle prepare_splat_triangle(const float a[3], const float b[3], const float c[3],
                                                         float band, float cone_tan, double slack) {
  McSplatTriangle T;
  const float* vs[3] = {a, b, c};
  double ed[3][3];
  double longest2 = 0.0;
  for (int q = 0; q < 3; ++q) {
    McSplatEdge& E = T.edge[q];
    const float* p = vs[q];
    const float* r = vs[q == 2 ? 0 : q + 1];
    double len2 = 0.0;
    for (int k = 0; k < 3; ++k) {
      E.v[k] = p[k];
      E.e[k] = r[k] - p[k];
      ed[q][k] = double(r[k]) - p[k];
      len2 += ed[q][k] * ed[q][k];
    }
    E.inv_len2 = len2 > 0.0 && len2 < 1e300 ? float(1.0 / len2) : 0.0f;
    longest2 = mc_max(longest2, len2);
  }
  // Normal (b - a) x (c - a), with c - a = -(a - c).
  const double n[3] = {ed[0][2] * ed[2][1] - ed[0][1] * ed[2][2], ed[0][0] * ed[2][2] - ed[0][2] * ed[2][0],
                       ed[0][1] * ed[2][0] - ed[0][0] * ed[2][1]};
  const double nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  T.planar = nn > 1e-24 * longest2 * longest2 && nn < 1e300;
  const double inv = T.planar ? 1.0 / sqrt(nn) : 0.0;
  const double u[3] = {n[0] * inv, n[1] * inv, n[2] * inv};
  for (int k = 0; k < 3; ++k) T.u[k] = float(u[k]);
  for (int q = 0; q < 3; ++q) {
    T.edge[q].m[0] = float(u[1] * ed[q][2] - u[2] * ed[q][1]);
    T.edge[q].m[1] = float(u[2] * ed[q][0] - u[0] * ed[q][2]);
    T.edge[q].m[2] = float(u[0] * ed[q][1] - u[1] * ed[q][0]);
  }
  T.cx = (double(a[0]) + b[0] + c[0]) / 3.0;
  T.cy = (double(a[1]) + b[1] + c[1]) / 3.0;
  T.cz = (double(a[2]) + b[2] + c[2]) / 3.0;
  double r2 = 0.0;
  for (const float* p : vs) {
    const double x = p[0] - T.cx, y = p[1] - T.cy, z = p[2] - T.cz;
    r2 = mc_max(r2, x * x + y * y + z * z);
  }
  T.radius = float(sqrt(r2));
  const double reach = sqrt(r2) + band;
  T.reach2 = reach * reach;
  // The slab narrows a column only where the plane is far from vertical.
  T.slab_nz = fabs(u[2]) > 0.01 ? u[2] : 0.0;
  T.slab_c = double(T.u[0]) * a[0] + double(T.u[1]) * a[1] + double(T.u[2]) * a[2];
  T.coned = T.planar && cone_tan >= 0.0f;
  for (int q = 0; q < 3; ++q) {
    const double len = sqrt(ed[q][0] * ed[q][0] + ed[q][1] * ed[q][1] + ed[q][2] * ed[q][2]);
    T.side_tan[q] = len * cone_tan;
    T.side_slack[q] = len * slack;
  }
  return T;
}

// Narrows [lo, hi] to the z with A + B z >= 0.
__device__ inline void clip_linear(double A, double B, double& lo, double& hi) {
  if (B > 0.0) lo = mc_max(lo, -A / B);
  else if (B < 0.0) hi = mc_min(hi, -A / B);
  else if (!(A >= 0.0)) hi = -INFINITY;
}

// The z range of column (x, y) inside a triangle's cone prism, as the hull of its parts above
// and below the plane (each cut out by linear bounds); false when the column misses it.
__device__ inline bool cone_prism_column(const McSplatTriangle& T, double x, double y, double band, double& zlo,
                                         double& zhi) {
  const double s0 = double(T.u[0]) * x + double(T.u[1]) * y - T.slab_c, sz = T.u[2];
  double c0[3], cz[3];
  for (int q = 0; q < 3; ++q) {
    const McSplatEdge& E = T.edge[q];
    cz[q] = E.m[2];
    c0[q] = double(E.m[0]) * (x - E.v[0]) + double(E.m[1]) * (y - E.v[1]) - double(E.m[2]) * E.v[2];
  }
  zlo = INFINITY;
  zhi = -INFINITY;
  for (int side = -1; side <= 1; side += 2) {
    double lo = -INFINITY, hi = INFINITY;
    clip_linear(side * s0, side * sz, lo, hi);                 // on this side of the plane
    clip_linear(band - side * s0, -side * sz, lo, hi);         // within the band of it
    for (int q = 0; q < 3; ++q)
      clip_linear(c0[q] + T.side_tan[q] * side * s0 + T.side_slack[q], cz[q] + T.side_tan[q] * side * sz, lo, hi);
    if (lo <= hi) {
      zlo = mc_min(zlo, lo);
      zhi = mc_max(zhi, hi);
    }
  }
  return zlo <= zhi;
}

// Cells [k0, k1] of column (x, y) within [k_lo, k_hi] that may lie within the band of the
// triangle and, with a cone, have it as their nearest triangle: inside the ball, the slab and
// the cone prism, with a twentieth of a cell to spare on either side for rounding, so that no
// cell whose own test passes is left out. Empty when k0 > k1.
__device__ inline void column_cells(const McSplatTriangle& T, double x, double y, double h, double band, int k_lo,
                                    int k_hi, int& k0, int& k1) {
  const double rx = x - T.cx, ry = y - T.cy;
  const double rest = T.reach2 - rx * rx - ry * ry;
  k0 = k_lo;
  k1 = k_hi;
  if (!(rest == rest)) return;  // non-finite bounds: the whole column
  if (rest < 0.0) {
    k0 = k_hi + 1;
    return;
  }
  const double half = sqrt(rest);
  double zlo = T.cz - half, zhi = T.cz + half;
  if (T.slab_nz != 0.0) {
    // u.p = slab_c -+ band, solved for z.
    const double s = T.slab_c - double(T.u[0]) * x - double(T.u[1]) * y;
    const double z1 = (s - band) / T.slab_nz, z2 = (s + band) / T.slab_nz;
    zlo = mc_max(zlo, mc_min(z1, z2));
    zhi = mc_min(zhi, mc_max(z1, z2));
  }
  if (T.coned) {
    double plo, phi;
    if (!cone_prism_column(T, x, y, band, plo, phi)) {
      k0 = k_hi + 1;
      return;
    }
    zlo = mc_max(zlo, plo);
    zhi = mc_min(zhi, phi);
  }
  if (!(zlo == zlo && zhi == zhi)) return;
  if (zhi < zlo) {
    k0 = k_hi + 1;
    return;
  }
  k0 = mc_ceil_clamped(zlo / h - 0.55, k_lo, k_hi + 1);
  k1 = mc_floor_clamped(zhi / h - 0.45, k_lo - 1, k_hi);
}

// The parts of an edge's dot products that do not depend on the height, for one column.
struct McSplatEdgeColumn {
  float wx, wy;  // x and y of the point minus the edge start
  float in0;     // inner-side test without its z term
  float q0;      // projection on the edge without its z term
};

struct McSplatColumn {
  McSplatEdgeColumn edge[3];
  float s0;    // plane distance without its z term
  float cxy2;  // squared distance to the centroid in x and y
};

__device__ inline McSplatColumn splat_column(const McSplatTriangle& T, float px, float py) {
  McSplatColumn C;
  for (int q = 0; q < 3; ++q) {
    const McSplatEdge& E = T.edge[q];
    McSplatEdgeColumn& W = C.edge[q];
    W.wx = px - E.v[0];
    W.wy = py - E.v[1];
    W.in0 = E.m[0] * W.wx + E.m[1] * W.wy;
    W.q0 = E.e[0] * W.wx + E.e[1] * W.wy;
  }
  C.s0 = T.u[0] * C.edge[0].wx + T.u[1] * C.edge[0].wy;
  const float rx = px - float(T.cx), ry = py - float(T.cy);
  C.cxy2 = rx * rx + ry * ry;
  return C;
}

// Whether the column's point at height pz lies on the inner side of an edge.
__device__ inline bool splat_inner(const McSplatEdge& E, const McSplatEdgeColumn& W, float pz) {
  return W.in0 + E.m[2] * (pz - E.v[2]) >= 0.0f;
}

// Squared distance from the column's point at height pz to an edge (clamped projection).
__device__ inline float splat_edge_distance2(const McSplatEdge& E, const McSplatEdgeColumn& W, float pz) {
  const float wz = pz - E.v[2];
  float t = (W.q0 + E.e[2] * wz) * E.inv_len2;
  t = t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f;
  const float rx = W.wx - t * E.e[0], ry = W.wy - t * E.e[1], rz = wz - t * E.e[2];
  return rx * rx + ry * ry + rz * rz;
}

// Squared distance of the column's point at height pz to the triangle, or false when the
// triangle lies farther than `limit` (not below the band): either its plane does, or the ball
// around its centroid that holds it does. A point that projects outside the triangle is
// nearest to a point of an edge on whose outer side it lies (at a vertex, one of its two edges
// is such an edge), so only those edges are measured.
__device__ inline bool splat_distance2(const McSplatTriangle& T, const McSplatColumn& C, float pz, float limit,
                                       float& d2) {
  const float s = C.s0 + T.u[2] * (pz - T.edge[0].v[2]);
  if (T.planar && s * s > limit * limit) return false;
  const float cz = pz - float(T.cz), reach = limit + T.radius;
  if (C.cxy2 + cz * cz > reach * reach) return false;
  const bool in0 = T.planar && splat_inner(T.edge[0], C.edge[0], pz);
  const bool in1 = T.planar && splat_inner(T.edge[1], C.edge[1], pz);
  const bool in2 = T.planar && splat_inner(T.edge[2], C.edge[2], pz);
  if (in0 && in1 && in2) {
    d2 = s * s;
    return true;
  }
  float best = INFINITY;
  if (!in0) best = splat_edge_distance2(T.edge[0], C.edge[0], pz);
  if (!in1) {
    const float e = splat_edge_distance2(T.edge[1], C.edge[1], pz);
    best = e < best ? e : best;
  }
  if (!in2) {
    const float e = splat_edge_distance2(T.edge[2], C.edge[2], pz);
    best = e < best ? e : best;
  }
  d2 = best;
  return true;
}

// One thread per work chunk of the cells a triangle may be nearest to (`tri_cones`: null, or
// the cones of the update): every cell of its columns that may lie within the band takes
// (distance, triangle) into its key by atomic minimum when the triangle lies within the band.
__global__ void ONDRIX_LAUNCH_BOUNDS(kChunkBlock)
    k_mc_splat_tri_chunks(uint32_t num_triangles, uint64_t total_chunks, int box_min_x, int box_max_x, int box_min_y,
                          int box_max_y, int box_min_z, int box_max_z, int box_dim_x, int box_dim_y, float dx,
                          float band, const uint64_t* chunk_offsets, const float* positions, const uint32_t* indices,
                          const int8_t* orientation, const float4* tri_cones, uint64_t* closed_keys,
                          uint64_t* open_keys) {
  const float band2 = band * band;
  // Rounding of a distance in the grid's float coordinates stays well below this.
  const float tolerance = 1e-3f * dx;
  const int box[6] = {box_min_x, box_max_x, box_min_y, box_max_y, box_min_z, box_max_z};
  const int64_t slab = int64_t(box_dim_x) * box_dim_y;
  const uint64_t stride = uint64_t(blockDim.x) * gridDim.x;
  for (uint64_t chunk = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; chunk < total_chunks; chunk += stride) {
    const uint32_t t = triangle_of_chunk(chunk_offsets, num_triangles, chunk);
    float a[3], b[3], c[3];
    load_triangle(positions, indices, t, a, b, c);
    int lo[3], hi[3];
    double reach[3];
    cone_reach(tri_cones, t, band, kConeSlackCells * dx, reach);
    if (!tri_cell_range(a, b, c, box, dx, reach, lo, hi)) continue;
    const McSplatTriangle T = prepare_splat_triangle(
        a, b, c, band, tri_cones != nullptr ? tri_cones[t].w : -1.0f, kConeSlackCells * dx);
    uint64_t* keys = (open_keys != nullptr && orientation[t] == 0) ? open_keys : closed_keys;
    for_each_chunk_column(chunk - chunk_offsets[t], lo[0], lo[1], uint32_t(hi[0] - lo[0] + 1),
                          uint32_t(hi[1] - lo[1] + 1), [&](int i, int j) {
                            const float px = (i + 0.5f) * dx, py = (j + 0.5f) * dx;
                            int k0, k1;
                            column_cells(T, px, py, dx, band, lo[2], hi[2], k0, k1);
                            if (k0 > k1) return;
                            const McSplatColumn C = splat_column(T, px, py);
                            uint64_t* slot = keys + (int64_t(k0 - box_min_z) * box_dim_y + (j - box_min_y)) * box_dim_x +
                                             (i - box_min_x);
                            // Each cell's key so far: a triangle farther than its distance (by
                            // more than rounding) cannot win, so bounds against it skip the
                            // distance; whatever the order, the keys end the same. The next
                            // cell's key is read ahead.
                            uint64_t next = atomicLoadRelaxed(slot);
                            for (int k = k0; k <= k1; ++k, slot += slab) {
                              const uint64_t current = next;
                              if (k < k1) next = atomicLoadRelaxed(slot + slab);
                              const float limit =
                                  current == kMcNoKey ? band : mc_key_distance(current, band) * 1.0001f + tolerance;
                              float d2;
                              if (!splat_distance2(T, C, (k + 0.5f) * dx, limit < band ? limit : band, d2) ||
                                  !(d2 < band2))
                                continue;
                              const uint64_t key = mc_distance_key(sqrtf(d2), t);
                              if (key < current)
                                atomicMin(reinterpret_cast<unsigned long long*>(slot), (unsigned long long)key);
                            }
                          });
  }
}

// Per box cell: the stored distance by the mesh's mode, its triangle and, with velocity
// grids, the collider velocity.
struct McFinalizeArgs {
  int box_min_x, box_min_y, box_min_z, box_dim_x, box_dim_y, box_dim_z;
  int nx, ny;
  float band;
  bool has_closed, has_open, thin_shell, inverted;
  float pad_w, half_shell, shell_offset;
  float bulk_x, bulk_y, bulk_z;
  const uint64_t* closed_keys;
  const uint64_t* open_keys;
  const int32_t* winding;
  const float* positions;
  const float* vertex_vel;
  const uint32_t* indices;
  float dx;
  uint32_t* cell_tri;
  float* sdf;
  float* vel_x;
  float* vel_y;
  float* vel_z;
};

__global__ void ONDRIX_LAUNCH_BOUNDS(kBoxBlockThreads) k_mc_finalize_sdf_and_vel(McFinalizeArgs A) {
  int i, j, k;
  if (!thread_index_3d(A.box_dim_x, A.box_dim_y, A.box_dim_z, i, j, k)) return;
  const int64_t slab = int64_t(A.box_dim_x) * A.box_dim_y;
  const int64_t cell = k * slab + int64_t(j) * A.box_dim_x + i;
  const uint64_t closed_key = A.closed_keys[cell];
  float d = mc_key_distance(closed_key, A.band);
  uint32_t tri = mc_key_triangle(closed_key);

  auto closed_value = [&]() {
    const bool inside = A.winding[cell] > 0;
    if (inside && i > 0 && j > 0 && k > 0 && i < A.box_dim_x - 1 && j < A.box_dim_y - 1 && k < A.box_dim_z - 1 &&
        A.winding[cell - 1] >= 1 && A.winding[cell + 1] >= 1 && A.winding[cell - A.box_dim_x] >= 1 &&
        A.winding[cell + A.box_dim_x] >= 1 && A.winding[cell - slab] >= 1 && A.winding[cell + slab] >= 1)
      d = fmaxf(d, 0.5f * A.dx);
    float s = inside ? -d : d;
    if (A.inverted) s = -s;
    return s - A.pad_w;
  };
  float value;
  if (A.has_closed && A.has_open) {
    value = closed_value();
    const uint64_t open_key = A.open_keys[cell];
    const float open_value =
        mc_key_distance(open_key, A.band) - (fmaxf(A.half_shell, 0.75f * A.dx) + A.pad_w);
    if (open_value < value) {
      value = open_value;
      tri = mc_key_triangle(open_key);
    }
  } else if (A.has_open) {
    value = d - (A.thin_shell ? A.shell_offset : 0.75f * A.dx + A.pad_w);
  } else if (A.thin_shell) {
    value = d - A.shell_offset;
  } else {
    value = closed_value();
  }
  A.cell_tri[cell] = tri;
  const int64_t g = (int64_t(k + A.box_min_z) * A.ny + (j + A.box_min_y)) * A.nx + (i + A.box_min_x);
  A.sdf[g] = value;

  if (A.vel_x == nullptr || A.vel_y == nullptr || A.vel_z == nullptr) return;
  float v[3] = {0.0f, 0.0f, 0.0f};
  if (tri != kMcNoTriangle && A.vertex_vel != nullptr) {
    const float p[3] = {(i + A.box_min_x + 0.5f) * A.dx, (j + A.box_min_y + 0.5f) * A.dx,
                        (k + A.box_min_z + 0.5f) * A.dx};
    float a[3], b[3], c[3];
    load_triangle(A.positions, A.indices, tri, a, b, c);
    const McClosestPoint cp = mc_closest_point_on_triangle(p, a, b, c);
    float va[3], vb[3], vc[3];
    load_triangle(A.vertex_vel, A.indices, tri, va, vb, vc);
    for (int q = 0; q < 3; ++q) v[q] = cp.wa * va[q] + cp.wb * vb[q] + cp.wc * vc[q];
  } else if (value < 0.0f) {
    v[0] = A.bulk_x;
    v[1] = A.bulk_y;
    v[2] = A.bulk_z;
  }
  A.vel_x[g] = v[0];
  A.vel_y[g] = v[1];
  A.vel_z[g] = v[2];
}

}  // namespace

McRasterParams mc_raster_params(const OndrixGpuCollider::Impl& m, float dx, bool use_band_margin,
                                float band_margin_cells) {
  McRasterParams p{};
  const float base = std::max(std::max(m.padding, 0.0f) + 0.5f * m.shell_thickness + 3.5f, 4.0f);
  p.band_cells = use_band_margin ? std::max(base, band_margin_cells + 2.5f) : base;
  p.band = p.band_cells * dx;
  p.pad_w = m.padding * dx;
  p.half_shell = 0.5f * m.shell_thickness * dx;
  const bool closed = m.has_closed_parts != 0, open = m.has_open_parts != 0, thin = m.thin_shell != 0;
  p.inverted = closed && !thin && m.invert != 0;
  p.far = p.inverted ? -p.band : p.band;
  p.thin_shell = !(closed && open) && (thin || !closed);
  if (thin) p.shell_offset = p.half_shell + p.pad_w;
  else if (!closed) p.shell_offset = std::max(0.75f * dx, p.half_shell) + p.pad_w;
  else p.shell_offset = p.pad_w;
  p.use_open_keys = closed && open;
  p.use_winding = closed && (open || !thin);
  return p;
}

namespace mc_detail {

uint64_t count_tri_chunks(OndrixGpuCollider::Impl& m, const float* positions, const McCellBox& box, float dx,
                          float band, bool for_winding, const float4* tri_cones, cudaStream_t stream) {
  namespace da = ondrix::devalg;
  const uint32_t nt = m.num_triangles;
  if (nt == 0 || box.empty()) return 0;
  uint64_t* counts = m.d_chunk_counts.as<uint64_t>();
  uint64_t* offsets = m.d_chunk_offsets.as<uint64_t>();
  ONDRIX_LAUNCH(k_mc_count_tri_chunks, blocks_for(nt, kBlock), kBlock, 0, stream)(
      nt, box.b[0], box.b[1], box.b[2], box.b[3], box.b[4], box.b[5], dx, band, for_winding, positions,
      m.d_indices.as<uint32_t>(), m.d_orientation.as<int8_t>(), tri_cones, counts);
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  size_t temp_bytes = 0;
  ONDRIX_CUDA_CHECK_AT(da::exclusive_sum(nullptr, temp_bytes, counts, offsets, nt, stream), kUnit);
  grow_device(m.d_scan_temp, std::max<size_t>(temp_bytes, 256));
  temp_bytes = m.d_scan_temp.capacity;
  ONDRIX_CUDA_CHECK_AT(da::exclusive_sum(m.d_scan_temp.ptr, temp_bytes, counts, offsets, nt, stream), kUnit);
  uint64_t* readback = reinterpret_cast<uint64_t*>(m.h_scalars.as<char>() + kChunkReadbackOffset);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(readback, offsets + (nt - 1), 8, cudaMemcpyDeviceToHost, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(readback + 1, counts + (nt - 1), 8, cudaMemcpyDeviceToHost, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  return readback[0] + readback[1];
}

const float4* triangle_cones(OndrixGpuCollider::Impl& m, const float* positions, cudaStream_t stream) {
  const uint32_t nt = m.num_triangles, nw = m.num_welded;
  if (m.has_closed_parts == 0 || nt == 0 || nw == 0) return nullptr;
  if (m.connectivity_pending) {
    const MeshConnectivity& c = m.connectivity;
    grow_device(m.d_corners, 12ull * nt);
    grow_device(m.d_vertex_tris, 12ull * nt);
    grow_device(m.d_vertex_start, 4ull * (size_t(nw) + 1));
    grow_device(m.d_vertex_regular, size_t(nw));
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(m.d_corners.ptr, c.corner.data(), 12ull * nt, cudaMemcpyHostToDevice, stream),
                         kUnit);
    ONDRIX_CUDA_CHECK_AT(
        cudaMemcpyAsync(m.d_vertex_tris.ptr, c.vertex_tris.data(), 12ull * nt, cudaMemcpyHostToDevice, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(m.d_vertex_start.ptr, c.vertex_start.data(), 4ull * (size_t(nw) + 1),
                                         cudaMemcpyHostToDevice, stream),
                         kUnit);
    ONDRIX_CUDA_CHECK_AT(
        cudaMemcpyAsync(m.d_vertex_regular.ptr, c.regular.data(), size_t(nw), cudaMemcpyHostToDevice, stream), kUnit);
    // The host copies go once the uploads are done (pageable copies are staged or complete
    // when they return).
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
    m.connectivity = MeshConnectivity{};
    m.connectivity_pending = 0;
  }
  grow_device(m.d_vertex_cones, 16ull * nw);
  grow_device(m.d_tri_cones, 16ull * nt);
  const uint32_t* indices = m.d_indices.as<uint32_t>();
  const uint32_t* corners = m.d_corners.as<uint32_t>();
  ONDRIX_LAUNCH(k_mc_vertex_cones, blocks_for(nw, kBlock), kBlock, 0, stream)(
      nw, m.d_vertex_start.as<uint32_t>(), m.d_vertex_tris.as<uint32_t>(), m.d_vertex_regular.as<uint8_t>(), corners,
      positions, indices, m.d_vertex_cones.as<float4>());
  ONDRIX_LAUNCH(k_mc_triangle_cones, blocks_for(nt, kBlock), kBlock, 0, stream)(
      nt, positions, indices, corners, m.d_vertex_cones.as<const float4>(), m.d_tri_cones.as<float4>());
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  return m.d_tri_cones.as<const float4>();
}

}  // namespace mc_detail

void OndrixGpuCollider::rasterize_mesh(const McTargetGrids& target, float alpha, float frame_dt, bool use_band_margin,
                                       float band_margin_cells, bool full_fill, cudaStream_t stream,
                                       MeshColliderView* out) {
  Impl& m = *impl_;
  MeshColliderView v;
  reset_mesh_collider_view(&v);
  const int nx = target.nx, ny = target.ny, nz = target.nz;
  const float dx = target.dx;
  if (m.has_mesh == 0 || m.num_triangles == 0 || target.sdf == nullptr || nx < 1 || ny < 1 || nz < 1 ||
      !(dx > 0.0f) || !std::isfinite(dx)) {
    if (out != nullptr) *out = v;
    return;
  }
  const int64_t grid_cells = int64_t(nx) * ny * nz;
  if (grid_cells > 2147483647ll)
    throw std::runtime_error("Collider target grid exceeds 32-bit index limit (" + std::to_string(grid_cells) +
                             " cells)");
  alpha = std::isnan(alpha) ? 0.0f : std::min(std::max(alpha, 0.0f), 1.0f);
  const McRasterParams P = mc_raster_params(m, dx, use_band_margin, band_margin_cells);
  const bool with_vel = target.vel_x != nullptr && target.vel_y != nullptr && target.vel_z != nullptr;

  // Clear what the last rasterisation wrote, or the whole target when it is not the one the
  // collider knows or holds another far value or inversion.
  if (!mc_detail::target_known(m, target) || full_fill || (m.target_inverted != 0) != P.inverted ||
      std::fabs(m.target_far - P.far) > 1e-6f) {
    ONDRIX_LAUNCH(k_mc_fill_full_grid, blocks_for(grid_cells, kBlock), kBlock, 0, stream)(
        grid_cells, P.far, target.sdf, target.vel_x, target.vel_y, target.vel_z);
    ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);  // the target counts as cleared once its fill launched
    mc_detail::remember_target(m, target, false);
    m.target_far = P.far;
    m.target_inverted = P.inverted ? 1 : 0;
  } else {
    McCellBox last;
    std::copy(m.last_box, m.last_box + 6, last.b);
    if (!last.empty())
      ONDRIX_LAUNCH(k_mc_reset_box, box_blocks(last), box_block(), 0, stream)
      (last.b[0], last.b[2], last.b[4], last.dim(0), last.dim(1), last.dim(2), nx, ny, P.far, target.sdf, target.vel_x,
       target.vel_y, target.vel_z);
  }

  // Vertex positions at the frame fraction and their box.
  int mode = 0;
  float back_time = 0.0f;
  if (m.interp_from_history) {
    mode = 1;
  } else if (m.mesh_uploaded_this_frame && m.has_explicit_vel && m.use_explicit_vel && m.vel_back_extrap &&
             frame_dt > 1e-7f) {
    mode = 2;
    back_time = (1.0f - alpha) * frame_dt;
  }
  McGpuScalars* hs = m.h_scalars.as<McGpuScalars>();
  *hs = McGpuScalars{};
  hs->min_x = hs->min_y = hs->min_z = ordered_key_of(1e30f);
  hs->max_x = hs->max_y = hs->max_z = ordered_key_of(-1e30f);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(m.d_scalars.ptr, hs, sizeof(McGpuScalars), cudaMemcpyHostToDevice, stream),
                       kUnit);
  const uint32_t nv = m.num_vertices;
  ONDRIX_LAUNCH(k_mc_interp_verts_and_aabb, std::min(kMaxStrideBlocks, blocks_for(nv, kBlock)), kBlock, kBoxShared,
                stream)(
      nv, mode, alpha, back_time, m.d_history.as<float>(), m.d_positions.as<float>(), m.d_explicit_vel.as<float>(),
      m.d_interp.as<float>(), m.d_scalars.as<McGpuScalars>());
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(hs, m.d_scalars.ptr, sizeof(McGpuScalars), cudaMemcpyDeviceToHost, stream),
                       kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  const float lo[3] = {float_of_ordered_key(hs->min_x), float_of_ordered_key(hs->min_y), float_of_ordered_key(hs->min_z)};
  const float hi[3] = {float_of_ordered_key(hs->max_x), float_of_ordered_key(hs->max_y), float_of_ordered_key(hs->max_z)};

  // Cell box of the mesh grown by the band, when it reaches the domain.
  const int n[3] = {nx, ny, nz};
  bool overlaps = true;
  for (int a = 0; a < 3; ++a) overlaps = overlaps && hi[a] + P.band >= 0.0f && lo[a] - P.band <= n[a] * dx;
  McCellBox box;
  if (overlaps) {
    for (int a = 0; a < 3; ++a) {
      box.b[2 * a] = mc_floor_clamped((double(lo[a]) - P.band) / dx, 0, n[a] - 1);
      box.b[2 * a + 1] = mc_ceil_clamped((double(hi[a]) + P.band) / dx, 0, n[a] - 1);
    }
  }

  v.aabb[0] = v.aabb[2] = v.aabb[4] = 1.0f;
  v.aabb[1] = v.aabb[3] = v.aabb[5] = -1.0f;
  if (!box.empty()) {
    const int64_t cells = box.cells();
    using mc_detail::grow_device;
    grow_device(m.d_cell_tri, 4ull * size_t(cells));
    grow_device(m.d_closed_keys, 8ull * size_t(cells));
    if (P.use_open_keys) grow_device(m.d_open_keys, 8ull * size_t(cells));
    if (P.use_winding) grow_device(m.d_winding, 4ull * size_t(cells));
    uint64_t* open_keys = P.use_open_keys ? m.d_open_keys.as<uint64_t>() : nullptr;
    int32_t* winding = P.use_winding ? m.d_winding.as<int32_t>() : nullptr;
    const float* positions = m.d_interp.as<float>();
    const uint32_t* indices = m.d_indices.as<uint32_t>();
    const int8_t* orientation = m.d_orientation.as<int8_t>();
    const uint32_t nt = m.num_triangles;

    ONDRIX_LAUNCH(k_mc_init_aabb_work, blocks_for(cells, kBlock), kBlock, 0, stream)(
        cells, m.d_closed_keys.as<uint64_t>(), open_keys, winding);
    if (P.use_winding) {
      const uint64_t chunks = mc_detail::count_tri_chunks(m, positions, box, dx, P.band, true, nullptr, stream);
      if (chunks > 0)
        ONDRIX_LAUNCH(k_mc_winding_rasterize, chunk_blocks(chunks), kChunkBlock, 0, stream)(
            nt, chunks, box.b[0], box.b[1], box.b[2], box.b[3], box.b[4], box.b[5], box.dim(0), box.dim(1), dx,
            m.d_chunk_offsets.as<uint64_t>(), positions, indices, orientation, winding);
      ONDRIX_LAUNCH(k_mc_winding_prefix_z,
                    dim3(blocks_for(box.dim(0), kColumnBlockX), blocks_for(box.dim(1), kColumnBlockY)),
                    dim3(kColumnBlockX, kColumnBlockY), 0, stream)
      (box.dim(0), box.dim(1), box.dim(2), winding);
    }
    const float4* cones = mc_detail::triangle_cones(m, positions, stream);
    const uint64_t total = mc_detail::count_tri_chunks(m, positions, box, dx, P.band, false, cones, stream);
    if (total > 0)
      ONDRIX_LAUNCH(k_mc_splat_tri_chunks, chunk_blocks(total), kChunkBlock, 0, stream)(
          nt, total, box.b[0], box.b[1], box.b[2], box.b[3], box.b[4], box.b[5], box.dim(0), box.dim(1), dx, P.band,
          m.d_chunk_offsets.as<uint64_t>(), positions, indices, orientation, cones, m.d_closed_keys.as<uint64_t>(),
          open_keys);

    McFinalizeArgs A{};
    A.box_min_x = box.b[0];
    A.box_min_y = box.b[2];
    A.box_min_z = box.b[4];
    A.box_dim_x = box.dim(0);
    A.box_dim_y = box.dim(1);
    A.box_dim_z = box.dim(2);
    A.nx = nx;
    A.ny = ny;
    A.band = P.band;
    A.has_closed = m.has_closed_parts != 0;
    A.has_open = m.has_open_parts != 0;
    A.thin_shell = m.thin_shell != 0;
    A.inverted = P.inverted;
    A.pad_w = P.pad_w;
    A.half_shell = P.half_shell;
    A.shell_offset = P.shell_offset;
    A.bulk_x = m.bulk_velocity[0];
    A.bulk_y = m.bulk_velocity[1];
    A.bulk_z = m.bulk_velocity[2];
    A.closed_keys = m.d_closed_keys.as<uint64_t>();
    A.open_keys = open_keys;
    A.winding = winding;
    A.positions = positions;
    A.vertex_vel = m.d_vertex_vel.as<float>();
    A.indices = indices;
    A.dx = dx;
    A.cell_tri = m.d_cell_tri.as<uint32_t>();
    A.sdf = target.sdf;
    if (with_vel) {
      A.vel_x = target.vel_x;
      A.vel_y = target.vel_y;
      A.vel_z = target.vel_z;
    }
    ONDRIX_LAUNCH(k_mc_finalize_sdf_and_vel, box_blocks(box), box_block(), 0, stream)(A);
    ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);

    v.box_dim_x = box.dim(0);
    v.box_dim_y = box.dim(1);
    v.box_dim_z = box.dim(2);
    for (int a = 0; a < 3; ++a) {
      v.aabb[2 * a] = box.b[2 * a] * dx;
      v.aabb[2 * a + 1] = (box.b[2 * a + 1] + 1) * dx;
    }
    if (!P.use_open_keys) v.cell_tri = m.d_cell_tri.as<uint32_t>();
  }
  std::copy(box.b, box.b + 6, m.last_box);
  v.box_min_x = box.b[0];
  v.box_max_x = box.b[1];
  v.box_min_y = box.b[2];
  v.box_max_y = box.b[3];
  v.box_min_z = box.b[4];
  v.box_max_z = box.b[5];

  v.active = 1;
  v.thin_shell = P.thin_shell ? 1 : 0;
  v.inverted = P.inverted ? 1 : 0;
  v.far_value = P.far;
  v.shell_offset = P.shell_offset;
  v.sdf_offset = P.pad_w;
  v.shell_half_width = P.half_shell;
  v.max_speed = m.max_speed;
  for (int a = 0; a < 3; ++a) v.bulk_velocity[a] = m.bulk_velocity[a];
  v.sdf = target.sdf;
  v.vel_x = target.vel_x;
  v.vel_y = target.vel_y;
  v.vel_z = target.vel_z;
  v.positions = m.d_interp.as<float>();
  v.velocities = m.d_vertex_vel.as<float>();
  v.indices = m.d_indices.as<uint32_t>();
  v.num_vertices = m.num_vertices;
  v.num_triangles = m.num_triangles;
  if (out != nullptr) *out = v;
}
