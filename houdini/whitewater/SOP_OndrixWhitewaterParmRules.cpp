// The whitewater node's enabling rules: parameters that have no effect under the current
// switches and source are greyed out (never hidden); every vector parameter is set for all
// its components. Parameters named nowhere below are never touched. Whether the external
// input settings apply in the automatic source mode depends on what feeds input 0: a walk
// up the network that reads connections only, cooking nothing.
#include <initializer_list>

#include <CH/CH_Manager.h>
#include <OP/OP_Operator.h>
#include <UT/UT_String.h>

#include "common/OndrixNodeCache.h"
#include "common/OndrixParmValues.h"
#include "solver/SOP_OndrixSolver.h"
#include "whitewater/SOP_OndrixWhitewater.h"

namespace Maelo_Ondrix {

namespace {

// Nodes the walk examines at most.
constexpr int kMaxWalk = 32;

}  // namespace

bool SOP_OndrixWhitewater::externalInputSettingsApply(fpreal64 t) const {
  switch (evalInt("source_mode", 0, t)) {
    case 0: break;  // auto: decided below
    case 3:         // host points
    case 4:         // VDB fields
      return true;
    default: return false;  // live, .oxc and anything else
  }

  OP_Node *node = getInput(0, false);
  if (!node) {
    // Nothing connected: the .oxc file decides, when it names an existing file.
    UT_String path;
    evalString(path, "oxc_file", 0, t);
    return !fileExistsUtf8(path.toStdString());
  }
  for (int steps = 0;;) {
    const OP_Operator *op = node->getOperator();
    if (!op) return true;
    const UT_StringHolder &type = op->getName();
    if (type == SOP_OndrixSolver::theSOPTypeName) return false;
    OP_Node *next = nullptr;
    if (node->flags().getBypass() || type == "null" || type == "output") {
      next = node->getInput(0, false);
    } else if (type == "switch") {
      const long long inputs = static_cast<long long>(node->nInputs());
      if (inputs == 0) return true;
      const long long selected = clampOrLow(static_cast<long long>(node->evalInt("input", 0, t)), 0LL, inputs - 1);
      next = node->getInput(static_cast<OP_InputIdx>(selected), false);
    } else {
      return true;
    }
    if (++steps >= kMaxWalk || !next) return true;
    node = next;
  }
}

bool SOP_OndrixWhitewater::updateParmsFlags() {
  const fpreal t = CHgetEvalTime();
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  auto menu = [&](const char *token) { return evalInt(token, 0, t); };

  const bool E = on("enable");
  const exint sourceMode = menu("source_mode");
  const bool X = externalInputSettingsApply(t);
  const exint colorMode = menu("ww_color_mode");

  bool changed = false;
  auto enable = [&](std::initializer_list<const char *> tokens, bool state) {
    for (const char *token : tokens) changed |= enableParm(token, state);
  };

  enable({"info_telemetry"}, false);
  enable({"time_scale", "inherit_solver_time_scale", "ww_emit_speed_min", "ww_emit_speed_max", "ww_emit_curv_weight",
          "ww_emit_curv_min", "ww_emit_curv_max", "ww_emit_noise_size", "ww_emit_noise_contrast",
          "ww_visualize_emission", "inherit_flip_bounds", "boundary_mode", "ww_boundary_mode", "vp_ww_pct",
          "full_res_render", "ww_color_mode", "use_input_collider", "cache_mode", "cache_version", "cache_dir",
          "cache_prefix", "cache_range", "cache_save_to_disk", "cache_clear", "ww_cache_dir", "ww_cache_prefix",
          "ww_cache_flush", "enable_air_advect"},
         E);
  enable({"oxc_file"}, E && (sourceMode == 0 || sourceMode == 2));
  enable({"ext_domain_mode", "point_dx", "ww_substeps"}, E && X);
  enable({"ext_domain_center", "ext_domain_size"}, E && X && menu("ext_domain_mode") == 1);
  enable({"ww_bubbles_scale"}, E && on("ww_enable_bubbles"));
  enable({"ww_foam_scale"}, E && on("ww_enable_foam"));
  enable({"ww_spray_scale"}, E && on("ww_enable_spray"));
  enable({"ww_spray_color", "ww_foam_color", "ww_bubble_color"}, E && colorMode == 0);
  enable({"ww_speed_min", "ww_speed_max"}, E && colorMode == 1);
  enable({"ww_color_ramp"}, E && colorMode >= 1 && colorMode <= 3);
  enable({"collider_padding", "collider_shell_thickness", "collider_vel_scale", "collider_invert"},
         E && on("use_input_collider"));
  enable({"air_grid_scale", "air_entrainment", "air_advect_strength", "air_dissipation", "air_vorticity",
          "air_pressure_iters"},
         E && on("enable_air_advect"));
  return changed;
}

}  // namespace Maelo_Ondrix
