// Internals of the surface mesher shared by its units: the mesh grid and its block tables, the
// resolved settings and collider sources of one build, the engine's buffers (OndrixGpuMesher::
// Impl), device helpers that read nodes through the block index table, and the stages that
// each unit runs.
//
// Mesh grid: with h the mesh cell, n_a cells cover the source extent on axis a and N_a = n_a + 7
// nodes run from origin - 3h; nodes are grouped in blocks of 8 x 8 x 8 (x fastest inside a
// block). Only surface blocks own field storage (512 values each, in surface-block order); the
// block index table gives a block's surface rank, -1 for an empty block (reads +w) and -2 for a
// deep block (reads -w), w being the band width that bounds every field value.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/fields/ondrix_cell_sample.cuh"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_gpu.cuh"
#include "core/mesher/ondrix_mesher.cuh"
#include "core/device/ondrix_ordered_key.cuh"

namespace ondrix::mesher_detail {

constexpr int kBlockDim = 8;
constexpr int kBlockNodes = 512;
constexpr int kNodeThreads = 512;  // kernels with one thread per node of a block
// Kernels that work on a tile of a block's nodes in shared memory: one thread per row of 8
// nodes along x (thread t takes the row y = t & 7, z = t >> 3), so that a block's barrier
// holds 64 threads and each thread has eight nodes of work between barriers.
constexpr int kRowThreads = 64;
constexpr int kItemThreads = 256;  // kernels with one thread per particle, block or triangle
constexpr int kMaxNodesPerAxis = 8192;

constexpr uint8_t kBlockEmpty = 0;
constexpr uint8_t kBlockSurface = 1;
constexpr uint8_t kBlockDeep = 2;
constexpr int kIndexEmpty = -1;
constexpr int kIndexDeep = -2;

// Default device figures when the memory query fails.
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;

// ---- Mesh grid --------------------------------------------------------------------------------

struct MshGrid {
  int n[3];        // mesh cells across the source extent
  int N[3];        // nodes per axis (n + 7)
  int B[3];        // blocks per axis ((n + 14) >> 3)
  int64_t blocks;  // B[0] B[1] B[2]
  float h;         // mesh cell (m)
  float w;         // band width (m)
  int src[3];      // source grid cells
  float dx;        // source cell (m)
  float origin[3]; // world minimum corner of the source grid
};

// Coordinate of node i relative to the source grid's corner.
__host__ __device__ inline float msh_node_coord(const MshGrid& g, int i) { return ((float)i - 3.0f) * g.h; }

__host__ __device__ inline int64_t msh_block_id(const MshGrid& g, int bx, int by, int bz) {
  return ((int64_t)bz * g.B[1] + by) * g.B[0] + bx;
}

__host__ __device__ inline int msh_local_node(int lx, int ly, int lz) { return (lz * kBlockDim + ly) * kBlockDim + lx; }

__host__ __device__ inline int msh_clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Float to int after clamping to [lo, hi] (NaN gives lo), so that no conversion is undefined.
__host__ __device__ inline int msh_floor_clamped(float v, int lo, int hi) {
  const float f = floorf(v);
  if (!(f >= (float)lo)) return lo;
  if (f >= (float)hi) return hi;
  return (int)f;
}
__host__ __device__ inline int msh_ceil_clamped(float v, int lo, int hi) {
  const float f = ceilf(v);
  if (!(f >= (float)lo)) return lo;
  if (f >= (float)hi) return hi;
  return (int)f;
}

// Finite test on the bit pattern (an exponent of all ones is infinity or NaN), the same on
// both backends and under fast math.
__device__ inline bool msh_finite(float v) { return (__float_as_int(v) & 0x7f800000) != 0x7f800000; }

__device__ inline bool msh_finite3(float x, float y, float z) {
  return msh_finite(x) && msh_finite(y) && msh_finite(z);
}

__host__ __device__ inline float msh_clampf(float v, float lo, float hi) { return fminf(fmaxf(v, lo), hi); }

// Smoothstep of t clamped to [0, 1].
__host__ __device__ inline float msh_smooth01(float t) {
  t = msh_clampf(t, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Value of node (i, j, k), clamped into the grid, read through the block index table.
__device__ inline float msh_read_node(const float* field, const int* block_index, const MshGrid& g, int i, int j,
                                      int k) {
  i = msh_clampi(i, 0, g.N[0] - 1);
  j = msh_clampi(j, 0, g.N[1] - 1);
  k = msh_clampi(k, 0, g.N[2] - 1);
  const int idx = block_index[msh_block_id(g, i >> 3, j >> 3, k >> 3)];
  if (idx == kIndexEmpty) return g.w;
  if (idx == kIndexDeep) return -g.w;
  return field[(int64_t)idx * kBlockNodes + msh_local_node(i & 7, j & 7, k & 7)];
}

// Node of the calling thread in kernels with one thread per node of a surface block: its grid
// coordinates and its storage slot; false past the grid.
__device__ inline bool msh_thread_node(const MshGrid& g, const int* surface_coords, int& i, int& j, int& k,
                                       int64_t& slot) {
  const int* bc = surface_coords + 3 * (int64_t)blockIdx.x;
  const int t = threadIdx.x;
  i = bc[0] * kBlockDim + (t & 7);
  j = bc[1] * kBlockDim + ((t >> 3) & 7);
  k = bc[2] * kBlockDim + (t >> 6);
  slot = (int64_t)blockIdx.x * kBlockNodes + t;
  return i < g.N[0] && j < g.N[1] && k < g.N[2];
}

// Storage slot of node (i, j, k) of the grid, or -1 when its block owns no storage.
__device__ inline int64_t msh_node_slot(const int* block_index, const MshGrid& g, int i, int j, int k) {
  const int idx = block_index[msh_block_id(g, i >> 3, j >> 3, k >> 3)];
  if (idx < 0) return -1;
  return (int64_t)idx * kBlockNodes + msh_local_node(i & 7, j & 7, k & 7);
}

// Fills a cube tile of d^3 nodes whose first node is block corner + `first` on every axis.
// Every thread of the block calls it; a __syncthreads must follow before the tile is read.
__device__ inline void msh_load_tile(float* tile, int d, int first, const MshGrid& g, const int* block_coords,
                                     const float* field, const int* block_index) {
  const int* bc = block_coords + 3 * (int64_t)blockIdx.x;
  const int x0 = bc[0] * kBlockDim + first, y0 = bc[1] * kBlockDim + first, z0 = bc[2] * kBlockDim + first;
  for (int t = threadIdx.x; t < d * d * d; t += blockDim.x) {
    const int lx = t % d, ly = (t / d) % d, lz = t / (d * d);
    tile[t] = msh_read_node(field, block_index, g, x0 + lx, y0 + ly, z0 + lz);
  }
}

// Exclusive prefix sum over the threads of a block (whole warps, at most 32 of them); every
// thread calls it. `warp_sums` is shared storage of one word per warp, free on entry; *total
// receives the block's sum.
__device__ inline uint32_t msh_block_exclusive_sum(uint32_t v, uint32_t* warp_sums, uint32_t* total) {
  const int lane = threadIdx.x & 31, warp = threadIdx.x >> 5, warps = (int)blockDim.x >> 5;
  uint32_t x = v;
  for (int off = 1; off < 32; off <<= 1) {
    const uint32_t y = __shfl_up_sync(0xFFFFFFFFu, x, off);
    if (lane >= off) x += y;
  }
  if (lane == 31) warp_sums[warp] = x;
  __syncthreads();
  if (warp == 0) {
    uint32_t s = lane < warps ? warp_sums[lane] : 0u;
    for (int off = 1; off < warps; off <<= 1) {
      const uint32_t y = __shfl_up_sync(0xFFFFFFFFu, s, off);
      if (lane >= off) s += y;
    }
    if (lane < warps) warp_sums[lane] = s;
  }
  __syncthreads();
  *total = warp_sums[warps - 1];
  return (warp > 0 ? warp_sums[warp - 1] : 0u) + x - v;
}

// Face velocities of the source grid (u on (nx+1) x ny x nz faces, v and w alike).
struct MacVelocity {
  const float* u;
  const float* v;
  const float* w;
  int nx, ny, nz;
  float dx;
};

// Velocity at a grid-relative point, trilinear on each face grid; non-finite components 0.
__device__ inline void msh_mac_velocity(const MacVelocity& m, float x, float y, float z, float out[3]) {
  const float h = 0.5f * m.dx;
  out[0] = sample_cell_grid(m.u, x + h, y, z, m.nx + 1, m.ny, m.nz, m.dx);
  out[1] = sample_cell_grid(m.v, x, y + h, z, m.nx, m.ny + 1, m.nz, m.dx);
  out[2] = sample_cell_grid(m.w, x, y, z + h, m.nx, m.ny, m.nz + 1, m.dx);
  for (int a = 0; a < 3; ++a) out[a] = msh_finite(out[a]) ? out[a] : 0.0f;
}

// ---- Settings and collider sources of one build ----------------------------------------------

// Settings after their clamps, with the derived values of a build.
struct MshSettings {
  OndrixMesherParams p;   // clamped copy of the caller's parameters
  float r;                // particle radius
  float oversample_scale; // radius scale of oversampled particles (s)
  float rs;               // support radius
  bool narrow_band;       // the level set takes part (narrow-band mode)
  uint32_t closed_mask;
  int ppc;                // particles per cell, at least 1
  float requested_os;     // oversampling asked for, in [1, 16]
  int smoothing_iters;
  bool vel_mask_enabled;  // the velocity mask record's enable word
  bool speed_mask;        // a speed mask is computed
};

// A sampled collider grid, by value in kernels.
struct MesherColGrid {
  uint8_t active;
  int32_t nx, ny, nz;
  float dx;
  float origin[3];  // world
  const float* sdf;
};

// Collider sources and mode of a build.
struct MshCollider {
  bool processing;  // collider steps run
  bool subtract;    // subtract mode (else offset mode)
  float d_off;      // offset distance (m)
  bool has_source;
  bool hull_valid;
  MovingCollider hull;
  RigidPose pose;
  bool grid1_from_solver;  // grid 1 is the solver's mesh collider
  MeshColliderView grid1_view;
  MesherColGrid grid1;
  MesherColGrid grid2;
  MeshColliderView grid2_view;
  bool walls;       // offset mode without a source: distances to the closed faces
  uint32_t closed_mask;
  bool has_box;
  float box[6];     // min x, max x, min y, max y, min z, max z, relative to origin
};

// What one build carries from stage to stage.
struct MshBuild {
  const OndrixMesherInput* in;
  cudaStream_t stream;
  MshSettings s;
  MshCollider col;
  MshGrid g;
  bool particle_mode;
  int mc_lo;         // MC cell range on every axis: [mc_lo, mc_hi[a]]
  int mc_hi[3];
  int64_t surface_blocks;  // A
  int* cell_counts;  // device, or null without particles
  float* field;      // final field (512 A values)
  float* mask;       // speed mask per node, or null
  bool has_mac;      // face velocities given
  MacVelocity mac;
};

// Vertices and triangles on the device.
struct MshMesh {
  int64_t vertices;
  int64_t triangles;
  float* pos;
  float* nrm;    // or null
  float* vel;    // or null (speed null with it)
  float* speed;
  float* mask;   // or null
  uint32_t* tri;
};

// ---- Engine buffers ---------------------------------------------------------------------------

// Per-grid device buffers.
enum GridBuffer : int {
  kGridBlockClass,   // uint8 per block
  kGridBlockIndex,   // int32 per block
  kGridSurfaceScan,  // int32 per block + 1
  kGridMcClass,      // uint8 per block
  kGridMcIndex,      // int32 per block
  kGridMcScan,       // int32 per block + 1
  kGridScanTemp,     // scan and sort storage
  kGridCellCounts,   // int32 per source cell
  kGridParticleBins, // int32 per source cell + 1: where each cell's particles start in kSplatRecords
  kGridCellGaps,     // uint8 x 2 per source cell: distance to the nearest cell with particles
  kGridBufferCount
};

// Per-build device buffers, sized by surface blocks, MC blocks, vertices and triangles.
enum BuildBuffer : int {
  kSurfaceCoords,   // int32 x 3 per surface block
  kFieldA,          // field arrays, 512 floats per surface block
  kFieldB,
  kFieldC,
  kMaskA,           // speed mask arrays
  kMaskB,
  kRampTable,       // 64 floats
  kMcCoords,        // int32 x 3 per MC block
  kMcVertexCount,   // uint32 per MC block
  kMcVertexOffset,  // uint64 per MC block
  kMcTriCount,
  kMcTriOffset,
  kMcEdgeFlags,     // uint8 per node of an MC block
  kMcLocalOffset,   // uint16 per node of an MC block
  kVertPos,         // marching-cubes vertices
  kVertNormal,
  kVertVelocity,
  kVertSpeed,
  kVertMask,
  kTriIndex,        // 3 uint32 per triangle
  kVertUse,         // uint32 per vertex: used by a kept triangle
  kVertCompact,     // uint32 per vertex: compacted index
  kClipTriCount,    // uint32 per triangle
  kClipTriOffset,   // uint64 per triangle
  kClipVertCount,
  kClipVertOffset,
  kClipTriIndex,    // 3 uint32 per kept triangle
  kClipPos,         // clip vertices
  kClipNormal,
  kClipVelocity,
  kClipSpeed,
  kClipMask,
  kWeldKeys,        // uint64 per clip vertex
  kWeldKeysSorted,
  kWeldValues,      // uint32 per clip vertex
  kWeldValuesSorted,
  kWeldUnique,      // uint32 per clip vertex, then its inclusive sum
  kWeldMap,         // uint32 per clip vertex: final index
  kFinalPos,        // final vertices after the clip
  kFinalNormal,
  kFinalVelocity,
  kFinalSpeed,
  kFinalMask,
  kSplatRecords,    // float4 per particle, by source cell: position and splat radius
  kSplatOffsets,    // cell offsets of the splat search and their distance bounds
  kSplatScalars,    // largest splat radius
  kBuildBufferCount
};

}  // namespace ondrix::mesher_detail

// The last result that fill_cached_view re-exposes.
struct MshLastResult {
  uint32_t vertices = 0;
  uint32_t triangles = 0;
  bool has_normals = false;
  bool has_velocities = false;
  bool has_mask = false;
  bool pinned = false;
  float os_requested = 1.0f;
  float os_used = 1.0f;
  bool os_clamped = false;
};

struct OndrixGpuMesher::Impl {
  DeviceScratchSlab grid_buffers[ondrix::mesher_detail::kGridBufferCount];
  DeviceScratchSlab build_buffers[ondrix::mesher_detail::kBuildBufferCount];
  PinnedHostSlab host_counts;
  PinnedHostSlab host_pos, host_normal, host_velocity, host_speed, host_mask, host_tri;
  cudaEvent_t ev_start = nullptr;
  cudaEvent_t ev_gpu_end = nullptr;
  cudaEvent_t ev_copy_end = nullptr;
  int event_device = -1;
  cudaStream_t stream = nullptr;
  bool pinned = false;
  MshLastResult last;
  // Free device memory of the last query, and whether the query answered.
  size_t free_bytes = 0;
  size_t total_bytes = 0;
  uint64_t reserve = 0;

  template <class T>
  T* grid(ondrix::mesher_detail::GridBuffer b) { return grid_buffers[b].as<T>(); }
  template <class T>
  T* buf(ondrix::mesher_detail::BuildBuffer b) { return build_buffers[b].as<T>(); }
  // Makes sure of `bytes` in a buffer (grows by a quarter, contents not kept) and returns it.
  template <class T>
  T* ensure(ondrix::mesher_detail::BuildBuffer b, size_t bytes) {
    build_buffers[b].ensure_with_headroom(bytes);
    return build_buffers[b].as<T>();
  }
  template <class T>
  T* ensure_grid(ondrix::mesher_detail::GridBuffer b, size_t bytes) {
    grid_buffers[b].ensure_with_headroom(bytes);
    return grid_buffers[b].as<T>();
  }
  // Scan and sort storage of at least `bytes`: 5120 bytes below 4096, else a quarter more.
  void* ensure_temp(size_t bytes);
  // Frees the per-build buffers (those sized by blocks, particles, vertices and triangles).
  void release_active_slabs() noexcept;
  void release_grid_buffers() noexcept;
  bool holds_device_buffers() const;
  size_t grid_bytes() const;
  size_t build_bytes() const;
  // Queries the device memory (defaults when the query fails) into free_bytes, total_bytes.
  void query_memory();
};

namespace ondrix::mesher_detail {

// Throws OndrixCudaError naming the calling unit (each unit defines kUnit).
#define MSH_CHECK(call) ONDRIX_CUDA_CHECK_AT((call), kUnit)

// ---- Stages, by unit ----------------------------------------------------------------------------

// ondrix_mesher_blocks.cu: cell counts, block classes (empty, surface, deep), the surface scan
// and the block tables; allocates the surface-block coordinates. Returns A (0: no surface).
// Records nothing: the caller owns the events.
// Scan storage for the block scans of a grid of `blocks` blocks.
size_t block_scan_temp_bytes(int64_t blocks, cudaStream_t stream);
void count_cells(OndrixGpuMesher::Impl& m, MshBuild& b);
void classify_blocks(OndrixGpuMesher::Impl& m, MshBuild& b);
int64_t count_surface_blocks(OndrixGpuMesher::Impl& m, MshBuild& b);
void build_block_tables(OndrixGpuMesher::Impl& m, MshBuild& b);

// ondrix_mesher_field.cu: collider sources and box (host), the splat, level-set and collider
// decoding, and the collider offset after smoothing.
void resolve_collider_sources(const OndrixMesherInput& in, const MshSettings& s, cudaStream_t stream,
                              MshCollider* col);
void compute_collider_box(const MshBuild& b, MshCollider* col);
void splat_and_decode(OndrixGpuMesher::Impl& m, MshBuild& b);
void apply_collider_offset(OndrixGpuMesher::Impl& m, MshBuild& b);

// ondrix_mesher_smoothing.cu: speed mask, morphology, speed-adaptive smoothing. Leave the
// final field in b.field and the mask (or null) in b.mask.
void build_speed_mask(OndrixGpuMesher::Impl& m, MshBuild& b);
void smooth_field(OndrixGpuMesher::Impl& m, MshBuild& b);

// ondrix_mesher_marching_cubes.cu: MC blocks, counts, vertices and triangles. Returns false
// (nothing to extract) when there is no MC block, vertex or triangle.
bool extract_surface(OndrixGpuMesher::Impl& m, MshBuild& b, MshMesh* mesh);

// Throws std::runtime_error when a mesh of `count` vertices or triangles cannot be indexed
// with 32 bits.
void check_index_range(int64_t count, const char* what);

// ondrix_mesher_clip.cu: clip at the domain faces and weld. Returns false when everything
// was clipped away; otherwise `mesh` names the result arrays.
bool clip_and_weld(OndrixGpuMesher::Impl& m, MshBuild& b, MshMesh* mesh);

inline unsigned msh_grid_1d(int64_t items, int threads) { return (unsigned)((items + threads - 1) / threads); }

}  // namespace ondrix::mesher_detail
