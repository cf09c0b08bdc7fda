// Test support: the solver node's reading of force geometry on its forces input, written
// from the reader's tables (not from the force node's writer), so that tests can check
// what the force node stamps is what the solver will read. It classifies every primitive,
// builds force items (the reader's defaults where an attribute is missing, position and
// direction from the defining primitive's first two points) and collects the curve
// candidates with the settings and lookup tables of the first defining curve force.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <GA/GA_AIFTuple.h>
#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_PrimType.h>
#include <GU/GU_Detail.h>

namespace force_input_reader {

// What the solver hands the core for one force primitive.
struct ForceItem {
  // Offset of the source primitive in the detail that was read, so a test can trace an item back
  // to its geometry.
  GA_Offset prim = GA_INVALID_OFFSET;
  unsigned type = 0;  // 0 wind, 1 vortex, 2 point_gravity, 3 curl_noise
  float pos[3] = {0, 0, 0};
  // The default is +z. readForceInput replaces it with +y for a vortex before it looks at
  // attributes or points.
  float dir[3] = {0, 0, 1};
  unsigned use_bounds = 0;
  float bounds_radius = 1.5f;
  float strength = 5.0f;
  float drag = 1.0f;
  float radius = 0.75f;
  float core_radius = 0.15f;
  int falloff = 0;
  float suction = 0.0f;
  float freq = 1.5f;
  float speed = 0.5f;
  int octaves = 2;
  unsigned affect_flip = 1;
  unsigned affect_ww = 1;
  float ww_scale = 1.0f;
};

// One record for each primitive that is neither a volume nor of an item type, including those that
// add nothing, so a test can also see what was turned down.
struct CurveCandidate {
  GA_Offset prim = GA_INVALID_OFFSET;
  std::string type;
  bool defining = false;
  bool accepted = false;  // a curve that adds samples
};

// The settings of the first defining curve force (before any scaling of missing values).
struct CurveSettings {
  // Set by the first defining curve force and never reset. While false, the other members hold
  // only their defaults and no attribute has been read into them.
  bool taken = false;
  int treat_as_wind = 1;
  float air_resistance = 4.0f;
  float follow = 10.0f;
  float suction = 5.0f;
  float orbit = 0.0f;
  float inherit_vel = 0.0f;
  float influence_radius = 0.25f;
  float max_speed = 0.0f;
  unsigned affect_flip = 1;
  unsigned affect_ww = 1;
  float ww_scale = 1.0f;
  // Tells a table that was read from one left at zeros because its attribute was missing or too
  // short.
  bool lutBound[7] = {};
  float luts[7][64] = {};
};

// Everything one pass over the primitives yields. Items and curves are separate lists, and a
// primitive enters at most one of them.
struct ForceInput {
  std::vector<ForceItem> items;  // at most 32, in primitive order
  bool overLimitWarning = false;
  std::vector<CurveCandidate> curves;
  CurveSettings curve;
  // True once an untyped curve comes before any defining curve force has been taken. A curve force
  // found later does not clear it, so the result depends on primitive order.
  bool plainCurveTaken = false;
};

namespace detail {

// The position in the table is the type code, so the order of names must match the codes listed in
// ForceItem. For any other text, type is left untouched.
inline bool isItemType(const std::string &t, unsigned &type) {
  static const char *const kTypes[4] = {"wind", "vortex", "point_gravity", "curl_noise"};
  for (unsigned i = 0; i < 4; ++i) {
    if (t == kTypes[i]) {
      type = i;
      return true;
    }
  }
  return false;
}

// The search is limited to public scope. A missing attribute gives null, which leaves the handle
// built from it invalid, and the readers test for that.
inline const GA_Attribute *primAttrib(const GU_Detail &gdp, const char *name) {
  return gdp.findAttribute(GA_ATTRIB_PRIMITIVE, GA_SCOPE_PUBLIC, name);
}

// A float (or int) reader that keeps the default where the attribute is missing.
struct FloatReader {
  GA_ROHandleF h;
  FloatReader(const GU_Detail &gdp, const char *name) : h(primAttrib(gdp, name)) {}
  // The caller's current value serves as the default, so v must be initialised before the call.
  void read(GA_Offset o, float &v) const {
    if (h.isValid()) v = h.get(o);
  }
};
struct IntReader {
  GA_ROHandleI h;
  IntReader(const GU_Detail &gdp, const char *name) : h(primAttrib(gdp, name)) {}
  // A template because the targets differ: flags are unsigned, while falloff, octaves and
  // treat_as_wind are int.
  template <typename T>
  void read(GA_Offset o, T &v) const {
    if (h.isValid()) v = static_cast<T>(h.get(o));
  }
};

inline bool isCurvePrimitive(const GA_Primitive &prim) {
  const GA_PrimitiveTypeId t = prim.getTypeId();
  // A curve needs two vertices to have a segment. A polygon counts whether open or closed.
  return (t == GEO_PRIMPOLY || t == GEO_PRIMNURBCURVE || t == GEO_PRIMBEZCURVE) && prim.getVertexCount() >= 2;
}

}  // namespace detail

// Reads the forces input at input force scale s (> 0; 0 otherwise).
inline ForceInput readForceInput(const GU_Detail &gdp, float inputForceScale = 1.0f) {
  using namespace detail;
  // Zero, negative and NaN scales all become 0, since the comparison fails for each of them.
  const float s = inputForceScale > 0 ? inputForceScale : 0.0f;
  ForceInput out;
  const GA_ROHandleS typeAttr(primAttrib(gdp, "ondrix_force_type"));
  const GA_ROHandleI primary(primAttrib(gdp, "ondrix_force_primary"));
  const GA_ROHandleV3 posAttr(primAttrib(gdp, "ondrix_force_pos")), dirAttr(primAttrib(gdp, "ondrix_force_dir"));
  const FloatReader strength(gdp, "ondrix_force_strength"), drag(gdp, "ondrix_force_drag"),
      radius(gdp, "ondrix_force_radius"), coreRadius(gdp, "ondrix_force_core_radius"),
      suction(gdp, "ondrix_force_suction"), freq(gdp, "ondrix_force_freq"), speed(gdp, "ondrix_force_speed"),
      boundsRadius(gdp, "ondrix_force_bounds_radius"), wwScale(gdp, "ondrix_force_ww_scale");
  const IntReader falloff(gdp, "ondrix_force_falloff"), octaves(gdp, "ondrix_force_octaves"),
      useBounds(gdp, "ondrix_force_use_bounds"), affectFlip(gdp, "ondrix_force_affect_flip"),
      affectWw(gdp, "ondrix_force_affect_ww");
  const FloatReader follow(gdp, "ondrix_curve_follow"), curveSuction(gdp, "ondrix_curve_suction"),
      orbit(gdp, "ondrix_curve_orbit"), curveRadius(gdp, "ondrix_curve_radius"),
      maxSpeed(gdp, "ondrix_curve_max_speed"), airResistance(gdp, "ondrix_curve_air_resistance"),
      inheritVel(gdp, "ondrix_curve_inherit_vel");
  const IntReader treatAsWind(gdp, "ondrix_curve_treat_as_wind");
  static const char *const kLuts[7] = {"ondrix_curve_lut_global",      "ondrix_curve_lut_follow",
                                       "ondrix_curve_lut_suction",     "ondrix_curve_lut_orbit",
                                       "ondrix_curve_lut_vel",         "ondrix_curve_lut_radius_along",
                                       "ondrix_curve_lut_force_along"};
  const GA_Attribute *luts[7];
  for (int k = 0; k < 7; ++k) {
    // Bound only as a public float attribute of at least 64 components.
    luts[k] = gdp.findFloatTuple(GA_ATTRIB_PRIMITIVE, GA_SCOPE_PUBLIC, kLuts[k], 64);
  }

  for (GA_Iterator it(gdp.getPrimitiveRange()); !it.atEnd(); ++it) {
    const GA_Offset o = *it;
    const GA_Primitive &prim = *gdp.getPrimitive(o);
    // Volumes are passed over before their type text is read, so they become neither items nor
    // curve candidates.
    if (prim.getTypeId() == GEO_PRIMVDB || prim.getTypeId() == GEO_PRIMVOLUME) continue;
    const std::string type = typeAttr.isValid() ? typeAttr.get(o).toStdString() : std::string();
    unsigned itemType = 0;
    const bool isItem = isItemType(type, itemType);
    // Without the primary attribute every primitive defines a force. Once it exists, a value of 0
    // marks one that does not.
    const bool defining = primary.isInvalid() || primary.get(o) != 0;

    if (isItem) {
      // A non-defining item primitive is dropped entirely. It does not count toward the limit and
      // is not listed as a curve candidate.
      if (!defining) continue;
      // The 33rd defining item raises the warning. The loop goes on instead of stopping, because
      // curves further along must still be collected.
      if (out.items.size() == 32) {
        out.overLimitWarning = true;
        continue;
      }
      ForceItem item;
      item.prim = o;
      item.type = itemType;
      item.dir[1] = itemType == 1 ? 1.0f : 0.0f;
      item.dir[2] = itemType == 1 ? 0.0f : 1.0f;
      if (posAttr.isValid())
        for (int i = 0; i < 3; ++i) item.pos[i] = posAttr.get(o)[i];
      if (dirAttr.isValid())
        for (int i = 0; i < 3; ++i) item.dir[i] = dirAttr.get(o)[i];
      // Points are applied after the attributes so that they win, which lets a force follow a
      // transform that moved only its points. For points (0, 0, 0) and (2, 0, 0), wind sits at (0,
      // 0, 0) and the other types at the midpoint (1, 0, 0).
      if (prim.getVertexCount() >= 2) {
        const UT_Vector3F p0 = prim.getPos3(0), p1 = prim.getPos3(1);
        const UT_Vector3F d = p1 - p0;
        const float length = d.length();
        const UT_Vector3F at = itemType == 0 ? p0 : (p0 + p1) * 0.5f;
        for (int i = 0; i < 3; ++i) item.pos[i] = at[i];
        // Only wind and vortex take their direction from the points. A segment of length 1e-6 or
        // less has no usable direction and would divide by almost zero, so the earlier value
        // stays.
        if ((itemType == 0 || itemType == 1) && length > 1e-6f)
          for (int i = 0; i < 3; ++i) item.dir[i] = d[i] / length;
      }
      useBounds.read(o, item.use_bounds);
      boundsRadius.read(o, item.bounds_radius);
      strength.read(o, item.strength);
      drag.read(o, item.drag);
      radius.read(o, item.radius);
      coreRadius.read(o, item.core_radius);
      falloff.read(o, item.falloff);
      suction.read(o, item.suction);
      freq.read(o, item.freq);
      speed.read(o, item.speed);
      octaves.read(o, item.octaves);
      affectFlip.read(o, item.affect_flip);
      affectWw.read(o, item.affect_ww);
      wwScale.read(o, item.ww_scale);
      // The scale acts after the reads, so defaults are scaled as well. For wind it multiplies
      // drag and leaves strength alone: at s = 2 the defaults give drag 2 and strength 5. Other
      // types scale strength, and a vortex also scales suction.
      if (itemType == 0) {
        item.drag *= s;
      } else {
        item.strength *= s;
        if (itemType == 1) item.suction *= s;
      }
      out.items.push_back(item);
      continue;
    }

    CurveCandidate candidate;
    candidate.prim = o;
    candidate.type = type;
    candidate.defining = defining;
    if (isCurvePrimitive(prim)) {
      if (type == "curve_force") {
        candidate.accepted = defining;
        // Only the first defining curve force supplies settings. Later ones are still accepted as
        // curves.
        if (defining && !out.curve.taken) {
          CurveSettings &c = out.curve;
          c.taken = true;
          // Must be read first, because it decides below which values the input scale multiplies.
          treatAsWind.read(o, c.treat_as_wind);
          float air = 4.0f;
          if (airResistance.h.isValid()) air = std::max(0.0f, airResistance.h.get(o));
          // As wind, the scale goes to air resistance and the velocities stay. Otherwise it goes
          // to the velocities. With the defaults and s = 0.5, wind gives air resistance 2 and
          // follow 10, and the other mode gives 4 and 5.
          c.air_resistance = c.treat_as_wind != 0 ? air * s : air;
          const float k = c.treat_as_wind != 0 ? 1.0f : s;
          follow.read(o, c.follow);
          curveSuction.read(o, c.suction);
          orbit.read(o, c.orbit);
          inheritVel.read(o, c.inherit_vel);
          c.follow *= k, c.suction *= k, c.orbit *= k, c.inherit_vel *= k;
          // Radius, top speed and whitewater scale are clamped but not multiplied by the input
          // scale. The small floor keeps the radius above zero.
          if (curveRadius.h.isValid()) c.influence_radius = std::max(1e-4f, curveRadius.h.get(o));
          if (maxSpeed.h.isValid()) c.max_speed = std::max(0.0f, maxSpeed.h.get(o));
          affectFlip.read(o, c.affect_flip);
          affectWw.read(o, c.affect_ww);
          if (wwScale.h.isValid()) c.ww_scale = std::max(0.0f, wwScale.h.get(o));
          for (int k7 = 0; k7 < 7; ++k7) {
            c.lutBound[k7] = luts[k7] != nullptr;
            // Copies exactly 64 components, the size of a row in luts. The lookup above guarantees
            // at least that many, and a longer attribute is cut off.
            if (c.lutBound[k7]) luts[k7]->getAIFTuple()->get(luts[k7], o, c.luts[k7], 64);
          }
        }
      } else if (type.empty()) {
        // An untyped curve is accepted whatever its primary flag says. Any other unknown type text
        // stays not accepted.
        candidate.accepted = true;
        out.plainCurveTaken = out.plainCurveTaken || !out.curve.taken;
      }
    }
    // Reached by rejected primitives too, so the list keeps primitive order with nothing but
    // volumes and item types left out.
    out.curves.push_back(candidate);
  }
  return out;
}

}  // namespace force_input_reader
