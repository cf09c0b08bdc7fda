// The force node's class, parameters, parameter rules and ramp tables.
#include "SOP_OndrixForce.h"

#include <cmath>
#include <initializer_list>
#include <limits>

#include <CH/CH_Manager.h>
#include <PRM/PRM_Include.h>
#include <PRM/PRM_RampUtils.h>
#include <UT/UT_Ramp.h>
#include <UT/UT_WorkBuffer.h>

namespace Maelo_Ondrix {

namespace {

// Spare data of a float ramp whose default keys are (positions[i], values[i]) with one
// basis; new keys take that basis and the key controls start collapsed.
PRM_SpareData floatRampSpare(const float *positions, const float *values, int count, const char *basis) {
  UT_DoubleArray keyValues;
  UT_DoubleArray keyPositions;
  UT_StringArray keyBases;
  for (int i = 0; i < count; ++i) {
    keyValues.append(values[i]);
    keyPositions.append(positions[i]);
    keyBases.append(basis);
  }
  UT_WorkBuffer text;
  PRM_RampUtils::getRampDefaultString(text, keyValues, 1, &keyPositions, &keyBases);
  PRM_SpareData spare;
  spare.addTokenValue("rampfloatdefault", text.buffer());
  spare.addTokenValue("rampbasisdefault", basis);
  spare.addTokenValue("rampshowcontrolsdefault", "0");
  return spare;
}

PRM_SpareData makeFloatRampSpare3(float p0, float v0, float p1, float v1, float p2, float v2) {
  const float positions[3] = {p0, p1, p2};
  const float values[3] = {v0, v1, v2};
  return floatRampSpare(positions, values, 3, "monotonecubic");
}

PRM_SpareData makeFloatRampSpare(float p0, float v0, float p1, float v1) {
  const float positions[2] = {p0, p1};
  const float values[2] = {v0, v1};
  return floatRampSpare(positions, values, 2, "linear");
}

}  // namespace

const UT_StringHolder SOP_OndrixForce::theSOPTypeName("maelo::ondrix_force");

const char *SOP_OndrixForce::kInputLabels[] = {"Guide Curve (Optional, for Curve Force)", nullptr};

PRM_Template *SOP_OndrixForce::buildTemplates() {
  static PRM_Name forceTypeName("force_type", "Force Type");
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
  static PRM_Range strengthRange(PRM_RANGE_UI, -50, PRM_RANGE_UI, 50);
  static PRM_Name windDragName("wind_drag", "Wind Drag");
  static PRM_Default windDragDefault(1);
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
  static PRM_Default threeKeys(3);
  static PRM_Default twoKeys(2);
  static PRM_SpareData globalFalloffSpare = makeFloatRampSpare3(0.0f, 1.0f, 0.6f, 0.85f, 1.0f, 0.0f);
  static PRM_SpareData followFalloffSpare = makeFloatRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData suctionFalloffSpare = makeFloatRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData orbitFalloffSpare = makeFloatRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData velFalloffSpare = makeFloatRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData radiusAlongSpare = makeFloatRampSpare(0.0f, 1.0f, 1.0f, 1.0f);
  static PRM_SpareData forceAlongSpare = makeFloatRampSpare(0.0f, 1.0f, 1.0f, 1.0f);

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

OP_Node *SOP_OndrixForce::myConstructor(OP_Network *net, const char *name, OP_Operator *op) {
  return new SOP_OndrixForce(net, name, op);
}

SOP_OndrixForce::SOP_OndrixForce(OP_Network *net, const char *name, OP_Operator *op) : SOP_Node(net, name, op) {
  // The cook bumps the data ids of its output itself.
  mySopFlags.setManagesDataIDs(true);
}

SOP_OndrixForce::~SOP_OndrixForce() = default;

const char *SOP_OndrixForce::inputLabel(OP_InputIdx idx) const { return idx == 0 ? kInputLabels[0] : "Input"; }

void SOP_OndrixForce::getDefaultState(UT_String &default_state_name) { default_state_name = "maelo_ondrix_force"; }

bool SOP_OndrixForce::updateParmsFlags() {
  const fpreal t = CHgetEvalTime();
  const exint k = evalInt("force_type", 0, t);
  const bool useBounds = evalInt("use_bounds", 0, t) != 0;
  const bool affectWw = evalInt("affect_ww", 0, t) != 0;
  bool changed = false;
  // Per group of the rules, in their order: every visibility call, then every enable call.
  auto apply = [&](std::initializer_list<const char *> parms, bool visible, bool enabled) {
    for (const char *parm : parms) changed |= setVisibleState(parm, visible);
    for (const char *parm : parms) changed |= enableParm(parm, enabled);
  };
  apply({"t", "r", "strength", "use_bounds"}, k != 4, k != 4);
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
  apply({"curve_air_resistance"}, k == 4, k == 4 && treatAsWind);
  changed |= enableParm("ww_scale", affectWw);
  return changed;
}

OP_ERROR SOP_OndrixForce::cookMySop(OP_Context &) {
  // The force cook replaces this; until then the node outputs nothing.
  gdp->clearAndDestroy();
  return error();
}

void evalRampToLut64(const SOP_Node *node, const char *parm, double time, float *out) {
  const PRM_Parm *rampParm = node && parm && node->getParmList() ? node->getParmList()->getParmPtr(parm) : nullptr;
  if (!rampParm) {
    for (int i = 0; i < 64; ++i) out[i] = 1.0f;
    return;
  }
  UT_Ramp ramp;
  node->updateRampFromMultiParm(time, *rampParm, ramp);
  for (int i = 0; i < 64; ++i) {
    float values[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    ramp.rampLookup(static_cast<double>(i) / 63.0, values);
    const float v = values[0];
    out[i] = std::fabs(v) <= std::numeric_limits<float>::max() ? v : 1.0f;
  }
}

}  // namespace Maelo_Ondrix
