// The force node's class, parameters, parameter rules and ramp tables, and its cook: one
// force from the parameters, drawn as guide polylines (the first being the primary one)
// or, for a curve force, the input curves with rings along them, stamped with the force
// attribute schema.
#include "force/SOP_OndrixForce.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include <CH/CH_Manager.h>
#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GEO/GEO_PrimPoly.h>
#include <OP/OP_AutoLockInputs.h>
#include <PRM/PRM_Include.h>
#include <UT/UT_Matrix4.h>
#include <UT/UT_Ramp.h>
#include <UT/UT_Vector4.h>

#include "common/OndrixColorRamps.h"
#include "force/OndrixForceGuides.h"
#include "common/OndrixForceStamp.h"

namespace Maelo_Ondrix {

namespace {

// Packs three position and value pairs into arrays for the shared ramp helper. The template that
// uses the result must ask for three keys as well, as the global falloff does through threeKeys.
PRM_SpareData makeFloatRampSpare3(float p0, float v0, float p1, float v1, float p2, float v2) {
  const float positions[3] = {p0, p1, p2};
  const float values[3] = {v0, v1, v2};
  return makeFloatRampSpare(positions, values, 3, "monotonecubic");
}

// The two-key counterpart with straight interpolation, paired with twoKeys in the templates. Equal
// values at both ends give a flat ramp.
PRM_SpareData makeLinearRampSpare(float p0, float v0, float p1, float v1) {
  const float positions[2] = {p0, p1};
  const float values[2] = {v0, v1};
  return makeFloatRampSpare(positions, values, 2, "linear");
}

}  // namespace

const UT_StringHolder SOP_OndrixForce::theSOPTypeName("maelo::ondrix_force");

// The null entry ends the list. inputLabel reads only entry 0 and answers "Input" for any other
// index.
const char *SOP_OndrixForce::kInputLabels[] = {"Guide Curve (Optional, for Curve Force)", nullptr};

// A PRM_Template keeps pointers to its names, defaults, ranges and spare data, so all of these are
// static and must outlive the node type. They are built on the first call, and later calls return
// the same array.
PRM_Template *SOP_OndrixForce::buildTemplates() {
  static PRM_Name forceTypeName("force_type", "Force Type");
  // The position in this menu is the number k that the rest of the file branches on: 0 wind, 1
  // vortex, 2 point gravity, 3 curl noise, 4 curve force. Reordering or inserting entries means
  // changing updateParmsFlags, readForce, drawForce, guideColor and the cook together.
  static PRM_Name forceTypeItems[] = {
      PRM_Name("wind", "Wind"),
      PRM_Name("vortex", "Vortex"),
      PRM_Name("point_gravity", "Point Gravity / Repulsor"),
      PRM_Name("curl_noise", "Curl Noise"),
      PRM_Name("curve_force", "Curve Force"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList forceTypeMenu(PRM_CHOICELIST_SINGLE, forceTypeItems);
  static PRM_Default forceTypeDefault(0);

  static PRM_Name tName("t", "Center / Position");
  static PRM_Name rName("r", "Rotate");
  static PRM_Default zeroVector[] = {PRM_Default(0), PRM_Default(0), PRM_Default(0)};

  static PRM_Name strengthName("strength", "Strength");
  static PRM_Default strengthDefault(5);
  // Both ends are only slider limits, so larger values can be typed. The sign carries meaning:
  // drawForce turns the arrows of wind and point gravity around when it is negative.
  static PRM_Range strengthRange(PRM_RANGE_UI, -50, PRM_RANGE_UI, 50);
  static PRM_Name windDragName("wind_drag", "Wind Drag");
  static PRM_Default windDragDefault(1);
  // PRM_RANGE_RESTRICTED makes the lower end a hard limit in the interface, while the upper end
  // only bounds the slider. readForce applies the same floor of 0 again, which also replaces a
  // value that is not a number.
  static PRM_Range windDragRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 50);
  static PRM_Name vortexRadiusName("vortex_radius", "Vortex Radius");
  static PRM_Default vortexRadiusDefault(0.75);
  static PRM_Range vortexRadiusRange(PRM_RANGE_RESTRICTED, 0.01, PRM_RANGE_UI, 50);
  static PRM_Name vortexSuctionName("vortex_suction", "Vortex Suction");
  static PRM_Default vortexSuctionDefault(0);
  static PRM_Range vortexSuctionRange(PRM_RANGE_UI, -100, PRM_RANGE_UI, 100);
  static PRM_Name coreRadiusName("core_radius", "Core Radius");
  static PRM_Default coreRadiusDefault(0.15);
  static PRM_Range coreRadiusRange(PRM_RANGE_RESTRICTED, 0.005, PRM_RANGE_UI, 20);

  static PRM_Name falloffName("falloff_mode", "Falloff");
  static PRM_Name falloffItems[] = {
      PRM_Name("constant", "Constant"),
      PRM_Name("linear", "Linear"),
      PRM_Name("inverse_square", "Inverse Square"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList falloffMenu(PRM_CHOICELIST_SINGLE, falloffItems);
  static PRM_Default falloffDefault(0);

  static PRM_Name influenceName("influence_radius", "Influence Radius");
  // With 0 the point gravity guide draws no influence sphere and takes the length of its arrows
  // from the core radius instead.
  static PRM_Default influenceDefault(0);
  static PRM_Range influenceRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 100);
  static PRM_Name curlFreqName("curl_freq", "Frequency");
  static PRM_Default curlFreqDefault(1.5);
  static PRM_Range curlFreqRange(PRM_RANGE_RESTRICTED, 0.01, PRM_RANGE_UI, 50);
  static PRM_Name curlSpeedName("curl_speed", "Speed");
  static PRM_Default curlSpeedDefault(0.5);
  static PRM_Range curlSpeedRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  static PRM_Name curlOctavesName("curl_octaves", "Octaves");
  static PRM_Default curlOctavesDefault(2);
  // Both ends are hard limits here and match the clamp to 1..3 in readForce. Change the two
  // together.
  static PRM_Range curlOctavesRange(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_RESTRICTED, 3);

  static PRM_Name treatAsWindName("curve_treat_as_wind", "Treat As Wind");
  static PRM_Default onDefault(1);
  static PRM_Default offDefault(0);
  static PRM_Name airResistanceName("curve_air_resistance", "Air Resistance");
  static PRM_Default airResistanceDefault(4);
  static PRM_Range airResistanceRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 10);
  // The follow and suction defaults lie beyond their sliders' ends; they stay so.
  static PRM_Range curveScaleRange(PRM_RANGE_UI, 0, PRM_RANGE_UI, 2);
  static PRM_Name followName("curve_follow_scale", "Follow Strength");
  static PRM_Default followDefault(10);
  static PRM_Name suctionName("curve_suction_scale", "Suction Strength");
  static PRM_Default suctionDefault(5);
  static PRM_Name orbitName("curve_orbit_scale", "Orbit Strength");
  static PRM_Name inheritName("curve_inherit_vel_scale", "Inherit Velocity Scale");
  static PRM_Default zeroDefault(0);
  static PRM_Name curveRadiusName("curve_radius", "Max Influence Radius");
  static PRM_Default curveRadiusDefault(0.25);
  static PRM_Range curveRadiusRange(PRM_RANGE_RESTRICTED, 0.001, PRM_RANGE_UI, 20);
  static PRM_Name maxSpeedName("curve_max_speed", "Max Speed");
  static PRM_Range maxSpeedRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 100);

  static PRM_Name globalFalloffName("curve_global_falloff", "Global Force Falloff");
  static PRM_Name followFalloffName("curve_follow_falloff", "Follow Force Falloff");
  static PRM_Name suctionFalloffName("curve_suction_falloff", "Suction Force Falloff");
  static PRM_Name orbitFalloffName("curve_orbit_falloff", "Orbit Force Falloff");
  static PRM_Name velFalloffName("curve_vel_falloff", "Velocity Force Falloff");
  static PRM_Name radiusAlongName("curve_radius_along", "Scale Radius Along Length");
  static PRM_Name forceAlongName("curve_force_along", "Force Along Length");
  // For a ramp parameter the default is its number of keys, so it has to agree with the number of
  // keys in the spare data of the same template.
  static PRM_Default threeKeys(3);
  static PRM_Default twoKeys(2);
  // Falls from 1 at the start through 0.85 at 0.6 to 0 at the end. The six ramps after it start
  // flat at 1.
  static PRM_SpareData globalFalloffSpare = makeFloatRampSpare3(0.0f, 1.0f, 0.6f, 0.85f, 1.0f, 0.0f);
  static PRM_SpareData followFalloffSpare = makeLinearRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData suctionFalloffSpare = makeLinearRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData orbitFalloffSpare = makeLinearRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData velFalloffSpare = makeLinearRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData radiusAlongSpare = makeLinearRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData forceAlongSpare = makeLinearRampSpare(0.0f, 1.0f, 1.0f, 1.0f);

  static PRM_Name useBoundsName("use_bounds", "Use Local Bounds");
  static PRM_Name boundsRadiusName("bounds_radius", "Bounds Radius");
  static PRM_Default boundsRadiusDefault(1.5);
  static PRM_Range boundsRadiusRange(PRM_RANGE_RESTRICTED, 0.01, PRM_RANGE_UI, 100);
  static PRM_Name maskSepName("mask_sep", "Masking & Display");
  static PRM_Name affectFlipName("affect_flip", "Affect FLIP");
  static PRM_Name affectWwName("affect_ww", "Affect Whitewater");
  static PRM_Name wwScaleName("ww_scale", "WW Force Scale");
  static PRM_Default wwScaleDefault(1);
  static PRM_Range wwScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 10);
  static PRM_Name showGuideName("show_guide", "Show Guide");

