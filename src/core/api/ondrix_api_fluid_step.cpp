// Fluid family, stepping: one frame of the caller's timeline. Brings the solver up to date,
// prepares frame 0 or runs the solver's frame, and records the frame's statistics in the
// fluid for telemetry.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/api/ondrix_fluid.h"
#include "core/api/ondrix_whitewater.h"

namespace {

// The whitewater bound to a fluid for one step call: prepared and lent to the solver when
// it takes part (bound, manual_stepping 0, enabled or draining), and taken back on every way
// out, failures included, so that no solver keeps a whitewater between calls.
struct WhitewaterLoan {
  explicit WhitewaterLoan(OndrixFluid_t* f) : fluid(f) {
    fluid->solver.bound_ww = nullptr;
    fluid->solver.bound_ww_config = nullptr;
    ww = fluid_bound_whitewater_locked(fluid);
    if (ww == nullptr) return;
    WhitewaterSolver* lent = ww_prepare_fluid_step_locked(ww, fluid);
    if (lent == nullptr) return;
    fluid->solver.bound_ww = lent;
    fluid->solver.bound_ww_config = &lent->config;
  }
  ~WhitewaterLoan() {
    fluid->solver.bound_ww = nullptr;
    fluid->solver.bound_ww_config = nullptr;
  }
  bool took_part() const { return fluid->solver.bound_ww != nullptr; }

  // Frame 0: the bound whitewater's frame books start again.
  void record_frame0() const {
    if (ww == nullptr) return;
    ww->frame = 0;
    ww->last_frame = 0;
    ww->sim_time = 0.0;
    ww->last_step_ms = 0.0;
    ww->last_gpu_ms = 0.0;
  }
  // Frame > 0: what the whitewater did in the frame; one that sat out still follows the
  // fluid's frame, so that an explicit step of this frame does nothing.
  void record_frame(int32_t frame_idx, const StepStats& st) const {
    if (ww == nullptr || ww->desc.manual_stepping != 0) return;
    ww->frame = ww->last_frame = frame_idx;
    ww->sim_time = fluid->sim_time_s;
    if (took_part()) {
      ww->total_step_ms += st.ww_wall_ms;
      ww->last_step_ms = st.ww_wall_ms;
      ww->last_gpu_ms = st.ww_gpu_ms;
      ww->bubble_count = st.ww_bubble;
      ww->foam_count = st.ww_foam;
      ww->spray_count = st.ww_spray;
      ww->inside_hull_count = st.ww_inside_hull;
    } else {
      ww->last_step_ms = ww->last_gpu_ms = 0.0;
      ww->bubble_count = ww->foam_count = ww->spray_count = ww->inside_hull_count = 0;
    }
  }

  OndrixFluid_t* fluid;
  OndrixWW_t* ww = nullptr;
};

void zero_mesh_output_if_off(OndrixFluid_t* fluid) {
  fluid->mesh_dirty = true;
  if (fluid->desc.mesher.output_mode != 0) return;
  fluid->mesh_vertex_count = 0;
  fluid->mesh_triangle_count = 0;
  fluid->mesh_gpu_ms = 0.0;
  fluid->mesh_download_ms = 0.0;
}

void record_channel_triangles(OndrixFluid_t* fluid) {
  fluid->collider_triangles = fluid->collider_channel.num_triangles();
  fluid->emitter_mesh_triangles = fluid->emitter_mesh_channel.num_triangles();
  fluid->sink_mesh_triangles = fluid->sink_mesh_channel.num_triangles();
}

// Frame 0 applies the mesh sources to the initial state in place (culls and compacts the
// particles, carves and redistances the level set, seeds, emits). Each pass marks the frame
// half done just before its first change: a failure after that has left a state that is
// neither the initial one nor frame 0, so, as in any frame, it loses the simulation, and the
// next step starts again from the initial state (frame 0 called again is then the clean run's
// frame 0). A failure before it (the channels' and buffers' allocations, the passes that only
// mark and count) leaves the initial state to retry on.
void prepare_frame0_locked(OndrixFluid_t* fluid) {
  FlipSolver& solver = fluid->solver;
  solver.frame_in_progress = false;
  fluid->collider_channel.reset_history();
  fluid->emitter_mesh_channel.reset_history();
  fluid->sink_mesh_channel.reset_history();
  solver.prepare_frame0_mesh_collider();
  solver.prepare_frame0_mesh_sink();
  solver.prepare_frame0_mesh_emitter();
  fluid->collider_gpu_ms = 0.0;
  record_channel_triangles(fluid);
  fluid->boundary_killed_total = 0;
  fluid->internal_ww_gpu_ms = 0.0;
  fluid->last_frame = 0;
  fluid->sim_time_s = 0.0;
  zero_mesh_output_if_off(fluid);
  fluid->last_step_stats = StepStats{};
  fluid->last_step_stats.particle_count = solver.num_particles;
  fluid->last_step_stats.liquid_cells = static_cast<int32_t>(solver.count_liquid_cells());
  fluid->last_step_stats.particles_inside_hull = solver.count_particles_inside_hull(0.0f);
  if (!fluid->particle_cap_reached)
    fluid->particle_cap_reached = solver.capacity > 0 && solver.capacity <= solver.num_particles;
  solver.frame_in_progress = false;
}

// Whether the solver's capacity was reached in a frame: a full store, a frame that added
// particles and would have held at least the capacity before its removals, or uploaded
// particles dropped for lack of room since the solver was built (so that loss stays visible).
bool capacity_reached(const FlipSolver& solver, const StepStats& st) {
  const int64_t c = solver.capacity, n = solver.num_particles;
  if (c <= 0) return false;
  if (solver.upload_dropped_total > 0) return true;
  if (n >= c) return true;
  if (st.emitted > 0 || st.reseed_spawned > 0) {
    const int64_t removed = std::max<int64_t>(0, static_cast<int64_t>(st.sink_removed) + st.boundary_removed);
    return n + removed >= c;
  }
  return false;
}

void step_frame_locked(OndrixFluid_t* fluid, int32_t frame_idx, float dt, const WhitewaterLoan& loan) {
  FlipSolver& solver = fluid->solver;
  // A duration that is not a finite positive number (NaN, infinities) counts as not given.
  const float frame_dt =
      dt > 0.0f && std::isfinite(dt) ? dt : 1.0f / static_cast<float>(std::max(1, fluid->desc.fps));
  const float time_scale = fluid->desc.time_scale > 0.0f ? fluid->desc.time_scale : 0.0f;

  fluid->emitter_mesh_channel.set_vel_back_extrap_enabled(false);
  fluid->emitter_mesh_channel.set_use_explicit_vel_override(fluid->desc.use_point_vel != 0);

  if (frame_idx == 0) {
    prepare_frame0_locked(fluid);
    loan.record_frame0();
    return;
  }

  StepStats stats{};
  const float d = std::min(frame_dt * time_scale, fluid_limits::kMaxFrameSeconds);
  solver.step_frame(d, frame_idx, stats);

  fluid->has_stepped = true;
  fluid->last_frame = frame_idx;
  fluid->sim_time_s += static_cast<double>(d);
  fluid->total_step_wall_ms += stats.wall_ms;
  fluid->collider_gpu_ms = stats.collider_mesh_ms;
  record_channel_triangles(fluid);
  fluid->boundary_killed_total =
      static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(solver.total_boundary_removed, 0), 0xFFFFFFFFll));
  fluid->last_step_stats = stats;
  fluid->internal_ww_gpu_ms = stats.ww_gpu_ms;
  fluid->particle_cap_reached = capacity_reached(solver, stats);
  zero_mesh_output_if_off(fluid);
  loan.record_frame(frame_idx, stats);
}

