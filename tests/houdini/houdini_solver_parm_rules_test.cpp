// The solver node's enabling rules against a data file typed from their table: for a
// list of switch states, the state each governed parameter gets through enableParm, no
// call for any other parameter, and nothing hidden.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "solver/SOP_OndrixSolver.h"
#include "enable_rules_check.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;

using enable_rules::State;

// An entry holds a label and only the switches it sets, so "defaults" has an empty list. A rule is
// exercised both ways only if entries here drive its switches to both outcomes; a new switch or
// menu item therefore needs an entry too.
std::vector<State> states() {
  std::vector<State> out = {{"defaults", {}}, {"enable off", {{"enable", 0}}}};
  // Each switch flipped alone (menus to another item).
  const std::pair<const char *, int> flipped[] = {
      {"narrow_band", 1},           {"enable_ww", 1},          {"ww_enable_bubbles", 0},
      {"ww_enable_foam", 0},        {"ww_enable_spray", 1},    {"domain_autofit", 1},
      {"domain_custom", 1},         {"reseed", 0},             {"emit_mode", 1},
      {"enable_sink", 0},           {"use_input_collider", 0}, {"output_mode", 1},
      {"enable_surface_tension", 1}, {"color_mode", 3},        {"ww_color_mode", 1},
      {"ww_visualize_emission", 1}, {"enable_air_advect", 1},  {"trim_domain_bounds", 1},
      {"trim_bounds_mode", 3},      {"vel_smooth_enable", 1},  {"vel_smooth_visualize", 1},
      {"cache_mode", 1},            {"enable_gravity", 0},     {"enable_input_forces", 0},
      {"enable_vdb_fields", 0},
  };
  // Each entry carries a single pair, so no two flips mix; "reseed flipped" sets just reseed to 0.
  // The number in the table has to differ from the parameter's default, or the entry merely
  // repeats "defaults".
  for (const auto &f : flipped) out.push_back({std::string(f.first) + " flipped", {f}});
  // The flips above set one of these two switches at a time; the four combinations also cover both
  // on and both explicitly off.
  for (int custom = 0; custom < 2; ++custom)
    for (int autofit = 0; autofit < 2; ++autofit)
      out.push_back({"custom " + std::to_string(custom) + " autofit " + std::to_string(autofit),
                     {{"domain_custom", custom}, {"domain_autofit", autofit}}});
  for (int mode = 0; mode < 3; ++mode) out.push_back({"output_mode " + std::to_string(mode), {{"output_mode", mode}}});
  // Whitewater is on in all five entries, unlike the single ww_color_mode flip above, which leaves
  // enable_ww unset.
  for (int mode = 0; mode < 5; ++mode)
    out.push_back({"ww_color_mode " + std::to_string(mode), {{"enable_ww", 1}, {"ww_color_mode", mode}}});
  // Both values are written out, so this case does not depend on the default of enable_ww.
  out.push_back({"emission preview without whitewater", {{"ww_visualize_emission", 1}, {"enable_ww", 0}}});
  // Whitewater on with its own switches flipped, so that every rule is seen both ways.
  out.push_back({"whitewater without sink", {{"enable_ww", 1}, {"enable_sink", 0}}});
  out.push_back({"whitewater with air advection", {{"enable_ww", 1}, {"enable_air_advect", 1}}});
  out.push_back({"whitewater states flipped",
                 {{"enable_ww", 1}, {"ww_enable_bubbles", 0}, {"ww_enable_foam", 0}, {"ww_enable_spray", 1}}});
  out.push_back({"mesh with velocity smoothing", {{"output_mode", 1}, {"vel_smooth_enable", 1}}});
  out.push_back({"mesh with smoothing preview", {{"output_mode", 1}, {"vel_smooth_visualize", 1}}});
  // Eight entries, from "trimming 0 mode 0" to "trimming 1 mode 3", each with output_mode at 1, so
  // that the trim mode is seen with trimming both off and on.
  for (int trim = 0; trim < 2; ++trim)
    for (int mode = 0; mode < 4; ++mode)
      out.push_back({"trimming " + std::to_string(trim) + " mode " + std::to_string(mode),
                     {{"output_mode", 1}, {"trim_domain_bounds", trim}, {"trim_bounds_mode", mode}}});
  return out;
}

using HoudiniSolverParmRules = HoudiniSession;

TEST_F(HoudiniSolverParmRules, EnabledStatesFollowTheRulesTable) {
  enable_rules::expectRulesHold("maelo::ondrix_solver", "solver_enable_rules.tsv", states(),
                                {"enable", "reset_sim", "start_frame", "dx", "narrow_band", "min_substeps",
                                 "max_substeps", "flip_pic_blend", "velocity_smoothing", "wall_friction", "reseed",
                                 "enable_ww", "output_mode", "full_res_render"});
}

// The calls build on each other: each one compares with the states left by the call before. A
// change must answer true once, and the repeated call must answer false, which shows that the new
// states were kept.
TEST_F(HoudiniSolverParmRules, AnswersWhetherAnyStateChanged) {
  OP_Node *node = create("maelo::ondrix_solver");
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());  // the read-only texts are greyed out
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("narrow_band", 0, 0.0, 1);
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  // The call just before answered false, so a true here could come only from dx.
  node->setInt("dx", 0, 0.0, 1);  // an ungoverned value changes no state
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("enable", 0, 0.0, 0);
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
}

}  // namespace
