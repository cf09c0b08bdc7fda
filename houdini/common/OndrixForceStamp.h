// The force attribute schema: StampValues carries one force's values, and
// stampPrimitiveAttributes writes them as primitive attributes on every primitive of a
// detail, marking the primary primitives (those that define the force) and giving the
// curve force's lookup tables to them alone. The solver node reads forces back from these
// attributes.
#pragma once

#include <GA/GA_Types.h>
#include <GU/GU_Detail.h>
#include <SYS/SYS_Types.h>

namespace Maelo_Ondrix {

// One force. initStampValues() zeroes it and sets the initial values; the cook then
// overwrites the fields from the node's parameters.
struct StampValues {
  const char *type;  // "wind", "vortex", "point_gravity", "curl_noise" or "curve_force"; never null
  float pos[3];
  float dir[3];
  float strength;
  float drag;
  float radius;
  float core_radius;
  int32 falloff;  // 0 constant, 1 linear, 2 inverse square
  float suction;
  float freq;
  float speed;
  int32 octaves;
  int32 use_bounds;
  float bounds_radius;
  int32 affect_flip;
  int32 affect_ww;
  float ww_scale;
  float curve_follow;
  float curve_suction;
  float curve_orbit;
  float curve_radius;
  float curve_max_speed;
  int32 curve_treat_as_wind;
  float curve_air_resistance;
  float curve_inherit_vel;
  float luts[7][64];  // one row per kLutAttrNames entry, sample i at i / 63
};

// The curve force's lookup-table attributes, in the order of StampValues::luts.
extern const char *const kLutAttrNames[7];

void initStampValues(StampValues &values);

// Adds the schema's attributes to gdp (for a curve force also the curve settings and the
// lookup tables) and writes values on every primitive; ondrix_force_primary is 1 on the
// primitives whose offsets lie in [primary_begin, primary_end), which alone receive the
// lookup tables. An attribute the detail does not give as the schema's kind and size is
// left unwritten.
void stampPrimitiveAttributes(GU_Detail &gdp, const StampValues &values, GA_Offset primary_begin,
                              GA_Offset primary_end);

}  // namespace Maelo_Ondrix
