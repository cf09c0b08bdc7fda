// WhitewaterSolver::step_substep: one whitewater substep on the liquid's current grids, all
// on the solver's stream: emission, the air step, the force set, advection and update, the
// foam relaxation and apply passes (when the foam is allowed and one of its looks is on),
// the read-back of the kills and the deferred compaction; optionally timed phase by phase
// (ONDRIX_WW_PROFILE) with one line printed per frame.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "core/device/ondrix_cuda_check.h"
#include "whitewater/whitewater_advect.cuh"
#include "whitewater/whitewater_forces.cuh"
#include "whitewater/whitewater_solver.cuh"

namespace {

constexpr const char* kUnit = "src/whitewater";
#define WW_CHECK(call) ONDRIX_CUDA_CHECK_AT(call, kUnit)

}  // namespace

bool ww_compaction_due(int live, int dead, int capacity, bool last_substep) {
  if (dead <= 0) return false;
  if (last_substep || live > (int)(0.85 * (double)capacity)) return true;
  return dead > (live > 16387 ? live / 4 : 4096);
}

void WhitewaterSolver::profile_mark(int index) {
  if (profile_enabled && profile_events[index] != nullptr) WW_CHECK(cudaEventRecord(profile_events[index], stream));
}

void WhitewaterSolver::profile_close(int frame, bool last_substep) {
  if (!profile_enabled) return;
  profile_mark(6);
  WW_CHECK(cudaEventSynchronize(profile_events[6]));
  for (int k = 0; k < 6; ++k) {
    float ms = 0.0f;
    WW_CHECK(cudaEventElapsedTime(&ms, profile_events[k], profile_events[k + 1]));
    profile_ms[k] += ms;
  }
  float total = 0.0f;
  WW_CHECK(cudaEventElapsedTime(&total, profile_events[0], profile_events[6]));
  profile_total_ms += total;
  ++profile_substeps;
  if (!last_substep) return;
  const double* t = profile_ms;
  std::printf(
      "[WW_PROF] f=%d subs=%d n=%d emit=%.2f advect=%.2f hash=%.2f sph=%.2f apply=%.2f compact=%.2f sum=%.2f "
      "total_ev=%.2f ms\n",
      frame, profile_substeps, live_count, t[0], t[1], t[2], t[3], t[4], t[5], t[0] + t[1] + t[2] + t[3] + t[4] + t[5],
      profile_total_ms);
  std::fflush(stdout);
  std::fill(std::begin(profile_ms), std::end(profile_ms), 0.0);
  profile_total_ms = 0.0;
  profile_substeps = 0;
}

WwMotionParams WhitewaterSolver::motion_params(const WwSubstepArgs& a) const {
  WwMotionParams P{};
  P.nx = nx, P.ny = ny, P.nz = nz;
  P.dx = dx;
  P.dt = a.dt;
  P.t = a.t;
  P.gravity = gravity;
  P.cfg = config;
  P.collider = a.collider;
  P.pose = a.pose;
  for (float& b : P.hull_box) b = 0.0f;
  if (a.collider.enabled) hull_world_box(a.collider, a.pose, 2.5f * dx, P.hull_box);
  P.meshes = ww_mesh_colliders(a);
  P.collider_present = a.collider.enabled || ww_any_mesh_usable(P.meshes);
  P.g = a.grids;
  P.air = air.view();
  const ww_state::Bounds B = ww_state::make_bounds(nx, ny, nz, dx, config.boundary_mode, a.closed_mask);
  P.face_mask = ww_state::closed_faces(B);
  return P;
}

void WhitewaterSolver::reserve_substep_buffers(bool impact_history) {
  if (!config.enabled || nx < 1 || ny < 1 || nz < 1) return;
  allocate_gpu_buffers();
  if (!config.spray_enabled && !config.foam_enabled && !config.bubble_enabled) return;
  const WhitewaterConfig& c = config;
  const bool some_state = (c.bubble_enabled && c.bubbles_scale > 0.0f) || (c.foam_enabled && c.foam_scale > 0.0f) ||
                          (c.spray_enabled && c.spray_scale > 0.0f);
  if (nx >= 3 && ny >= 3 && nz >= 3 && dx > 0.0f && c.emission_scale > 0.0f && some_state) {
    if (impact_history && d_impact_history == nullptr) ensure_impact_history();
    if (site_capacity == 0) ensure_emit_site_buffers(std::min<int64_t>((int64_t)nx * ny * nz, 65536));
  }
  if (c.foam_enabled && (c.cellular_strength > 0.0f || c.foam_relaxation > 0.0f || c.erosion_rate > 0.0f)) {
    ensure_foam_hash_table(live_count);
    ensure_foam_sorted_buffers(0);
  }
  if (air.config.enabled) air.ensure_allocated(nx, ny, nz, dx, air.config.downsample, stream);
}

