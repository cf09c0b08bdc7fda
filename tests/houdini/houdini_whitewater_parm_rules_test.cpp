// The whitewater node's enabling rules against a data file typed from their table, the
// colour conditionals, and the walk up input 0 that decides, in the automatic source mode,
// whether the external input settings apply (read through point_dx's enabled state).
#include <filesystem>
#include <fstream>
#include <functional>

#include <OP/OP_Node.h>

#include "enable_rules_check.h"
#include "houdini_test_support.h"

namespace {

using hdk_test_host::isParmEnabled;
using hdk_test_host::isParmVisible;

using HoudiniWhitewaterParmRules = HoudiniSession;

// X with nothing connected to input 0 (the states below wire nothing).
int externalSettingsAtom(const OP_Node &node, const std::string &word) {
  // Answers -1 for any word but X. For X, source modes 3 and 4 give 1 and other non-zero modes
  // give 0, so 7 and -1 count as not external. Mode 0 gives 1 only when oxc_file, evaluated at
  // time 0, cannot be opened.
  if (word != "X") return -1;
  const exint mode = node.evalInt("source_mode", 0, 0.0);
  if (mode == 3 || mode == 4) return 1;
  if (mode != 0) return 0;
  UT_String path;
  node.evalString(path, "oxc_file", 0, 0.0);
  std::ifstream file(path.toStdString());
  return !file.good();
}

// Builds a list of named states, each a set of parameter values, and has the shared checker
// compare the node with the table in every one. The table's X word is answered by
// externalSettingsAtom, which looks at no wiring, so these states must leave input 0 unconnected.
TEST_F(HoudiniWhitewaterParmRules, EnabledStatesFollowTheRulesTable) {
  std::vector<enable_rules::State> states = {{"defaults", {}}, {"enable off", {{"enable", 0}}}};
  // 7 and -1 lie outside the modes 0 to 4 and check what the rules give for a value that names no
  // source.
  for (int mode : {0, 1, 2, 3, 4, 7, -1})
    states.push_back({"source_mode " + std::to_string(mode), {{"source_mode", mode}}});
  // Each domain mode is paired with source 3, where X holds, and source 1, where it does not, so a
  // rule that combines the two is seen both ways.
  for (int domain = 0; domain < 2; ++domain)
    for (int source : {3, 1})
      states.push_back({"ext_domain_mode " + std::to_string(domain) + " source " + std::to_string(source),
                        {{"ext_domain_mode", domain}, {"source_mode", source}}});
  for (int mode = 0; mode < 5; ++mode)
    states.push_back({"ww_color_mode " + std::to_string(mode), {{"ww_color_mode", mode}}});
  states.push_back({"collider off", {{"use_input_collider", 0}}});
  states.push_back({"air advect on", {{"enable_air_advect", 1}}});
  states.push_back({"states flipped", {{"ww_enable_bubbles", 0}, {"ww_enable_foam", 0}, {"ww_enable_spray", 1}}});
  const std::set<std::string> ungoverned = {
      "enable",           "reset_ww",          "source_mode",          "start_frame",
      "ww_enable_bubbles", "ww_enable_foam",   "ww_enable_spray",      "ww_emission_scale",
      "max_ww_particles", "ww_random_seed",    "ww_cellular_strength", "ww_repellent_radius_dx",
      "ww_foam_relaxation", "ww_erosion_rate", "ww_mist_drag",         "ww_curl_turbulence",
      "ww_surface_lock_strength", "ww_fractal_noise_scale", "ww_cache_mode", "air_advect_folder"};
  enable_rules::expectRulesHold("maelo::ondrix_whitewater", "whitewater_enable_rules.tsv", states, ungoverned,
                                externalSettingsAtom);
}

TEST_F(HoudiniWhitewaterParmRules, ColourEntriesShowAndEnableForTheirMode) {
  OP_Node *node = create("maelo::ondrix_whitewater");
  // mode: state colour, speed range, ramp shown.
  const struct {
    int mode;
    bool state, speed, ramp;
  } modes[] = {{0, true, false, false}, {1, false, true, true}, {2, false, false, true},
               {3, false, false, true}, {4, false, false, false}};
  for (const auto &m : modes) {
    SCOPED_TRACE(m.mode);
    node->setInt("ww_color_mode", 0, 0, m.mode);
    for (int enable : {1, 0}) {
      node->setInt("enable", 0, 0, enable);
      // The flags are worked out by this call, so it has to follow both setInt calls; without it
      // the checks below would read the states of the previous round.
      node->updateParmsAndSpareParmsFlags();
      for (const auto &[token, shown] : {std::make_pair("ww_spray_color", m.state), std::make_pair("ww_bubble_color", m.state),
                                          std::make_pair("ww_speed_min", m.speed), std::make_pair("ww_speed_max", m.speed),
                                          std::make_pair("ww_color_ramp", m.ramp)}) {
        // Visibility depends on the colour mode alone, while the enabled state also needs the
        // node's enable. In mode 1 with enable 0, ww_speed_min is still shown but greyed out, and
        // ww_spray_color is hidden and disabled either way.
        EXPECT_EQ(isParmVisible(*node, token), shown) << token;
        EXPECT_EQ(isParmEnabled(*node, token), shown && enable) << token << " enable " << enable;
      }
    }
  }
}

// The answer is relative to the previous call, so the order of the lines matters: each expected
// true is followed by a second call with nothing set in between, which must answer false.
TEST_F(HoudiniWhitewaterParmRules, AnswersWhetherAnyStateChanged) {
  OP_Node *node = create("maelo::ondrix_whitewater");
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());  // the telemetry text is greyed out
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("ww_enable_spray", 0, 0.0, 1);
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("start_frame", 0, 0.0, 7);  // an ungoverned value changes no state
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
  node->setInt("enable", 0, 0.0, 0);
  EXPECT_TRUE(node->updateParmsAndSpareParmsFlags());
  EXPECT_FALSE(node->updateParmsAndSpareParmsFlags());
}

