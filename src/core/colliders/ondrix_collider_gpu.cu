// GPU mesh collider: construction, switches, loading of meshes and external distance grids,
// release and memory accounting. A mesh is checked (pointers, indices, finite positions),
// its triangles get orientation signs on the host (ondrix_collider_topology), and positions,
// indices and signs go through page-locked staging to the device, made relative to the
// target grid's origin there. An external grid is made finite on the host as it is staged and
// loaded by the rule of ondrix_grid_load.h. Every load ends with a stream synchronisation, so
// the caller's arrays are free again when it returns. Buffers only grow (1.5x, at least 4096
// bytes; the external grid's exactly).
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/device/ondrix_checked_product.h"
#include "core/colliders/ondrix_collider_geometry.cuh"
#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/colliders/ondrix_collider_gpu_impl.cuh"
#include "core/colliders/ondrix_collider_topology.h"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_grid_load.h"

namespace {

constexpr const char* kUnit = "src/core/colliders/ondrix_collider_gpu";
constexpr int kBlock = 256;

unsigned blocks_for(uint64_t n) { return unsigned((n + kBlock - 1) / kBlock); }

// Subtracts a from the first na vertices of pa and b from the first nb vertices of pb.
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock)
    k_mc_shift_vertices(uint32_t na, float* pa, float ax, float ay, float az, uint32_t nb, float* pb, float bx,
                        float by, float bz) {
  const uint64_t v = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (v < na) {
    pa[3 * v + 0] -= ax;
    pa[3 * v + 1] -= ay;
    pa[3 * v + 2] -= az;
  }
  if (v < nb) {
    pb[3 * v + 0] -= bx;
    pb[3 * v + 1] -= by;
    pb[3 * v + 2] -= bz;
  }
}

// The staging of an uploaded grid: branch-free loops over blocks of kLanes values, which the
// compiler turns into vector code, so that replacing non-finite values costs about a copy.
constexpr size_t kLanes = 16;

// All ones for the bits of a finite float, else zero.
inline uint32_t finite_mask(uint32_t bits) { return 0u - uint32_t((bits & 0x7f800000u) != 0x7f800000u); }

// The bits of v, or of `fill_bits` where v is not finite.
inline uint32_t finite_bits(float v, uint32_t fill_bits) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const uint32_t keep = finite_mask(bits);
  return (bits & keep) | (fill_bits & ~keep);
}

inline float finite_or_zero(float v) {
  const uint32_t bits = finite_bits(v, 0u);
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// The bits of the larger of two squared speeds given by their bits: a squared speed is never
// negative nor NaN, so its bits order as its value does.
inline int32_t larger_square(int32_t best, float square) {
  int32_t bits;
  std::memcpy(&bits, &square, sizeof bits);
  return best ^ ((best ^ bits) & -int32_t(bits > best));
}

// Copies n values, each non-finite one replaced by `fill`.
void copy_finite(float* __restrict dst, const float* __restrict src, size_t n, float fill) {
  uint32_t fill_bits;
  std::memcpy(&fill_bits, &fill, sizeof fill_bits);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t k = 0; k < kLanes; ++k) {
      const uint32_t bits = finite_bits(src[i + k], fill_bits);
      std::memcpy(dst + i + k, &bits, sizeof bits);
    }
  for (; i < n; ++i) {
    const uint32_t bits = finite_bits(src[i], fill_bits);
    std::memcpy(dst + i, &bits, sizeof bits);
  }
}

// Copies the z velocities as copy_finite does (fill 0) and answers the largest speed of the
// n cells, non-finite components counted as 0.
float copy_finite_vz_max_speed(float* __restrict dst, const float* __restrict vx, const float* __restrict vy,
                               const float* __restrict vz, size_t n) {
  int32_t lanes[kLanes] = {};
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (size_t k = 0; k < kLanes; ++k) {
      const float x = finite_or_zero(vx[i + k]), y = finite_or_zero(vy[i + k]), z = finite_or_zero(vz[i + k]);
      dst[i + k] = z;
      lanes[k] = larger_square(lanes[k], x * x + y * y + z * z);
    }
  for (; i < n; ++i) {
    const float x = finite_or_zero(vx[i]), y = finite_or_zero(vy[i]), z = finite_or_zero(vz[i]);
    dst[i] = z;
    lanes[0] = larger_square(lanes[0], x * x + y * y + z * z);
  }
  int32_t best = 0;
  for (int32_t v : lanes) best = std::max(best, v);
  float best2;
  std::memcpy(&best2, &best, sizeof best2);
  return std::sqrt(best2);
}

