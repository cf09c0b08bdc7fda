// Physics presets: each preset writes exactly its row of values and nothing else, the
// menu alone writes nothing, and a press asks for a fresh simulation.
#include <cmath>
#include <map>
#include <string>

#include "solver/SOP_OndrixSolver.h"
#include "houdini_solver_access.h"
#include "houdini_test_support.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

// The preset table: token, then the values of fast_blocking, macro_tabletop,
// medium_general, large_ocean, viscous_heavy ("-": not written).
const char *const kPresetTable[][6] = {
    {"dx", "0.05", "0.008", "0.02", "0.05", "0.02"},
    {"min_substeps", "1", "2", "1", "1", "1"},
    {"max_substeps", "4", "16", "12", "10", "8"},
    {"flip_pic_blend", "0.12", "0.05", "0.1", "0.1", "0.35"},
    {"velocity_smoothing", "0.08", "0.02", "0.05", "0.05", "0.45"},
    {"wall_friction", "0.05", "0.03", "0.05", "0.05", "0.25"},
    {"narrow_band", "0", "0", "0", "1", "0"},
    {"narrow_band_width_voxels", "-", "-", "-", "4", "-"},
    {"narrow_band_min_depth_m", "-", "-", "-", "0.2", "-"},
    {"enable_ww", "0", "0", "0", "1", "0"},
    {"ww_enable_bubbles", "-", "-", "-", "1", "-"},
    {"ww_enable_foam", "-", "-", "-", "1", "-"},
    {"ww_enable_spray", "-", "-", "-", "1", "-"},
    {"ww_emission_scale", "0.5", "0.75", "1", "1.5", "0.25"},
    {"ww_bubbles_scale", "1", "1", "1", "1", "0.5"},
    {"ww_foam_scale", "1", "0.8", "1", "1.5", "0.5"},
    {"ww_spray_scale", "1", "1.5", "1", "1.25", "0.25"},
    {"output_mode", "0", "1", "0", "1", "1"},
    {"voxel_scale", "1", "0.6", "0.75", "0.75", "0.75"},
    {"smoothing_iters", "1", "2", "2", "2", "3"},
};

// Every value of a node: numbers as evalFloat gives them, text as evalString gives it,
// ramps as their keys.
typedef std::map<std::string, std::string> Snapshot;

// Components are keyed by token and index, such as "dx[0]", and ramps by the bare token. Each
// component stores its number and its text together, so a difference in either one makes two
// snapshots unequal.
Snapshot snapshot(const OP_Node &node) {
  Snapshot s;
  for (const auto &row : readDataRows("solver_parms.tsv", 11)) {
    const std::string &token = row[0], &type = row[2];
    // This column gives the number of components: a size of 3 yields the keys [0], [1] and [2].
    // Text that is not a number makes std::stoi throw and fails the test.
    const int size = std::stoi(row[3]);
    if (type == "ramp") {
      std::string keys;
      // std::to_string prints six decimals, so a key at 0.7 reads "0.700000:" and smaller
      // differences between ramp keys do not show.
      for (const auto &k : hdk_test_host::rampKeys(node, token.c_str()))
        keys += std::to_string(k.pos) + ":" + std::to_string(k.value[0]) + "," + std::to_string(k.value[1]) + "," +
                std::to_string(k.value[2]) + ";";
      s[token] = keys;
      continue;
    }
    for (int i = 0; i < size; ++i) {
      UT_String text;
      node.evalString(text, token.c_str(), i, 0.0);
      char number[64];
      // Seventeen significant digits tell any two different doubles apart, so even the smallest
      // change to a value shows up.
      std::snprintf(number, sizeof(number), "%.17g", node.evalFloat(token.c_str(), i, 0.0));
      s[token + "[" + std::to_string(i) + "]"] = std::string(number) + " " + text.toStdString();
    }
  }
  return s;
}

