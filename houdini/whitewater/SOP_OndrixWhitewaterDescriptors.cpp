// The whitewater node's parameters as the core's records: the whitewater settings, the
// emission gates and the air field. Each record starts from the core's default filler and
// changes only the fields the node sets; every bounded field is bounded here, so a record
// holds the same bytes whichever core receives it.
#include "common/OndrixParmValues.h"
#include "whitewater/SOP_OndrixWhitewater.h"

namespace Maelo_Ondrix {

namespace {

constexpr long long kMinParticles = 1024;
constexpr long long kMaxParticles = 20000000;
// Every channel of the core's default set, and vorticity.
constexpr uint32_t kDownloadChannels = ONDRIX_VIEW_POS | ONDRIX_VIEW_VEL | ONDRIX_VIEW_ID | ONDRIX_VIEW_AGE |
                                       ONDRIX_VIEW_LIFE | ONDRIX_VIEW_PSCALE | ONDRIX_VIEW_VORTICITY |
                                       ONDRIX_VIEW_STATE | ONDRIX_VIEW_DENSITY;
static_assert(kDownloadChannels == 0x4FFu, "the whitewater node's download channels");

int32 toggle(const OP_Parameters &node, const char *token, fpreal64 t) { return node.evalInt(token, 0, t) != 0; }

float evalF(const OP_Parameters &node, const char *token, fpreal64 t) {
  return static_cast<float>(node.evalFloat(token, 0, t));
}

long long evalI(const OP_Parameters &node, const char *token, fpreal64 t) {
  return static_cast<long long>(node.evalInt(token, 0, t));
}

// The boundary_mode menu (collide, open, kill) as the core's boundary modes.
int32 coreBoundaryMode(long long item) {
  switch (item) {
    case 1: return ONDRIX_WW_BOUNDARY_OPEN;
    case 2: return ONDRIX_WW_BOUNDARY_KILL;
    default: return ONDRIX_WW_BOUNDARY_COLLIDE;
  }
}

}  // namespace

void SOP_OndrixWhitewater::fillWhitewaterDesc(fpreal64 t, OndrixWhitewaterDesc &desc) const {
  ondrix_default_whitewater_desc(&desc);
  desc.enable = toggle(*this, "enable", t);
  desc.manual_stepping = 1;
  desc.enable_bubbles = toggle(*this, "ww_enable_bubbles", t);
  desc.enable_foam = toggle(*this, "ww_enable_foam", t);
  desc.enable_spray = toggle(*this, "ww_enable_spray", t);
  desc.states_mask = (desc.enable_bubbles ? ONDRIX_WW_STATES_BUBBLES : 0u) |
                     (desc.enable_foam ? ONDRIX_WW_STATES_FOAM : 0u) |
                     (desc.enable_spray ? ONDRIX_WW_STATES_SPRAY : 0u);
  desc.emission_scale = clampOrLow(evalF(*this, "ww_emission_scale", t), 0.0f, 200.0f);
  desc.bubbles_scale = clampOrLow(evalF(*this, "ww_bubbles_scale", t), 0.0f, 50.0f);
  desc.foam_scale = clampOrLow(evalF(*this, "ww_foam_scale", t), 0.0f, 50.0f);
  desc.spray_scale = clampOrLow(evalF(*this, "ww_spray_scale", t), 0.0f, 50.0f);
  desc.max_particles = clampOrLow(evalI(*this, "max_ww_particles", t), kMinParticles, kMaxParticles);
  desc.random_seed = wwSeed(evalI(*this, "ww_random_seed", t));
  desc.cellular_strength = clampOrLow(evalF(*this, "ww_cellular_strength", t), 0.0f, 2.0f);
  desc.repellent_radius_dx = clampOrLow(evalF(*this, "ww_repellent_radius_dx", t), 0.5f, 8.0f);
  desc.foam_relaxation = clampOrLow(evalF(*this, "ww_foam_relaxation", t), 0.0f, 1.5f);
  desc.erosion_rate = clampOrLow(evalF(*this, "ww_erosion_rate", t), 0.0f, 3.0f);
  desc.mist_drag = clampOrLow(evalF(*this, "ww_mist_drag", t), 0.0f, 5.0f);
  desc.curl_turbulence = clampOrLow(evalF(*this, "ww_curl_turbulence", t), 0.0f, 3.0f);
  desc.surface_lock_strength = clampOrLow(evalF(*this, "ww_surface_lock_strength", t), 0.0f, 1.0f);
  desc.fractal_noise_scale = clampOrLow(evalF(*this, "ww_fractal_noise_scale", t), 0.1f, 5.0f);
  desc.boundary_mode = coreBoundaryMode(evalI(*this, "boundary_mode", t));
  desc.download_channels = kDownloadChannels;
}

void SOP_OndrixWhitewater::fillWwEmitControlDesc(fpreal64 t, OndrixWWEmitControlDesc &desc) const {
  ondrix_default_ww_emit_control_desc(&desc);
  desc.curvature_min = positiveOrZero(evalF(*this, "ww_emit_curv_min", t));
  desc.curvature_max = positiveOrZero(evalF(*this, "ww_emit_curv_max", t));
  desc.curvature_weight = positiveOrZero(evalF(*this, "ww_emit_curv_weight", t));
  desc.speed_gate_min = positiveOrZero(evalF(*this, "ww_emit_speed_min", t));
  desc.speed_gate_max = positiveOrZero(evalF(*this, "ww_emit_speed_max", t));
  desc.noise_size = birthNoiseSize(evalF(*this, "ww_emit_noise_size", t));
  desc.noise_contrast = clampOrLow(evalF(*this, "ww_emit_noise_contrast", t), 0.0f, 1.0f);
}

void SOP_OndrixWhitewater::fillAirAdvectDesc(fpreal64 t, OndrixAirAdvectDesc &desc) const {
  ondrix_default_air_advect_desc(&desc);
  // The node's own switch plays no part: the record says what air advection would do.
  desc.enabled = toggle(*this, "enable_air_advect", t);
  // Menu 2x, 3x, 4x: an air cell spans that many liquid cells.
  desc.grid_scale = static_cast<int32>(clampOrLow(evalI(*this, "air_grid_scale", t), 0LL, 2LL) + 2);
  desc.entrainment = positiveOrZero(evalF(*this, "air_entrainment", t));
  desc.advect_strength = positiveOrZero(evalF(*this, "air_advect_strength", t));
  desc.dissipation = positiveOrZero(evalF(*this, "air_dissipation", t));
  desc.vorticity = positiveOrZero(evalF(*this, "air_vorticity", t));
  desc.pressure_iters = static_cast<int32>(clampOrLow(evalI(*this, "air_pressure_iters", t), 0LL, 100LL));
}

}  // namespace Maelo_Ondrix