  // The order here is the order of the parameters in the interface. The empty template at the end
  // terminates the list and must stay last.
  static PRM_Template templates[] = {
      PRM_Template(PRM_ORD, 1, &forceTypeName, &forceTypeDefault, &forceTypeMenu),
      PRM_Template(PRM_XYZ_J, 3, &tName, zeroVector),
      PRM_Template(PRM_XYZ_J, 3, &rName, zeroVector),
      PRM_Template(PRM_FLT_J, 1, &strengthName, &strengthDefault, nullptr, &strengthRange),
      PRM_Template(PRM_FLT_J, 1, &windDragName, &windDragDefault, nullptr, &windDragRange),
      PRM_Template(PRM_FLT_J, 1, &vortexRadiusName, &vortexRadiusDefault, nullptr, &vortexRadiusRange),
      PRM_Template(PRM_FLT_J, 1, &vortexSuctionName, &vortexSuctionDefault, nullptr, &vortexSuctionRange),
      PRM_Template(PRM_FLT_J, 1, &coreRadiusName, &coreRadiusDefault, nullptr, &coreRadiusRange),
      PRM_Template(PRM_ORD, 1, &falloffName, &falloffDefault, &falloffMenu),
      PRM_Template(PRM_FLT_J, 1, &influenceName, &influenceDefault, nullptr, &influenceRange),
      PRM_Template(PRM_FLT_J, 1, &curlFreqName, &curlFreqDefault, nullptr, &curlFreqRange),
      PRM_Template(PRM_FLT_J, 1, &curlSpeedName, &curlSpeedDefault, nullptr, &curlSpeedRange),
      PRM_Template(PRM_INT_J, 1, &curlOctavesName, &curlOctavesDefault, nullptr, &curlOctavesRange),
      PRM_Template(PRM_TOGGLE, 1, &treatAsWindName, &onDefault),
      PRM_Template(PRM_FLT_J, 1, &airResistanceName, &airResistanceDefault, nullptr, &airResistanceRange),
      PRM_Template(PRM_FLT_J, 1, &followName, &followDefault, nullptr, &curveScaleRange),
      PRM_Template(PRM_FLT_J, 1, &suctionName, &suctionDefault, nullptr, &curveScaleRange),
      PRM_Template(PRM_FLT_J, 1, &orbitName, &zeroDefault, nullptr, &curveScaleRange),
      PRM_Template(PRM_FLT_J, 1, &inheritName, &zeroDefault, nullptr, &curveScaleRange),
      PRM_Template(PRM_FLT_J, 1, &curveRadiusName, &curveRadiusDefault, nullptr, &curveRadiusRange),
      PRM_Template(PRM_FLT_J, 1, &maxSpeedName, &zeroDefault, nullptr, &maxSpeedRange),
      PRM_Template(PRM_MULTITYPE_RAMP_FLT, nullptr, 1, &globalFalloffName, &threeKeys, nullptr, &globalFalloffSpare),
      PRM_Template(PRM_MULTITYPE_RAMP_FLT, nullptr, 1, &followFalloffName, &twoKeys, nullptr, &followFalloffSpare),
      PRM_Template(PRM_MULTITYPE_RAMP_FLT, nullptr, 1, &suctionFalloffName, &twoKeys, nullptr, &suctionFalloffSpare),
      PRM_Template(PRM_MULTITYPE_RAMP_FLT, nullptr, 1, &orbitFalloffName, &twoKeys, nullptr, &orbitFalloffSpare),
      PRM_Template(PRM_MULTITYPE_RAMP_FLT, nullptr, 1, &velFalloffName, &twoKeys, nullptr, &velFalloffSpare),
      PRM_Template(PRM_MULTITYPE_RAMP_FLT, nullptr, 1, &radiusAlongName, &twoKeys, nullptr, &radiusAlongSpare),
      PRM_Template(PRM_MULTITYPE_RAMP_FLT, nullptr, 1, &forceAlongName, &twoKeys, nullptr, &forceAlongSpare),
      PRM_Template(PRM_TOGGLE, 1, &useBoundsName, &offDefault),
      PRM_Template(PRM_FLT_J, 1, &boundsRadiusName, &boundsRadiusDefault, nullptr, &boundsRadiusRange),
      PRM_Template(PRM_HEADING, 1, &maskSepName),
      PRM_Template(PRM_TOGGLE, 1, &affectFlipName, &onDefault),
      PRM_Template(PRM_TOGGLE, 1, &affectWwName, &onDefault),
      PRM_Template(PRM_FLT_J, 1, &wwScaleName, &wwScaleDefault, nullptr, &wwScaleRange),
      PRM_Template(PRM_TOGGLE, 1, &showGuideName, &onDefault),
      PRM_Template(),
  };
  return templates;
}