void write_message(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void write_message(char* buffer, size_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, size, format, args);
  va_end(args);
}

// v clamped to [lo, hi]; NaN gives `fallback`.
float clamp_param(float v, float lo, float hi, float fallback) {
  if (std::isnan(v)) return fallback;
  return std::min(std::max(v, lo), hi);
}

void free_device(McBuffer& b) noexcept {
  if (b.ptr != nullptr) discard_cuda_failure(cudaFree(b.ptr));
  b = McBuffer{};
}

void free_pinned(McBuffer& b) noexcept {
  if (b.ptr != nullptr) discard_cuda_failure(cudaFreeHost(b.ptr));
  b = McBuffer{};
}

// Makes the two timing events exist on `device`.
void ensure_events(OndrixGpuCollider::Impl& m, int device) {
  if (m.ev_start != nullptr && m.event_device == device) return;
  if (m.ev_start != nullptr) discard_cuda_failure(cudaEventDestroy(m.ev_start));
  if (m.ev_stop != nullptr) discard_cuda_failure(cudaEventDestroy(m.ev_stop));
  m.ev_start = m.ev_stop = nullptr;
  m.event_device = -1;
  ONDRIX_CUDA_CHECK_AT(cudaEventCreate(&m.ev_start), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaEventCreate(&m.ev_stop), kUnit);
  m.event_device = device;
}

}  // namespace

namespace mc_detail {

void grow_device(McBuffer& b, size_t need) {
  if (need <= b.capacity) return;
  const size_t capacity = mc_grown_capacity(b.capacity, need);
  free_device(b);
  ONDRIX_CUDA_CHECK_AT(cudaMalloc(&b.ptr, capacity), kUnit);
  b.capacity = capacity;
}

void grow_viewed(McBuffer& b, size_t need, std::vector<void*>& retired) {
  if (need <= b.capacity) return;
  const size_t capacity = mc_grown_capacity(b.capacity, need);
  if (b.ptr != nullptr) retired.reserve(retired.size() + 1);  // before anything changes
  void* block = nullptr;
  ONDRIX_CUDA_CHECK_AT(cudaMalloc(&block, capacity), kUnit);
  if (b.ptr != nullptr) retired.push_back(b.ptr);
  b.ptr = block;
  b.capacity = capacity;
}

void free_retired(std::vector<void*>& retired) noexcept {
  for (void* p : retired) discard_cuda_failure(cudaFree(p));
  retired.clear();
}

void shift_vertices(const VertexShift& a, const VertexShift& b, cudaStream_t stream) {
  const uint32_t n = std::max(a.n, b.n);
  if (n == 0) return;
  ONDRIX_LAUNCH(k_mc_shift_vertices, blocks_for(n), kBlock, 0, stream)(
      a.n, a.positions, a.d[0], a.d[1], a.d[2], b.n, b.positions, b.d[0], b.d[1], b.d[2]);
}

bool origin_differs(const float a[3], const float b[3]) {
  for (int k = 0; k < 3; ++k)
    if (std::fabs(a[k] - b[k]) > 1e-7f) return true;
  return false;
}

void grow_pinned(McBuffer& b, size_t need) {
  if (need <= b.capacity) return;
  const size_t capacity = mc_grown_capacity(b.capacity, need);
  free_pinned(b);
  ONDRIX_CUDA_HOST_ALLOC_CHECK_AT(cudaHostAlloc(&b.ptr, capacity, cudaHostAllocDefault), kUnit);
  b.capacity = capacity;
}

}  // namespace mc_detail

using mc_detail::grow_device;
using mc_detail::grow_pinned;
using mc_detail::origin_differs;
using mc_detail::shift_vertices;
using mc_detail::VertexShift;

OndrixGpuCollider::OndrixGpuCollider() : impl_(new Impl()) { reset_mesh_collider_view(&impl_->cached_view); }