// Sets every value parameter but the preset menu to a value other than its default.
void moveAwayFromDefaults(OP_Node &node) {
  // With values off their defaults, a preset that writes a default value still causes a visible
  // change. Steps start from the current value, so call this once on a fresh node; a second call
  // would flip the toggles back.
  for (const auto &row : readDataRows("solver_parms.tsv", 11)) {
    const std::string &token = row[0], &type = row[2];
    if (token == "physics_preset") continue;
    const int size = std::stoi(row[3]);
    const char *t = token.c_str();
    for (int i = 0; i < size; ++i) {
      const double v = node.evalFloat(t, i, 0.0);
      if (type == "toggle") {
        node.setInt(t, i, 0.0, v != 0 ? 0 : 1);
      } else if (type == "menu") {
        // The item count comes from the list separated by bars, and the modulo wraps the last item
        // to the first: with 3 items, 2 becomes (2 + 1) % 3 = 0.
        const int items = static_cast<int>(split(row[6], '|').size());
        node.setInt(t, i, 0.0, (static_cast<int>(v) + 1) % items);
      } else if (type == "int" || type == "float" || type == "vector" || type == "colour") {
        const double step = type == "int" ? 1.0 : 0.0371;
        node.setFloat(t, i, 0.0, v + step);
        // A value limited at its maximum reads back unchanged after the upward step, so it is
        // moved down instead. If the limit only shortens the step, the value has still moved and
        // is kept.
        if (node.evalFloat(t, i, 0.0) == v) node.setFloat(t, i, 0.0, v - step);  // at the hard maximum
      } else if (type == "string" || type == "directory" || type == "text") {
        node.setString("moved", CH_STRING_LITERAL, t, i, 0.0);
      }
    }
    // Ramps match no branch of the component loop and are replaced here once per parameter, by two
    // keys.
    if (type == "ramp") {
      hdk_test_host::RampKey a, b;
      a.value[0] = 0.3;
      b.pos = 0.7;
      b.value[2] = 0.9;
      hdk_test_host::setRampKeys(node, t, {a, b});
    }
  }
}

class HoudiniSolverPresets : public HoudiniSession {
 protected:
  // The cast gives null if the created node is of another class.
  SOP_OndrixSolver *solver(const char *name = "solver1") {
    return dynamic_cast<SOP_OndrixSolver *>(hdk_test_host::createNode("maelo::ondrix_solver", name));
  }
  // Presses the button with the menu on preset and checks the written rows against the
  // table column and every other value against before.
  void applyAndCheck(SOP_OndrixSolver &node, int menuValue, int column) {
    // The menu is set before the snapshot, so its own new value is part of what is expected and
    // does not count as a change made by the press.
    node.setInt("physics_preset", 0, 0.0, menuValue);
    Snapshot expected = snapshot(node);
    for (const auto &row : kPresetTable) {
      // Column 0 is the first preset because row[0] holds the token; column 3 reads row[4],
      // large_ocean. Cells with "-" are skipped, so those parameters stay in the snapshot and must
      // come through the press unchanged.
      if (std::string(row[1 + column]) == "-") continue;
      expected[std::string(row[0]) + "[0]"] = "";  // checked against the literal below
    }
    EXPECT_EQ(hdk_test_host::pressButton(node, "apply_physics_preset"), 1);
    Snapshot after = snapshot(node);
    for (const auto &row : kPresetTable) {
      if (std::string(row[1 + column]) == "-") continue;
      // The comparison is exact: the parameter must hold the very double that parsing the table's
      // text gives, without rounding on the way.
      EXPECT_EQ(node.evalFloat(row[0], 0, 0.0), std::stod(row[1 + column])) << row[0];
      // Blanked on both sides, the written rows drop out of the final map comparison, which then
      // covers all other parameters.
      after[std::string(row[0]) + "[0]"] = "";
    }
    EXPECT_EQ(after, expected);
  }
};