// Creates a node on the heap and hands it to the caller, which takes over its lifetime.
OP_Node *SOP_OndrixForce::myConstructor(OP_Network *net, const char *name, OP_Operator *op) {
  return new SOP_OndrixForce(net, name, op);
}

// Managing data ids by hand puts a duty on every path of cookMySop: whatever it writes must have
// its id bumped, or the viewport and other caches keyed on the ids go on showing the old data.
SOP_OndrixForce::SOP_OndrixForce(OP_Network *net, const char *name, OP_Operator *op) : SOP_Node(net, name, op) {
  // The cook bumps the data ids of its output itself.
  mySopFlags.setManagesDataIDs(true);
}

SOP_OndrixForce::~SOP_OndrixForce() = default;

const char *SOP_OndrixForce::inputLabel(OP_InputIdx idx) const { return idx == 0 ? kInputLabels[0] : "Input"; }

// Shows and enables parameters according to the force type and three toggles, and returns true
// when any state really changed. Curve force has a parameter set of its own, so the transform,
// strength and bounds disappear for it.
bool SOP_OndrixForce::updateParmsFlags() {
  const fpreal t = CHgetEvalTime();
  const exint k = evalInt("force_type", 0, t);
  const bool useBounds = evalInt("use_bounds", 0, t) != 0;
  const bool affectWw = evalInt("affect_ww", 0, t) != 0;
  bool changed = false;
  // Per group of the rules, in their order: every visibility call, then every enable call.
  auto apply = [&](std::initializer_list<const char *> parms, bool visible, bool enabled) {
    // The compound assignment evaluates its right side every time. Written with a short-circuiting
    // ||, the calls after the first change would be skipped and their parameters left in the old
    // state.
    for (const char *parm : parms) changed |= setVisibleState(parm, visible);
    for (const char *parm : parms) changed |= enableParm(parm, enabled);
  };
  apply({"t", "r", "strength", "use_bounds"}, k != 4, k != 4);
  // Hidden only for curve force. With the bounds toggle off the radius stays in view but greyed
  // out, so the layout does not jump when the toggle is flipped.
  apply({"bounds_radius"}, k != 4, k != 4 && useBounds);
  apply({"wind_drag"}, k == 0, k == 0);
  apply({"vortex_radius", "vortex_suction"}, k == 1, k == 1);
  apply({"core_radius", "falloff_mode", "influence_radius"}, k == 2, k == 2);
  apply({"curl_freq", "curl_speed", "curl_octaves"}, k == 3, k == 3);
  const bool treatAsWind = evalInt("curve_treat_as_wind", 0, t) != 0;
  apply({"curve_treat_as_wind", "curve_follow_scale", "curve_suction_scale", "curve_orbit_scale",
         "curve_inherit_vel_scale", "curve_radius", "curve_max_speed", "curve_global_falloff",
         "curve_follow_falloff", "curve_suction_falloff", "curve_orbit_falloff", "curve_vel_falloff",
         "curve_radius_along", "curve_force_along"},
        k == 4, k == 4);
  // Follows the same pattern as the bounds radius: shown for every curve force, but editable only
  // while the force is treated as wind.
  apply({"curve_air_resistance"}, k == 4, k == 4 && treatAsWind);
  // Only the enabled state changes here, since the whitewater scale applies to all force types and
  // stays visible.
  changed |= enableParm("ww_scale", affectWw);
  return changed;
}

