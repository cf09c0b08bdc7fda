// Whitewater configuration: the solver's internal records WhitewaterConfig and
// AirAdvectConfig, and the pure conversions from the public descriptors into them.
//
// A default-constructed WhitewaterConfig is the template that build_ww_config starts from:
// disabled, every state allowed, the descriptor defaults in every float, the emission gates
// open. The conversions clamp every range, resolve the allowed states and never pass a
// non-finite float on: a NaN or infinity in a descriptor counts as that field's default, so
// that no particle reads a non-finite setting. The records are plain data, passed by value
// to the whitewater and air-field kernels.
#pragma once

#include <cstdint>

#include "ondrix_core.h"

// The most particles a whitewater store holds through the C interface (its max_particles).
constexpr int32_t kWhitewaterMaxCapacity = 20000000;

struct WhitewaterConfig {
  uint8_t enabled = 0;  // host side only
  uint8_t spray_enabled = 1;
  uint8_t foam_enabled = 1;
  uint8_t bubble_enabled = 1;
  int32_t states_mask = 7;  // bit 0 bubbles, bit 1 foam, bit 2 spray (host side only)
  int32_t capacity = 2000000;

  float emit_rate = 2.85f;
  float foam_emit_rate = 1.42f;
  float bubble_emit_rate = 0.23f;
  float spray_emit_rate = 3.8f;
  float large_spray_fraction = 0.78f;  // read only by the PLY export

  // Emission potentials.
  float potential_speed_min = 1.15f;
  float potential_speed_max = 6.5f;
  float crest_curvature_min = 0.2f;
  float crest_curvature_max = 1.4f;
  float vorticity_min = 2.6f;
  float vorticity_max = 18.0f;
  float impact_min = 4.4f;
  float impact_max = 30.0f;
  float collider_speed_min = 1.0f;
  float collider_speed_max = 6.0f;
  float collider_emit_weight = 2.95f;

  float reserved_1 = 1.55f;
  float reserved_2 = 0.24f;
  float surface_band = 0.6f;  // cells
  float fluid_drag = 0.52f;
  float mist_drag = 1.2f;
  float mist_air_follow_min = 0.065f;
  float reserved_3 = -0.55f;
  float reserved_5 = 0.85f;
  float reserved_6 = 1.35f;
  float damping_rate_a = 6.8f;        // 1/s, foam follows the liquid
  float turbulence_amplitude = 0.74f; // m/s^2, foam wander
  float reserved_7 = 14.0f;
  float reserved_8 = 1.65f;
  float reserved_9 = 3.6f;
  float foam_pbd_param = 3.65f;
  float reserved_10 = 2.45f;
  float reserved_11 = 0.5f;
  float noise_speed = 2.35f;     // m/s^2, mean upward acceleration of bubbles
  float damping_rate_b = 7.5f;   // 1/s, bubbles follow the liquid

  // Look development of foam and transport.
  float cellular_strength = 0.65f;
  float repellent_radius_dx = 2.5f;
  float foam_relaxation = 0.25f;
  float erosion_rate = 0.75f;
  float curl_turbulence = 0.6f;
  float surface_lock_strength = 0.85f;
  float fractal_noise_scale = 1.0f;

  // Emission multipliers, global and per state.
  float emission_scale = 1.0f;
  float bubbles_scale = 1.0f;
  float foam_scale = 1.0f;
  float spray_scale = 1.0f;
  uint32_t random_seed = 0;  // 0: no user seed

  // Lives (s) and ageing rates.
  float spray_life_short_min = 0.75f;
  float spray_life_short_max = 1.55f;
  float spray_life_long_min = 2.1f;
  float spray_life_long_max = 4.1f;
  float foam_life_min = 4.2f;
  float foam_life_max = 7.8f;
  float bubble_life_min = 1.25f;
  float bubble_life_max = 2.55f;
  float spray_age_rate_min = 1.05f;
  float spray_age_rate_max = 0.92f;
  float foam_age_rate = 0.88f;
  float bubble_age_rate = 1.55f;

  float particle_radius = 0.009f;  // m

  // User emission gates (OndrixWWEmitControlDesc).
  float emit_curvature_min = 0.0f;
  float emit_curvature_max = 5.0f;
  float emit_curvature_weight = 0.0f;
  float emit_speed_gate_min = 0.0f;
  float emit_speed_gate_max = 0.0f;
  float birth_noise_size = 0.25f;  // m
  float birth_noise_contrast = 0.0f;

  float origin[3] = {0.0f, 0.0f, 0.0f};  // world position of the liquid grid's corner
  int32_t boundary_mode = 0;              // OndrixWWBoundaryMode
};

// Air-field settings, normalised: downsample 2..4, pressure_iters 0..100, the four rates
// finite and not negative.
struct AirAdvectConfig {
  uint8_t enabled = 0;
  int32_t downsample = 2;
  float entrainment = 8.0f;
  float advect_strength = 4.0f;
  float dissipation = 0.5f;
  int32_t pressure_iters = 20;
  float vorticity = 0.35f;
};

// The configuration of a descriptor: the template with every descriptor field applied (state
// resolution, clamps, capacity). The emission gates and origin keep their template values.
WhitewaterConfig build_ww_config(const OndrixWhitewaterDesc& desc);
// Writes the seven emission gates from `ctrl` and `origin` from three floats (null: zero).
void apply_emit_ctrl_to_ww_config(const OndrixWWEmitControlDesc& ctrl, const float* origin, WhitewaterConfig& config);
// The air configuration of a descriptor.
AirAdvectConfig build_air_advect_config(const OndrixAirAdvectDesc& desc);
// The same rules applied again to a configuration (what the air field does on receipt).
AirAdvectConfig normalize_air_advect_config(const AirAdvectConfig& config);
// Makes the three state bytes and states_mask agree: a mask other than 7 decides the bytes;
// a mask of 7 with any byte clear is rebuilt from the bytes.
void sync_ww_state_flags(WhitewaterConfig& config);
