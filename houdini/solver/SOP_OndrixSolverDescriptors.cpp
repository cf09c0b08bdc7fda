// The solver node's parameters as the core's records: the global forces, the surface mesh
// settings, the fluid record, the built-in whitewater with its emission gates and air field,
// and the guard that keeps the fluid grid within about 6e7 cells. Each record starts from the
// core's default filler and changes only the fields the node sets, so the rebuild, the
// runtime update, the output and the input stage send the same bytes for the same
// parameters and time.
#include <cmath>
#include <cstring>

#include "common/OndrixParmValues.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

constexpr float kMinCellSize = 0.002f;
constexpr double kMinAxisExtent = 0.01;
constexpr double kCellBudget = 6e7;
constexpr double kGrowth = 1.01;

// Mesh trim faces per trim_bounds_mode; the custom mode reads the six toggles.
constexpr unsigned kTrimSurfaceOnly = 55;  // every face but +Y
constexpr unsigned kTrimAllFaces = 63;
// The whitewater capacity the node asks for.
constexpr long long kMinWwParticles = 100000;
constexpr long long kMaxWwParticles = 20000000;

const char *const kTrimFaceToggles[] = {"trim_neg_x", "trim_pos_x", "trim_neg_y",
                                        "trim_pos_y", "trim_neg_z", "trim_pos_z"};

int32 toggle(const OP_Parameters &node, const char *token, fpreal64 t) { return node.evalInt(token, 0, t) != 0; }

float evalF(const OP_Parameters &node, const char *token, fpreal64 t, int component = 0) {
  return static_cast<float>(node.evalFloat(token, component, t));
}

}  // namespace

void SOP_OndrixSolver::fillForcesDesc(fpreal64 t, OndrixForcesDesc &desc) const {
  ondrix_default_forces_desc(&desc);
  desc.affect_flip = 1;
  desc.affect_ww = 1;
  desc.ww_scale = 1.0f;
  desc.drag_coeff = positiveOrZero(evalF(*this, "drag_coeff", t));
  desc.enable_vdb_fields = toggle(*this, "enable_vdb_fields", t);
  desc.vdb_force_scale = evalF(*this, "vdb_force_scale", t);
  desc.vdb_vel_blend = clampOrLow(evalF(*this, "vdb_vel_blend", t), 0.0f, 1.0f);
  desc.curve_enabled = 0;
}

void SOP_OndrixSolver::fillMesherParams(fpreal64 t, OndrixMesherParams &p) const {
  p.output_mode = static_cast<int32>(evalInt("output_mode", 0, t));
  p.voxel_scale = evalF(*this, "voxel_scale", t);
  p.oversampling = oversamplingFactor(evalF(*this, "oversampling", t));
  p.influence_scale = evalF(*this, "influence_scale", t);
  p.droplet_scale = evalF(*this, "droplet_scale", t);
  p.smoothing_iters = static_cast<int32>(evalInt("smoothing_iters", 0, t));
  p.subtract_colliders = toggle(*this, "subtract_colliders", t);
  // With subtraction the offset is a distance in metres, without it a count of mesh cells.
  const float offset = evalF(*this, "collider_offset", t);
  p.collider_offset = p.subtract_colliders ? clampOrLow(offset, -1.0f, 1.0f) : 0.0f;
  p.collider_offset_cells = p.subtract_colliders ? 0.0f : offset;
  p.compute_normals = toggle(*this, "compute_normals", t);
  p.transfer_velocity = 1;
  p.trim_domain_bounds = toggle(*this, "trim_domain_bounds", t);
  switch (evalInt("trim_bounds_mode", 0, t)) {
    case 0: p.trim_face_mask = kTrimSurfaceOnly; break;
    case 1: p.trim_face_mask = static_cast<uint32_t>(evalClosedBoundariesMask(t)); break;
    case 2: p.trim_face_mask = kTrimAllFaces; break;
    default:
      p.trim_face_mask = 0;
      for (unsigned bit = 0; bit < 6; ++bit)
        if (toggle(*this, kTrimFaceToggles[bit], t)) p.trim_face_mask |= 1u << bit;
  }
  p.vel_smooth_enable = toggle(*this, "vel_smooth_enable", t);
  p.vel_smooth_min = positiveOrZero(evalF(*this, "vel_smooth_min", t));
  // The ramp needs a span: the maximum stays above the minimum.
  p.vel_smooth_max = std::fmax(evalF(*this, "vel_smooth_max", t), p.vel_smooth_min + 0.00001f);
  p.vel_smooth_strength = clampOrLow(evalF(*this, "vel_smooth_strength", t), 0.0f, 32.0f);
  p.vel_smooth_invert = toggle(*this, "vel_smooth_invert", t);
  p.vel_smooth_visualize = toggle(*this, "vel_smooth_visualize", t);
}

