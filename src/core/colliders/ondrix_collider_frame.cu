// GPU mesh collider, per frame: begin_frame works out the vertex velocities and the speed
// bound; update_at_alpha writes the collider at a fraction of the frame into its caller's
// target grids (the mesh by rasterisation, the external grid by copy, or both united) unless
// the targets already hold that state; end_frame keeps the frame's positions as history.
//
// History makes a mesh uploaded once per frame move smoothly through the substeps: updates
// interpolate between last frame's positions and this frame's, and the finite difference of
// the two (times vel_scale) is the vertex velocity, unless explicit velocities take
// precedence. The targets carry state between updates (the collider clears only the box it
// wrote last), so an update counts as a repeat only into the very grids of the last fill:
// same distance and velocity arrays, size, cell edge and band.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/colliders/ondrix_collider_gpu.cuh"
#include "core/colliders/ondrix_collider_gpu_impl.cuh"
#include "core/colliders/ondrix_collider_raster.cuh"
#include "core/device/ondrix_cuda_check.h"
#include "core/device/ondrix_ordered_key.cuh"

namespace {

constexpr const char* kUnit = "src/core/colliders/ondrix_collider_gpu";
constexpr int kBlock = 256;
constexpr unsigned kMaxStrideBlocks = 1024;
// Shared memory of the velocity reduction: four floats per warp. Dynamic, not static: the
// host backend keeps static shared memory in thread-local storage, of which a loaded library
// has little.
constexpr size_t kReduceShared = (kBlock / 32) * 4 * sizeof(float);

unsigned stride_blocks(uint64_t n) {
  return unsigned(std::min<uint64_t>(kMaxStrideBlocks, std::max<uint64_t>(1, (n + kBlock - 1) / kBlock)));
}

// Velocity modes of begin_frame.
constexpr int kVelNone = 0, kVelExplicit = 1, kVelFiniteDifference = 2;

// Per-vertex velocity (mode 1: explicit x vel_scale; mode 2: (current - history) x inv_dt x
// vel_scale; mode 0: zero), and the block's velocity sums and largest squared speed folded
// into the scalars (warp shuffles, one partial per warp, the first warp last).
ONDRIX_MAX_DYNAMIC_SHARED(k_mc_prepare_vel_and_speed, kReduceShared);
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock)
    k_mc_prepare_vel_and_speed(uint32_t n, int mode, float inv_dt, float vel_scale, const float* history,
                               const float* current, const float* explicit_vel, float* out, McGpuScalars* scalars) {
  ONDRIX_DYNAMIC_SHARED(float, partial);  // 4 floats per warp (kReduceShared bytes)
  float sum[3] = {0.0f, 0.0f, 0.0f}, best2 = 0.0f;
  const uint64_t stride = uint64_t(blockDim.x) * gridDim.x;
  for (uint64_t v = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; v < n; v += stride) {
    float u[3] = {0.0f, 0.0f, 0.0f};
    for (int a = 0; a < 3; ++a) {
      const size_t i = 3 * v + a;
      if (mode == kVelExplicit) u[a] = explicit_vel[i] * vel_scale;
      else if (mode == kVelFiniteDifference) u[a] = (current[i] - history[i]) * inv_dt * vel_scale;
      out[i] = u[a];
      sum[a] += u[a];
    }
    best2 = fmaxf(best2, u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  }
  for (int off = 16; off > 0; off >>= 1) {
    for (int a = 0; a < 3; ++a) sum[a] += __shfl_down_sync(0xffffffffu, sum[a], off);
    best2 = fmaxf(best2, __shfl_down_sync(0xffffffffu, best2, off));
  }
  const int lane = threadIdx.x & 31;
  const int warp = threadIdx.x >> 5;
  if (lane == 0) {
    for (int a = 0; a < 3; ++a) partial[4 * warp + a] = sum[a];
    partial[4 * warp + 3] = best2;
  }
  __syncthreads();
  if (warp != 0) return;
  const int warps = int(blockDim.x + 31) >> 5;
  for (int a = 0; a < 3; ++a) sum[a] = lane < warps ? partial[4 * lane + a] : 0.0f;
  best2 = lane < warps ? partial[4 * lane + 3] : 0.0f;
  for (int off = 16; off > 0; off >>= 1) {
    for (int a = 0; a < 3; ++a) sum[a] += __shfl_down_sync(0xffffffffu, sum[a], off);
    best2 = fmaxf(best2, __shfl_down_sync(0xffffffffu, best2, off));
  }
  if (lane != 0) return;
  atomicAdd(&scalars->sum_vx, sum[0]);
  atomicAdd(&scalars->sum_vy, sum[1]);
  atomicAdd(&scalars->sum_vz, sum[2]);
  const float speed = sqrtf(best2);
  if (speed > 0.0f) atomicMax(&scalars->max_speed_bits, uint32_t(ordered_key_of(speed)));
}

// Union of the external grid with the rasterised mesh: where the external distance is the
// smaller, the target takes it and, with velocity targets, the external velocity (0 when the
// grid came without velocities).
__global__ void ONDRIX_LAUNCH_BOUNDS(kBlock)
    k_mc_union_ext_sdf(int64_t cells, const float* ext_sdf, const float* ext_vx, const float* ext_vy,
                       const float* ext_vz, float* sdf, float* vel_x, float* vel_y, float* vel_z) {
  const int64_t c = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (c >= cells) return;
  const float e = ext_sdf[c];
  if (!(e < sdf[c])) return;
  sdf[c] = e;
  if (vel_x == nullptr) return;
  vel_x[c] = ext_vx != nullptr ? ext_vx[c] : 0.0f;
  vel_y[c] = ext_vy != nullptr ? ext_vy[c] : 0.0f;
  vel_z[c] = ext_vz != nullptr ? ext_vz[c] : 0.0f;
}

bool events_ready(const OndrixGpuCollider::Impl& m) { return m.ev_start != nullptr && m.ev_stop != nullptr; }

// ---- callbacks of the updater record ----

bool cb_active(void* c) { return c != nullptr && static_cast<OndrixGpuCollider*>(c)->active(); }

void cb_begin_frame(void* c, float dt, cudaStream_t stream, float* max_speed) {
  if (c != nullptr) static_cast<OndrixGpuCollider*>(c)->begin_frame(dt, stream, max_speed);
}

void cb_update_at_alpha(void* c, float alpha, float dt, int nx, int ny, int nz, float dx, bool use_band_margin,
                        float band_margin_cells, float* sdf, float* vel_x, float* vel_y, float* vel_z,
                        cudaStream_t stream, MeshColliderView* out) {
  if (c == nullptr) return;
  static_cast<OndrixGpuCollider*>(c)->update_at_alpha(alpha, dt, nx, ny, nz, dx, use_band_margin, band_margin_cells,
                                                      sdf, vel_x, vel_y, vel_z, stream, out);
}

void cb_end_frame(void* c, cudaStream_t stream, double* gpu_ms) {
  if (c != nullptr) static_cast<OndrixGpuCollider*>(c)->end_frame(stream, gpu_ms);
}

}  // namespace

