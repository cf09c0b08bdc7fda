// FlipSolver host particles and the frame-0 collider cull.
//
// upload_extra_particles appends (or, replacing, writes from slot 0) particles given on the
// host in grid-relative metres: positions clamped inside the domain margin, optional
// velocities, ids and ages. What does not fit in the capacity is cut, and the cut is
// reported: the call returns how many particles it kept and the solver adds the rest to
// upload_dropped_total.
//
// cull_particles_inside_collider removes the particles within a distance of the analytic hull
// (posed at time 0) or of the collider mesh channel, by keep flags. prepare_frame0_mesh_collider
// rasterises the collider mesh channel for frame 0 and culls what it swallowed.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/device/ondrix_cuda_check.h"
#include "flip/flip_solver.cuh"
#include "flip/flip_solver_detail.cuh"

using namespace flip_detail;

namespace {

// Keep flag 1 when the particle lies farther than min_distance from the colliders; removed
// particles are counted when a counter is given. No box test: every particle is measured.
__global__ void ONDRIX_LAUNCH_BOUNDS_REGISTERS(kParticleBlock, 56)
    k_mark_outside_collider_keep(int n, int nx, int ny, int nz, float dx, float min_distance, bool hull_on,
                                 MovingCollider hull, RigidPose pose, MeshColliderView view, const float* x,
                                 const float* y, const float* z, uint8_t* keep, int* removed) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const float px = x[i], py = y[i], pz = z[i];
  float d = 1e6f;
  if (hull_on && hull.enabled != 0) d = hull.sdf_world_pose(px, py, pz, pose);
  if (view.active != 0) d = fminf(d, mc_eval_sdf(view, px, py, pz, nx, ny, nz, dx));
  const bool k = d > min_distance;
  keep[i] = k ? 1 : 0;
  if (!k && removed != nullptr) atomicAdd(removed, 1);
}

}  // namespace

int32_t FlipSolver::upload_extra_particles(const float* x, const float* y, const float* z, const float* vx,
                                           const float* vy, const float* vz, const uint64_t* ids, const float* ages,
                                           int32_t count, bool replace) {
  if (d_pos_x == nullptr || count <= 0 || x == nullptr || y == nullptr || z == nullptr) return 0;
  const int32_t base = replace ? 0 : num_particles;
  const int32_t room = capacity - base;
  if (room <= 0) {
    upload_dropped_total += count;
    return 0;
  }
  const int32_t n = std::min(count, room);

  // The temporary id and age arrays are allocated before anything is written: a refused
  // allocation leaves every channel as it was.
  const bool id_channels = d_id_lo != nullptr && d_id_hi != nullptr && d_age != nullptr;
  const size_t bytes = sizeof(float) * (size_t)n;
  uint64_t* d_ids = nullptr;
  float* d_ages = nullptr;
  // One clamped copy per axis; they stay alive until the final synchronisation.
  std::vector<float> clamped[3];
  try {
    if (id_channels && ids != nullptr) {
      void* p = nullptr;
      ONDRIX_CUDA_CHECK_AT(cudaMalloc(&p, sizeof(uint64_t) * (size_t)n), kUnit);
      d_ids = static_cast<uint64_t*>(p);
    }
    if (id_channels && ages != nullptr) {
      void* p = nullptr;
      ONDRIX_CUDA_CHECK_AT(cudaMalloc(&p, bytes), kUnit);
      d_ages = static_cast<float*>(p);
    }

    const float dx = config.voxel_size_dx;
    const float m = std::min(0.1f * dx, 0.002f);
    const int dims[3] = {config.nx, config.ny, config.nz};
    const float* src[3] = {x, y, z};
    float* dst[3] = {d_pos_x, d_pos_y, d_pos_z};
    // fmax/fmin put a NaN coordinate on the lower margin instead of carrying it into the grid.
    for (int a = 0; a < 3; ++a) {
      const float hi = std::max((float)dims[a] * dx - m, m);
      clamped[a].resize((size_t)n);
      for (int32_t i = 0; i < n; ++i) clamped[a][(size_t)i] = std::fmin(std::fmax(src[a][i], m), hi);
      ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(dst[a] + base, clamped[a].data(), bytes, cudaMemcpyHostToDevice, stream),
                           kUnit);
    }
    float* vel[3] = {d_vel_x, d_vel_y, d_vel_z};
    const float* vsrc[3] = {vx, vy, vz};
    const bool has_vel = vx != nullptr && vy != nullptr && vz != nullptr;
    for (int a = 0; a < 3; ++a) {
      if (has_vel)
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(vel[a] + base, vsrc[a], bytes, cudaMemcpyHostToDevice, stream), kUnit);
      else
        ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(vel[a] + base, 0, bytes, stream), kUnit);
    }

    if (id_channels) {
      uint64_t first = 1;
      if (!replace && d_next_id != nullptr) {
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(h_readback + 8, d_next_id, 8, cudaMemcpyDeviceToHost, stream), kUnit);
        ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
        std::memcpy(&first, h_readback + 8, 8);
      }
      uint64_t next = first + (uint64_t)n;
      if (ids != nullptr)
        for (int32_t i = 0; i < n; ++i) next = std::max(next, ids[i] + 1);
      if (d_ids != nullptr)
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_ids, ids, sizeof(uint64_t) * (size_t)n, cudaMemcpyHostToDevice, stream),
                             kUnit);
      if (d_ages != nullptr)
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_ages, ages, bytes, cudaMemcpyHostToDevice, stream), kUnit);
      launch_init_particle_ids_age(stream, base, n, first, d_ids, d_ages, d_id_lo, d_id_hi, d_age);
      if (d_next_id != nullptr) {
        std::memcpy(h_readback + 8, &next, 8);
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_next_id, h_readback + 8, 8, cudaMemcpyHostToDevice, stream), kUnit);
      }
      ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);  // the temporary arrays are read until here
    }
  } catch (...) {
    // The exception reports the failure; what these calls add to it is tolerated.
    discard_cuda_failure(cudaStreamSynchronize(stream));
    if (d_ids != nullptr) discard_cuda_failure(cudaFree(d_ids));
    if (d_ages != nullptr) discard_cuda_failure(cudaFree(d_ages));
    throw;
  }
  if (d_ids != nullptr) discard_cuda_failure(cudaFree(d_ids));
  if (d_ages != nullptr) discard_cuda_failure(cudaFree(d_ages));

  reference_liquid_cells = 0;
  num_particles = base + n;
  if (replace) reference_particle_count = num_particles;
  upload_dropped_total += count - n;
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  return n;
}