// The external settings in the automatic mode, read through point_dx's enabled state.
bool externalSettingsApply(OP_Node &ww) {
  // Refreshes the flags first, so the answer reflects the current wiring, source_mode and
  // evaluation time, not those of an earlier call.
  ww.updateParmsAndSpareParmsFlags();
  return isParmEnabled(ww, "point_dx");
}

// The walk up input 0 over networks of the host's own nodes: it finds the solver through
// null, output, bypassed and switch nodes (by their clamped "input"), gives up on any other
// node, on an unconnected input and after 32 nodes, and cooks none of them.
TEST_F(HoudiniWhitewaterParmRules, UpstreamWalkFindsTheSolver) {
  struct Network {
    const char *name;
    // Builds the nodes upstream of the whitewater node; answers the one on its input 0.
    std::function<OP_Node *(OP_Node &solver, std::vector<OP_Node *> &made)> build;
    // The expected answer while source_mode is still at its default: false when the walk reaches
    // the solver, true when it gives up.
    bool external;
  };
  // Shared by make and geometry and never reset, so node names stay distinct across all the
  // networks.
  int serial = 0;
  // Every node built goes into made, which the loop below uses to check cook counts and to destroy
  // the nodes; one left out would escape both.
  auto make = [&](std::vector<OP_Node *> &made, const char *type) {
    OP_Node *n = hdk_test_host::createNode(type, ("n" + std::to_string(serial++)).c_str());
    made.push_back(n);
    return n;
  };
  auto geometry = [&](std::vector<OP_Node *> &made) {
    OP_Node *n = hdk_test_host::createGeometryNode(("g" + std::to_string(serial++)).c_str());
    made.push_back(n);
    return n;
  };
  // Returns a builder that puts count nulls between the solver and input 0. With 31 nulls the
  // solver is the 32nd node on the path and is still found; with 32 it is the 33rd and the walk
  // has stopped.
  auto chainOfNulls = [&](int count) {
    // count is captured by value because the builder runs after chainOfNulls has returned; make
    // can be held by reference since it lives as long as the test body.
    return [=, &make](OP_Node &solver, std::vector<OP_Node *> &made) {
      OP_Node *upstream = &solver;
      for (int i = 0; i < count; ++i) {
        OP_Node *null = make(made, "null");
        null->setInput(0, upstream);
        upstream = null;
      }
      return upstream;
    };
  };
  // Wires the inputs in the order given and sets the selection as it is, even out of range, so
  // that the clamping is left to the walk under test.
  auto switchOf = [&](std::vector<OP_Node *> &made, std::vector<OP_Node *> inputs, int selected) {
    OP_Node *sw = make(made, "switch");
    for (size_t i = 0; i < inputs.size(); ++i) sw->setInput(static_cast<OP_InputIdx>(i), inputs[i]);
    sw->setInt("input", 0, 0, selected);
    return sw;
  };
  const Network networks[] = {
      {"solver on input 0", [](OP_Node &solver, std::vector<OP_Node *> &) { return &solver; }, false},
      {"null, output and a switch past its last input",
       [&](OP_Node &solver, std::vector<OP_Node *> &made) {
         OP_Node *null = make(made, "null");
         null->setInput(0, &solver);
         OP_Node *output = make(made, "output");
         output->setInput(0, null);
         // With two inputs, 5 clamps to 1, the output node, and the path runs on through the null
         // to the solver. Following input 0 would end at the geometry node and give the opposite
         // answer.
         return switchOf(made, {geometry(made), output}, 5);
       },
       false},
      {"switch with a negative input follows input 0",
       [&](OP_Node &solver, std::vector<OP_Node *> &made) { return switchOf(made, {&solver, geometry(made)}, -1); },
       false},
      {"switch selecting another node",
       [&](OP_Node &solver, std::vector<OP_Node *> &made) { return switchOf(made, {&solver, geometry(made)}, 1); },
       true},
      {"switch without inputs", [&](OP_Node &, std::vector<OP_Node *> &made) { return switchOf(made, {}, 0); }, true},
      {"bypassed node of another type",
       [&](OP_Node &solver, std::vector<OP_Node *> &made) {
         // The mesher is a type the walk does not pass through by itself, as the next network
         // shows with the same wiring; only the bypass flag makes it follow input 0 here.
         OP_Node *mesher = make(made, "maelo::ondrix_mesher");
         mesher->setInput(0, &solver);
         hdk_test_host::setBypass(*mesher, true);
         return mesher;
       },
       false},
      {"the same node not bypassed",
       [&](OP_Node &solver, std::vector<OP_Node *> &made) {
         OP_Node *mesher = make(made, "maelo::ondrix_mesher");
         mesher->setInput(0, &solver);
         return mesher;
       },
       true},
      {"any other node", [&](OP_Node &, std::vector<OP_Node *> &made) { return geometry(made); }, true},
      {"a null with nothing on its input", [&](OP_Node &, std::vector<OP_Node *> &made) { return make(made, "null"); },
       true},
      {"31 nulls before the solver", chainOfNulls(31), false},
      {"32 nulls before the solver", chainOfNulls(32), true},
  };
  for (const Network &network : networks) {
    SCOPED_TRACE(network.name);
    std::vector<OP_Node *> made;
    OP_Node *solver = hdk_test_host::createNode("maelo::ondrix_solver", "solver");
    made.push_back(solver);
    OP_Node *ww = hdk_test_host::createNode("maelo::ondrix_whitewater", "ww");
    ww->setInput(0, network.build(*solver, made));
    // Cleared after the wiring and before the first query, so the zero counts expected below cover
    // just the three queries.
    for (OP_Node *n : made) hdk_test_host::clearCookCounts(*n);
    EXPECT_EQ(externalSettingsApply(*ww), network.external);
    // An explicit source decides alone.
    ww->setInt("source_mode", 0, 0, 3);
    EXPECT_TRUE(externalSettingsApply(*ww));
    // Source 1 must answer false even for the networks whose walk answered true, just as source 3
    // must answer true where the solver was found.
    ww->setInt("source_mode", 0, 0, 1);
    EXPECT_FALSE(externalSettingsApply(*ww));
    for (OP_Node *n : made) EXPECT_EQ(hdk_test_host::cookCount(*n), 0) << n->getName().toStdString();
    // The whitewater node goes first, then the others from last made to first. Builders create a
    // node after its inputs, so each is destroyed before the nodes it reads from, and the solver
    // goes last.
    hdk_test_host::destroyNode(ww);
    for (auto it = made.rbegin(); it != made.rend(); ++it) hdk_test_host::destroyNode(*it);
  }
}