MeshColliderUpdater OndrixGpuCollider::make_updater() {
  MeshColliderUpdater u{};
  u.collider = this;
  u.active = &cb_active;
  u.begin_frame = &cb_begin_frame;
  u.update_at_alpha = &cb_update_at_alpha;
  u.end_frame = &cb_end_frame;
  return u;
}

void OndrixGpuCollider::begin_frame(float frame_dt, cudaStream_t stream, float* out_max_speed) {
  Impl& m = *impl_;
  if (out_max_speed != nullptr) *out_max_speed = 0.0f;
  m.frame_gpu_ms = 0.0;
  m.mesh_max_speed = 0.0f;
  if (m.has_mesh == 0 && m.has_sdf_grid == 0) return;
  for (float& b : m.bulk_velocity) b = 0.0f;

  const uint32_t nv = m.num_vertices;
  if (m.has_mesh != 0 && nv > 0 && m.num_triangles > 0) {
    const bool shift = mc_detail::origin_differs(m.domain_min, m.applied_domain_min);
    if (shift) {
      // Positions and history in one launch, recorded as applied once it was accepted: a
      // refusal below must not leave them shifted for the retry to shift again.
      mc_detail::VertexShift pos{m.d_positions.as<float>(), nv, {}}, history{};
      for (int k = 0; k < 3; ++k) pos.d[k] = m.domain_min[k] - m.applied_domain_min[k];
      if (m.history_valid) history = {m.d_history.as<float>(), m.history_num_vertices, {pos.d[0], pos.d[1], pos.d[2]}};
      m.dirty = 1;
      m.view_valid = 0;
      m.last_alpha = -1.0f;
      mc_detail::shift_vertices(pos, history, stream);
      std::copy(m.domain_min, m.domain_min + 3, m.applied_domain_min);
    }
    const bool dt_ok = frame_dt > 1e-7f;  // false for NaN too
    const bool explicit_vel = m.has_explicit_vel != 0 && m.use_explicit_vel != 0;
    int mode = kVelNone;
    if (m.history_valid && m.history_num_vertices == nv && m.history_num_triangles == m.num_triangles) {
      m.interp_from_history = 1;
      mode = explicit_vel ? kVelExplicit : (dt_ok ? kVelFiniteDifference : kVelNone);
    } else {
      m.interp_from_history = 0;
      mode = explicit_vel ? kVelExplicit : kVelNone;
    }
    ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(m.d_scalars.ptr, 0, sizeof(McGpuScalars), stream), kUnit);
    ONDRIX_LAUNCH(k_mc_prepare_vel_and_speed, stride_blocks(nv), kBlock, kReduceShared, stream)(
        nv, mode, dt_ok ? 1.0f / frame_dt : 0.0f, m.vel_scale, m.d_history.as<float>(), m.d_positions.as<float>(),
        m.d_explicit_vel.as<float>(), m.d_vertex_vel.as<float>(), m.d_scalars.as<McGpuScalars>());
    // The speeds: the bound read below must be this frame's.
    ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
    McGpuScalars* hs = m.h_scalars.as<McGpuScalars>();
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(hs, m.d_scalars.ptr, sizeof(McGpuScalars), cudaMemcpyDeviceToHost, stream),
                         kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
    m.mesh_max_speed = float_of_ordered_key(int32_t(hs->max_speed_bits));
    const float inv_n = 1.0f / float(std::max<uint32_t>(nv, 1));
    m.bulk_velocity[0] = hs->sum_vx * inv_n;
    m.bulk_velocity[1] = hs->sum_vy * inv_n;
    m.bulk_velocity[2] = hs->sum_vz * inv_n;
  }
  m.max_speed = m.has_sdf_grid ? std::max(m.mesh_max_speed, m.sdf_max_speed) : m.mesh_max_speed;
  if (out_max_speed != nullptr) *out_max_speed = m.max_speed;
}

