// Launch of the whitewater advection and update (whitewater_advect.cu): the arguments of one
// substep's pass over the live range.
#pragma once

#include <cstdint>

#include "core/device/ondrix_gpu.cuh"
#include "whitewater/whitewater_motion.cuh"
#include "whitewater/whitewater_state.cuh"

struct WwAdvectArgs {
  WwMotionParams motion;  // grid, substep, settings, colliders, liquid and air
  ww_state::Bounds bounds;
  MeshColliderView sink;
  bool sink_active = false;
  bool foam_pass = false;   // the relaxation pass ages and projects the foam
  uint32_t step_seed = 0;   // draws of this substep (state changes)
  int n = 0;                // live range
  float* px = nullptr;
  float* py = nullptr;
  float* pz = nullptr;
  float* vx = nullptr;
  float* vy = nullptr;
  float* vz = nullptr;
  float* life_left = nullptr;
  float* life = nullptr;
  float* density = nullptr;
  const float* pscale = nullptr;
  uint8_t* state = nullptr;
  const uint32_t* seed = nullptr;
  const uint32_t* id_lo = nullptr;
  const uint32_t* id_hi = nullptr;
  int32_t* kill_counter = nullptr;
  int32_t* check_counter = nullptr;  // may be null
};

// Queues k_ww_advect_and_update over args.n particles (256 threads per block).
void ww_advect_and_update(const WwAdvectArgs& args, cudaStream_t stream);
