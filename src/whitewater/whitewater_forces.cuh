// Whitewater force kernel: applies a fluid's GPU force view to whitewater particles with the
// whitewater target scales (global group times global_ww_scale, pro curve times its
// whitewater scale, items by their own whitewater scale). Dead particles (remaining life 0 or
// less) and particles with a non-finite position or velocity are skipped, and a new velocity
// with a non-finite component is not written.
#pragma once

#include "core/device/ondrix_gpu.cuh"
#include "core/forces/ondrix_gpu_forces.cuh"

// Launches k_ww_apply_gpu_forces over `n` particles (256 threads per block) on `stream`.
// Positions are grid-relative; `time` is the simulation time in seconds. Does nothing for
// n < 1.
void ww_apply_gpu_forces(int n, float dt, float time, const GpuForcesView& view, const float* x, const float* y,
                         const float* z, const float* life, float* vx, float* vy, float* vz, cudaStream_t stream);
