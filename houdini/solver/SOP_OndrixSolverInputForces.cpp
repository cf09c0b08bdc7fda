// The solver node's forces input (input 3) as the fluid's force configuration: the global
// forces record, up to 32 force items from the force node's defining primitives, one curve
// force from every accepted curve, and the two vector-field slots. Every call rebuilds the
// whole configuration from the input, so a force removed upstream is gone at the next upload.
// The vector fields named "vel" and "force" fill the fluid's velocity and acceleration slots
// (OndrixVectorFieldExtraction.h).
//
// Classification of a primitive (VDBs and volumes are fields, not forces): an item type
// ("wind", "vortex", "point_gravity", "curl_noise") on a defining primitive is a force item;
// any other type text is a curve candidate. A defining "curve_force" primitive brings the
// curve settings and lookup tables (the first one wins); curves without a type form a plain
// curve force with the forces record's curve settings. All accepted curves share one set of
// samples and segments.
#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_Face.h>
#include <GEO/GEO_PrimType.h>
#include <GU/GU_Detail.h>
#include <SOP/SOP_Error.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "solver/OndrixCurveSampling.h"
#include "common/OndrixForceStamp.h"
#include "solver/OndrixVectorFieldExtraction.h"
#include "solver/SOP_OndrixSolver.h"