void OndrixGpuCollider::update_at_alpha(float alpha, float frame_dt, int nx, int ny, int nz, float dx,
                                        bool use_band_margin, float band_margin_cells, float* sdf, float* vel_x,
                                        float* vel_y, float* vel_z, cudaStream_t stream, MeshColliderView* out) {
  Impl& m = *impl_;
  MeshColliderView v;
  reset_mesh_collider_view(&v);
  if ((m.has_mesh == 0 && m.has_sdf_grid == 0) || sdf == nullptr || nx < 1 || ny < 1 || nz < 1 || !(dx > 0.0f) ||
      !std::isfinite(dx)) {
    if (out != nullptr) *out = v;
    return;
  }
  alpha = std::isnan(alpha) ? 0.0f : std::min(std::max(alpha, 0.0f), 1.0f);
  McTargetGrids target;
  target.nx = nx;
  target.ny = ny;
  target.nz = nz;
  target.dx = dx;
  target.sdf = sdf;
  if (vel_x != nullptr && vel_y != nullptr && vel_z != nullptr) {
    target.vel_x = vel_x;
    target.vel_y = vel_y;
    target.vel_z = vel_z;
  }
  const bool grid_fits = m.has_sdf_grid != 0 && m.sdf_nx == nx && m.sdf_ny == ny && m.sdf_nz == nz;
  const bool mesh = m.has_mesh != 0 && m.num_triangles > 0;
  const bool rasterise = mesh && (!grid_fits || m.combine_mode != 0);
  const bool unite = rasterise && grid_fits && m.combine_mode == 1;
  const float band_cells = rasterise ? mc_raster_params(m, dx, use_band_margin, band_margin_cells).band_cells : 0.0f;

  // A repeat into the same targets: they already hold this state.
  const bool same_target = grid_fits && !rasterise
                               ? (m.target_valid && m.target_holds_grid && m.target_sdf == target.sdf &&
                                  m.target_nx == nx && m.target_ny == ny && m.target_nz == nz && m.target_dx == dx &&
                                  m.target_vel[0] == target.vel_x && m.target_vel[1] == target.vel_y &&
                                  m.target_vel[2] == target.vel_z)
                               : mc_detail::target_known(m, target);
  const bool still = m.max_speed <= 1e-6f && m.mesh_uploaded_this_frame == 0;
  const bool same_time = m.mesh_max_speed <= 1e-6f && std::fabs(alpha - m.last_alpha) < 1e-6f;
  if (same_target && m.view_valid && !m.dirty && !m.sdf_grid_changed && m.last_band_cells == band_cells &&
      (still || same_time)) {
    if (out != nullptr) *out = m.cached_view;
    return;
  }

  // The targets are written again: no view of them holds until this one is done, so that a
  // failure below leaves none to reuse.
  m.view_valid = 0;
  const bool timed = events_ready(m);
  if (timed) ONDRIX_CUDA_CHECK_AT(cudaEventRecord(m.ev_start, stream), kUnit);
  const int64_t cells = int64_t(nx) * ny * nz;
  if (grid_fits && !rasterise) {
    // The external grid replaces everything.
    const size_t bytes = 4ull * size_t(cells);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(sdf, m.d_ext_sdf.ptr, bytes, cudaMemcpyDeviceToDevice, stream), kUnit);
    if (target.vel_x != nullptr) {
      float* dst[3] = {target.vel_x, target.vel_y, target.vel_z};
      const DeviceScratchSlab* src[3] = {&m.d_ext_vel_x, &m.d_ext_vel_y, &m.d_ext_vel_z};
      for (int a = 0; a < 3; ++a) {
        if (m.has_sdf_velocity)
          ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(dst[a], src[a]->ptr, bytes, cudaMemcpyDeviceToDevice, stream), kUnit);
        else
          ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(dst[a], 0, bytes, stream), kUnit);
      }
    }
    v.active = 1;
    v.sdf_union = 1;
    v.box_max_x = v.box_max_y = v.box_max_z = -1;
    const float ext[3] = {nx * dx, ny * dx, nz * dx};
    for (int a = 0; a < 3; ++a) {
      v.aabb[2 * a] = 0.0f;
      v.aabb[2 * a + 1] = ext[a];
    }
    v.far_value = 10.0f * dx;
    v.max_speed = m.sdf_max_speed;
    v.sdf = sdf;
    v.vel_x = target.vel_x;
    v.vel_y = target.vel_y;
    v.vel_z = target.vel_z;
    mc_detail::remember_target(m, target, true);
    const int32_t empty_box[6] = {0, -1, 0, -1, 0, -1};
    std::copy(empty_box, empty_box + 6, m.last_box);
    m.sdf_grid_changed = 0;
  } else if (rasterise) {
    // The union needs the whole target filled first; a target that held the copied grid is
    // filled again too, so that no copied value outlives the grid.
    rasterize_mesh(target, alpha, frame_dt, use_band_margin, band_margin_cells, unite, stream, &v);
    if (unite) {
      const bool vel = target.vel_x != nullptr;
      ONDRIX_LAUNCH(k_mc_union_ext_sdf, unsigned((cells + kBlock - 1) / kBlock), kBlock, 0, stream)(
          cells, m.d_ext_sdf.as<float>(), m.has_sdf_velocity ? m.d_ext_vel_x.as<float>() : nullptr,
          m.has_sdf_velocity ? m.d_ext_vel_y.as<float>() : nullptr,
          m.has_sdf_velocity ? m.d_ext_vel_z.as<float>() : nullptr, sdf, vel ? target.vel_x : nullptr,
          vel ? target.vel_y : nullptr, vel ? target.vel_z : nullptr);
      m.sdf_grid_changed = 0;
      v.sdf_union = 1;
      v.thin_shell = 0;
      v.cell_tri = nullptr;
      const float ext[3] = {nx * dx, ny * dx, nz * dx};
      for (int a = 0; a < 3; ++a) {
        v.aabb[2 * a] = 0.0f;
        v.aabb[2 * a + 1] = ext[a];
      }
    }
  }
  // Otherwise only an external grid of another size is loaded: the view stays inactive and
  // the targets are not written.

  // Before the view is kept for reuse: a refused launch left its targets unwritten.
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  if (timed) {
    ONDRIX_CUDA_CHECK_AT(cudaEventRecord(m.ev_stop, stream), kUnit);
    ONDRIX_CUDA_CHECK_AT(cudaEventSynchronize(m.ev_stop), kUnit);
    float ms = 0.0f;
    ONDRIX_CUDA_CHECK_AT(cudaEventElapsedTime(&ms, m.ev_start, m.ev_stop), kUnit);
    m.frame_gpu_ms += double(ms);
  }
  m.cached_view = v;
  m.view_valid = 1;
  m.dirty = 0;
  m.last_alpha = alpha;
  m.last_band_cells = band_cells;
  // Views handed out before this one no longer matter: blocks kept for them can go.
  if (!m.retired.empty()) mc_detail::free_retired(m.retired);
  if (out != nullptr) *out = v;
}

void OndrixGpuCollider::end_frame(cudaStream_t stream, double* out_gpu_ms) {
  Impl& m = *impl_;
  if (m.has_mesh != 0 && m.num_vertices > 0) {
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(m.d_history.ptr, m.d_positions.ptr, 12ull * m.num_vertices,
                                         cudaMemcpyDeviceToDevice, stream),
                         kUnit);
    m.history_num_vertices = m.num_vertices;
    m.history_num_triangles = m.num_triangles;
    m.history_valid = 1;
    m.mesh_uploaded_this_frame = 0;
  }
  m.last_frame_gpu_ms = (m.has_mesh != 0 || m.has_sdf_grid != 0) ? m.frame_gpu_ms : 0.0;
  if (out_gpu_ms != nullptr) *out_gpu_ms = m.last_frame_gpu_ms;
}