void WhitewaterSolver::step_substep(const WwSubstepArgs& a, int& emitted, int& removed, int* out_left,
                                    double* gpu_ms) {
  emitted = 0;
  removed = 0;
  if (out_left != nullptr) *out_left = 0;
  if (gpu_ms != nullptr) *gpu_ms = 0.0;
  if (!config.enabled) return;
  if (!allocated()) {
    if (nx < 1 || ny < 1 || nz < 1) return;
    allocate_gpu_buffers();
  }
  if (!config.spray_enabled && !config.foam_enabled && !config.bubble_enabled) {
    removed = live_count;
    live_count = 0;
    last_gpu_ms = 0.0f;
    return;
  }
  WW_CHECK(cudaEventRecord(ev_total_start, stream));
  profile_mark(0);
  const uint32_t h_user = ww_user_seed_mix(config.random_seed);
  const WwMeshColliders meshes = ww_mesh_colliders(a);
  emitted = emit_particles(a.dt, a.t, a.frame, a.substep, a.collider, a.pose, a.grids, a.closed_mask, meshes,
                           a.sink_view, a.sink_active, a.impact_history);
  profile_mark(1);
  const GpuForcesView* forces = a.forces;
  auto air_step = [&] {
    if (!air.config.enabled) return;
    GpuForcesView none{};
    air.step(a.dt, a.frame, a.substep, nx, ny, nz, dx, a.closed_mask, a.collider, a.pose, meshes,
             forces != nullptr ? *forces : none, a.grids.phi, a.grids.u, a.grids.flags_u, a.grids.v, a.grids.flags_v,
             a.grids.w, a.grids.flags_w, stream);
  };
  if (live_count > 0) {
    WW_CHECK(cudaMemsetAsync(d_kill_counter, 0, sizeof(int32_t), stream));
    if (out_left != nullptr) WW_CHECK(cudaMemsetAsync(d_check_counter, 0, sizeof(int32_t), stream));
    air_step();
    const bool foam_pass = config.foam_enabled && (config.cellular_strength > 0.0f || config.foam_relaxation > 0.0f ||
                                                   config.erosion_rate > 0.0f);
    if (forces != nullptr && forces->apply_ww)
      ww_apply_gpu_forces(live_count, a.dt, a.t, *forces, d_px, d_py, d_pz, d_life_left, d_vx, d_vy, d_vz, stream);
    WwAdvectArgs A;
    A.motion = motion_params(a);
    A.bounds = ww_state::make_bounds(nx, ny, nz, dx, config.boundary_mode, a.closed_mask);
    A.sink = a.sink_view;
    A.sink_active = a.sink_active;
    A.foam_pass = foam_pass;
    const uint32_t k = (uint32_t)a.substep + 17u * (uint32_t)a.frame + 1u;
    A.step_seed = (seed ^ h_user) + k * 0x9E3779B9u;
    A.n = live_count;
    A.px = d_px, A.py = d_py, A.pz = d_pz, A.vx = d_vx, A.vy = d_vy, A.vz = d_vz;
    A.life_left = d_life_left, A.life = d_life, A.density = d_density, A.pscale = d_pscale;
    A.state = d_state, A.seed = d_seed, A.id_lo = d_id_lo, A.id_hi = d_id_hi;
    A.kill_counter = d_kill_counter;
    A.check_counter = out_left != nullptr ? d_check_counter : nullptr;
    ww_advect_and_update(A, stream);
    profile_mark(2);
    if (foam_pass) {
      run_foam_passes(A, a.frame, a.substep, h_user);
    } else {
      profile_mark(3);
      profile_mark(4);
    }
    int32_t* counts = static_cast<int32_t*>(h_readback_a);
    WW_CHECK(cudaMemcpyAsync(&counts[0], d_kill_counter, sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
    if (out_left != nullptr)
      WW_CHECK(cudaMemcpyAsync(&counts[1], d_check_counter, sizeof(int32_t), cudaMemcpyDeviceToHost, stream));
    // Counts of refused kernels are no counts to compact by.
    ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
    WW_CHECK(cudaStreamSynchronize(stream));
    const int dead = counts[0];
    if (out_left != nullptr) *out_left = counts[1];
    profile_mark(5);
    if (ww_compaction_due(live_count, dead, capacity, a.last_substep)) removed += compact_dead();
  } else {
    air_step();
    for (int e = 2; e <= 5; ++e) profile_mark(e);
  }
  profile_close(a.frame, a.last_substep);
  // A launch of this substep refused for its configuration since the checks above.
  ONDRIX_CUDA_CHECK_LAUNCHES_AT(kUnit);
  WW_CHECK(cudaEventRecord(ev_total_stop, stream));
  if (gpu_ms != nullptr || a.last_substep) {
    WW_CHECK(cudaEventSynchronize(ev_total_stop));
    float ms = 0.0f;
    WW_CHECK(cudaEventElapsedTime(&ms, ev_total_start, ev_total_stop));
    last_gpu_ms = ms;
    if (gpu_ms != nullptr) *gpu_ms = ms;
    if (air.config.enabled) air.finish_timing(a.frame, a.substep);
  }
}
