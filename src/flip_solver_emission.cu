// FlipSolver emission: the shape emitters and the emitter mesh channel add particles each
// substep; the channel's device grids exist exactly while the channel can emit. Particle
// placement by the emitters comes with the emission work; until then they add nothing.
#include "core/ondrix_core_internal.h"
#include "flip_solver.cuh"
#include "flip_solver_detail.cuh"

using namespace flip_detail;

int FlipSolver::emit_particles(int frame, int substep, float t, float dt_sub, float dt_frame) {
  (void)frame;
  (void)substep;
  (void)t;
  (void)dt_sub;
  (void)dt_frame;
  return 0;
}

int FlipSolver::emit_mesh_particles(int frame, int substep, float t, float dt_sub, float dt_frame) {
  (void)frame;
  (void)substep;
  (void)t;
  (void)dt_sub;
  (void)dt_frame;
  return 0;
}

void FlipSolver::ensure_emitter_buffers() {
  if (d_pos_x == nullptr || num_cells <= 0) return;
  for (float** p : {&d_emitter_sdf, &d_emitter_vel_x, &d_emitter_vel_y, &d_emitter_vel_z}) {
    if (*p != nullptr) continue;
    void* d = nullptr;
    ONDRIX_CUDA_CHECK_AT(cudaMalloc(&d, sizeof(float) * (size_t)num_cells), kUnit);
    *p = static_cast<float*>(d);
  }
}

void FlipSolver::sync_mesh_emitter_buffers(bool force_reset) {
  if (d_pos_x == nullptr || mg == nullptr) {
    if (force_reset) reset_mesh_collider_view(&emitter_view);
    return;
  }
  if (!force_reset && config.emit_mode == 1 && emitter_updater.active != nullptr &&
      emitter_updater.active(emitter_updater.collider)) {
    ensure_emitter_buffers();
    return;
  }
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  for (float** p : {&d_emitter_sdf, &d_emitter_vel_x, &d_emitter_vel_y, &d_emitter_vel_z}) {
    if (*p != nullptr) cudaFree(*p);
    *p = nullptr;
  }
  reset_mesh_collider_view(&emitter_view);
}