OndrixGpuCollider::~OndrixGpuCollider() {
  release();
  delete impl_;
}

void OndrixGpuCollider::release() noexcept {
  Impl& m = *impl_;
  if (m.ev_start != nullptr) discard_cuda_failure(cudaEventDestroy(m.ev_start));
  if (m.ev_stop != nullptr) discard_cuda_failure(cudaEventDestroy(m.ev_stop));
  m.ev_start = m.ev_stop = nullptr;
  m.event_device = -1;
  for (McBuffer* b : {&m.h_positions, &m.h_explicit_vel, &m.h_indices, &m.h_orientation, &m.h_sdf, &m.h_scalars})
    free_pinned(*b);
  m.for_each_device_buffer([](McBuffer& b) { free_device(b); });
  for (DeviceScratchSlab* g : m.ext_grids()) g->release();
  m.connectivity = MeshConnectivity{};
  m.connectivity_pending = 0;
  m.num_welded = 0;
  mc_detail::free_retired(m.retired);

  m.has_mesh = m.has_closed_parts = m.has_open_parts = 0;
  m.has_sdf_grid = m.sdf_grid_changed = m.has_sdf_velocity = 0;
  m.sdf_nx = m.sdf_ny = m.sdf_nz = 0;
  m.combine_mode = 0;
  m.history_valid = m.has_explicit_vel = m.mesh_uploaded_this_frame = m.interp_from_history = 0;
  m.num_vertices = m.num_triangles = m.history_num_vertices = m.history_num_triangles = 0;
  for (float& c : m.applied_domain_min) c = 0.0f;
  m.mesh_max_speed = m.sdf_max_speed = m.max_speed = 0.0f;
  for (float& c : m.bulk_velocity) c = 0.0f;
  m.frame_gpu_ms = m.last_frame_gpu_ms = 0.0;
  m.target_valid = m.target_holds_grid = 0;
  m.target_nx = m.target_ny = m.target_nz = 0;
  m.target_dx = 0.0f;
  m.target_sdf = nullptr;
  for (const float*& p : m.target_vel) p = nullptr;
  m.last_band_cells = 0.0f;
  const int32_t empty_box[6] = {0, -1, 0, -1, 0, -1};
  std::copy(empty_box, empty_box + 6, m.last_box);
  m.view_valid = 0;
  m.last_alpha = -1.0f;
  reset_mesh_collider_view(&m.cached_view);
}

void OndrixGpuCollider::reset_history() {
  Impl& m = *impl_;
  m.history_valid = m.interp_from_history = 0;
  m.history_num_vertices = m.history_num_triangles = 0;
  m.view_valid = m.target_valid = 0;
  m.last_alpha = -1.0f;
  m.dirty = 1;
}

void OndrixGpuCollider::set_domain_min(const float origin[3]) {
  if (origin == nullptr) return;
  Impl& m = *impl_;
  if (!origin_differs(origin, m.domain_min)) return;
  std::copy(origin, origin + 3, m.domain_min);
  m.view_valid = 0;
  m.last_alpha = -1.0f;
  m.dirty = 1;
}

void OndrixGpuCollider::set_vel_back_extrap_enabled(bool enabled) {
  Impl& m = *impl_;
  if ((m.vel_back_extrap != 0) == enabled) return;
  m.vel_back_extrap = enabled ? 1 : 0;
  m.dirty = 1;
}

void OndrixGpuCollider::set_use_explicit_vel_override(bool enabled) {
  Impl& m = *impl_;
  if ((m.use_explicit_vel != 0) == enabled) return;
  m.use_explicit_vel = enabled ? 1 : 0;
  m.dirty = 1;
}

