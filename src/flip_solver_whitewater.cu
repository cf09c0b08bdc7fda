// FlipSolver and whitewater: which whitewater solver steps with the liquid (a bound one when
// its configuration is enabled, else the solver's own), the whitewater substep call with its
// wall and GPU times, the frame's whitewater statistics, and the wrappers that expose the
// owned whitewater solver's queries. The whitewater solver itself arrives with the
// whitewater work; until then no solver can be bound or owned and these calls report an
// empty whitewater.
#include <chrono>

#include "core/ondrix_core_internal.h"
#include "flip_solver.cuh"
#include "flip_solver_detail.cuh"

using namespace flip_detail;

WhitewaterSolver* FlipSolver::active_whitewater() const {
  if (bound_ww != nullptr) return (bound_ww_config != nullptr && bound_ww_config->enabled != 0) ? bound_ww : nullptr;
  return (config.ww.enabled != 0 && owned_ww != nullptr) ? owned_ww : nullptr;
}

void FlipSolver::whitewater_substep(const SubstepContext& s, int& boundary_removed, int& ww_emitted, int& ww_removed,
                                    double& ww_wall_ms, double& ww_gpu_ms) {
  (void)boundary_removed;
  (void)ww_emitted;
  (void)ww_removed;
  (void)ww_gpu_ms;
  if (active_whitewater() == nullptr) return;
  using Clock = std::chrono::steady_clock;
  ONDRIX_CUDA_CHECK_AT(cudaStreamSynchronize(stream), kUnit);
  const Clock::time_point start = Clock::now();
  phase_begin(s.profiling);
  // WhitewaterSolver::step_substep runs here on `stream` with the liquid state of this
  // substep, the hull pose at t + dt, the collider view and the sink view of the substep.
  phase_end(s.profiling, 15);
  ww_wall_ms = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e6;
}

void FlipSolver::whitewater_frame_stats(const RigidPose& end_pose, StepStats& stats) const {
  (void)end_pose;
  (void)stats;
  // Live count, state counts and hull count of the active whitewater solver go here.
}

uint64_t FlipSolver::whitewater_alloc_bytes() const { return 0; }

void FlipSolver::create_owned_whitewater() {
  // A solver-owned whitewater (configuration's ww block enabled) is created here.
}

void FlipSolver::destroy_owned_whitewater() noexcept { owned_ww = nullptr; }

int FlipSolver::count_ww_inside_hull(float t) const {
  (void)t;
  return 0;
}

bool FlipSolver::verify_ww_finite_and_bounds(int& bad) const {
  bad = 0;
  return true;
}

void FlipSolver::download_ww_particles(std::vector<float>& x, std::vector<float>& y, std::vector<float>& z,
                                       std::vector<float>& vx, std::vector<float>& vy, std::vector<float>& vz,
                                       std::vector<float>& life_left, std::vector<float>& life,
                                       std::vector<uint8_t>& state, std::vector<uint32_t>& seed) const {
  for (std::vector<float>* v : {&x, &y, &z, &vx, &vy, &vz, &life_left, &life}) v->clear();
  state.clear();
  seed.clear();
}