void SOP_OndrixSolver::fillWhitewaterDesc(fpreal64 t, OndrixWhitewaterDesc &desc) const {
  ondrix_default_whitewater_desc(&desc);
  desc.enable = toggle(*this, "enable_ww", t);
  const int states = evalWwStatesMask(t);
  desc.states_mask = static_cast<uint32_t>(states);
  desc.enable_bubbles = (states & ONDRIX_WW_STATES_BUBBLES) != 0;
  desc.enable_foam = (states & ONDRIX_WW_STATES_FOAM) != 0;
  desc.enable_spray = (states & ONDRIX_WW_STATES_SPRAY) != 0;
  // The fluid steps its whitewater inside its own frame step.
  desc.manual_stepping = 0;
  desc.max_particles = clampOrLow(static_cast<long long>(evalInt("max_ww_particles", 0, t)), kMinWwParticles,
                                  kMaxWwParticles);
  // The foam and noise settings go as they are: the core bounds them.
  desc.cellular_strength = evalF(*this, "ww_cellular_strength", t);
  desc.repellent_radius_dx = evalF(*this, "ww_repellent_radius_dx", t);
  desc.foam_relaxation = evalF(*this, "ww_foam_relaxation", t);
  desc.erosion_rate = evalF(*this, "ww_erosion_rate", t);
  desc.mist_drag = evalF(*this, "ww_mist_drag", t);
  desc.curl_turbulence = evalF(*this, "ww_curl_turbulence", t);
  desc.surface_lock_strength = evalF(*this, "ww_surface_lock_strength", t);
  desc.fractal_noise_scale = evalF(*this, "ww_fractal_noise_scale", t);
  // Menu open, kill_outflow, closed_box.
  const long long boundary = static_cast<long long>(evalInt("ww_boundary_mode", 0, t));
  desc.boundary_mode = static_cast<int32>(clampOrLow(boundary, 0LL, 2LL));
  desc.emission_scale = clampOrLow(evalF(*this, "ww_emission_scale", t), 0.0f, 200.0f);
  desc.bubbles_scale = clampOrLow(evalF(*this, "ww_bubbles_scale", t), 0.0f, 50.0f);
  desc.foam_scale = clampOrLow(evalF(*this, "ww_foam_scale", t), 0.0f, 50.0f);
  desc.spray_scale = clampOrLow(evalF(*this, "ww_spray_scale", t), 0.0f, 50.0f);
  desc.random_seed = wwSeed(evalInt("ww_random_seed", 0, t));
}

void SOP_OndrixSolver::fillWwEmitControlDesc(fpreal64 t, OndrixWWEmitControlDesc &desc) const {
  ondrix_default_ww_emit_control_desc(&desc);
  desc.speed_gate_min = positiveOrZero(evalF(*this, "ww_emit_speed_min", t));
  desc.speed_gate_max = positiveOrZero(evalF(*this, "ww_emit_speed_max", t));
  desc.curvature_weight = positiveOrZero(evalF(*this, "ww_emit_curv_weight", t));
  desc.curvature_min = positiveOrZero(evalF(*this, "ww_emit_curv_min", t));
  desc.curvature_max = positiveOrZero(evalF(*this, "ww_emit_curv_max", t));
  desc.noise_size = birthNoiseSize(evalF(*this, "ww_emit_noise_size", t));
  desc.noise_contrast = clampOrLow(evalF(*this, "ww_emit_noise_contrast", t), 0.0f, 1.0f);
}

