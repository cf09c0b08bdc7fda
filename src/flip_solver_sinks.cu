// FlipSolver sinks and open boundaries: shape sinks (box, sphere, cylinder, drain), the sink
// mesh channel and open domain walls remove particles each substep and mask the level set.
// The removal kernels come with the sink work; until then nothing is removed. The sink mesh
// channel's grid is kept allocated exactly while the channel is active.
#include "core/ondrix_core_internal.h"
#include "flip_solver.cuh"
#include "flip_solver_detail.cuh"

using namespace flip_detail;

void FlipSolver::apply_sinks_and_open_boundaries(int frame, int& sink_removed, int& boundary_removed) {
  (void)frame;
  sink_removed = 0;
  boundary_removed = 0;
}

void FlipSolver::build_sink_sdf() {
  // Rasterises the drain-shaped sinks into d_sink_sdf.
}

void FlipSolver::mask_sink_phi(const SubstepContext& s) { (void)s; }

void FlipSolver::ensure_sink_buffers() {
  if (d_pos_x == nullptr || num_cells <= 0 || d_sink_mesh_sdf != nullptr) return;
  void* d = nullptr;
  ONDRIX_CUDA_CHECK_AT(cudaMalloc(&d, sizeof(float) * (size_t)num_cells), kUnit);
  d_sink_mesh_sdf = static_cast<float*>(d);
}

void FlipSolver::sync_mesh_sink_buffers(bool force_reset) {
  if (d_pos_x == nullptr || mg == nullptr) {
    if (force_reset) reset_mesh_collider_view(&sink_view);
    return;
  }
  if (!force_reset && config.enable_sink && sink_updater.active != nullptr && sink_updater.active(sink_updater.collider)) {
    ensure_sink_buffers();
    return;
  }
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  if (d_sink_mesh_sdf != nullptr) cudaFree(d_sink_mesh_sdf);
  d_sink_mesh_sdf = nullptr;
  reset_mesh_collider_view(&sink_view);
}
