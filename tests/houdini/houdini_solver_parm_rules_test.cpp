// The solver node's enabling rules against a data file typed from their table: for a
// list of switch states, the state each governed parameter gets through enableParm, no
// call for any other parameter, and nothing hidden.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SOP_OndrixSolver.h"
#include "houdini_test_support.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;

std::string trim(const std::string &s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One atom of a rule: E, W, P, M, token, !token, token=N[,M...], token!=N.
bool atom(const OP_Node &node, const std::string &a) {
  auto value = [&](const std::string &token) { return node.evalInt(token.c_str(), 0, 0.0); };
  const bool E = value("enable") != 0;
  const exint out = value("output_mode");
  if (a == "E") return E;
  if (a == "W") return E && value("enable_ww") != 0;
  if (a == "P") return E && (out == 0 || out == 2);
  if (a == "M") return E && (out == 1 || out == 2);
  if (a[0] == '!') return value(a.substr(1)) == 0;
  const auto ne = a.find("!=");
  if (ne != std::string::npos) return value(a.substr(0, ne)) != std::stoll(a.substr(ne + 2));
  const auto eq = a.find('=');
  if (eq != std::string::npos) {
    for (const auto &v : split(a.substr(eq + 1), ','))
      if (value(a.substr(0, eq)) == std::stoll(v)) return true;
    return false;
  }
  return value(a) != 0;
}

bool ruleHolds(const OP_Node &node, const std::string &rule) {
  if (rule == "never") return false;
  if (rule == "always") return true;
  for (const auto &term : split(rule, '&')) {
    std::string t = trim(term);
    if (t.front() == '(') t = t.substr(1, t.size() - 2);
    bool any = false;
    for (const auto &alt : split(t, '|')) any |= atom(node, trim(alt));
    if (!any) return false;
  }
  return true;
}

// A switch state: parameter values set on a fresh node.
struct State {
  std::string name;
  std::vector<std::pair<const char *, int>> values;
};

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
  for (const auto &f : flipped) out.push_back({std::string(f.first) + " flipped", {f}});
  for (int custom = 0; custom < 2; ++custom)
    for (int autofit = 0; autofit < 2; ++autofit)
      out.push_back({"custom " + std::to_string(custom) + " autofit " + std::to_string(autofit),
                     {{"domain_custom", custom}, {"domain_autofit", autofit}}});
  for (int mode = 0; mode < 3; ++mode) out.push_back({"output_mode " + std::to_string(mode), {{"output_mode", mode}}});
  for (int mode = 0; mode < 5; ++mode)
    out.push_back({"ww_color_mode " + std::to_string(mode), {{"enable_ww", 1}, {"ww_color_mode", mode}}});
  out.push_back({"emission preview without whitewater", {{"ww_visualize_emission", 1}, {"enable_ww", 0}}});
  // Whitewater on with its own switches flipped, so that every rule is seen both ways.
  out.push_back({"whitewater without sink", {{"enable_ww", 1}, {"enable_sink", 0}}});
  out.push_back({"whitewater with air advection", {{"enable_ww", 1}, {"enable_air_advect", 1}}});
  out.push_back({"whitewater states flipped",
                 {{"enable_ww", 1}, {"ww_enable_bubbles", 0}, {"ww_enable_foam", 0}, {"ww_enable_spray", 1}}});
  out.push_back({"mesh with velocity smoothing", {{"output_mode", 1}, {"vel_smooth_enable", 1}}});
  out.push_back({"mesh with smoothing preview", {{"output_mode", 1}, {"vel_smooth_visualize", 1}}});
  for (int trim = 0; trim < 2; ++trim)
    for (int mode = 0; mode < 4; ++mode)
      out.push_back({"trimming " + std::to_string(trim) + " mode " + std::to_string(mode),
                     {{"output_mode", 1}, {"trim_domain_bounds", trim}, {"trim_bounds_mode", mode}}});
  return out;
}

using HoudiniSolverParmRules = HoudiniSession;

TEST_F(HoudiniSolverParmRules, EnabledStatesFollowTheRulesTable) {
  const auto rules = readDataRows("solver_enable_rules.tsv", 2);
  ASSERT_FALSE(rules.empty());
  const std::set<std::string> ungoverned = {
      "enable",        "reset_sim",          "start_frame",    "dx",      "narrow_band",
      "min_substeps",  "max_substeps",       "flip_pic_blend", "velocity_smoothing",
      "wall_friction", "reseed",             "enable_ww",      "output_mode", "full_res_render"};
  std::map<std::string, std::set<bool>> seen;  // the states each governed parameter got
  for (const State &state : states()) {
    SCOPED_TRACE(state.name);
    OP_Node *node = hdk_test_host::createNode("maelo::ondrix_solver", "solver1");
    for (const auto &[token, value] : state.values) node->setInt(token, 0, 0.0, value);
    hdk_test_host::clearFlagCalls();
    node->updateParmsAndSpareParmsFlags();

    std::map<std::string, int> calls;  // token -> state, -1 when set to both
    for (const auto &c : hdk_test_host::enableCalls(*node)) {
      auto it = calls.find(c.token);
      calls[c.token] = it == calls.end() || it->second == int(c.state) ? int(c.state) : -1;
    }
    for (const auto &rule : rules) {
      auto it = calls.find(rule[0]);
      ASSERT_NE(it, calls.end()) << rule[0] << " never set";
      EXPECT_EQ(it->second, int(ruleHolds(*node, rule[1]))) << rule[0] << " when " << rule[1];
      seen[rule[0]].insert(it->second == 1);
      calls.erase(it);
    }
    for (const auto &[token, unused] : calls) ADD_FAILURE() << token << " is set but governed by no rule";
    for (const auto &token : ungoverned) EXPECT_TRUE(hdk_test_host::isParmEnabled(*node, token.c_str())) << token;
    EXPECT_TRUE(hdk_test_host::visibilityCalls(*node).empty());
    hdk_test_host::destroyNode(node);
  }
  // The states reach both sides of every rule that can change.
  for (const auto &rule : rules)
    if (rule[1] != "never" && rule[1] != "always") EXPECT_EQ(seen[rule[0]].size(), 2u) << rule[0];
}

TEST_F(HoudiniSolverParmRules, AnswersWhetherAnyStateChanged) {
  OP_Node *node = create("maelo::ondrix_solver");
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());  // the read-only texts are greyed out
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("narrow_band", 0, 0.0, 1);
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("dx", 0, 0.0, 1);  // an ungoverned value changes no state
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("enable", 0, 0.0, 0);
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
}

}  // namespace