namespace {

// The 12 edges of a box as corner pairs: bottom loop, top loop, verticals.
const int32 kBoxEdges[24] = {0, 1, 1, 2, 2, 3, 3, 0, 4, 5, 5, 6, 6, 7, 7, 4, 0, 4, 1, 5, 2, 6, 3, 7};

// v, or c when v is smaller or not a number.
float atLeast(float v, float c) { return v >= c ? v : c; }

// What the cook needs beside the stamped values: the numeric type, which selects the branch and
// the shapes, and whether anything more than the primary geometry is drawn.
struct ForceSetup {
  exint type;  // force_type menu index
  bool guides;
};

// Fills values from the node's parameters at time t (every parameter for every type,
// show_guide last) and sets type and dir.
ForceSetup readForce(const SOP_Node &node, fpreal t, int thread, StampValues &values) {
  auto flt = [&](const char *parm, int vi = 0) { return static_cast<float>(node.evalFloatT(parm, vi, t, thread)); };
  auto integer = [&](const char *parm) { return node.evalIntT(parm, 0, t, thread); };
  // Runs before the assignments, so nothing it writes can replace a value read from a parameter.
  initStampValues(values);
  const exint k = integer("force_type");
  for (int i = 0; i < 3; ++i) values.pos[i] = flt("t", i);
  const float rotate[3] = {flt("r", 0), flt("r", 1), flt("r", 2)};
  values.strength = flt("strength");
  values.drag = atLeast(flt("wind_drag"), 0.0f);
  const float vortexRadius = atLeast(flt("vortex_radius"), 0.01f);
  values.suction = flt("vortex_suction");
  values.core_radius = atLeast(flt("core_radius"), 0.005f);
  // The clamp happens in the wide integer type before the narrowing cast, so a huge value ends at
  // 2 instead of wrapping to some other number.
  values.falloff = static_cast<int32>(std::clamp<exint>(integer("falloff_mode"), 0, 2));
  const float influenceRadius = atLeast(flt("influence_radius"), 0.0f);
  // Two parameters share one field. A vortex takes vortex_radius (0.75 by default) and every other
  // type takes influence_radius (0 by default), so a reader of radius has to know the type.
  values.radius = k == 1 ? vortexRadius : influenceRadius;
  values.freq = atLeast(flt("curl_freq"), 0.01f);
  values.speed = flt("curl_speed");
  values.octaves = static_cast<int32>(std::clamp<exint>(integer("curl_octaves"), 1, 3));
  values.curve_treat_as_wind = integer("curve_treat_as_wind") != 0;
  values.curve_air_resistance = atLeast(flt("curve_air_resistance"), 0.0f);
  values.curve_follow = flt("curve_follow_scale");
  values.curve_suction = flt("curve_suction_scale");
  values.curve_orbit = flt("curve_orbit_scale");
  values.curve_inherit_vel = flt("curve_inherit_vel_scale");
  values.curve_radius = atLeast(flt("curve_radius"), 0.001f);
  values.curve_max_speed = atLeast(flt("curve_max_speed"), 0.0f);
  // The position of a name is its row in values.luts. The cook reads row 5 as the radius-along
  // table for the rings, so a reordering here would shape them by another ramp.
  static const char *const kRamps[7] = {"curve_global_falloff", "curve_follow_falloff", "curve_suction_falloff",
                                        "curve_orbit_falloff",  "curve_vel_falloff",    "curve_radius_along",
                                        "curve_force_along"};
  for (int row = 0; row < 7; ++row) evalRampToLut64(&node, kRamps[row], t, values.luts[row]);
  values.use_bounds = integer("use_bounds") != 0;
  values.bounds_radius = atLeast(flt("bounds_radius"), 0.01f);
  values.affect_flip = integer("affect_flip") != 0;
  values.affect_ww = integer("affect_ww") != 0;
  values.ww_scale = atLeast(flt("ww_scale"), 0.0f);
  const bool guides = integer("show_guide") != 0;

  // Direction: the rotation's image of +Z for wind, of +Y for the other types.
  UT_XformOrder order;
  // Scale, rotate, translate with X, then Y, then Z rotation. Only the rotation is filled in
  // below, with unit scale and no translation, so the rows of the matrix are the images of the
  // axes.
  order.reorder(UT_XformOrder::SRT, UT_XformOrder::XYZ);
  UT_Matrix4D xform;
  xform.identity();
  xform.xform(order, 0, 0, 0, rotate[0], rotate[1], rotate[2], 1, 1, 1, 0, 0, 0);
  // Houdini multiplies row vectors from the left, so row 2 is where +Z ends up and row 1 where +Y
  // does. A wind rotated by (0, 90, 0) therefore blows along +X, while the same rotation leaves
  // the axis of a vortex on +Y.
  const int row = k > 0 ? 1 : 2;
  const double d[3] = {xform(row, 0), xform(row, 1), xform(row, 2)};
  const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // The length is tested with a comparison that fails for a value that is not a number, so a
  // broken rotation falls back to the unrotated axis and dir is still a unit vector.
  for (int i = 0; i < 3; ++i)
    values.dir[i] = length > 1e-8 ? static_cast<float>(d[i] / length) : (i == row ? 1.0f : 0.0f);

  // Indices outside the menu still give a type: 4 and above count as curve force and negative ones
  // as wind. The branches of drawForce and guideColor agree with this.
  values.type = k >= 4 ? "curve_force" : k == 1 ? "vortex" : k == 2 ? "point_gravity" : k == 3 ? "curl_noise" : "wind";
  return {k, guides};
}

// The primary polyline first, then with the guide flag the type's other guides.
void drawForce(exint k, bool guides, const StampValues &values, GuideBuffers &g) {
  // Each branch begins with a single segment, and the cook stamps only the first primitive as the
  // force. Nothing may be appended before that segment.
  const UT_Vector3F pos(values.pos), dir(values.dir);
  if (k == 1) {  // vortex
    // Half the length of the axis line. The default radius 0.75 gives 0.375, while a radius of 0.5
    // would give 0.25 and is raised to 0.35, so a small vortex can still be seen.
    const float h = std::max(0.35f, 0.5f * values.radius);
    appendSegment(g, pos - dir * h, pos + dir * h);
    // Leaving here also skips the bounds rings at the end of the function, so with guides off the
    // output is the primary segment alone.
    if (!guides) return;
    UT_Vector3F u, v;
    makeBasis(dir, u, v);
    appendCircleLoop(g, pos - dir * (0.35f * h), u, v, values.radius, 24);
    appendCircleLoop(g, pos + dir * (0.35f * h), u, v, values.radius, 24);
  } else if (k == 2) {  // point gravity
    // A fixed mark 0.24 high along world Y. It ignores dir, so the rotation does not turn it.
    appendSegment(g, pos - UT_Vector3F(0, 0.12f, 0), pos + UT_Vector3F(0, 0.12f, 0));
    if (!guides) return;
    const UT_Vector3F x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    appendCircleLoop(g, pos, x, y, values.core_radius, 20);
    appendCircleLoop(g, pos, x, z, values.core_radius, 20);
    appendCircleLoop(g, pos, y, z, values.core_radius, 20);
    // With no influence radius the arrows get a length from the core. The default core 0.15 gives
    // max(0.5, 0.45) = 0.5, and the inner end sits at 1.15 * 0.15 = 0.1725, just outside the core
    // rings.
    const float length = values.radius > 0 ? values.radius : std::max(0.5f, 3.0f * values.core_radius);
    const float inner = std::max(0.05f, 1.15f * values.core_radius);
    // Attraction points in (tail on the farther end), repulsion out, whichever of the
    // two distances is larger.
    const float farther = std::max(length, inner), nearer = std::min(length, inner);
    // Six arrows, one on each side of every world axis. With an influence radius of 0.1 and the
    // default core, the inner distance 0.1725 is the larger one, and sorting the two keeps the
    // direction of the arrows right even then.
    for (const UT_Vector3F &axis : {x, -x, y, -y, z, -z}) {
      const UT_Vector3F out = pos + axis * farther, in = pos + axis * nearer;
      // Zero strength counts as attraction, the same test that guideColor uses, so arrows and
      // colour agree.
      if (values.strength >= 0)
        appendArrow(g, out, in, true);
      else
        appendArrow(g, in, out, true);
    }
    if (values.radius > 0) appendSphereRings(g, pos, values.radius, 24);
  } else if (k == 3) {  // curl noise
    // Half the size of everything drawn for this type: the bounds radius when bounds are on, else
    // a box reaching 0.45 from the centre. The primary segment is half of this value long.
    const float s = values.use_bounds ? values.bounds_radius : 0.45f;
    appendSegment(g, pos - dir * (0.25f * s), pos + dir * (0.25f * s));
    if (!guides) return;
    if (values.use_bounds) {
      appendSphereRings(g, pos, values.bounds_radius, 24);
    } else {
      static const float kCorners[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1},
                                           {-1, 1, -1},  {1, 1, -1},  {1, 1, 1},  {-1, 1, 1}};
      // Corner numbers in kBoxEdges start at 0, so they are shifted by the number of points
      // already buffered, which has to be read before the corners are appended.
      const int32 m = static_cast<int32>(g.points.size());
      for (const auto &c : kCorners) g.points.append(pos + UT_Vector3F(c[0] * s, c[1] * s, c[2] * s));
      for (int32 e : kBoxEdges) g.vertices.append(m + e);
      g.counts.append(2, 12);
    }
    // Read again, because the rings or the box above have added points.
    const int32 m = static_cast<int32>(g.points.size());
    const float r = 0.28f * s;
    // A wavy line of 20 points along world X, from -0.6 s to 0.6 s. The angle runs from 0 to 3 pi,
    // and Z turns at 0.7 of the rate of Y, so the line wanders instead of forming a regular helix.
    // For s = 0.45 it spans -0.27 to 0.27 with a swing of 0.126.
    for (int32 j = 0; j < 20; ++j) {
      const float f = static_cast<float>(j) / 19.0f;
      const float a = f * 2.0f * static_cast<float>(M_PI) * 1.5f;
      g.points.append(pos + UT_Vector3F(s * (1.2f * f - 0.6f), r * std::sin(a), r * std::cos(0.7f * a)));
      g.vertices.append(m + j);
    }
    g.counts.append(20);
    return;  // bounds are drawn above
  } else {  // wind
    // A quarter of the strength's size, held between 0.45 and 2.5. Strength 5 gives 1.25, strength
    // 1 is raised to 0.45, and from 10 upward the length no longer grows.
    const float length = std::min(2.5f, std::max(0.45f, 0.25f * std::fabs(values.strength)));
    const float signedLength = values.strength < 0 ? -length : length;
    // The primary segment follows dir whatever the sign of the strength. The sign shows only in
    // the arrow head below, which is drawn without a shaft.
    appendSegment(g, pos, pos + dir * length);
    if (!guides) return;
    appendArrow(g, pos, pos + dir * signedLength, false);
  }
  // Reached by vortex, point gravity and wind, and only with guides on.
  if (values.use_bounds) appendSphereRings(g, pos, values.bounds_radius, 24);
}