void SOP_OndrixSolver::fillAirAdvectDesc(fpreal64 t, OndrixAirAdvectDesc &desc) const {
  ondrix_default_air_advect_desc(&desc);
  // Both switches are read, so that the record depends on the same parameters either way.
  const bool ww = toggle(*this, "enable_ww", t);
  const bool air = toggle(*this, "enable_air_advect", t);
  desc.enabled = ww && air;
  // Menu 2x, 3x, 4x: an air cell spans that many liquid cells.
  const long long gridScale = static_cast<long long>(evalInt("air_grid_scale", 0, t)) + 2;
  desc.grid_scale = static_cast<int32>(clampOrLow(gridScale, 2LL, 4LL));
  desc.entrainment = positiveOrZero(evalF(*this, "air_entrainment", t));
  desc.advect_strength = positiveOrZero(evalF(*this, "air_advect_strength", t));
  desc.dissipation = positiveOrZero(evalF(*this, "air_dissipation", t));
  desc.vorticity = positiveOrZero(evalF(*this, "air_vorticity", t));
  const long long iterations = static_cast<long long>(evalInt("air_pressure_iters", 0, t));
  desc.pressure_iters = static_cast<int32>(clampOrLow(iterations, 0LL, 100LL));
}

float SOP_OndrixSolver::guardedCellSize(float dx, const float *box_min, const float *box_max, bool &clamped) {
  double cell = std::fmax(kMinCellSize, dx);
  double cells = 1.0;
  for (int i = 0; i < 3; ++i) {
    const double extent = static_cast<double>(box_max[i]) - static_cast<double>(box_min[i]);
    cells *= std::fmax(extent, kMinAxisExtent) / cell;
  }
  clamped = cells > kCellBudget;
  if (clamped) cell *= std::cbrt(cells / kCellBudget) * kGrowth;
  return static_cast<float>(cell);
}

void SOP_OndrixSolver::fillFluidDesc(fpreal64 t, int fpsInt, const float *domainMin, const float *domainMax,
                                     float cellSize, bool narrowBand, float nbWidth, float nbMinDepth,
                                     OndrixFlipSolverDesc &d) const {
  ondrix_default_flip_solver_desc(&d);
  d.enabled = 1;
  for (int i = 0; i < 3; ++i) {
    d.domain_min[i] = domainMin[i];
    d.domain_max[i] = domainMax[i];
  }
  d.voxel_size_dx = cellSize;
  d.fps = fpsInt;
  d.closed_boundaries_mask = static_cast<uint32_t>(evalClosedBoundariesMask(t));
  d.closed_boundaries_mask2 = d.closed_boundaries_mask;
  float gravity[3] = {0.0f, 0.0f, 0.0f};
  evalEffectiveGravity(t, gravity);
  std::memcpy(d.gravity, gravity, sizeof(gravity));
  d.flip_pic_blend = evalF(*this, "flip_pic_blend", t);
  d.narrow_band = narrowBand;
  d.narrow_band_width_voxels = nbWidth;
  d.narrow_band_min_depth_m = nbMinDepth;
  d.nb_margin = 2.5f;
  d.reseed = toggle(*this, "reseed", t);
  d.surface_density_top_only = 0;
  d.jitter = 0.75f;
  d.seed = 20261125u;
  d.emit_mode = static_cast<int32>(evalInt("emit_mode", 0, t));
  d.emit_active = toggle(*this, "emit_active", t);
  d.emitter_vel_scale = evalF(*this, "emitter_vel_scale", t);
  for (int i = 0; i < 3; ++i) d.emitter_add_vel[i] = evalF(*this, "emitter_add_vel", t, i);
  d.use_point_vel = toggle(*this, "use_point_vel", t);
  d.enable_sink = toggle(*this, "enable_sink", t);
  d.sink_kills_ww = toggle(*this, "sink_kills_ww", t);
  const int32 minSubsteps = static_cast<int32>(evalInt("min_substeps", 0, t));
  const int32 maxSubsteps = static_cast<int32>(evalInt("max_substeps", 0, t));
  d.min_substeps = minSubsteps;
  d.max_substeps = std::max(minSubsteps, maxSubsteps);
  d.velocity_smoothing = evalF(*this, "velocity_smoothing", t);
  d.wall_friction = evalF(*this, "wall_friction", t);
  d.surface_oversampling = oversamplingFactor(evalF(*this, "surface_oversampling", t));
  d.oversampling_bandwidth = clampOrLow(evalF(*this, "oversampling_bandwidth", t), 0.5f, 4.0f);
  d.viewport_fraction = evalF(*this, "vp_flip_pct", t) * 0.01f;
  d.max_flip_particles = std::max<int64>(0, evalInt("max_flip_particles", 0, t));
  fillMesherParams(t, d.mesher);
}

}  // namespace Maelo_Ondrix