bool OndrixGpuCollider::set_mesh(const OndrixColliderMeshDesc* mesh, const float origin[3], int device,
                                 cudaStream_t stream, char* message, size_t message_size) {
  Impl& m = *impl_;
  // The origin is taken once the mesh is accepted: a refused mesh leaves the channel as it was.
  const auto take_origin = [&] {
    if (origin != nullptr) std::copy(origin, origin + 3, m.domain_min);
  };

  if (mesh == nullptr || mesh->num_triangles == 0 || mesh->num_vertices == 0) {
    take_origin();
    m.has_mesh = m.has_closed_parts = m.has_open_parts = 0;
    m.history_valid = m.has_explicit_vel = m.mesh_uploaded_this_frame = m.interp_from_history = 0;
    m.num_vertices = m.num_triangles = m.history_num_vertices = m.history_num_triangles = 0;
    m.mesh_max_speed = 0.0f;
    m.view_valid = m.target_valid = 0;
    m.dirty = 1;
    m.frame_gpu_ms = m.last_frame_gpu_ms = 0.0;
    m.max_speed = m.has_sdf_grid ? m.sdf_max_speed : 0.0f;
    if (!m.has_sdf_grid) reset_mesh_collider_view(&m.cached_view);
    return true;
  }
  if (mesh->pos_xyz == nullptr || mesh->tri_indices == nullptr) {
    write_message(message, message_size, "OndrixColliderMeshDesc pos_xyz and tri_indices must be non-NULL.");
    return false;
  }
  const uint32_t nv = mesh->num_vertices;
  const uint32_t nt = mesh->num_triangles;
  const uint64_t num_indices = 3ull * nt;
  for (uint64_t i = 0; i < num_indices; ++i) {
    if (mesh->tri_indices[i] >= nv) {
      write_message(message, message_size, "OndrixColliderMeshDesc tri_indices[%llu]=%u exceeds num_vertices=%u.",
                    (unsigned long long)i, mesh->tri_indices[i], nv);
      return false;
    }
  }
  // A non-finite vertex would make every box test fail (NaN) or reach float-to-int
  // conversions (infinity): refuse it and keep the previous mesh.
  for (uint64_t i = 0; i < 3ull * nv; ++i) {
    if (!std::isfinite(mesh->pos_xyz[i])) {
      write_message(message, message_size, "OndrixColliderMeshDesc pos_xyz of vertex %llu is not finite.",
                    (unsigned long long)(i / 3));
      return false;
    }
  }

  std::vector<int8_t> signs(nt);
  MeshConnectivity connectivity;
  const MeshOrientationFlags parts = compute_mesh_topology_orientations(nv, nt, mesh->pos_xyz, mesh->tri_indices,
                                                                        signs.data(), &connectivity);

  take_origin();
  // From here on a failure may leave the buffers half replaced: no mesh counts as loaded
  // until the uploads are queued.
  m.has_mesh = 0;
  m.view_valid = 0;
  ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device), kUnit);
  ensure_events(m, device);

  const size_t vert_bytes = 12ull * nv;
  grow_pinned(m.h_positions, vert_bytes);
  grow_pinned(m.h_indices, 12ull * nt);
  grow_pinned(m.h_orientation, size_t(nt));
  grow_pinned(m.h_scalars, sizeof(McGpuScalars));
  std::memcpy(m.h_positions.ptr, mesh->pos_xyz, vert_bytes);
  std::memcpy(m.h_indices.ptr, mesh->tri_indices, 12ull * nt);
  std::memcpy(m.h_orientation.ptr, signs.data(), size_t(nt));

  // A history block too small for this mesh held fewer vertices than it has, so the history
  // cannot serve it; growing the block drops its contents (and a refused growth the block), so
  // the history is dropped first.
  if (vert_bytes > m.d_history.capacity) {
    m.history_valid = m.interp_from_history = 0;
    m.history_num_vertices = m.history_num_triangles = 0;
  }
  // A view of the previous update may still point at the interpolated positions, the vertex
  // velocities and the indices: their old blocks live on until the next update.
  for (McBuffer* b : {&m.d_positions, &m.d_history}) grow_device(*b, vert_bytes);
  for (McBuffer* b : {&m.d_interp, &m.d_vertex_vel}) mc_detail::grow_viewed(*b, vert_bytes, m.retired);
  mc_detail::grow_viewed(m.d_indices, 12ull * nt, m.retired);
  grow_device(m.d_orientation, size_t(nt));
  grow_device(m.d_chunk_counts, 8ull * nt);
  grow_device(m.d_chunk_offsets, 8ull * nt);
  grow_device(m.d_scalars, sizeof(McGpuScalars));

  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(m.d_positions.ptr, m.h_positions.ptr, vert_bytes, cudaMemcpyHostToDevice, stream),
                       kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(m.d_indices.ptr, m.h_indices.ptr, 12ull * nt, cudaMemcpyHostToDevice, stream),
                       kUnit);
  ONDRIX_CUDA_CHECK_AT(
      cudaMemcpyAsync(m.d_orientation.ptr, m.h_orientation.ptr, size_t(nt), cudaMemcpyHostToDevice, stream), kUnit);
  // The new positions to the grid's origin, and the history from the origin it was placed
  // at: one launch, recorded as applied once accepted, so that a refusal shifts nothing.
  VertexShift history{};
  if (origin_differs(m.domain_min, m.applied_domain_min)) {
    if (m.history_valid) {
      history.positions = m.d_history.as<float>();
      history.n = m.history_num_vertices;
      for (int k = 0; k < 3; ++k) history.d[k] = m.domain_min[k] - m.applied_domain_min[k];
    }
    m.last_alpha = -1.0f;
    m.dirty = 1;
  }
  shift_vertices(VertexShift{m.d_positions.as<float>(), nv, {m.domain_min[0], m.domain_min[1], m.domain_min[2]}},
                 history, stream);
  std::copy(m.domain_min, m.domain_min + 3, m.applied_domain_min);
  // Vertex velocities are worked out per frame; until then the mesh stands still.
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(m.d_vertex_vel.ptr, 0, vert_bytes, stream), kUnit);

  if (mesh->vel_xyz != nullptr) {
    grow_pinned(m.h_explicit_vel, vert_bytes);
    grow_device(m.d_explicit_vel, vert_bytes);
    // Non-finite velocity components count as 0, as in uploaded velocity grids.
    float* staged = m.h_explicit_vel.as<float>();
    for (uint64_t i = 0; i < 3ull * nv; ++i) staged[i] = std::isfinite(mesh->vel_xyz[i]) ? mesh->vel_xyz[i] : 0.0f;
    ONDRIX_CUDA_CHECK_AT(
        cudaMemcpyAsync(m.d_explicit_vel.ptr, m.h_explicit_vel.ptr, vert_bytes, cudaMemcpyHostToDevice, stream),
        kUnit);
  }
  m.has_explicit_vel = mesh->vel_xyz != nullptr ? 1 : 0;

  const float padding = clamp_param(mesh->padding, -2.0f, 4.0f, 0.0f);
  const float shell = clamp_param(mesh->shell_thickness, 0.0f, 4.0f, 0.0f);
  const float vel_scale = clamp_param(mesh->vel_scale, 0.0f, 3.0f, 1.0f);
  const uint8_t invert = mesh->invert != 0 ? 1 : 0;
  const uint8_t thin = shell > 1e-6f ? 1 : 0;
  const uint8_t closed = parts.has_closed_parts ? 1 : 0;
  const uint8_t open = parts.has_open_parts ? 1 : 0;
  if (padding != m.padding || shell != m.shell_thickness || vel_scale != m.vel_scale || invert != m.invert ||
      thin != m.thin_shell || closed != m.has_closed_parts || open != m.has_open_parts || nv != m.num_vertices ||
      nt != m.num_triangles)
    m.dirty = 1;
  m.padding = padding;
  m.shell_thickness = shell;
  m.vel_scale = vel_scale;
  m.invert = invert;
  m.thin_shell = thin;
  m.has_closed_parts = closed;
  m.has_open_parts = open;
  m.num_vertices = nv;
  m.num_triangles = nt;
  m.num_welded = connectivity.num_welded;
  m.connectivity = std::move(connectivity);
  m.connectivity_pending = 1;

  m.has_mesh = 1;
  m.mesh_uploaded_this_frame = 1;
  m.last_alpha = -1.0f;
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  return true;
}

