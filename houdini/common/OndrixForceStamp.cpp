// The force attribute schema (see OndrixForceStamp.h).
#include "common/OndrixForceStamp.h"

#include <cstring>
#include <vector>

#include <GA/GA_AIFTuple.h>
#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>

namespace Maelo_Ondrix {

// Builds the primitive attributes that describe one force and fills them from a single
// StampValues. Initial values are set first, the caller edits them, and the stamping pass then
// adds the attributes and writes the same values to every primitive. Only the primary flag and the
// curve lookup tables differ between primitives. Scalars go through a table of name, default and
// value, so one loop handles both int and float attributes.
const char *const kLutAttrNames[7] = {
    "ondrix_curve_lut_global",  "ondrix_curve_lut_follow",       "ondrix_curve_lut_suction",
    "ondrix_curve_lut_orbit",   "ondrix_curve_lut_vel",          "ondrix_curve_lut_radius_along",
    "ondrix_curve_lut_force_along",
};

// Fields not assigned after the memset stay zero, including falloff, suction, use_bounds and all
// of luts. A curve force therefore needs its tables filled before stamping, or its primaries
// receive zeros rather than the attribute default of 1. The memset also requires StampValues to
// remain a plain struct.
void initStampValues(StampValues &values) {
  std::memset(&values, 0, sizeof(values));
  values.type = "wind";
  values.dir[2] = 1.0f;
  values.strength = 5.0f;
  values.drag = 1.0f;
  values.radius = 0.75f;
  values.core_radius = 0.15f;
  values.freq = 1.5f;
  values.speed = 0.5f;
  values.octaves = 2;
  values.bounds_radius = 1.5f;
  values.affect_flip = 1;
  values.affect_ww = 1;
  values.ww_scale = 1.0f;
  values.curve_follow = 10.0f;
  values.curve_suction = 5.0f;
  values.curve_radius = 0.25f;
  values.curve_treat_as_wind = 1;
  values.curve_air_resistance = 4.0f;
}

namespace {

// The single default applies to every component of the tuple. A null result is tolerated by the
// callers, which test the handle or pointer before writing.
GA_Attribute *addFloat(GU_Detail &gdp, const char *name, int tuple, float def) {
  return gdp.addFloatTuple(GA_ATTRIB_PRIMITIVE, GA_SCOPE_PUBLIC, name, tuple, GA_Defaults(def), nullptr, nullptr,
                           GA_STORE_REAL32);
}

GA_Attribute *addInt(GU_Detail &gdp, const char *name, int32 def) {
  return gdp.addIntTuple(GA_ATTRIB_PRIMITIVE, GA_SCOPE_PUBLIC, name, 1, GA_Defaults(def), nullptr, nullptr,
                         GA_STORE_INT32);
}

}  // namespace

void stampPrimitiveAttributes(GU_Detail &gdp, const StampValues &values, GA_Offset primary_begin,
                              GA_Offset primary_end) {
  // The schema in its order: type, primary, position, direction, then the scalars.
  GA_RWHandleS type(gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, GA_SCOPE_PUBLIC, "ondrix_force_type", 1));
  GA_RWHandleI primary(addInt(gdp, "ondrix_force_primary", 0));
  GA_RWHandleV3 pos(addFloat(gdp, "ondrix_force_pos", 3, 0.0f));
  GA_RWHandleV3 dir(addFloat(gdp, "ondrix_force_dir", 3, 0.0f));
  // An exact, case-sensitive match; it decides whether the curve settings and tables are added at
  // all.
  const bool curve = std::strcmp(values.type, "curve_force") == 0;