// The step after validation. A failure after the first substep has begun loses the simulation.
OndrixResult step_locked(OndrixFluid_t* fluid, int32_t frame_idx, float dt) {
  const bool restart = frame_idx == 0 && fluid->has_stepped;
  if (restart) fluid->needs_reinit = true;
  // A restart, asked for or after a lost simulation that had stepped, starts every whitewater
  // bound to the fluid again too, as a reset does: no particle of the simulation before lives
  // on in the new one, whether the fluid's initialisation below succeeds or not. Each is
  // initialised at its next step. A first frame, lost part way or not, leaves them.
  if (restart || whitewaters_lost_with_fluid(fluid)) ww_drop_with_fluid_locked(fluid);
  ensure_fluid_initialized_locked(fluid);
  // A lost simulation can only start again from its initial state, under a new live token.
  // A frame > 0 is not stepped: the caller learns that frames count again from 0.
  if (fluid->simulation_lost) {
    fluid->simulation_lost = false;
    if (frame_idx > 0) return simulation_lost_error("Frame " + std::to_string(frame_idx) + " was not stepped");
  }

  const WhitewaterLoan loan(fluid);
  try {
    step_frame_locked(fluid, frame_idx, dt, loan);
  } catch (...) {
    // A frame that failed part way has left particles and grids neither of the last good
    // frame nor of this one: the simulation is lost, and the fluid starts again at its next use.
    // A first frame's run had not begun: its loss takes no whitewater particles with it.
    if (fluid->solver.frame_in_progress) lose_simulation_locked(fluid, frame_idx > 0);
    throw;
  }
  update_peak_vram_locked(fluid->base.context);
  return ONDRIX_OK;
}

// The text of a failed step goes on to say what the fluid holds now: its last good frame, which
// the next step continues, or nothing of its simulation (a fluid that never stepped has neither).
OndrixResult step_failure(const OndrixFluid_t* fluid, const std::exception& failure) {
  const OndrixResult code = translate_exception(failure);
  std::string text = ondrix_get_last_error();
  if (fluid->simulation_lost) {
    text += " The fluid lost its simulation: it starts again from its initial state under a new live token, and "
            "its next frame > 0 is not stepped but answered with ONDRIX_ERR_NOT_INITIALIZED.";
  } else if (fluid->has_stepped) {
    text += " The fluid kept its last good frame (frame " + std::to_string(fluid->last_frame) +
            "), which the next step continues.";
  } else {
    return code;
  }
  return set_last_error(code, text);
}

}  // namespace

extern "C" {

ONDRIX_API OndrixResult ondrix_flip_step_frame(OndrixFluidHandle handle, int32_t frame_idx, float dt) {
  try {
    if (frame_idx < 0) return set_last_error(ONDRIX_ERR_INVALID_ARG, "frame_idx must be >= 0.");
    RegistryLock lock(g_registry_mutex);
    auto* fluid = validate_fluid_locked(handle, "Invalid OndrixFluidHandle.");
    if (fluid == nullptr) return ONDRIX_ERR_INVALID_HANDLE;
    if (fluid->desc.enabled == 0) return ONDRIX_OK;
    // The whitewater the fluid steps takes its frame number.
    if (fluid_bound_whitewater_locked(fluid) != nullptr) {
      if (const OndrixResult r = check_ww_frame("ondrix_flip_step_frame", "frame_idx", frame_idx); r != ONDRIX_OK)
        return r;
    }
    try {
      return step_locked(fluid, frame_idx, dt);
    } catch (const std::exception& e) {
      return step_failure(fluid, e);
    }
  } catch (const std::exception& e) {
    return translate_exception(e);
  }
}

}  // extern "C"
