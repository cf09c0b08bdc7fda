// The mesher node's parameters: the template array (the master switch, then the five folders
// Main, Mesher, Smoothing, Visualization and Output), the rules that grey out what has no
// effect under the current switches, and the mask-profile ramp sampled into a table. Every
// object the array points to is a function-local static or one of the shared parameter
// objects, built once on the first call.
#include <algorithm>
#include <initializer_list>

#include <CH/CH_Manager.h>
#include <PRM/PRM_Include.h>

#include "common/OndrixColorRamps.h"
#include "common/OndrixParmBlocks.h"
#include "mesher/SOP_OndrixMesher.h"

namespace Maelo_Ondrix {

// Builds the node's parameter array on the first call and hands back the same storage on later
// ones. The templates keep pointers to the names, defaults, ranges and menus below rather than
// copies, so these must outlive the call, which is why they are static.
PRM_Template *SOP_OndrixMesher::buildTemplates() {
  // Multi-line text: a string type the node rewrites while it cooks.
  static const PRM_Type textType = PRM_STRING_E | PRM_TYPE_NOREFRESH;
  static PRM_Default on(1);
  static PRM_Default off(0);
  static PRM_Default zero(0);
  // Shared default of smoothing_iters and vel_mask_smooth: changing it moves both.
  static PRM_Default two(2);

  static PRM_Name enableName("enable", "Enable");
  static PRM_Name tabsName("mesher_tabs", "Mesher Tabs");
  // Each number says how many consecutive templates the folder takes from the joined list, hidden
  // ones included. A parameter added without raising its folder's count pushes the last one into
  // the next folder and shifts all that follow. Mesher's 19, for example, is the heading, the
  // eight templates listed here and ten from the resolution and trim blocks.
  static PRM_Default tabs[] = {
      PRM_Default(4, "Main"),           PRM_Default(19, "Mesher"), PRM_Default(14, "Smoothing"),
      PRM_Default(8, "Visualization"), PRM_Default(8, "Output"),
  };

  // Main.
  SourceReaderEntries &source = sourceReaderEntries();
  // The position in this list is the value the parameter evaluates to: auto 0, live 1, oxc 2,
  // host_points 3. updateParmsFlags() compares against these numbers, so a new entry belongs at
  // the end, before the null name that closes the list.
  static PRM_Name sourceModeItems[] = {
      PRM_Name("auto", "Auto (Zero-Copy Live -> .oxc -> Input Points)"),
      PRM_Name("live", "Zero-Copy Live VRAM"),
      PRM_Name("oxc", "Read .oxc File"),
      PRM_Name("host_points", "Input SOP Points"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList sourceModeMenu(PRM_CHOICELIST_SINGLE, sourceModeItems);
  static PRM_Name pointDxName("point_dx", "Point Grid Spacing (m)");
  static PRM_Default infoDefault(0, "GPU: Initializing Ondrix Mesher...");

  // Mesher.
  SurfaceMeshEntries &mesh = surfaceMeshEntries();
  static PRM_Name meshSepName("mesh_sep", "GPU Sparse Mesher");
  static PRM_Default pointSevenFive(0.75);
  static PRM_Name radiusName("particle_radius", "Particle Radius");
  static PRM_Default radiusDefault(1.75);
  // Both ends are hard limits, so a typed value is held to 0.5 to 3.5 as well as the slider.
  static PRM_Range radiusRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 3.5);
  static PRM_Name filteringName("filtering", "Filtering");
  static PRM_Name smoothingName("smoothing_iters", "Smoothing Iterations");
  static PRM_Name normalsName("compute_normals", "Output Normals (N)");
  static PRM_Name velocityName("transfer_velocity", "Transfer Velocity (v)");

  // Smoothing.
  static PRM_Name maskRampName("vel_mask_ramp", "Mask Profile Ramp");
  // A ramp's default is its number of keys, so this has to agree with the two key arrays below and
  // with the count given to makeFloatRampSpare().
  static PRM_Default twoKeys(2);
  static const float maskKeyPositions[2] = {0.0f, 1.0f};
  // The profile starts at 1 at position 0 and falls to 0 at position 1; monotone cubic
  // interpolation keeps it between the two keys without overshoot.
  static const float maskKeyValues[2] = {1.0f, 0.0f};
  static PRM_SpareData maskRampSpare = makeFloatRampSpare(maskKeyPositions, maskKeyValues, 2, "monotonecubic");
  static PRM_Name maskSmoothName("vel_mask_smooth", "Mask Smooth");
  static PRM_Range maskSmoothRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name enableMaskName("enable_vel_mask", "Enable Velocity Mask");
  static PRM_Name maskMinName("vel_mask_min", "Velocity Min");
  static PRM_Default maskMinDefault(0.2);
  static PRM_Name maskMaxName("vel_mask_max", "Velocity Max");
  static PRM_Default maskMaxDefault(2.5);
  static PRM_Name maskInvertName("vel_mask_invert", "Invert Mask");
  static PRM_Name maskVisName("vel_mask_vis", "Visualize Mask");

  // Visualization.
  static PRM_Name vizSepName("viz_sep", "Visualization");
  static PRM_Name colorModeName("color_mode", "Color Mode");
  // As with the source menu, the order is the value: updateParmsFlags() opens the speed controls
  // at 1 and the vorticity controls at 2.
  static PRM_Name colorModeItems[] = {
      PRM_Name("none", "None"),
      PRM_Name("speed_ramp", "Speed Ramp"),
      PRM_Name("vorticity_ramp", "Vorticity Ramp"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList colorModeMenu(PRM_CHOICELIST_SINGLE, colorModeItems);
  // Only the lower end is a hard limit. The 20 is just the slider's extent, and a larger speed can
  // be typed in.
  static PRM_Range colourSpeedMaxRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);

  // Output.
  static PRM_Default cacheDirDefault(0, "$HIP/cache/ondrix_mesh");
  static PRM_Default cachePrefixDefault(0, "ondrix_mesh");

  // An invisible parameter still exists on the node and can be evaluated: updateParmsFlags() goes
  // on reading enable_vel_mask. It also still takes a place in its folder's count.
  const PRM_Type hidden = PRM_TYPE_INVISIBLE;
  // The blocks are joined in folder order, so moving one also moves its parameters to another tab.
  static std::vector<PRM_Template> templates = joinTemplates({
      {
          PRM_Template(PRM_TOGGLE, 1, &enableName, &on),
          PRM_Template(PRM_SWITCHER, 5, &tabsName, tabs),

          // Main (4).
          PRM_Template(PRM_ORD, 1, &source.sourceModeName, &zero, &sourceModeMenu),
          PRM_Template(PRM_FILE_E, 1, &source.oxcFileName, &source.oxcFileDefault),
          PRM_Template(PRM_FLT_J, 1, &pointDxName, &source.pointDxDefault, nullptr, &source.pointDxRange),
          // The cook writes the status text: setting it must not make the node cook again.
          PRM_Template(textType | PRM_TYPE_NOCOOK, 1, &source.infoName, &infoDefault, nullptr, nullptr, nullptr,
                       &source.infoSpare),

          // Mesher (19).
          PRM_Template(PRM_HEADING, 1, &meshSepName),
      },
      meshResolutionTemplates(),
      {
          PRM_Template(PRM_FLT_J, 1, &radiusName, &radiusDefault, nullptr, &radiusRange),
          PRM_Template(PRM_FLT_J, 1, &mesh.dropletName, &pointSevenFive, nullptr, &mesh.dropletRange),
          PRM_Template(PRM_TOGGLE, 1, &filteringName, &on),
          PRM_Template(PRM_INT_J, 1, &smoothingName, &two, nullptr, &mesh.smoothingRange),
          PRM_Template(PRM_TOGGLE, 1, &mesh.subtractName, &off),
          PRM_Template(PRM_FLT_J, 1, &mesh.colliderOffsetName, &zero, nullptr, &mesh.colliderOffsetRange),
          PRM_Template(PRM_TOGGLE, 1, &normalsName, &on),
          PRM_Template(PRM_TOGGLE, 1, &velocityName, &on),
      },
      meshTrimTemplates(),
      // Smoothing (14).
      meshVelocitySmoothingTemplates(),
      {
          PRM_Template(PRM_MULTITYPE_RAMP_FLT, nullptr, 1, &maskRampName, &twoKeys, nullptr, &maskRampSpare),
          PRM_Template(PRM_INT_J, 1, &maskSmoothName, &two, nullptr, &maskSmoothRange),
          PRM_Template(PRM_TOGGLE, 1, &mesh.velInvertName, &off),
          PRM_Template(PRM_TOGGLE, 1, &mesh.velVisualizeName, &off),
          PRM_Template(PRM_TOGGLE | hidden, 1, &enableMaskName, &off),
          PRM_Template(PRM_FLT_J | hidden, 1, &maskMinName, &maskMinDefault, nullptr, &mesh.speedMinRange),
          PRM_Template(PRM_FLT_J | hidden, 1, &maskMaxName, &maskMaxDefault, nullptr, &mesh.speedMaxRange),
          PRM_Template(PRM_TOGGLE | hidden, 1, &maskInvertName, &off),
          PRM_Template(PRM_TOGGLE | hidden, 1, &maskVisName, &off),

          // Visualization (8).
          PRM_Template(PRM_HEADING, 1, &vizSepName),
          PRM_Template(PRM_ORD, 1, &colorModeName, &zero, &colorModeMenu),
      },
      colourRampTemplates(&mesh.speedMinRange, &colourSpeedMaxRange),
      // Output (8): the node's disk cache.
      cacheSettingsTemplates(&cacheDirDefault, &cachePrefixDefault),
      cacheButtonTemplates(&SOP_OndrixMesher::onCacheToDisk, &SOP_OndrixMesher::onClearCache),
  });
  // The pointer leads into the static vector, so nothing may add to or resize it after this.
  return templates.data();
}

// Reads the switches at the current evaluation time, sets the enabled state of the dependent
// parameters and returns true when at least one state changed.
bool SOP_OndrixMesher::updateParmsFlags() {
  const fpreal t = CHgetEvalTime();
  auto on = [&](const char *token) { return evalInt(token, 0, t) != 0; };
  auto menu = [&](const char *token) { return evalInt(token, 0, t); };

  const bool E = on("enable");
  const exint sourceMode = menu("source_mode");
  const bool filtering = on("filtering");
  const bool trim = on("trim_domain_bounds");
  const exint trimMode = menu("trim_bounds_mode");
  const bool velSmooth = on("vel_smooth_enable");
  const bool visualize = on("vel_smooth_visualize");
  const bool mask = on("enable_vel_mask");
  const exint colorMode = menu("color_mode");
  // Visualizing alone counts too, so the speed limits and the ramp can be tuned while the
  // smoothing itself is off.
  const bool adaptive = velSmooth || visualize;

  bool changed = false;
  auto enable = [&](std::initializer_list<const char *> tokens, bool state) {
    // The compound assignment does not short-circuit: enableParm() runs for every token even after
    // one has already reported a change.
    for (const char *token : tokens) changed |= enableParm(token, state);
  };
  // The status line is output only, so it stays greyed out even when the node is enabled.
  enable({"info_telemetry"}, false);
  // Auto may use either source, so it opens both this and point_dx. Mode 2 opens only the file,
  // mode 3 only the spacing, and mode 1 neither.
  enable({"oxc_file"}, E && (sourceMode == 0 || sourceMode == 2));
  enable({"point_dx"}, E && (sourceMode == 0 || sourceMode == 3));
  enable({"voxel_scale", "oversampling", "particle_radius", "droplet_scale", "filtering"}, E);
  enable({"smoothing_iters"}, E && filtering);
  enable({"subtract_colliders", "collider_offset", "compute_normals", "transfer_velocity", "trim_domain_bounds"}, E);
  enable({"trim_bounds_mode"}, E && trim);
  // The six sides need the master switch, the trim toggle and menu index 3 together; the menu's
  // order is set in the shared trim block.
  enable({"trim_neg_x", "trim_pos_x", "trim_neg_y", "trim_pos_y", "trim_neg_z", "trim_pos_z"},
         E && trim && trimMode == 3);
  enable({"vel_smooth_enable"}, E);
  enable({"vel_smooth_min", "vel_smooth_max", "vel_smooth_strength"}, E && adaptive);
  // Either the velocity mask or the adaptive smoothing opens the ramp. With only enable_vel_mask
  // on, these two are editable while vel_smooth_invert stays grey.
  enable({"vel_mask_ramp", "vel_mask_smooth"}, E && (mask || adaptive));
  enable({"vel_smooth_invert"}, E && adaptive);
  // The visualize toggle depends on the master switch alone: tied to adaptive, it could not be
  // turned on while smoothing is off.
  enable({"vel_smooth_visualize", "color_mode"}, E);
  enable({"color_speed_min", "color_speed_max", "speed_color_ramp"}, E && colorMode == 1);
  enable({"color_vort_min", "color_vort_max", "vorticity_color_ramp"}, E && colorMode == 2);
  enable({"enable_vel_mask"}, E);
  enable({"vel_mask_min", "vel_mask_max", "vel_mask_invert", "vel_mask_vis"}, E && mask);
  enable({"cache_mode", "cache_version", "cache_dir", "cache_prefix", "cache_range", "cache_save_to_disk",
          "cache_clear"},
         E);
  return changed;
}

void evalMesherRampToLut64(const SOP_Node *node, const char *parm, double t, float *out) {
  // The force node's sampling (1 for a missing ramp or a non-finite value), kept in [0, 1].
  evalRampToLut64(node, parm, t, out);
  // Ramp keys may lie outside the unit range: 1.3 becomes 1 and -0.2 becomes 0. A NaN would pass
  // through this clamp, so it relies on the replacement made in the call above. The caller's array
  // must hold 64 floats.
  for (int i = 0; i < 64; ++i) out[i] = std::min(std::max(out[i], 0.0f), 1.0f);
}

}  // namespace Maelo_Ondrix