// The strength matters only for point gravity, where attraction and repulsion get different
// colours. The other types ignore it.
UT_Vector3F guideColor(exint k, float strength) {
  if (k >= 4) return {0.62f, 0.4f, 1.0f};
  if (k == 1) return {1.0f, 0.58f, 0.12f};
  if (k == 2) return strength >= 0 ? UT_Vector3F(0.96f, 0.22f, 0.86f) : UT_Vector3F(1.0f, 0.35f, 0.55f);
  if (k == 3) return {0.22f, 0.92f, 0.38f};
  return {0.15f, 0.9f, 1.0f};
}

// Appends the buffered points in one block and the polylines (open) in another; returns
// the first new primitive, and the first new point in first_point.
GA_Offset appendGuideGeometry(GU_Detail &gdp, const GuideBuffers &g, GA_Offset &first_point) {
  // The vertex numbers in the buffer count from 0 and are taken relative to first_point, so the
  // same buffer can go into an empty detail or behind copied input geometry.
  const GA_Size n = g.points.size();
  first_point = gdp.appendPointBlock(n);
  GA_RWHandleV3(gdp.getP()).setBlock(first_point, n, g.points.data());
  gdp.getP()->bumpDataId();
  return GEO_PrimPoly::buildBlock(&gdp, first_point, n, g.counts, g.vertices.data(), false);
}

