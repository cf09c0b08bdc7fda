// Live-fluid input of the surface mesher: the mesher input of a fluid's current solver state
// (its particles, level set and face velocities in place, its grid, its analytic hull and
// collider mesh grid) and the engine's build of a fluid. The fluid's own mesh output and the
// mesher objects' live-token runs both start from this input.
#include "core/api/ondrix_fluid.h"

OndrixMesherInput live_fluid_mesher_input(OndrixFluid_t& fluid, OndrixCollider_t* collider) {
  const OndrixContext_t* ctx = fluid.base.context;
  FlipSolver& solver = fluid.solver;
  const SimConfig& c = solver.config;
  OndrixMesherInput in{};
  in.device = ctx->device_id;
  in.pinned_host = ctx->use_pinned_host_memory ? 1 : 0;
  in.stream = solver.stream;
  in.nx = c.nx;
  in.ny = c.ny;
  in.nz = c.nz;
  in.dx = c.voxel_size_dx;
  for (int a = 0; a < 3; ++a) in.origin[a] = fluid.desc.domain_min[a];
  in.narrow_band = c.narrow_band;
  in.nb_outer_width = c.nb_outer_width;
  in.particles_per_cell = c.particles_per_cell;
  in.surface_oversampling = c.surface_oversampling;
  in.oversampling_bandwidth = c.oversampling_bandwidth;
  in.closed_boundaries_mask = c.closed_boundaries_mask;
  in.particle_radius =
      fluid.desc.particle_radius > 0.0f ? fluid.desc.particle_radius : 0.5f * c.particle_diameter_dx * c.voxel_size_dx;
  in.particle_count = solver.num_particles;
  in.px = solver.d_pos_x;
  in.py = solver.d_pos_y;
  in.pz = solver.d_pos_z;
  in.vx = solver.d_vel_x;
  in.vy = solver.d_vel_y;
  in.vz = solver.d_vel_z;
  in.phi = solver.prepare_phi_for_ww();
  // Face velocities exist only once a frame has been stepped since the last initialisation.
  in.has_mac_velocity = fluid.has_stepped ? 1 : 0;
  in.mac_u = solver.d_u;
  in.mac_v = solver.d_v;
  in.mac_w = solver.d_w;
  // Between steps the solver's workspace is free; it holds at least one float per cell.
  in.cell_scratch = solver.d_workspace;
  in.cell_scratch_bytes = solver.workspace_bytes;
  in.moving_collider = c.collider;
  in.has_moving_collider = c.collider.enabled != 0 ? 1 : 0;
  in.time = static_cast<float>(fluid.sim_time_s);
  in.collider_sdf = solver.d_collider_sdf;
  in.collider_view = solver.collider_view;
  in.collider = collider;
  reset_mesh_collider_view(&in.sdf_grid_view);
  in.params = fluid.desc.mesher;
  return in;
}

void OndrixGpuMesher::build_and_fetch(OndrixFluid_t& fluid, OndrixCollider_t* collider, OndrixMeshHostView* view) {
  build_and_fetch(live_fluid_mesher_input(fluid, collider), view);
}
