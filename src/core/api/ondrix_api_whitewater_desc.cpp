// Whitewater descriptors: the default fillers of the three public records and their
// conversion into WhitewaterConfig and AirAdvectConfig. Pure functions: no lock, no state.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ondrix_core.h"
#include "whitewater/whitewater_config.h"

namespace {

// A finite value, else the field's default.
float finite_or(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

// Non-finite input takes the fallback before the range is looked at, so plus infinity does not
// become hi. The fallback itself is returned as given, without clamping. For mist_drag with its
// range 0 to 5, a value of 7 gives 5, -1 gives 0, and NaN gives the template's value.
float clamped_or(float value, float lo, float hi, float fallback) {
  return std::isfinite(value) ? std::min(std::max(value, lo), hi) : fallback;
}

// Finite and not negative, else the default.
float non_negative_or(float value, float fallback) { return (std::isfinite(value) && value >= 0.0f) ? value : fallback; }

// Saturates instead of rejecting and needs lo <= hi. With the range 2 to 4, a value of 9 gives 4
// and 0 gives 2.
int32_t clamp_int(int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

extern "C" {

// Writes the full current size of the record, so the caller must supply that much memory. A null
// pointer is ignored. Callers are expected to start here and then change fields, because
// build_ww_config takes a finite zero as a real value and not as "unset".
ONDRIX_API void ondrix_default_whitewater_desc(OndrixWhitewaterDesc* desc) {
  if (desc == nullptr) return;
  // Zeroing first gives padding and fields without an assignment below a known value.
  std::memset(desc, 0, sizeof(*desc));
  const WhitewaterConfig t;  // the template holds the float defaults
  desc->struct_size = sizeof(OndrixWhitewaterDesc);
  // A nonzero version also changes how build_ww_config reads a zero states_mask: it then means
  // that no state is allowed, where an unversioned record would fall back to the enable fields.
  desc->api_version = ONDRIX_API_VERSION;
  desc->enable = 1;
  desc->enable_spray = 1;
  desc->enable_foam = 1;
  desc->enable_bubbles = 1;
  desc->manual_stepping = 0;
  desc->boundary_mode = ONDRIX_WW_BOUNDARY_OPEN;
  // The same number that build_ww_config puts in for a zero or negative count. Keep the two equal,
  // or a defaulted record and an unset count would give different capacities.
  desc->max_particles = 2000000;
  desc->particle_radius = t.particle_radius;
  desc->emit_rate = t.emit_rate;
  desc->foam_emit_rate = t.foam_emit_rate;
  desc->bubble_emit_rate = t.bubble_emit_rate;
  desc->spray_emit_rate = t.spray_emit_rate;
  desc->large_spray_fraction = t.large_spray_fraction;
  desc->potential_speed_min = t.potential_speed_min;
  desc->potential_speed_max = t.potential_speed_max;
  desc->crest_curvature_min = t.crest_curvature_min;
  desc->crest_curvature_max = t.crest_curvature_max;
  desc->vorticity_min = t.vorticity_min;
  desc->vorticity_max = t.vorticity_max;
  desc->impact_min = t.impact_min;
  desc->impact_max = t.impact_max;
  desc->collider_speed_min = t.collider_speed_min;
  desc->collider_speed_max = t.collider_speed_max;
  desc->collider_emit_weight = t.collider_emit_weight;
  desc->reserved_1 = t.reserved_1;
  desc->reserved_2 = t.reserved_2;
  desc->surface_band = t.surface_band;
  desc->fluid_drag = t.fluid_drag;
  desc->mist_drag = t.mist_drag;
  desc->mist_air_follow_min = t.mist_air_follow_min;
  desc->reserved_3 = t.reserved_3;
  desc->reserved_4 = 0.0f;
  desc->reserved_5 = t.reserved_5;
  desc->reserved_6 = t.reserved_6;
  desc->damping_rate_a = t.damping_rate_a;
  desc->turbulence_amplitude = t.turbulence_amplitude;
  desc->reserved_7 = t.reserved_7;
  desc->reserved_8 = t.reserved_8;
  desc->reserved_9 = t.reserved_9;
  desc->foam_pbd_param = t.foam_pbd_param;
  desc->reserved_10 = t.reserved_10;
  desc->reserved_11 = t.reserved_11;
  desc->noise_speed = t.noise_speed;
  desc->damping_rate_b = t.damping_rate_b;
  desc->spray_life_short_min = t.spray_life_short_min;
  desc->spray_life_short_max = t.spray_life_short_max;
  desc->spray_life_long_min = t.spray_life_long_min;
  desc->spray_life_long_max = t.spray_life_long_max;
  desc->foam_life_min = t.foam_life_min;
  desc->foam_life_max = t.foam_life_max;
  desc->bubble_life_min = t.bubble_life_min;
  desc->bubble_life_max = t.bubble_life_max;
  desc->spray_age_rate_min = t.spray_age_rate_min;
  desc->spray_age_rate_max = t.spray_age_rate_max;
  desc->foam_age_rate = t.foam_age_rate;
  desc->bubble_age_rate = t.bubble_age_rate;
  desc->base_seed = 20261124u;
  // Read by full_view_request for full downloads, which adds position, state and color to it. Zero
  // there selects a fixed channel set instead.
  desc->download_channels = 0x4BFu;
  // Seven defers to the three enable fields, so a caller can switch off one state through its
  // enable field without touching the mask.
  desc->states_mask = 7u;
  desc->cellular_strength = t.cellular_strength;
  desc->repellent_radius_dx = t.repellent_radius_dx;
  desc->foam_relaxation = t.foam_relaxation;
  desc->erosion_rate = t.erosion_rate;
  desc->curl_turbulence = t.curl_turbulence;
  desc->surface_lock_strength = t.surface_lock_strength;
  desc->fractal_noise_scale = t.fractal_noise_scale;
  desc->emission_scale = t.emission_scale;
  desc->bubbles_scale = t.bubbles_scale;
  desc->foam_scale = t.foam_scale;
  desc->spray_scale = t.spray_scale;
  desc->random_seed = 0;
}

// The setters also use this filler when they are given a null record, so passing null stores the
// template's tuning with the air field switched off.
ONDRIX_API void ondrix_default_air_advect_desc(OndrixAirAdvectDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  const AirAdvectConfig t;
  desc->struct_size = sizeof(OndrixAirAdvectDesc);
  desc->enabled = 0;
  // The record's grid_scale and the config's downsample are the same value under two names;
  // build_air_advect_config maps it back.
  desc->grid_scale = t.downsample;
  desc->entrainment = t.entrainment;
  desc->advect_strength = t.advect_strength;
  desc->dissipation = t.dissipation;
  desc->pressure_iters = t.pressure_iters;
  desc->vorticity = t.vorticity;
}

// Covers the gates and the birth noise only. The noise origin is not part of the record and
// reaches apply_emit_ctrl_to_ww_config as a separate argument.
ONDRIX_API void ondrix_default_ww_emit_control_desc(OndrixWWEmitControlDesc* desc) {
  if (desc == nullptr) return;
  std::memset(desc, 0, sizeof(*desc));
  const WhitewaterConfig t;
  desc->struct_size = sizeof(OndrixWWEmitControlDesc);
  desc->curvature_min = t.emit_curvature_min;
  desc->curvature_max = t.emit_curvature_max;
  desc->curvature_weight = t.emit_curvature_weight;
  desc->speed_gate_min = t.emit_speed_gate_min;
  desc->speed_gate_max = t.emit_speed_gate_max;
  desc->noise_size = t.birth_noise_size;
  desc->noise_contrast = t.birth_noise_contrast;
}

}  // extern "C"

// Two default configs are made: c is the result, and t stays untouched as the source of fallbacks.
// Fields not assigned here, such as the emission gates and the origin, keep their defaults until
// apply_emit_ctrl_to_ww_config fills them.
WhitewaterConfig build_ww_config(const OndrixWhitewaterDesc& d) {
  WhitewaterConfig c;
  const WhitewaterConfig t;
  c.enabled = d.enable != 0 ? 1 : 0;

  // Allowed states: a mask other than 7 wins over the enable fields, 7 defers to them; a
  // zero mask means no state for a versioned record and the enable fields for an old one.
  const int32_t enable_bits =
      (d.enable_bubbles != 0 ? 1 : 0) + (d.enable_foam != 0 ? 2 : 0) + (d.enable_spray != 0 ? 4 : 0);
  int32_t states = 0;
  // Bit 1 is bubbles, 2 is foam and 4 is spray. A mask of 5 gives bubbles and spray whatever the
  // enable fields say. A mask of 7 with enable_foam at 0 gives 5. A mask of 8 is nonzero but has
  // no state bit, so it gives 0.
  if (d.states_mask != 0) {
    states = (d.states_mask & 7u) == 7u ? enable_bits : (int32_t)(d.states_mask & 7u);
  } else {
    // A record with version 0, mask 0 and only enable_foam set gives 2; the same record with a
    // nonzero version gives 0.
    states = d.api_version != 0 ? 0 : enable_bits;
  }
  // The mask and the three flags come from one value and therefore agree. sync_ww_state_flags
  // restores that agreement when one side has been changed.
  c.states_mask = states;
  c.bubble_enabled = (states & 1) ? 1 : 0;
  c.foam_enabled = (states & 2) ? 1 : 0;
  c.spray_enabled = (states & 4) ? 1 : 0;

  // Bound test on the 64-bit value before narrowing.
  c.capacity = d.max_particles <= 0 ? 2000000 : (int32_t)std::min<int64_t>(std::max<int64_t>(d.max_particles, 1024), kWhitewaterMaxCapacity);

  // From here finite_or replaces only NaN and infinities. A finite zero is copied as it is, so a
  // rate of 0 stays 0 and does not turn back into the default.
  c.particle_radius = finite_or(d.particle_radius, t.particle_radius);
  c.emit_rate = finite_or(d.emit_rate, t.emit_rate);
  c.foam_emit_rate = finite_or(d.foam_emit_rate, t.foam_emit_rate);
  c.bubble_emit_rate = finite_or(d.bubble_emit_rate, t.bubble_emit_rate);
  c.spray_emit_rate = finite_or(d.spray_emit_rate, t.spray_emit_rate);
  c.large_spray_fraction = finite_or(d.large_spray_fraction, t.large_spray_fraction);
  c.potential_speed_min = finite_or(d.potential_speed_min, t.potential_speed_min);
  c.potential_speed_max = finite_or(d.potential_speed_max, t.potential_speed_max);
  c.crest_curvature_min = finite_or(d.crest_curvature_min, t.crest_curvature_min);
  c.crest_curvature_max = finite_or(d.crest_curvature_max, t.crest_curvature_max);
  c.vorticity_min = finite_or(d.vorticity_min, t.vorticity_min);
  c.vorticity_max = finite_or(d.vorticity_max, t.vorticity_max);
  c.impact_min = finite_or(d.impact_min, t.impact_min);
  c.impact_max = finite_or(d.impact_max, t.impact_max);
  c.collider_speed_min = finite_or(d.collider_speed_min, t.collider_speed_min);
  c.collider_speed_max = finite_or(d.collider_speed_max, t.collider_speed_max);
  c.collider_emit_weight = finite_or(d.collider_emit_weight, t.collider_emit_weight);
  c.reserved_1 = finite_or(d.reserved_1, t.reserved_1);
  c.reserved_2 = finite_or(d.reserved_2, t.reserved_2);
  c.surface_band = finite_or(d.surface_band, t.surface_band);
  c.fluid_drag = finite_or(d.fluid_drag, t.fluid_drag);
  // Bounded as well as checked for finiteness, unlike its neighbours.
  c.mist_drag = clamped_or(d.mist_drag, 0.0f, 5.0f, t.mist_drag);
  c.mist_air_follow_min = finite_or(d.mist_air_follow_min, t.mist_air_follow_min);
  c.reserved_3 = finite_or(d.reserved_3, t.reserved_3);
  c.reserved_5 = finite_or(d.reserved_5, t.reserved_5);
  c.reserved_6 = finite_or(d.reserved_6, t.reserved_6);
  c.damping_rate_a = finite_or(d.damping_rate_a, t.damping_rate_a);
  c.turbulence_amplitude = finite_or(d.turbulence_amplitude, t.turbulence_amplitude);
  c.reserved_7 = finite_or(d.reserved_7, t.reserved_7);
  c.reserved_8 = finite_or(d.reserved_8, t.reserved_8);
  c.reserved_9 = finite_or(d.reserved_9, t.reserved_9);
  c.foam_pbd_param = finite_or(d.foam_pbd_param, t.foam_pbd_param);
  c.reserved_10 = finite_or(d.reserved_10, t.reserved_10);
  c.reserved_11 = finite_or(d.reserved_11, t.reserved_11);
  c.noise_speed = finite_or(d.noise_speed, t.noise_speed);
  c.damping_rate_b = finite_or(d.damping_rate_b, t.damping_rate_b);
  c.spray_life_short_min = finite_or(d.spray_life_short_min, t.spray_life_short_min);
  c.spray_life_short_max = finite_or(d.spray_life_short_max, t.spray_life_short_max);
  c.spray_life_long_min = finite_or(d.spray_life_long_min, t.spray_life_long_min);
  c.spray_life_long_max = finite_or(d.spray_life_long_max, t.spray_life_long_max);
  c.foam_life_min = finite_or(d.foam_life_min, t.foam_life_min);
  c.foam_life_max = finite_or(d.foam_life_max, t.foam_life_max);
  c.bubble_life_min = finite_or(d.bubble_life_min, t.bubble_life_min);
  c.bubble_life_max = finite_or(d.bubble_life_max, t.bubble_life_max);
  c.spray_age_rate_min = finite_or(d.spray_age_rate_min, t.spray_age_rate_min);
  c.spray_age_rate_max = finite_or(d.spray_age_rate_max, t.spray_age_rate_max);
  c.foam_age_rate = finite_or(d.foam_age_rate, t.foam_age_rate);
  c.bubble_age_rate = finite_or(d.bubble_age_rate, t.bubble_age_rate);

  // These controls saturate at fixed limits: a foam_relaxation of 2 becomes 1.5, and a
  // repellent_radius_dx of 0.1 becomes 0.5. The lower limits of repellent_radius_dx and
  // fractal_noise_scale are above zero, so neither can reach zero from caller input.
  c.cellular_strength = clamped_or(d.cellular_strength, 0.0f, 2.0f, t.cellular_strength);
  c.repellent_radius_dx = clamped_or(d.repellent_radius_dx, 0.5f, 8.0f, t.repellent_radius_dx);
  c.foam_relaxation = clamped_or(d.foam_relaxation, 0.0f, 1.5f, t.foam_relaxation);
  c.erosion_rate = clamped_or(d.erosion_rate, 0.0f, 3.0f, t.erosion_rate);
  c.curl_turbulence = clamped_or(d.curl_turbulence, 0.0f, 3.0f, t.curl_turbulence);
  c.surface_lock_strength = clamped_or(d.surface_lock_strength, 0.0f, 1.0f, t.surface_lock_strength);
  c.fractal_noise_scale = clamped_or(d.fractal_noise_scale, 0.1f, 5.0f, t.fractal_noise_scale);
  // The four scales fall back to a literal 1, the neutral factor, and not to the template's value.
  c.emission_scale = clamped_or(d.emission_scale, 0.0f, 200.0f, 1.0f);
  c.bubbles_scale = clamped_or(d.bubbles_scale, 0.0f, 50.0f, 1.0f);
  c.foam_scale = clamped_or(d.foam_scale, 0.0f, 50.0f, 1.0f);
  c.spray_scale = clamped_or(d.spray_scale, 0.0f, 50.0f, 1.0f);
  c.random_seed = (uint32_t)d.random_seed;
  // Relies on OPEN being the lowest and KILL the highest number of the boundary modes. A value
  // outside them becomes the nearer end.
  c.boundary_mode = clamp_int(d.boundary_mode, ONDRIX_WW_BOUNDARY_OPEN, ONDRIX_WW_BOUNDARY_KILL);
  return c;
}

// Overwrites only the gates, the birth noise and the origin of an existing config. Negative or
// non-finite gate values take the literals given here, not the template's: a curvature_max of -1
// becomes 5. A non-null origin must point to three floats.
void apply_emit_ctrl_to_ww_config(const OndrixWWEmitControlDesc& e, const float* origin, WhitewaterConfig& c) {
  c.emit_curvature_min = non_negative_or(e.curvature_min, 0.0f);
  c.emit_curvature_max = non_negative_or(e.curvature_max, 5.0f);
  c.emit_curvature_weight = non_negative_or(e.curvature_weight, 0.0f);
  c.emit_speed_gate_min = non_negative_or(e.speed_gate_min, 0.0f);
  c.emit_speed_gate_max = non_negative_or(e.speed_gate_max, 0.0f);
  // Keeps the size above zero. An input of 0 becomes 0.001, not the 0.25 that stands in for NaN
  // and infinities.
  c.birth_noise_size = std::isfinite(e.noise_size) ? std::max(e.noise_size, 0.001f) : 0.25f;
  // The fallback applies before the upper limit, so 1.7 gives 1 but infinity gives 0.
  c.birth_noise_contrast = std::min(non_negative_or(e.noise_contrast, 0.0f), 1.0f);
  for (int a = 0; a < 3; ++a) c.origin[a] = origin != nullptr ? origin[a] : 0.0f;
}

// Applying it to its own result changes nothing, so a config may pass through more than once.
// Negative strengths become 0, while non-finite ones take a literal default: an entrainment of -2
// gives 0 and NaN gives 8.
AirAdvectConfig normalize_air_advect_config(const AirAdvectConfig& in) {
  AirAdvectConfig c = in;
  c.enabled = in.enabled != 0 ? 1 : 0;
  c.downsample = clamp_int(in.downsample, 2, 4);
  c.pressure_iters = clamp_int(in.pressure_iters, 0, 100);
  c.entrainment = std::isfinite(in.entrainment) ? std::max(in.entrainment, 0.0f) : 8.0f;
  c.advect_strength = std::isfinite(in.advect_strength) ? std::max(in.advect_strength, 0.0f) : 4.0f;
  c.dissipation = std::isfinite(in.dissipation) ? std::max(in.dissipation, 0.0f) : 0.5f;
  c.vorticity = std::isfinite(in.vorticity) ? std::max(in.vorticity, 0.0f) : 0.35f;
  return c;
}

// Copies the raw values and leaves the limits to normalize_air_advect_config, so they are kept in
// one place. A grid_scale of 1 ends as 2, and 8 ends as 4.
AirAdvectConfig build_air_advect_config(const OndrixAirAdvectDesc& d) {
  AirAdvectConfig c;
  c.enabled = d.enabled != 0 ? 1 : 0;
  c.downsample = d.grid_scale;
  c.entrainment = d.entrainment;
  c.advect_strength = d.advect_strength;
  c.dissipation = d.dissipation;
  c.pressure_iters = d.pressure_iters;
  c.vorticity = d.vorticity;
  return normalize_air_advect_config(c);
}

// Reconciles the mask with the flags in the direction build_ww_config uses: a mask other than 7
// overwrites the flags, and 7 yields to them. Mask 2 leaves only foam on; mask 7 with the foam
// flag at 0 becomes 5. A second call changes nothing.
void sync_ww_state_flags(WhitewaterConfig& c) {
  // Higher bits are dropped before the comparison with 7, so 15 counts as 7 and 8 counts as 0,
  // which turns the three states off.
  const int32_t mask = c.states_mask & 7;
  c.states_mask = mask;
  if (mask != 7) {
    c.bubble_enabled = (mask & 1) ? 1 : 0;
    c.foam_enabled = (mask & 2) ? 1 : 0;
    c.spray_enabled = (mask & 4) ? 1 : 0;
    return;
  }
  if (c.spray_enabled != 0 && c.foam_enabled != 0 && c.bubble_enabled != 0) return;
  // At least one flag is clear here, so the new mask is below 7 and will win over the flags on the
  // next call.
  c.states_mask = (c.spray_enabled != 0 ? 4 : 0) + (c.foam_enabled != 0 ? 2 : 0) + (c.bubble_enabled != 0 ? 1 : 0);
}
