// The solver node's enabling rules: parameters that have no effect under the current
// switches are greyed out (never hidden). E is the master switch, W whitewater on, P and
// M a particle or mesh output; every vector parameter is set for all its components.
// Parameters named nowhere below are never touched.
#include <initializer_list>

#include <CH/CH_Manager.h>

#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

// Evaluates the node's toggles and menus at the current evaluation time and turns them into
// enabled states, one call for each shared condition. Greying out a parameter does not change its
// value, so a toggle left on under a disabled switch still reads as on and its dependants must
// test the outer switch too. No token is listed in two calls, so the order of the calls does not
// matter; a repeated token would end up with the last state given. The switches enable, enable_ww,
// narrow_band, reseed and output_mode are in no call and keep their state.
bool SOP_OndrixSolver::updateParmsFlags() {
  const fpreal t = CHgetEvalTime();
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  auto menu = [&](const char *token) { return evalInt(token, 0, t); };

  const bool E = on("enable");
  const bool narrowBand = on("narrow_band");
  const bool enableWw = on("enable_ww");
  const bool bubbles = on("ww_enable_bubbles");
  const bool foam = on("ww_enable_foam");
  const bool spray = on("ww_enable_spray");
  const bool autofit = on("domain_autofit");
  const bool custom = on("domain_custom");
  const bool reseed = on("reseed");
  const bool continuous = menu("emit_mode") == 1;
  const bool sink = on("enable_sink");
  const bool collider = on("use_input_collider");
  const exint outputMode = menu("output_mode");

  const bool W = E && enableWw;
  // The menu position decides both flags: 0 gives only P, 1 gives only M, and 2 gives both. The
  // item order in buildTemplates must therefore stay particles, mesh, both.
  const bool P = E && (outputMode == 0 || outputMode == 2);
  const bool M = E && (outputMode == 1 || outputMode == 2);

  bool changed = false;
  auto enable = [&](std::initializer_list<const char *> tokens, bool state) {
    // The |= operator does not short-circuit, so enableParm still runs for each token after an
    // earlier one has reported a change. A logical || with changed on the left would skip the
    // rest.
    for (const char *token : tokens) changed |= enableParm(token, state);
  };

  enable({"info_telemetry", "about_info"}, false);
  enable({"about_open_manual", "about_copy_sysinfo", "domain_custom", "show_domain_box", "show_force_guides"}, true);
  // E is left out on purpose of the condition, so the box can be edited while the solver is off.
  // With both toggles on, autofit wins and the manual size and centre are greyed.
  enable({"domain_size", "domain_center"}, custom && !autofit);
  enable({"max_flip_particles", "time_scale", "closed_neg_x", "closed_pos_x", "closed_neg_y", "closed_pos_y",
          "closed_neg_z", "closed_pos_z", "domain_autofit", "enable_surface_tension", "use_input_source", "emit_mode",
          "use_input_collider", "enable_sink", "color_mode", "attr_v", "attr_cd", "ww_visualize_emission",
          "cache_mode", "cache_version", "cache_dir", "cache_prefix", "cache_range", "cache_flip",
          "cache_save_to_disk", "physics_preset", "apply_physics_preset", "cache_clear", "enable_gravity",
          "drag_coeff", "enable_input_forces", "enable_vdb_fields"},
         E);
  enable({"narrow_band_width_voxels", "narrow_band_min_depth_m"}, E && narrowBand);
  enable({"domain_fit_padding"}, E && autofit);
  enable({"surface_oversampling", "oversampling_bandwidth"}, E && reseed);

  const bool surfaceTension = on("enable_surface_tension");
  enable({"surface_tension", "st_curvature_smooth"}, E && surfaceTension);
  enable({"source_mode", "source_vel_scale"}, E && !continuous);
  enable({"emit_active", "use_point_vel", "emitter_vel_scale", "emitter_add_vel"}, E && continuous);
  enable({"collider_padding", "collider_shell_thickness", "collider_vel_scale", "collider_invert"}, E && collider);
  enable({"sink_kills_ww"}, W && sink);
  enable({"vp_flip_pct", "attr_id", "attr_age", "attr_pscale", "attr_vorticity"}, P);

  const exint colorMode = menu("color_mode");
  // Positions 1 and 2 of the colour menu match neither test, so both sets of ramp controls are
  // greyed for them.
  enable({"color_speed_min", "color_speed_max", "speed_color_ramp"}, E && colorMode == 0);
  enable({"color_vort_min", "color_vort_max", "vorticity_color_ramp"}, E && colorMode == 3);

  enable({"ww_enable_bubbles", "ww_enable_foam", "ww_enable_spray", "vp_ww_pct", "ww_color_mode", "attr_life",
          "attr_density", "attr_ww_state", "max_ww_particles", "ww_emission_scale", "ww_random_seed",
          "ww_cellular_strength", "ww_repellent_radius_dx", "ww_foam_relaxation", "ww_erosion_rate", "ww_mist_drag",
          "ww_curl_turbulence", "ww_surface_lock_strength", "ww_fractal_noise_scale", "ww_boundary_mode",
          "enable_air_advect", "cache_ww"},
         W);
  const exint wwColorMode = menu("ww_color_mode");
  enable({"ww_spray_color", "ww_foam_color", "ww_bubble_color"}, W && wwColorMode == 0);
  enable({"ww_speed_min", "ww_speed_max"}, W && wwColorMode == 1);
  // Mode 1 enables the ramp together with the speed limits above, while modes 2 and 3 enable the
  // ramp alone.
  enable({"ww_color_ramp"}, W && wwColorMode >= 1 && wwColorMode <= 3);
  enable({"ww_bubbles_scale"}, W && bubbles);
  enable({"ww_foam_scale"}, W && foam);
  enable({"ww_spray_scale"}, W && spray);

  const bool visualizeEmission = on("ww_visualize_emission");
  // The emission thresholds also matter when emission is only being visualized, so enable_ww off
  // with the visualize toggle on still leaves them editable.
  enable({"ww_emit_speed_min", "ww_emit_speed_max", "ww_emit_curv_weight", "ww_emit_curv_min", "ww_emit_curv_max",
          "ww_emit_noise_size", "ww_emit_noise_contrast"},
         E && (enableWw || visualizeEmission));

  const bool airAdvect = on("enable_air_advect");
  enable({"air_grid_scale", "air_entrainment", "air_advect_strength", "air_dissipation", "air_vorticity",
          "air_pressure_iters"},
         W && airAdvect);

  const bool trim = on("trim_domain_bounds");
  const exint trimMode = menu("trim_bounds_mode");
  enable({"voxel_scale", "oversampling", "influence_scale", "droplet_scale", "smoothing_iters", "subtract_colliders",
          "collider_offset", "compute_normals", "trim_domain_bounds", "vel_smooth_enable", "vel_smooth_visualize",
          "cache_mesh"},
         M);
  enable({"trim_bounds_mode"}, M && trim);
  // Three levels must agree: mesh output, trimming on, and menu position 3. In any other trim mode
  // the six side values are greyed.
  enable({"trim_neg_x", "trim_pos_x", "trim_neg_y", "trim_pos_y", "trim_neg_z", "trim_pos_z"},
         M && trim && trimMode == 3);

  const bool velSmooth = on("vel_smooth_enable");
  const bool velSmoothVisualize = on("vel_smooth_visualize");
  // Either toggle is enough, so the limits can be tuned in the visualization before smoothing is
  // switched on.
  enable({"vel_smooth_min", "vel_smooth_max", "vel_smooth_strength", "vel_smooth_invert"},
         M && (velSmooth || velSmoothVisualize));

  enable({"cache_flush"}, E && menu("cache_mode") != 0);
  enable({"gravity"}, E && on("enable_gravity"));
  enable({"input_force_scale"}, E && on("enable_input_forces"));
  enable({"vdb_force_scale", "vdb_vel_blend"}, E && on("enable_vdb_fields"));
  return changed;
}

}  // namespace Maelo_Ondrix