// Puts every primitive into the group ondrix_guides, unless the name is taken.
void groupGuides(GU_Detail &gdp) {
  // Membership is set for all primitives at once, so this has to run after the last guide is
  // appended. For a curve force the group therefore holds the input curves too.
  if (GA_PrimitiveGroup *group = gdp.newPrimitiveGroup("ondrix_guides")) {
    group->makeConstant(true);
    group->bumpDataId();
  }
}

// Positions along a curve primitive and the radius at each: a polygon's vertices (its
// closing edge not followed) with the radius attribute where it is finite and positive,
// else 32 samples of a NURBS or Bezier curve with the node's radius. False for any other
// primitive or fewer than 2 vertices.
bool samplePath(const GU_Detail &gdp, const GEO_Primitive &prim, const GA_ROHandleF &radius, float curveRadius,
                std::vector<UT_Vector3F> &points, std::vector<float> &radii) {
  // Emptied on every call, so the caller can reuse the same two vectors from one primitive to the
  // next.
  points.clear();
  radii.clear();
  const GA_PrimitiveTypeId type = prim.getTypeId();
  if (prim.getVertexCount() < 2) return false;
  if (type == GEO_PRIMPOLY) {
    for (GA_Size i = 0; i < prim.getVertexCount(); ++i) {
      const GA_Offset pt = prim.getPointOffset(i);
      points.push_back(gdp.getPos3(pt));
      // A missing attribute reads as 0, which the test below rejects together with negative,
      // infinite and undefined values. All of them end up with the node's radius.
      const float r = radius.isValid() ? radius.get(pt) : 0.0f;
      radii.push_back(std::isfinite(r) && r > 0 ? r : curveRadius);
    }
    return true;
  }
  if (type != GEO_PRIMNURBCURVE && type != GEO_PRIMBEZCURVE) return false;
  for (int j = 0; j < 32; ++j) {
    // The point on the curve in space (a rational curve's weights divided out).
    UT_Vector4 p(0, 0, 0, 1);
    // The parameter runs from 0 to 1 with both ends included, hence the 31. A failed evaluation
    // can leave some samples in the vectors, so the caller must not use them after false.
    if (prim.evaluatePoint(p, static_cast<fpreal>(j) / 31.0) != 0) return false;
    points.push_back(UT_Vector3F(p[0], p[1], p[2]));
    radii.push_back(curveRadius);
  }
  return true;
}