  // The one-component attributes, float or int, each with its default and value.
  struct Scalar {
    bool isInt;
    const char *name;
    // Double holds every int32 and every float exactly, so the casts back when binding and writing
    // lose nothing.
    double def;
    double value;
  };
  const Scalar scalars[] = {
      {false, "ondrix_force_strength", 0, values.strength},
      {false, "ondrix_force_drag", 0, values.drag},
      {false, "ondrix_force_radius", 0, values.radius},
      {false, "ondrix_force_core_radius", 0.15, values.core_radius},
      {true, "ondrix_force_falloff", 0, double(values.falloff)},
      {false, "ondrix_force_suction", 0, values.suction},
      {false, "ondrix_force_freq", 1.5, values.freq},
      {false, "ondrix_force_speed", 0.5, values.speed},
      {true, "ondrix_force_octaves", 2, double(values.octaves)},
      {true, "ondrix_force_use_bounds", 0, double(values.use_bounds)},
      {false, "ondrix_force_bounds_radius", 1.5, values.bounds_radius},
      {true, "ondrix_force_affect_flip", 1, double(values.affect_flip)},
      {true, "ondrix_force_affect_ww", 1, double(values.affect_ww)},
      {false, "ondrix_force_ww_scale", 1, values.ww_scale},
  };
  const Scalar curveScalars[] = {
      {false, "ondrix_curve_follow", 10, values.curve_follow},
      {false, "ondrix_curve_suction", 5, values.curve_suction},
      {false, "ondrix_curve_orbit", 0, values.curve_orbit},
      {false, "ondrix_curve_radius", 0.25, values.curve_radius},
      {false, "ondrix_curve_max_speed", 0, values.curve_max_speed},
      {true, "ondrix_curve_treat_as_wind", 1, double(values.curve_treat_as_wind)},
      {false, "ondrix_curve_air_resistance", 4, values.curve_air_resistance},
      {false, "ondrix_curve_inherit_vel", 0, values.curve_inherit_vel},
  };
  struct Bound {
    GA_RWHandleF f;
    GA_RWHandleI i;
    // Points into the two scalar tables above, which must outlive the write loop.
    const Scalar *scalar;
  };
  std::vector<Bound> bound;
  // Fills just one of the two handles; the other stays invalid, so the write loop can test both
  // without looking at isInt.
  auto bind = [&](const Scalar &s) {
    Bound b{GA_RWHandleF(), GA_RWHandleI(), &s};
    if (s.isInt)
      b.i.bind(addInt(gdp, s.name, static_cast<int32>(s.def)));
    else
      b.f.bind(addFloat(gdp, s.name, 1, static_cast<float>(s.def)));
    bound.push_back(b);
  };
  for (const Scalar &s : scalars) bind(s);

  GA_Attribute *luts[7] = {};
  const GA_AIFTuple *lutTuples[7] = {};
  // For other force types nothing here is added or removed, so curve attributes already on the
  // detail keep their values.
  if (curve) {
    for (const Scalar &s : curveScalars) bind(s);
    for (int k = 0; k < 7; ++k) {
      luts[k] = addFloat(gdp, kLutAttrNames[k], 64, 1.0f);
      lutTuples[k] = luts[k] ? luts[k]->getAIFTuple() : nullptr;
    }
  }

  const UT_StringHolder typeText(values.type);
  const UT_Vector3F posValue(values.pos), dirValue(values.dir);
  GA_Offset start, end;
  for (GA_Iterator it(gdp.getPrimitiveRange()); it.blockAdvance(start, end);) {
    for (GA_Offset o = start; o < end; ++o) {
      // Half-open range: with begin 4 and end 6, offsets 4 and 5 are primary; equal bounds mark
      // none.
      const bool isPrimary = primary_begin <= o && o < primary_end;
      if (type.isValid()) type.set(o, typeText);
      if (primary.isValid()) primary.set(o, isPrimary ? 1 : 0);
      if (pos.isValid()) pos.set(o, posValue);
      if (dir.isValid()) dir.set(o, dirValue);
      for (const Bound &b : bound) {
        if (b.i.isValid()) b.i.set(o, static_cast<int32>(b.scalar->value));
        if (b.f.isValid()) b.f.set(o, static_cast<float>(b.scalar->value));
      }
      // Other primitives keep whatever the tables already hold, which is 1 throughout for newly
      // added attributes.
      if (!isPrimary) continue;
      // Without a curve force all seven pointers are null, so nothing is written.
      for (int k = 0; k < 7; ++k)
        if (lutTuples[k]) lutTuples[k]->set(luts[k], o, values.luts[k], 64);
    }
  }
}

}  // namespace Maelo_Ondrix
