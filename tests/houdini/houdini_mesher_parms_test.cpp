// The mesher node's enabling rules against a data file typed from their table, whether a
// call reports a change, its input labels, and the mask-profile ramp sampled into the
// velocity-mask table.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mesher/SOP_OndrixMesher.h"
#include "enable_rules_check.h"

namespace {

using Maelo_Ondrix::SOP_OndrixMesher;
using enable_rules::State;

std::vector<State> states() {
  std::vector<State> out = {{"defaults", {}}, {"enable off", {{"enable", 0}}}, {"filtering off", {{"filtering", 0}}}};
  for (int mode = 0; mode < 4; ++mode) out.push_back({"source_mode " + std::to_string(mode), {{"source_mode", mode}}});
  for (int trim = 0; trim < 2; ++trim)
    for (int mode = 0; mode < 4; ++mode)
      out.push_back({"trim " + std::to_string(trim) + " mode " + std::to_string(mode),
                     {{"trim_domain_bounds", trim}, {"trim_bounds_mode", mode}}});
  for (const char *alone : {"vel_smooth_enable", "vel_smooth_visualize", "enable_vel_mask"})
    out.push_back({std::string(alone) + " alone", {{alone, 1}}});
  for (int mode = 0; mode < 3; ++mode) out.push_back({"color_mode " + std::to_string(mode), {{"color_mode", mode}}});
  return out;
}

using HoudiniMesherParms = HoudiniSession;

TEST_F(HoudiniMesherParms, EnabledStatesFollowTheRulesTable) {
  enable_rules::expectRulesHold("maelo::ondrix_mesher", "mesher_enable_rules.tsv", states(),
                                {"enable", "source_mode"});
}

TEST_F(HoudiniMesherParms, AnswersWhetherAnyStateChanged) {
  OP_Node *node = create("maelo::ondrix_mesher");
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());  // the telemetry text is greyed out
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("trim_domain_bounds", 0, 0.0, 1);
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setFloat("voxel_scale", 0, 0.0, 1.2);  // an ungoverning value changes no state
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("enable", 0, 0.0, 0);
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
}

TEST_F(HoudiniMesherParms, InputLabelsAndTheirFallback) {
  OP_Node *node = create("maelo::ondrix_mesher");
  EXPECT_STREQ(node->inputLabel(0), "Ondrix Solver / FLIP Particles");
  EXPECT_STREQ(node->inputLabel(1), "Collider Geometry (Polygons or VDB SDF, Optional)");
  EXPECT_STREQ(node->inputLabel(2), "Input");
  EXPECT_STREQ(node->inputLabel(-1), "Input");
  EXPECT_EQ(SOP_OndrixMesher::kInputLabels[2], nullptr);
}

TEST_F(HoudiniMesherParms, MaskRampSamplesIntoATableWithinZeroAndOne) {
  OP_Node *node = create("maelo::ondrix_mesher");
  const auto *sop = dynamic_cast<const SOP_Node *>(node);
  float lut[64];

  // The default profile falls from 1 to 0 and never rises.
  Maelo_Ondrix::evalMesherRampToLut64(sop, "vel_mask_ramp", 0.0, lut);
  EXPECT_EQ(lut[0], 1.0f);
  EXPECT_EQ(lut[63], 0.0f);
  for (int i = 1; i < 64; ++i) EXPECT_LE(lut[i], lut[i - 1]) << i;

  // Keys outside [0, 1]: the linear profile from 1.5 to -0.5, clamped.
  hdk_test_host::RampKey a, b;
  a.value[0] = 1.5;
  b.pos = 1.0;
  b.value[0] = -0.5;
  hdk_test_host::setRampKeys(*node, "vel_mask_ramp", {a, b});
  Maelo_Ondrix::evalMesherRampToLut64(sop, "vel_mask_ramp", 0.0, lut);
  for (int i = 0; i < 64; ++i) {
    const double v = 1.5 - 2.0 * i / 63.0;
    EXPECT_NEAR(lut[i], std::min(1.0, std::max(0.0, v)), 1e-6) << i;
  }
  EXPECT_EQ(lut[0], 1.0f);
  EXPECT_EQ(lut[63], 0.0f);

  // Values that are not numbers give 1; so does a missing ramp.
  a.value[0] = b.value[0] = std::numeric_limits<double>::quiet_NaN();
  hdk_test_host::setRampKeys(*node, "vel_mask_ramp", {a, b});
  for (const char *parm : {"vel_mask_ramp", "no_such_ramp"}) {
    SCOPED_TRACE(parm);
    for (float &v : lut) v = -7.0f;
    Maelo_Ondrix::evalMesherRampToLut64(sop, parm, 0.0, lut);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(lut[i], 1.0f) << i;
  }
}

}  // namespace