TEST_F(HoudiniSolverPresets, EachPresetWritesItsRowAndNothingElse) {
  for (int preset = 0; preset < 5; ++preset) {
    SCOPED_TRACE(preset);
    SOP_OndrixSolver *node = solver();
    moveAwayFromDefaults(*node);
    // The menu index and the table column are the same number, so the menu's order must match the
    // column order, from 0 for fast_blocking to 4 for viscous_heavy.
    applyAndCheck(*node, preset, preset);
    // The next round needs a new node at its defaults under the same name.
    hdk_test_host::destroyNode(node);
  }
}

TEST_F(HoudiniSolverPresets, OutOfRangeIndexAppliesMediumGeneral) {
  // One index lies past the last preset, 4, and one below the first; both are checked against
  // column 2.
  for (int index : {7, -1}) {
    SCOPED_TRACE(index);
    SOP_OndrixSolver *node = solver();
    moveAwayFromDefaults(*node);
    applyAndCheck(*node, index, 2);
    hdk_test_host::destroyNode(node);
  }
}

// This ties the node's defaults to the medium_general column: they agree except for dx and
// max_substeps. Changing a default or that column can therefore change the list expected here.
TEST_F(HoudiniSolverPresets, MediumGeneralOnAFreshNodeChangesDxAndMaxSubsteps) {
  SOP_OndrixSolver *node = solver();
  Snapshot before = snapshot(*node);
  EXPECT_EQ(hdk_test_host::pressButton(*node, "apply_physics_preset"), 1);
  Snapshot after = snapshot(*node);
  std::vector<std::string> changed;
  for (const auto &[key, value] : after)
    if (before[key] != value) changed.push_back(key);
  // The map iterates in sorted key order, so the expected names must be listed alphabetically.
  EXPECT_EQ(changed, (std::vector<std::string>{"dx[0]", "max_substeps[0]"}));
}

TEST_F(HoudiniSolverPresets, ChangingTheMenuAloneWritesNothing) {
  SOP_OndrixSolver *node = solver();
  moveAwayFromDefaults(*node);
  Snapshot before = snapshot(*node);
  for (int preset : {0, 1, 3, 4}) {
    node->setInt("physics_preset", 0, 0.0, preset);
    Snapshot after = snapshot(*node);
    // Only the menu's own entry is carried over. The rest of before stays as first taken, so a
    // write made in an earlier round would still be noticed in later ones.
    before["physics_preset[0]"] = after["physics_preset[0]"];
    EXPECT_EQ(after, before);
  }
}

TEST_F(HoudiniSolverPresets, PressRequestsAFreshSimulation) {
  // Without a node to act on, the callback returns 0, where a real press returns 1.
  EXPECT_EQ(SOP_OndrixSolver::onApplyPhysicsPreset(nullptr, 0, 0.0, nullptr), 0);
  // This node is never cooked and supplies the starting frame and step to compare with, so the
  // test does not need to repeat those numbers.
  SOP_OndrixSolver *fresh = solver("fresh");
  SOP_OndrixSolver *node = solver();
  OP_Context context(0);
  node->cook(context);
  // Planted through the accessor, these values stand for a simulation already under way, so going
  // back to the starting values can be seen.
  Access::lastCookedFrame(*node) = 57;
  Access::lastStep(*node) = 12;
  // Both flags must be clear before the press; otherwise finding them set afterwards would prove
  // nothing, hence ASSERT, which ends the test here.
  ASSERT_FALSE(Access::resetPending(*node));
  ASSERT_FALSE(hdk_test_host::recookRequested(*node));

  EXPECT_EQ(hdk_test_host::pressButton(*node, "apply_physics_preset"), 1);
  EXPECT_TRUE(Access::resetPending(*node));
  EXPECT_EQ(Access::lastCookedFrame(*node), Access::lastCookedFrame(*fresh));
  EXPECT_EQ(Access::lastStep(*node), Access::lastStep(*fresh));
  EXPECT_TRUE(hdk_test_host::recookRequested(*node));
}

}  // namespace