// Nothing connected: the settings apply unless oxc_file names an existing file; the default
// path follows the frame ($F4).
TEST_F(HoudiniWhitewaterParmRules, WithoutAnInputTheFrameFileDecides) {
  const std::string hip = ::testing::TempDir() + "ww_rules_hip";
  std::filesystem::create_directories(hip + "/cache/ondrix");
  // Only frame 2 has a file, so the same default path gives different answers at the two times
  // below. Its content is not a real frame, which shows that the rule looks for the file without
  // reading it as one.
  std::ofstream(hip + "/cache/ondrix/ondrix_0002.oxc") << "frame";
  hdk_test_host::setVariable("HIP", hip);
  OP_Node *ww = create("maelo::ondrix_whitewater");
  hdk_test_host::setEvalTime(0.0);  // frame 1: no file
  EXPECT_TRUE(externalSettingsApply(*ww));
  hdk_test_host::setEvalTime(1.0 / 24.0);  // frame 2
  EXPECT_FALSE(externalSettingsApply(*ww));
  ww->setString("", CH_STRING_LITERAL, "oxc_file", 0, 0);
  EXPECT_TRUE(externalSettingsApply(*ww));
  ww->setString(hip.c_str(), CH_STRING_LITERAL, "oxc_file", 0, 0);  // a folder is not a frame file
  EXPECT_TRUE(externalSettingsApply(*ww));
  ww->setString((hip + "/cache/ondrix/ondrix_0002.oxc").c_str(), CH_STRING_LITERAL, "oxc_file", 0, 0);
  // Back at frame 1, where the default path found no file, so the false expected next can only
  // come from the literal path, which does not vary with the frame.
  hdk_test_host::setEvalTime(0.0);
  EXPECT_FALSE(externalSettingsApply(*ww));
  std::filesystem::remove_all(hip);
}

}  // namespace
