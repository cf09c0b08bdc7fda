// FlipSolver host particles: appending (or replacing with) particles given on the host, in
// grid-relative metres, clamped inside the domain, with optional velocities, ids and ages.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/ondrix_core_internal.h"
#include "flip_solver.cuh"
#include "flip_solver_detail.cuh"

using namespace flip_detail;

void FlipSolver::upload_extra_particles(const float* x, const float* y, const float* z, const float* vx,
                                        const float* vy, const float* vz, const uint64_t* ids, const float* ages,
                                        int32_t count, bool replace) {
  if (d_pos_x == nullptr || count <= 0 || x == nullptr || y == nullptr || z == nullptr) return;
  const int32_t base = replace ? 0 : num_particles;
  const int32_t room = capacity - base;
  if (room <= 0) return;
  const int32_t n = std::min(count, room);

  const float dx = config.voxel_size_dx;
  const float m = std::min(0.1f * dx, 0.002f);
  const int dims[3] = {config.nx, config.ny, config.nz};
  const float* src[3] = {x, y, z};
  float* dst[3] = {d_pos_x, d_pos_y, d_pos_z};
  // One clamped copy per axis; they stay alive until the final synchronisation.
  std::vector<float> clamped[3];
  const size_t bytes = sizeof(float) * (size_t)n;
  for (int a = 0; a < 3; ++a) {
    const float hi = std::max((float)dims[a] * dx - m, m);
    clamped[a].resize((size_t)n);
    for (int32_t i = 0; i < n; ++i) clamped[a][(size_t)i] = std::min(std::max(src[a][i], m), hi);
    ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(dst[a] + base, clamped[a].data(), bytes, cudaMemcpyHostToDevice, stream),
                         kUnit);
  }
  float* vel[3] = {d_vel_x, d_vel_y, d_vel_z};
  const float* vsrc[3] = {vx, vy, vz};
  const bool has_vel = vx != nullptr && vy != nullptr && vz != nullptr;
  for (int a = 0; a < 3; ++a) {
    if (has_vel) ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(vel[a] + base, vsrc[a], bytes, cudaMemcpyHostToDevice, stream), kUnit);
    else ONDRIX_CUDA_CHECK_AT(cudaMemsetAsync(vel[a] + base, 0, bytes, stream), kUnit);
  }

  if (d_id_lo != nullptr && d_id_hi != nullptr && d_age != nullptr) {
    uint64_t first = 1;
    if (!replace && d_next_id != nullptr) {
      ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(h_readback + 8, d_next_id, 8, cudaMemcpyDeviceToHost, stream), kUnit);
      ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
      std::memcpy(&first, h_readback + 8, 8);
    }
    uint64_t next = first + (uint64_t)n;
    if (ids != nullptr)
      for (int32_t i = 0; i < n; ++i) next = std::max(next, ids[i] + 1);
    uint64_t* d_ids = nullptr;
    float* d_ages = nullptr;
    try {
      if (ids != nullptr) {
        void* p = nullptr;
        ONDRIX_CUDA_CHECK_AT(cudaMalloc(&p, sizeof(uint64_t) * (size_t)n), kUnit);
        d_ids = static_cast<uint64_t*>(p);
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_ids, ids, sizeof(uint64_t) * (size_t)n, cudaMemcpyHostToDevice, stream),
                             kUnit);
      }
      if (ages != nullptr) {
        void* p = nullptr;
        ONDRIX_CUDA_CHECK_AT(cudaMalloc(&p, bytes), kUnit);
        d_ages = static_cast<float*>(p);
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_ages, ages, bytes, cudaMemcpyHostToDevice, stream), kUnit);
      }
      launch_init_particle_ids_age(stream, base, n, first, d_ids, d_ages, d_id_lo, d_id_hi, d_age);
      if (d_next_id != nullptr) {
        std::memcpy(h_readback + 8, &next, 8);
        ONDRIX_CUDA_CHECK_AT(cudaMemcpyAsync(d_next_id, h_readback + 8, 8, cudaMemcpyHostToDevice, stream), kUnit);
      }
      ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
    } catch (...) {
      cudaStreamSynchronize(stream);
      if (d_ids != nullptr) cudaFree(d_ids);
      if (d_ages != nullptr) cudaFree(d_ages);
      throw;
    }
    if (d_ids != nullptr) cudaFree(d_ids);
    if (d_ages != nullptr) cudaFree(d_ages);
  }

  reference_liquid_cells = 0;
  num_particles = base + n;
  if (replace) reference_particle_count = num_particles;
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
}