// Nine rings of 16 segments at 0, 1/8 .. 1 of the path's length, across it, their radii
// the path's radius scaled by the radius-along table.
void appendRings(GuideBuffers &g, const std::vector<UT_Vector3F> &points, const std::vector<float> &radii,
                 const float (&radiusAlong)[64]) {
  // Needs at least two points, which samplePath ensures whenever it returns true. With none, n - 1
  // would wrap around.
  const size_t n = points.size();
  std::vector<float> cumulative(n, 0.0f);
  for (size_t i = 1; i < n; ++i) cumulative[i] = cumulative[i - 1] + (points[i] - points[i - 1]).length();
  const float total = cumulative[n - 1];
  for (int k = 0; k <= 8; ++k) {
    const float t = 0.125f * static_cast<float>(k);
    const float target = t * total;
    // Finds the segment that contains the target length and stops at n - 2, so s + 1 is always a
    // valid index. With running lengths 0, 1, 3 and target 1.5 it moves to s = 1, and the fraction
    // below becomes 0.5 / 2 = 0.25.
    size_t s = 0;
    while (s + 2 < n && !(target <= cumulative[s + 1])) ++s;
    const float span = cumulative[s + 1] - cumulative[s];
    // A segment of almost no length takes its start point instead of dividing by nearly zero. The
    // clamp catches rounding at the ends.
    const float f = std::clamp(span > 1e-6f ? (target - cumulative[s]) / span : 0.0f, 0.0f, 1.0f);
    const UT_Vector3F edge = points[s + 1] - points[s];
    const UT_Vector3F centre = points[s] + edge * f;
    const float edgeLength = edge.length();
    // Coincident points give no direction, so the ring then stands across world X.
    const UT_Vector3F axis = edgeLength > 1e-6f ? edge / edgeLength : UT_Vector3F(1, 0, 0);
    // Maps the share of the length onto the 64 table entries. At t = 0.5, x is 31.5 and the result
    // is the mean of entries 31 and 32. At t = 1 the index is 63, and the upper neighbour is held
    // there too.
    const float x = std::clamp(63.0f * t, 0.0f, 63.0f);
    const int i = static_cast<int>(std::floor(x));
    const float along =
        std::max(0.0f, radiusAlong[i] + (radiusAlong[std::min(i + 1, 63)] - radiusAlong[i]) * (x - static_cast<float>(i)));
    const float base = radii[s] + (radii[s + 1] - radii[s]) * f;
    UT_Vector3F u, v;
    makeBasis(axis, u, v);
    // The floor keeps a ring from collapsing to a point where the table reaches 0.
    appendCircleLoop(g, centre, u, v, std::max(0.001f, base * along), 16);
  }
}

}  // namespace