namespace Maelo_Ondrix {

namespace {

constexpr size_t kMaxForceItems = 32;

// The item type of a type text, or -1.
int itemType(const std::string &type) {
  static const char *const kTypes[4] = {"wind", "vortex", "point_gravity", "curl_noise"};
  for (int i = 0; i < 4; ++i)
    if (type == kTypes[i]) return i;
  return -1;
}

bool isCurvePrimitive(const GEO_Primitive &prim) {
  const GA_PrimitiveTypeId t = prim.getTypeId();
  return (t == GEO_PRIMPOLY || t == GEO_PRIMNURBCURVE || t == GEO_PRIMBEZCURVE) && prim.getVertexCount() >= 2;
}

bool finite3(const UT_Vector3F &v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// A primitive float (or integer) attribute read into a field that keeps its default where
// the attribute is missing.
struct PrimFloat {
  GA_ROHandleF h;
  PrimFloat(const GU_Detail &gdp, const char *name) : h(gdp.findAttribute(GA_ATTRIB_PRIMITIVE, name)) {}
  void read(GA_Offset prim, float &value) const {
    if (h.isValid()) value = h.get(prim);
  }
};
struct PrimInt {
  GA_ROHandleI h;
  PrimInt(const GU_Detail &gdp, const char *name) : h(gdp.findAttribute(GA_ATTRIB_PRIMITIVE, name)) {}
  template <typename T>
  void read(GA_Offset prim, T &value) const {
    if (h.isValid()) value = static_cast<T>(h.get(prim));
  }
};

// The samples and segments of every accepted curve of one upload.
struct CurveSampleLists {
  std::vector<float> positions, velocities, curve_u, radii;
  bool with_velocity = false;
  bool with_radius = false;
  std::vector<uint32> seg_a, seg_b;

  uint32 appendCurveSample(const UT_Vector3F &p, const UT_Vector3F &v, float u, float width) {
    const uint32 index = static_cast<uint32>(curve_u.size());
    positions.insert(positions.end(), {p[0], p[1], p[2]});
    curve_u.push_back(u);
    if (with_velocity) velocities.insert(velocities.end(), {v[0], v[1], v[2]});
    if (with_radius) radii.push_back(std::isfinite(width) && width > 0.0f ? width : 0.0f);
    return index;
  }
  void addSegment(uint32 a, uint32 b) {
    seg_a.push_back(a);
    seg_b.push_back(b);
  }
};

// What one upload reads from the forces input.
struct ForceInput {
  std::vector<OndrixForceItem> items;  // at most 32, in primitive order
  bool overLimit = false;              // an item primitive beyond the 32nd was met
  CurveSampleLists samples;
  bool proTaken = false;    // a defining curve force primitive set the curve settings
  bool plainTaken = false;  // a curve without a type switched the basic curve force on
};

// One scan of the forces input: the force items and the curve force it holds, the
// forces record's curve fields and the pro curve record.
class ForceInputScan {
 public:
  ForceInputScan(const GU_Detail &gdp, float scale, ForceInput &out, OndrixForcesDesc &forces,
                 OndrixCurveForceProDesc &pro)
      : gdp_(gdp),
        out_(out),
        s_(scale),
        forces_(forces),
        pro_(pro),
        type_(gdp.findStringTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_type", 1)),
        primary_(gdp.findAttribute(GA_ATTRIB_PRIMITIVE, "ondrix_force_primary")),
        pos_(gdp.findAttribute(GA_ATTRIB_PRIMITIVE, "ondrix_force_pos")),
        dir_(gdp.findAttribute(GA_ATTRIB_PRIMITIVE, "ondrix_force_dir")),
        strength_(gdp, "ondrix_force_strength"),
        drag_(gdp, "ondrix_force_drag"),
        radius_(gdp, "ondrix_force_radius"),
        coreRadius_(gdp, "ondrix_force_core_radius"),
        suction_(gdp, "ondrix_force_suction"),
        freq_(gdp, "ondrix_force_freq"),
        speed_(gdp, "ondrix_force_speed"),
        boundsRadius_(gdp, "ondrix_force_bounds_radius"),
        wwScale_(gdp, "ondrix_force_ww_scale"),
        falloff_(gdp, "ondrix_force_falloff"),
        octaves_(gdp, "ondrix_force_octaves"),
        useBounds_(gdp, "ondrix_force_use_bounds"),
        affectFlip_(gdp, "ondrix_force_affect_flip"),
        affectWw_(gdp, "ondrix_force_affect_ww"),
        curveFollow_(gdp, "ondrix_curve_follow"),
        curveSuction_(gdp, "ondrix_curve_suction"),
        curveOrbit_(gdp, "ondrix_curve_orbit"),
        curveRadius_(gdp, "ondrix_curve_radius"),
        curveMaxSpeed_(gdp, "ondrix_curve_max_speed"),
        curveAirResistance_(gdp, "ondrix_curve_air_resistance"),
        curveInheritVel_(gdp, "ondrix_curve_inherit_vel"),
        treatAsWind_(gdp, "ondrix_curve_treat_as_wind") {
    for (int k = 0; k < 7; ++k) luts_[k].bind(gdp.findFloatTuple(GA_ATTRIB_PRIMITIVE, kLutAttrNames[k], 64));
    const GA_Attribute *v = gdp.findFloatTuple(GA_ATTRIB_POINT, "v", 3);
    const GA_Attribute *width = gdp.findFloatTuple(GA_ATTRIB_POINT, "width", 1);
    if (!width) width = gdp.findFloatTuple(GA_ATTRIB_POINT, "pscale", 1);
    vel_.bind(v);
    width_.bind(width);
    out_.samples.with_velocity = vel_.isValid();
    out_.samples.with_radius = width_.isValid();
  }

  void run() {
    for (GA_Iterator it(gdp_.getPrimitiveRange()); !it.atEnd(); ++it) {
      const GA_Offset off = *it;
      const GEO_Primitive &prim = *gdp_.getGEOPrimitive(off);
      if (prim.getTypeId() == GEO_PRIMVDB || prim.getTypeId() == GEO_PRIMVOLUME) continue;
      const std::string type = type_.isValid() ? type_.get(off).toStdString() : std::string();
      const bool defining = primary_.isInvalid() || primary_.get(off) != 0;
      const int item = itemType(type);
      if (item >= 0) {
        if (defining) addItem(prim, static_cast<uint32>(item));
      } else {
        acceptCurve(prim, type, defining);
      }
    }
  }

 private:
  void addItem(const GEO_Primitive &prim, uint32 type) {
    if (out_.items.size() >= kMaxForceItems) {
      out_.overLimit = true;
      return;
    }
    const GA_Offset off = prim.getMapOffset();
    OndrixForceItem item;
    std::memset(&item, 0, sizeof(item));
    ondrix_default_force_item(&item);
    item.type = type;
    UT_Vector3F pos(0.0f, 0.0f, 0.0f), dir = type == 1 ? UT_Vector3F(0.0f, 1.0f, 0.0f) : UT_Vector3F(0.0f, 0.0f, 1.0f);
    if (pos_.isValid()) pos = pos_.get(off);
    if (dir_.isValid()) dir = dir_.get(off);
    // The primitive's first two points place the force, so that a force moved or rotated
    // downstream of the force node acts where it is drawn.
    if (prim.getVertexCount() >= 2) {
      const UT_Vector3F p0 = prim.getPos3(0), p1 = prim.getPos3(1);
      const UT_Vector3F d = p1 - p0;
      const float length = d.length();
      pos = type == 0 ? p0 : (p0 + p1) * 0.5f;
      if ((type == 0 || type == 1) && length > 1e-6f) dir = d / length;
    }
    for (int a = 0; a < 3; ++a) item.pos[a] = pos[a], item.dir[a] = dir[a];
    useBounds_.read(off, item.use_bounds);
    boundsRadius_.read(off, item.bounds_radius);
    strength_.read(off, item.strength);
    drag_.read(off, item.drag);
    radius_.read(off, item.radius);
    coreRadius_.read(off, item.core_radius);
    falloff_.read(off, item.falloff);
    suction_.read(off, item.suction);
    freq_.read(off, item.freq);
    speed_.read(off, item.speed);
    octaves_.read(off, item.octaves);
    affectFlip_.read(off, item.affect_flip);
    affectWw_.read(off, item.affect_ww);
    wwScale_.read(off, item.ww_scale);
    // Wind relaxes toward its velocity at its drag rate; the other types push by strength.
    if (type == 0) {
      item.drag *= s_;
    } else {
      item.strength *= s_;
      if (type == 1) item.suction *= s_;
    }
    out_.items.push_back(item);
  }

  void acceptCurve(const GEO_Primitive &prim, const std::string &type, bool defining) {
    if (!isCurvePrimitive(prim)) return;
    if (type == "curve_force") {
      if (!defining) return;
      if (!out_.proTaken) takeProSettings(prim.getMapOffset());
    } else if (!type.empty()) {
      return;
    } else if (!out_.proTaken && !out_.plainTaken) {
      forces_.curve_enabled = 1;
      forces_.curve_follow *= s_;
      forces_.curve_suction *= s_;
      forces_.curve_orbit *= s_;
      out_.plainTaken = true;
    }
    if (prim.getTypeId() == GEO_PRIMPOLY)
      collectPolygon(prim);
    else
      collectSpline(prim);
  }

  // The curve settings and tables of the first defining curve force primitive.
  void takeProSettings(GA_Offset off) {
    forces_.curve_enabled = 0;
    pro_.enabled = 1;
    uint32 treatAsWind = 1;
    treatAsWind_.read(off, treatAsWind);
    pro_.treat_as_wind = treatAsWind;
    const float k = treatAsWind != 0 ? 1.0f : s_;
    float air = 4.0f;
    if (curveAirResistance_.h.isValid()) air = std::max(0.0f, curveAirResistance_.h.get(off));
    pro_.air_resistance = treatAsWind != 0 ? air * s_ : air;
    float follow = 10.0f, suction = 5.0f, orbit = 0.0f, inherit = 0.0f;
    curveFollow_.read(off, follow);
    curveSuction_.read(off, suction);
    curveOrbit_.read(off, orbit);
    curveInheritVel_.read(off, inherit);
    pro_.follow = follow * k;
    pro_.suction = suction * k;
    pro_.orbit = orbit * k;
    pro_.inherit_vel = inherit * k;
    if (curveRadius_.h.isValid()) pro_.influence_radius = std::max(1e-4f, curveRadius_.h.get(off));
    if (curveMaxSpeed_.h.isValid()) pro_.max_speed = std::max(0.0f, curveMaxSpeed_.h.get(off));
    affectFlip_.read(off, pro_.affect_flip);
    affectWw_.read(off, pro_.affect_ww);
    if (wwScale_.h.isValid()) pro_.ww_scale = std::max(0.0f, wwScale_.h.get(off));
    float *const tables[7] = {pro_.lut_global, pro_.lut_follow,       pro_.lut_suction,    pro_.lut_orbit,
                              pro_.lut_vel,    pro_.lut_radius_along, pro_.lut_force_along};
    for (int t = 0; t < 7; ++t)
      if (luts_[t].isValid())
        for (int i = 0; i < 64; ++i) tables[t][i] = luts_[t].get(off, i);
    out_.proTaken = true;
  }

  UT_Vector3F pointVelocity(GA_Offset pt) const {
    if (!out_.samples.with_velocity) return UT_Vector3F(0.0f, 0.0f, 0.0f);
    const UT_Vector3F v = vel_.get(pt);
    return finite3(v) ? v : UT_Vector3F(0.0f, 0.0f, 0.0f);
  }
  float pointWidth(GA_Offset pt) const { return out_.samples.with_radius ? width_.get(pt) : 0.0f; }

  // A polyline or polygon, vertex by vertex, its parameter the arc length fraction.
  void collectPolygon(const GEO_Primitive &prim) {
    const GA_Size n = prim.getVertexCount();
    const bool closed = static_cast<const GEO_Face &>(prim).isClosed() && n != 2;
    arc_.assign(static_cast<size_t>(n), 0.0);
    for (GA_Size i = 1; i < n; ++i)
      arc_[i] = arc_[i - 1] + static_cast<double>((prim.getPos3(i) - prim.getPos3(i - 1)).length());
    double total = arc_[n - 1];
    if (closed) total += static_cast<double>((prim.getPos3(0) - prim.getPos3(n - 1)).length());
    const double inv = total > 1e-6 ? 1.0 / total : 0.0;

    const GA_Offset p0 = prim.getPointOffset(0);
    const uint32 first = out_.samples.appendCurveSample(prim.getPos3(0), pointVelocity(p0), 0.0f, pointWidth(p0));
    uint32 previous = first;
    for (GA_Size i = 1; i < n; ++i) {
      const GA_Offset pt = prim.getPointOffset(i);
      const float u = inv > 0.0 ? static_cast<float>(std::min(std::max(arc_[i] * inv, 0.0), 1.0))
                                : static_cast<float>(i) / static_cast<float>(n - 1);
      const uint32 index = out_.samples.appendCurveSample(prim.getPos3(i), pointVelocity(pt), u, pointWidth(pt));
      out_.samples.addSegment(previous, index);
      previous = index;
    }
    if (closed) out_.samples.addSegment(previous, first);
  }

  // A NURBS or Bezier curve, sampled evenly in its parameter; velocity and width are the
  // means over its control points.
  void collectSpline(const GEO_Primitive &prim) {
    const GA_Size n = prim.getVertexCount();
    const int count = static_cast<int>(std::min<GA_Size>(std::max<GA_Size>(8 * n, 24), 256));
    const bool closed = static_cast<const GEO_Face &>(prim).isClosed();
    float width = 0.0f;
    UT_Vector3F vel(0.0f, 0.0f, 0.0f);
    if (out_.samples.with_radius) {
      double sum = 0.0;
      int used = 0;
      for (GA_Size i = 0; i < n; ++i) {
        const float w = width_.get(prim.getPointOffset(i));
        if (std::isfinite(w) && w > 0.0f) sum += w, ++used;
      }
      width = used > 0 ? static_cast<float>(sum / used) : 0.0f;
    }
    if (out_.samples.with_velocity) {
      UT_Vector3D sum(0.0, 0.0, 0.0);
      int used = 0;
      for (GA_Size i = 0; i < n; ++i) {
        const UT_Vector3F v = vel_.get(prim.getPointOffset(i));
        if (finite3(v)) sum += UT_Vector3D(v[0], v[1], v[2]), ++used;
      }
      if (used > 0) vel = UT_Vector3F(sum[0] / used, sum[1] / used, sum[2] / used);
    }
    const uint32 base = static_cast<uint32>(out_.samples.curve_u.size());
    for (int i = 0; i < count; ++i) {
      const float u = curveSampleU(i, count, closed);
      const UT_Vector3F pos = evalCurvePosition(prim, u);
      out_.samples.appendCurveSample(pos, vel, u, width);
    }
    for (int j = 1; j < count; ++j) out_.samples.addSegment(base + j - 1, base + j);
    if (closed) out_.samples.addSegment(base + count - 1, base);
  }

  const GU_Detail &gdp_;
  ForceInput &out_;
  const float s_;
  OndrixForcesDesc &forces_;
  OndrixCurveForceProDesc &pro_;
  GA_ROHandleS type_;
  GA_ROHandleI primary_;
  GA_ROHandleV3 pos_, dir_;
  PrimFloat strength_, drag_, radius_, coreRadius_, suction_, freq_, speed_, boundsRadius_, wwScale_;
  PrimInt falloff_, octaves_, useBounds_, affectFlip_, affectWw_;
  PrimFloat curveFollow_, curveSuction_, curveOrbit_, curveRadius_, curveMaxSpeed_, curveAirResistance_,
      curveInheritVel_;
  PrimInt treatAsWind_;
  GA_ROHandleF luts_[7];
  GA_ROHandleV3 vel_;
  GA_ROHandleF width_;
  std::vector<double> arc_;  // cumulative lengths of the polygon being collected
};

// Sends the curve force of a scan: the pro form when a curve force primitive set it, else
// the basic form, or a release when there is nothing to send.
OndrixResult uploadCurve(OndrixFluidHandle fluid, bool enabled, const ForceInput &input, OndrixCurveForceProDesc &pro) {
  const CurveSampleLists &c = input.samples;
  if (!enabled || c.seg_a.empty() || c.curve_u.empty()) return ondrix_set_curve_force_geometry(fluid, nullptr);
  const uint32 points = static_cast<uint32>(c.curve_u.size()), segments = static_cast<uint32>(c.seg_a.size());
  const float *radii = c.with_radius ? c.radii.data() : nullptr;
  if (input.proTaken) {
    pro.num_points = points;
    pro.num_segments = segments;
    pro.enabled = 1;
    pro.pos_xyz = c.positions.data();
    pro.vel_xyz = c.with_velocity ? c.velocities.data() : nullptr;
    pro.curve_u = c.curve_u.data();
    pro.radius = radii;
    pro.seg_a = c.seg_a.data();
    pro.seg_b = c.seg_b.data();
    return ondrix_set_curve_force_pro(fluid, &pro);
  }
  OndrixCurveForceDesc basic;
  std::memset(&basic, 0, sizeof(basic));
  ondrix_default_curve_force_desc(&basic);
  basic.num_points = points;
  basic.num_segments = segments;
  basic.pos = c.positions.data();
  basic.radius = radii;
  basic.seg_a = c.seg_a.data();
  basic.seg_b = c.seg_b.data();
  return ondrix_set_curve_force_geometry(fluid, &basic);
}

}  // namespace

bool SOP_OndrixSolver::uploadInputForces(fpreal64 t, const GU_Detail *in3) {
  if (!myFluid) return true;
  try {
    OndrixForcesDesc forces;
    std::memset(&forces, 0, sizeof(forces));
    fillForcesDesc(t, forces);
    const bool enabled = evalInt("enable_input_forces", 0, t) != 0;
    const float scaleParm = static_cast<float>(evalFloat("input_force_scale", 0, t));
    const float s = scaleParm > 0.0f ? scaleParm : 0.0f;
    OndrixCurveForceProDesc pro;
    std::memset(&pro, 0, sizeof(pro));
    ondrix_default_curve_force_pro_desc(&pro);

    ForceInput input;
    if (enabled && in3 && in3->getNumPrimitives() > 0) ForceInputScan(*in3, s, input, forces, pro).run();
    if (input.overLimit)
      addWarning(SOP_MESSAGE, "More than 32 Ondrix Force primitives on Input 3; extra forces were ignored.");

    if (ondrix_set_forces_config(myFluid, &forces) < 0 ||
        ondrix_set_force_array(myFluid, input.items.empty() ? nullptr : input.items.data(),
                               static_cast<int>(input.items.size())) < 0 ||
        uploadCurve(myFluid, enabled, input, pro) < 0) {
      addError(SOP_MESSAGE, ondrix_get_last_error());
      return false;
    }

    const float dxParm = myBuiltDx > 0.0f ? myBuiltDx : static_cast<float>(evalFloat("dx", 0, t));
    const float dx = std::max(0.002f, dxParm);
    const bool fields = forces.enable_vdb_fields != 0;
    if (!uploadVectorFieldSlot(ONDRIX_VECTOR_FIELD_VEL, "vel", fields, in3, dx)) return false;
    return uploadVectorFieldSlot(ONDRIX_VECTOR_FIELD_FORCE, "force", fields, in3, dx);
  } catch (const std::bad_alloc &) {
    addError(SOP_MESSAGE, "Not enough memory to read the forces on Input 3.");
    return false;
  }
}

bool SOP_OndrixSolver::uploadVectorFieldSlot(int slot, const char *name, bool fieldsEnabled, const GU_Detail *in3,
                                             float dx) {
  OndrixResult result;
  try {
    SampledVectorGrid grid;
    // Fields are cut to the box the fluid runs in, which a disabled or played-back node's
    // displayed domain may no longer be.
    if (fieldsEnabled && in3)
      extractVectorFieldSlotFromGdp(in3, name, mySimDomainMin, mySimDomainMax, dx, slot == ONDRIX_VECTOR_FIELD_VEL,
                                    grid);
    if (grid.valid) {
      OndrixVectorFieldDesc desc;
      std::memset(&desc, 0, sizeof(desc));
      ondrix_default_vector_field_desc(&desc);
      desc.nx = grid.nx;
      desc.ny = grid.ny;
      desc.nz = grid.nz;
      for (int a = 0; a < 3; ++a) desc.origin[a] = grid.origin[a];
      desc.voxel_size = grid.voxel_size;
      desc.vx = grid.vx.data();
      desc.vy = grid.vy.data();
      desc.vz = grid.vz.data();
      const size_t cells = static_cast<size_t>(grid.nx) * grid.ny * grid.nz;
      desc.mask = slot == ONDRIX_VECTOR_FIELD_VEL && grid.mask.size() == cells ? grid.mask.data() : nullptr;
      result = ondrix_set_vector_field(myFluid, slot, &desc);
    } else {
      result = ondrix_set_vector_field(myFluid, slot, nullptr);
    }
  } catch (const std::bad_alloc &) {
    addError(SOP_MESSAGE, "Not enough memory to sample the vector fields on Input 3.");
    return false;
  }
  if (result < 0) {
    addError(SOP_MESSAGE, ondrix_get_last_error());
    return false;
  }
  return true;
}

}  // namespace Maelo_Ondrix