bool OndrixGpuCollider::set_sdf_grid(const float* sdf, const float* vel_x, const float* vel_y, const float* vel_z,
                                     int nx, int ny, int nz, int combine_mode, int device, cudaStream_t stream,
                                     char* message, size_t message_size) {
  Impl& m = *impl_;
  if (sdf == nullptr || nx < 1 || ny < 1 || nz < 1) {
    m.has_sdf_grid = m.sdf_grid_changed = m.has_sdf_velocity = 0;
    m.sdf_nx = m.sdf_ny = m.sdf_nz = 0;
    m.combine_mode = 0;
    m.sdf_max_speed = 0.0f;
    m.max_speed = m.has_mesh ? m.mesh_max_speed : 0.0f;
    m.dirty = 1;
    m.view_valid = 0;
    for (DeviceScratchSlab* g : m.ext_grids()) g->release();
    free_pinned(m.h_sdf);
    if (!m.has_mesh) reset_mesh_collider_view(&m.cached_view);
    return true;
  }
  if (static_cast<uint32_t>(combine_mode) > 1u) {
    write_message(message, message_size, "combine_mode must be 0 (replace) or 1 (union).");
    return false;
  }
  const GridCounts counts = grid_counts(nx, ny, nz);
  if (!counts.cells_within(kIndexLimit32)) {
    write_message(message, message_size, "SDF grid dimensions exceed 32-bit cell limit (%s cells).",
                  grid_cells_text(nx, ny, nz).c_str());
    return false;
  }
  const uint64_t cells = counts.cells;
  const bool with_vel = vel_x != nullptr && vel_y != nullptr && vel_z != nullptr;

  // The grid in use stays whole until the new one is (ondrix_grid_load.h): everything is
  // allocated first, the values are made finite on the host while they are staged, and then
  // the load only copies.
  ONDRIX_CUDA_CHECK_AT(cudaSetDevice(device), kUnit);
  ensure_events(m, device);
  const size_t bytes = 4ull * size_t(cells);
  grow_pinned(m.h_sdf, bytes);  // staging only: it holds no grid between calls
  DeviceGridLoad load(m.ext_grids().data(), with_vel ? 4 : 1, bytes, m.has_sdf_grid != 0);
  // One staging buffer: each upload completes before the next array is staged.
  float* const staging = m.h_sdf.as<float>();
  float speed = 0.0f;
  const float* const sources[3] = {sdf, vel_x, vel_y};
  for (int i = 0; i < (with_vel ? 4 : 1); ++i) {
    if (i < 3) copy_finite(staging, sources[i], cells, i == 0 ? 1000.0f : 0.0f);
    else speed = copy_finite_vz_max_speed(staging, vel_x, vel_y, vel_z, cells);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(load.target(i), staging, bytes, cudaMemcpyHostToDevice, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  }
  load.commit();
  if (!with_vel)
    for (DeviceScratchSlab* g : {&m.d_ext_vel_x, &m.d_ext_vel_y, &m.d_ext_vel_z}) g->release();
  m.view_valid = 0;

  m.has_sdf_grid = 1;
  m.sdf_grid_changed = 1;
  m.has_sdf_velocity = with_vel ? 1 : 0;
  m.sdf_max_speed = with_vel ? speed : 0.0f;
  m.sdf_nx = nx;
  m.sdf_ny = ny;
  m.sdf_nz = nz;
  m.combine_mode = combine_mode;
  m.max_speed = m.has_mesh ? std::max(m.sdf_max_speed, m.mesh_max_speed) : m.sdf_max_speed;
  m.dirty = 1;
  return true;
}

bool OndrixGpuCollider::active() const { return impl_->has_mesh != 0 || impl_->has_sdf_grid != 0; }

bool OndrixGpuCollider::sdf_grid_size(int dims[3]) const {
  if (impl_->has_sdf_grid == 0) return false;
  dims[0] = impl_->sdf_nx;
  dims[1] = impl_->sdf_ny;
  dims[2] = impl_->sdf_nz;
  return true;
}

uint32_t OndrixGpuCollider::num_triangles() const { return impl_->has_mesh ? impl_->num_triangles : 0u; }

float OndrixGpuCollider::max_speed() const { return active() ? impl_->max_speed : 0.0f; }

double OndrixGpuCollider::last_frame_gpu_ms() const { return active() ? impl_->last_frame_gpu_ms : 0.0; }

uint64_t OndrixGpuCollider::alloc_bytes() const {
  uint64_t total = 0;
  impl_->for_each_device_buffer([&](const McBuffer& b) { total += b.capacity; });
  for (const DeviceScratchSlab* g : impl_->ext_grids()) total += g->capacity;
  return total;
}