// Reads the parameters once, then takes one of two paths. Types below 4 replace the geometry with
// freshly drawn guides, while a curve force copies its input and adds rings behind it. Both finish
// by stamping the primary primitives and bumping the data ids.
OP_ERROR SOP_OndrixForce::cookMySop(OP_Context &context) {
  StampValues values;
  const ForceSetup setup = readForce(*this, context.getTime(), context.getThread(), values);
  const UT_Vector3F color = guideColor(setup.type, values.strength);
  GuideBuffers guides;

  if (setup.type < 4) {
    gdp->clearAndDestroy();
    drawForce(setup.type, setup.guides, values, guides);
    GA_Offset firstPoint;
    const GA_Offset primary = appendGuideGeometry(*gdp, guides, firstPoint);
    if (setup.guides) {
      // Added only with guides on, so the bare primary segment carries no colour.
      GA_RWHandleV3 cd(gdp->addFloatTuple(GA_ATTRIB_POINT, "Cd", 3, GA_Defaults(1.0f)));
      if (cd.isValid()) {
        const std::vector<UT_Vector3F> colors(guides.points.size(), color);
        cd.setBlock(firstPoint, static_cast<GA_Size>(colors.size()), colors.data());
        cd.bumpDataId();
      }
      groupGuides(*gdp);
    }
    // The range excludes its end, so it covers exactly the segment that drawForce appended first.
    // The other guides are outside it.
    stampPrimitiveAttributes(*gdp, values, primary, primary + 1);
    gdp->bumpDataIdsForAddOrRemove(true, true, true);
    return error();
  }

  // Curve force: the input's curves are the force; rings show it.
  if (!getInput(0)) {
    // An unconnected input leads to empty geometry and a warning, not an error.
    gdp->clearAndDestroy();
    gdp->bumpDataIdsForAddOrRemove(true, true, true);
    addWarning(SOP_MESSAGE, "Curve Force requires a guide curve connected to Input 0.");
    return error();
  }
  // A cook starts with the last output: one that fails leaves none.
  OP_AutoLockInputs inputs(this);
  // The input is locked before it is copied, and a failed lock skips the copy. The lock object
  // releases the input on every return from here on.
  if (inputs.lock(context) >= UT_ERROR_ABORT || duplicateSource(0, context, gdp, true) >= UT_ERROR_ABORT) {
    gdp->clearAndDestroy();
    gdp->bumpDataIdsForAddOrRemove(true, true, true);
    return error();
  }

  // width wins when both attributes exist, and pscale is looked up only without it. If neither is
  // found the handle is invalid, and samplePath uses the node's radius.
  const GA_Attribute *radiusAttrib = gdp->findNumericTuple(GA_ATTRIB_POINT, "width", 1);
  if (!radiusAttrib) radiusAttrib = gdp->findNumericTuple(GA_ATTRIB_POINT, "pscale", 1);
  const GA_ROHandleF radius(radiusAttrib);
  bool anyCurve = false;
  std::vector<UT_Vector3F> points;
  std::vector<float> radii;
  // The walk runs even with guides off, because it also decides whether the warning below is due.
  // Rings go into the buffer and not into gdp, so the primitives are not changed while they are
  // iterated.
  for (GA_Iterator it(gdp->getPrimitiveRange()); !it.atEnd(); ++it) {
    const GEO_Primitive *prim = gdp->getGEOPrimitive(*it);
    if (!samplePath(*gdp, *prim, radius, values.curve_radius, points, radii)) continue;
    anyCurve = true;
    if (setup.guides) appendRings(guides, points, radii, values.luts[5]);
  }
  if (!anyCurve)
    addWarning(SOP_MESSAGE, "Curve Force requires at least one polyline or spline curve primitive on Input 0.");

  // Every copied primitive is primary, holes in the copied offsets included.
  const GA_Offset primaryEnd = gdp->getPrimitiveMap().offsetSize();
  // The end of the primary range was taken just above, before any ring is appended. Taken later,
  // it would count the rings as part of the force.
  if (setup.guides) {
    GA_Offset firstPoint;
    if (guides.points.size() > 0) appendGuideGeometry(*gdp, guides, firstPoint);
    // An existing Cd from the input is reused, and its values are overwritten on all points, those
    // of the copied curves included.
    GA_Attribute *cdAttrib = gdp->findFloatTuple(GA_ATTRIB_POINT, "Cd", 3);
    if (!cdAttrib) cdAttrib = gdp->addFloatTuple(GA_ATTRIB_POINT, "Cd", 3, GA_Defaults(1.0f));
    GA_RWHandleV3 cd(cdAttrib);
    if (cd.isValid()) {
      // Goes point by point, since the offsets of copied geometry can have holes that a single
      // block write would not respect.
      for (GA_Iterator it(gdp->getPointRange()); !it.atEnd(); ++it) cd.set(*it, color);
      cd.bumpDataId();
    }
    groupGuides(*gdp);
  }
  stampPrimitiveAttributes(*gdp, values, 0, primaryEnd);
  gdp->bumpDataIdsForAddOrRemove(true, true, true);
  return error();
}

}  // namespace Maelo_Ondrix
