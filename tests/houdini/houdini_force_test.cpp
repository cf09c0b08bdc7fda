// The force node's parameter rules and its ramp tables.
#include <cmath>
#include <limits>
#include <set>

#include "common/OndrixColorRamps.h"
#include "force/SOP_OndrixForce.h"
#include "houdini_test_support.h"

namespace {

using Maelo_Ondrix::evalRampToLut64;

// One combination of the force type and the three toggles that the rules depend on; expectedState
// reads nothing else of the node.
struct Switches {
  int type;
  bool useBounds;
  bool affectWw;
  bool treatAsWind;
};

// The rules as the force node's table states them: shown, enabled.
std::pair<bool, bool> expectedState(const std::string &p, const Switches &s) {
  const int k = s.type;
  static const std::set<std::string> curve = {
      "curve_treat_as_wind", "curve_follow_scale", "curve_suction_scale", "curve_orbit_scale",
      "curve_inherit_vel_scale", "curve_radius", "curve_max_speed", "curve_global_falloff", "curve_follow_falloff",
      "curve_suction_falloff", "curve_orbit_falloff", "curve_vel_falloff", "curve_radius_along",
      "curve_force_along"};
  if (p == "t" || p == "r" || p == "strength" || p == "use_bounds") return {k != 4, k != 4};
  // Visibility and enabling part here: for type 1 with use_bounds off the result is {true, false},
  // shown but greyed out, while type 4 hides it.
  if (p == "bounds_radius") return {k != 4, k != 4 && s.useBounds};
  if (p == "wind_drag") return {k == 0, k == 0};
  if (p == "vortex_radius" || p == "vortex_suction") return {k == 1, k == 1};
  if (p == "core_radius" || p == "falloff_mode" || p == "influence_radius") return {k == 2, k == 2};
  if (p == "curl_freq" || p == "curl_speed" || p == "curl_octaves") return {k == 3, k == 3};
  if (curve.count(p)) return {k == 4, k == 4};
  if (p == "curve_air_resistance") return {k == 4, k == 4 && s.treatAsWind};
  if (p == "ww_scale") return {true, s.affectWw};
  return {true, true};  // force_type, mask_sep, affect_flip, affect_ww, show_guide
}

using HoudiniForce = HoudiniSession;

// Walks 5 types times 8 switch settings and checks each parameter the node really has, so a
// parameter added to the node falls through to {true, true} until expectedState learns its rule.
TEST_F(HoudiniForce, ParameterRulesOverEveryTypeAndSwitch) {
  OP_Node *node = create("maelo::ondrix_force");
  const PRM_ParmList &parms = *node->getParmList();
  for (int type = 0; type < 5; ++type) {
    for (int bits = 0; bits < 8; ++bits) {
      // Each bit drives one switch: bits 5 is binary 101, so use_bounds and curve_treat_as_wind
      // are on and affect_ww is off.
      const Switches s{type, (bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
      SCOPED_TRACE(::testing::Message() << "type " << type << " switches " << bits);
      node->setInt("force_type", 0, 0, s.type);
      node->setInt("use_bounds", 0, 0, s.useBounds);
      node->setInt("affect_ww", 0, 0, s.affectWw);
      node->setInt("curve_treat_as_wind", 0, 0, s.treatAsWind);
      // The flags follow the values only once this has run, so it stands between setting the
      // switches and reading the visibility.
      node->updateParmsAndSpareParmsFlags();
      for (int i = 0; i < parms.getEntries(); ++i) {
        const std::string token = parms.getParmPtr(i)->getToken();
        const auto [visible, enabled] = expectedState(token, s);
        EXPECT_EQ(hdk_test_host::isParmVisible(*node, token.c_str()), visible) << token;
        EXPECT_EQ(hdk_test_host::isParmEnabled(*node, token.c_str()), enabled) << token;
      }
      EXPECT_FALSE(node->updateParmsAndSpareParmsFlags()) << "a repeat changes nothing";
    }
  }
  // The loops end on type 4, so going back to type 0 swaps the curve parameters for the others and
  // the update has to report a change.
  node->setInt("force_type", 0, 0, 0);
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());
}

TEST_F(HoudiniForce, DefaultRampTables) {
  OP_Node *node = create("maelo::ondrix_force");
  auto *sop = dynamic_cast<SOP_Node *>(node);
  float lut[64];
  evalRampToLut64(sop, "curve_global_falloff", 0.0, lut);
  EXPECT_EQ(lut[0], 1.0f);
  EXPECT_EQ(lut[63], 0.0f);
  for (int i = 1; i < 64; ++i) EXPECT_LE(lut[i], lut[i - 1]) << i;
  // Sample i sits at i / 63 of the ramp, so sample 38 is at about 0.603.
  EXPECT_GT(lut[38], 0.8f);  // near 1 up to 0.6 of the radius

  for (const char *ramp : {"curve_follow_falloff", "curve_suction_falloff", "curve_orbit_falloff",
                           "curve_vel_falloff", "curve_radius_along", "curve_force_along", "no_such_parm"}) {
    // Filled with a value no ramp here yields, so an entry left unwritten shows, also for the
    // parameter that does not exist.
    std::fill(lut, lut + 64, -7.0f);
    evalRampToLut64(sop, ramp, 0.0, lut);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(lut[i], 1.0f) << ramp << " " << i;
  }
}

TEST_F(HoudiniForce, NonFiniteRampSamplesBecomeOne) {
  OP_Node *node = create("maelo::ondrix_force");
  hdk_test_host::RampKey a, nan, b;
  a.pos = 0;
  a.value[0] = 0.5;
  nan.pos = 0.5;
  nan.value[0] = std::numeric_limits<double>::quiet_NaN();
  b.pos = 1;
  b.value[0] = 0.25;
  hdk_test_host::setRampKeys(*node, "curve_follow_falloff", {a, nan, b});
  float lut[64];
  evalRampToLut64(dynamic_cast<SOP_Node *>(node), "curve_follow_falloff", 0.0, lut);
  // The end samples sit on finite keys; every sample between interpolates the NaN key.
  EXPECT_EQ(lut[0], 0.5f);
  EXPECT_EQ(lut[63], 0.25f);
  // No sample hits the middle key exactly: 31 / 63 is about 0.492 and 32 / 63 about 0.508, so both
  // neighbours blend with NaN.
  for (int i = 1; i < 63; ++i) EXPECT_EQ(lut[i], 1.0f) << i;
}

TEST_F(HoudiniForce, InputLabels) {
  OP_Node *node = create("maelo::ondrix_force");
  EXPECT_STREQ(node->inputLabel(0), "Guide Curve (Optional, for Curve Force)");
  EXPECT_STREQ(node->inputLabel(1), "Input");
  // An index outside the inputs gets the general label.
  EXPECT_STREQ(node->inputLabel(-1), "Input");
}

}  // namespace