int FlipSolver::cull_particles_inside_collider(float min_distance) {
  const bool hull_on = config.collider.enabled != 0;
  if (num_particles <= 0 || (!hull_on && collider_view.active == 0)) return 0;
  const RigidPose pose = hull_on ? config.collider.eval_pose(0.0f) : RigidPose{};
  const int n = num_particles;
  ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(d_count_b, 0, sizeof(int32_t), stream), kUnit);
  ONDRIX_LAUNCH(k_mark_outside_collider_keep, particle_blocks(n), kParticleBlock, 0, stream)
  (n, config.nx, config.ny, config.nz, config.voxel_size_dx, min_distance, hull_on, config.collider, pose,
   collider_view, d_pos_x, d_pos_y, d_pos_z, d_workspace, d_count_b);
  ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(h_readback, d_count_b, sizeof(int32_t), cudaMemcpyDeviceToHost, stream), kUnit);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  int32_t removed = 0;
  std::memcpy(&removed, h_readback, sizeof(int32_t));
  if (removed <= 0) return 0;
  frame_in_progress = true;  // the particles are removed in place from here
  if (removed >= n) {
    num_particles = 0;
    return n;
  }
  remove_particles_by_keep_flags(0);
  return removed;
}

void FlipSolver::prepare_frame0_mesh_collider() {
  const MeshColliderUpdater& u = collider_updater;
  if (d_pos_x == nullptr || mg == nullptr || u.active == nullptr || !u.active(u.collider)) {
    reset_mesh_collider_view(&collider_view);
    return;
  }
  const SimConfig& c = config;
  ensure_collider_buffers(true, true);
  const float dt0 = 1.0f / (float)std::max(c.fps, 1);
  if (u.begin_frame != nullptr) u.begin_frame(u.collider, dt0, stream, nullptr);
  if (u.update_at_alpha != nullptr)
    u.update_at_alpha(u.collider, 1.0f, dt0, c.nx, c.ny, c.nz, c.voxel_size_dx, c.narrow_band != 0, c.nb_margin,
                      d_collider_sdf, d_collider_vel_x, d_collider_vel_y, d_collider_vel_z, stream, &collider_view);
  const bool hull = c.collider.enabled != 0;
  const RigidPose pose0 = hull ? c.collider.eval_pose(0.0f) : RigidPose{};
  if (num_particles > 0 && collider_view.active) {
    const int before = num_particles;
    const int removed = cull_particles_inside_collider(0.1f * c.voxel_size_dx);
    if (removed > 0) {
      reference_particle_count = num_particles;
      const double r = (double)num_particles / (double)before;
      nominal_particle_count = std::max<int64_t>(std::llround((double)nominal_particle_count * r), num_particles);
      nominal_lattice_count = std::max<int64_t>(std::llround((double)nominal_lattice_count * r), num_particles);
      if (!c.narrow_band && d_phi != nullptr) {
        liquid_cells = (int32_t)count_liquid_cells_outside_collider(hull, pose0);
        reference_liquid_cells = liquid_cells;
      }
    }
  }
  // The narrow band's first substep starts from the face fractions of this rasterisation.
  if (c.narrow_band && d_u_weight != nullptr && d_v_weight != nullptr && d_w_weight != nullptr)
    compute_face_weights(pose0, true);
  if (u.end_frame != nullptr) u.end_frame(u.collider, stream, nullptr);
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
}
