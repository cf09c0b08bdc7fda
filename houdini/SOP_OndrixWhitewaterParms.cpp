// The whitewater node's parameter templates: the three entries above the tabs, then the
// seven folders of ww_tabs (Main with the collapsible external-input folder, Emission,
// Lookdev, Air Advect, Collider, Visualization, Output), then the terminator. Every object
// the array points to is a function-local static, built once on first call.
#include <PRM/PRM_Include.h>

#include "OndrixColorRamps.h"
#include "OndrixParmBlocks.h"
#include "SOP_OndrixWhitewater.h"

namespace Maelo_Ondrix {

PRM_Template *SOP_OndrixWhitewater::buildTemplates() {
  static const PRM_Type joined = PRM_TYPE_JOIN_NEXT;
  static const PRM_Type hidden = PRM_TYPE_INVISIBLE;
  static PRM_Default on(1);
  static PRM_Default off(0);
  static PRM_Default zero(0);
  static PRM_Default one(1);

  // Above the tabs.
  static PRM_Name enableName("enable", "Enable");
  static PRM_Name resetName("reset_ww", "Reset Whitewater");
  static PRM_Name tabsName("ww_tabs", "Whitewater Tabs");
  static PRM_Default tabs[] = {
      PRM_Default(9, "Main"),       PRM_Default(19, "Emission"),     PRM_Default(9, "Lookdev"),
      PRM_Default(8, "Air Advect"), PRM_Default(5, "Collider"),      PRM_Default(8, "Visualization"),
      PRM_Default(16, "Output"),
  };

  // Main.
  static PRM_Name sourceModeName("source_mode", "Source Mode");
  static PRM_Name sourceModeItems[] = {
      PRM_Name("auto", "Auto (Live -> .oxc -> Houdini VDB -> Generic Points)"),
      PRM_Name("live", "Zero-Copy Live VRAM"),
      PRM_Name("oxc", "Read .oxc File"),
      PRM_Name("host_points", "Generic Houdini FLIP Points"),
      PRM_Name("vdb_fields", "Houdini VDB Fields (surface + vel)"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList sourceModeMenu(PRM_CHOICELIST_SINGLE, sourceModeItems);
  static PRM_Name oxcFileName("oxc_file", ".oxc File");
  static PRM_Default oxcFileDefault(0, "$HIP/cache/ondrix/ondrix_$F4.oxc");
  static PRM_Name inheritBoundsName("inherit_flip_bounds", "Inherit FLIP Boundaries");
  static PRM_Name boundaryModeName("boundary_mode", "Boundary Mode");
  static PRM_Name boundaryModeItems[] = {
      PRM_Name("collide", "Collide"),
      PRM_Name("open", "Open"),
      PRM_Name("kill", "Kill"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList boundaryModeMenu(PRM_CHOICELIST_SINGLE, boundaryModeItems);
  static PRM_Name startFrameName("start_frame", "Start Frame");
  static PRM_Name timeScaleName("time_scale", "Time Scale");
  static PRM_Range timeScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 2);
  static PRM_Name inheritTimeScaleName("inherit_solver_time_scale", "Inherit Solver Time Scale");
  static PRM_Name extFolderName("ext_input_folder", "External Input Settings");
  static PRM_Default extFolder(5, "External Input Settings");
  static PRM_Name domainModeName("ext_domain_mode", "Domain Mode");
  static PRM_Name domainModeItems[] = {
      PRM_Name("auto_lock", "Auto-Lock Frame 1"),
      PRM_Name("custom", "Custom Box"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList domainModeMenu(PRM_CHOICELIST_SINGLE, domainModeItems);
  static PRM_Name domainCenterName("ext_domain_center", "Domain Center");
  static PRM_Default domainCenterDefault[] = {PRM_Default(0), PRM_Default(0.5), PRM_Default(0)};
  static PRM_Name domainSizeName("ext_domain_size", "Domain Size");
  static PRM_Default domainSizeDefault[] = {PRM_Default(4), PRM_Default(2), PRM_Default(4)};
  static PRM_Range domainSizeRange(PRM_RANGE_RESTRICTED, 0.05, PRM_RANGE_RESTRICTED, 500);
  static PRM_Name pointDxName("point_dx", "Voxel Size (dx)");
  static PRM_Default pointDxDefault(0.02);
  static PRM_Range pointDxRange(PRM_RANGE_RESTRICTED, 0.002, PRM_RANGE_UI, 0.25);
  static PRM_Name substepsName("ww_substeps", "WW Substeps");
  static PRM_Default substepsDefault(2);
  static PRM_Range substepsRange(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name infoName("info_telemetry", "Live GPU Telemetry");
  static PRM_Default infoDefault(0, "GPU: Initializing Ondrix Whitewater...");
  static PRM_SpareData infoSpare = [] {
    PRM_SpareData s;
    s.addTokenValue("editor", "1");
    s.addTokenValue("editorlines", "4-6");
    return s;
  }();

  // Emission.
  static PRM_Name emitSepName("ww_emit_sep", "Whitewater 2.0+ Emission & Wedging");
  static PRM_Name bubblesName("ww_enable_bubbles", "Bubbles");
  static PRM_Name foamName("ww_enable_foam", "Foam");
  static PRM_Name sprayName("ww_enable_spray", "Spray");
  static PRM_Name emissionScaleName("ww_emission_scale", "WW Emission Scale");
  static PRM_Range emissionScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 200);
  static PRM_Name bubblesScaleName("ww_bubbles_scale", "Bubbles Scale");
  static PRM_Name foamScaleName("ww_foam_scale", "Foam Scale");
  static PRM_Name sprayScaleName("ww_spray_scale", "Spray Scale");
  static PRM_Range stateScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 50);
  static PRM_Name maxParticlesName("max_ww_particles", "Max WW Particles");
  static PRM_Default maxParticlesDefault(2000000);
  static PRM_Range maxParticlesRange(PRM_RANGE_RESTRICTED, 1024, PRM_RANGE_RESTRICTED, 20000000);
  static PRM_Name seedName("ww_random_seed", "WW Random Seed");
  static PRM_Range seedRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 1000);
  static PRM_Name emitCtrlSepName("ww_emit_ctrl_sep", "Emission Control");
  static PRM_Name speedMinName("ww_emit_speed_min", "Speed Gate Min (m/s)");
  static PRM_Name speedMaxName("ww_emit_speed_max", "Speed Gate Max (m/s)");
  static PRM_Range speedGateRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  static PRM_Name curvWeightName("ww_emit_curv_weight", "Curvature Weight");
  static PRM_Range curvWeightRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 5);
  static PRM_Name curvMinName("ww_emit_curv_min", "Curvature Min");
  static PRM_Range curvMinRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 10);
  static PRM_Name curvMaxName("ww_emit_curv_max", "Curvature Max");
  static PRM_Default curvMaxDefault(5);
  static PRM_Range curvMaxRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  static PRM_Name noiseSizeName("ww_emit_noise_size", "Birth Noise Size (m)");
  static PRM_Default noiseSizeDefault(0.25);
  static PRM_Range noiseSizeRange(PRM_RANGE_RESTRICTED, 0.01, PRM_RANGE_UI, 5);
  static PRM_Name noiseContrastName("ww_emit_noise_contrast", "Birth Noise Contrast");
  static PRM_Range unitHard(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 1);
  static PRM_Name visualizeEmissionName("ww_visualize_emission", "Visualize Emission");

  // Lookdev.
  static PRM_Name physSepName("ww_phys_sep", "Foam Webbing, Erosion & Spray Lookdev");
  static PRM_Name cellularName("ww_cellular_strength", "Cellular Webbing Strength");
  static PRM_Default cellularDefault(0.65);
  static PRM_Range cellularRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 2);
  static PRM_Name repellentName("ww_repellent_radius_dx", "Repellent Radius (dx)");
  static PRM_Default repellentDefault(2.5);
  static PRM_Range repellentRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 8);
  static PRM_Name relaxationName("ww_foam_relaxation", "Foam Relaxation");
  static PRM_Default relaxationDefault(0.25);
  static PRM_Range relaxationRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 1.5);
  static PRM_Name erosionName("ww_erosion_rate", "Erosion Rate");
  static PRM_Default erosionDefault(0.75);
  static PRM_Range erosionRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);
  static PRM_Name mistDragName("ww_mist_drag", "Mist Air Drag");
  static PRM_Default mistDragDefault(1.2);
  static PRM_Range mistDragRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 5);
  static PRM_Name curlName("ww_curl_turbulence", "Curl Turbulence");
  static PRM_Default curlDefault(0.6);
  static PRM_Range curlRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);
  static PRM_Name surfaceLockName("ww_surface_lock_strength", "Surface Lock Strength");
  static PRM_Default surfaceLockDefault(0.85);
  static PRM_Name fractalName("ww_fractal_noise_scale", "Fractal Noise Scale");
  static PRM_Range fractalRange(PRM_RANGE_RESTRICTED, 0.1, PRM_RANGE_RESTRICTED, 5);

  // Air Advect.
  static PRM_Name enableAirName("enable_air_advect", "Enable Air Advect");
  static PRM_Name airGridName("air_grid_scale", "Air Grid Scale");
  static PRM_Name airGridItems[] = {
      PRM_Name("2x", "2x Coarser (Detailed)"),
      PRM_Name("3x", "3x Coarser"),
      PRM_Name("4x", "4x Coarser (Fast)"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList airGridMenu(PRM_CHOICELIST_SINGLE, airGridItems);
  static PRM_Name entrainmentName("air_entrainment", "Air Entrainment");
  static PRM_Default entrainmentDefault(8);
  static PRM_Range entrainmentRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 40);
  static PRM_Name advectStrengthName("air_advect_strength", "Air Advect Strength");
  static PRM_Default advectStrengthDefault(4);
  static PRM_Range advectStrengthRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 25);
  static PRM_Name dissipationName("air_dissipation", "Air Dissipation");
  static PRM_Default dissipationDefault(0.5);
  static PRM_Range dissipationRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 10);
  static PRM_Name vorticityName("air_vorticity", "Vorticity Confinement");
  static PRM_Default vorticityDefault(0.35);
  static PRM_Range vorticityRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 5);
  static PRM_Name pressureItersName("air_pressure_iters", "Projection Iterations");
  static PRM_Default pressureItersDefault(20);
  static PRM_Range pressureItersRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 100);
  static PRM_Name airFolderName("air_advect_folder", "Air Advect (Waterfall / Mist Billow)");

  // Collider.
  static PRM_Name useColliderName("use_input_collider", "Use Input 1 Collider");
  static PRM_Name colliderPaddingName("collider_padding", "Collision Padding");
  static PRM_Range colliderPaddingRange(PRM_RANGE_RESTRICTED, -2, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name shellName("collider_shell_thickness", "Thin Shell Thickness");
  static PRM_Range shellRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name colliderVelScaleName("collider_vel_scale", "Collider Vel Scale");
  static PRM_Range colliderVelScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);
  static PRM_Name colliderInvertName("collider_invert", "Invert Collider");

  // Visualization.
  static PRM_Name vpWwName("vp_ww_pct", "Viewport WW %");
  static PRM_Default vpWwDefault(50);
  static PRM_Range percentRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 100);
  static PRM_Name colorModeName("ww_color_mode", "WW Color Mode");
  static PRM_Name colorModeItems[] = {
      PRM_Name("state", "State (Spray / Foam / Bubbles)"),
      PRM_Name("speed_ramp", "Speed Ramp"),
      PRM_Name("age_life", "Age / Life"),
      PRM_Name("density", "Density"),
      PRM_Name("none", "None"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList colorModeMenu(PRM_CHOICELIST_SINGLE, colorModeItems);
  static PRM_ConditionalGroup stateColours = [] {
    PRM_ConditionalGroup g;
    g.addConditional("{ ww_color_mode != state }", PRM_CONDTYPE_HIDE);
    g.addConditional("{ enable == 0 } { ww_color_mode != state }", PRM_CONDTYPE_DISABLE);
    return g;
  }();
  static PRM_ConditionalGroup speedRange = [] {
    PRM_ConditionalGroup g;
    g.addConditional("{ ww_color_mode != speed_ramp }", PRM_CONDTYPE_HIDE);
    g.addConditional("{ enable == 0 } { ww_color_mode != speed_ramp }", PRM_CONDTYPE_DISABLE);
    return g;
  }();
  static PRM_ConditionalGroup rampShown = [] {
    PRM_ConditionalGroup g;
    g.addConditional("{ ww_color_mode == state } { ww_color_mode == none }", PRM_CONDTYPE_HIDE);
    g.addConditional("{ enable == 0 } { ww_color_mode == state } { ww_color_mode == none }", PRM_CONDTYPE_DISABLE);
    return g;
  }();
  static PRM_Name sprayColorName("ww_spray_color", "Spray Color");
  static PRM_Default sprayColorDefault[] = {PRM_Default(0.75), PRM_Default(0.92), PRM_Default(1)};
  static PRM_Name foamColorName("ww_foam_color", "Foam Color");
  static PRM_Default foamColorDefault[] = {PRM_Default(0.98), PRM_Default(0.99), PRM_Default(1)};
  static PRM_Name bubbleColorName("ww_bubble_color", "Bubble Color");
  static PRM_Default bubbleColorDefault[] = {PRM_Default(0.15), PRM_Default(0.55), PRM_Default(0.85)};
  static PRM_Name speedMinColorName("ww_speed_min", "WW Speed Min (m/s)");
  static PRM_Range speedMinColorRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  static PRM_Name speedMaxColorName("ww_speed_max", "WW Speed Max (m/s)");
  static PRM_Default speedMaxColorDefault(5);
  static PRM_Range speedMaxColorRange(PRM_RANGE_RESTRICTED, 0.1, PRM_RANGE_UI, 20);
  static PRM_Name rampName("ww_color_ramp", "WW Color Gradient");
  static PRM_Default threeKeys(3);
  static PRM_SpareData rampSpare = makeRgbRampSpare3(0.0, 0.12, 0.43, 0.72,  //
                                                     0.5, 0.47, 0.86, 0.96,  //
                                                     1.0, 1.0, 1.0, 1.0);

  // Output.
  static PRM_Name fullResName("full_res_render", "100% Full-Res Render");
  CacheEntries &cache = cacheEntries();
  static PRM_Default cacheDirDefault(0, "$HIP/cache/ondrix_ww");
  static PRM_Default cachePrefixDefault(0, "ondrix_ww");
  // Entries kept with the node's parameters but never shown.
  static PRM_Name wwBoundaryName("ww_boundary_mode", "WW Boundary Mode");
  static PRM_Name wwBoundaryItems[] = {
      PRM_Name("open", "Open (Ballistic)"),
      PRM_Name("kill_outflow", "Kill at Bounds (Outflow)"),
      PRM_Name("closed_box", "Closed Box"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList wwBoundaryMenu(PRM_CHOICELIST_SINGLE, wwBoundaryItems);
  static PRM_Name wwCacheModeName("ww_cache_mode", "WW Cache Mode");
  static PRM_Name wwCacheModeItems[] = {
      PRM_Name("off", "Off"),
      PRM_Name("write", "Write (Async .oxc)"),
      PRM_Name("read", "Read (.oxc)"),
      PRM_Name("auto", "Auto"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList wwCacheModeMenu(PRM_CHOICELIST_SINGLE, wwCacheModeItems);
  static PRM_Name wwCacheDirName("ww_cache_dir", "WW Cache Directory");
  static PRM_Name wwCachePrefixName("ww_cache_prefix", "WW File Prefix");
  static PRM_Name wwCacheFlushName("ww_cache_flush", "Flush WW Cache");
  static PRM_Name extInputSepName("ext_input_sep", "External Input Settings");
  static PRM_Name outSepName("ww_out_sep", "Output & Collider (Input 1)");

  static PRM_Template templates[] = {
      PRM_Template(PRM_TOGGLE | joined, 1, &enableName, &on),
      PRM_Template(PRM_CALLBACK, 1, &resetName, nullptr, nullptr, nullptr, &SOP_OndrixWhitewater::onResetWhitewater),
      PRM_Template(PRM_SWITCHER, 7, &tabsName, tabs),

      // Main (9, the eighth the collapsible folder with its own 5 entries).
      PRM_Template(PRM_ORD, 1, &sourceModeName, &zero, &sourceModeMenu),
      PRM_Template(PRM_FILE_E, 1, &oxcFileName, &oxcFileDefault),
      PRM_Template(PRM_TOGGLE, 1, &inheritBoundsName, &on),
      PRM_Template(PRM_ORD, 1, &boundaryModeName, &zero, &boundaryModeMenu),
      PRM_Template(PRM_INT_J, 1, &startFrameName, &one),
      PRM_Template(PRM_FLT_J, 1, &timeScaleName, &one, nullptr, &timeScaleRange),
      PRM_Template(PRM_TOGGLE, 1, &inheritTimeScaleName, &on),
      PRM_Template(PRM_SWITCHER, 1, &extFolderName, &extFolder, nullptr, nullptr, nullptr,
                   &PRM_SpareData::groupTypeCollapsible),
      PRM_Template(PRM_ORD, 1, &domainModeName, &zero, &domainModeMenu),
      PRM_Template(PRM_XYZ_J, 3, &domainCenterName, domainCenterDefault),
      PRM_Template(PRM_XYZ_J, 3, &domainSizeName, domainSizeDefault, nullptr, &domainSizeRange),
      PRM_Template(PRM_FLT_J, 1, &pointDxName, &pointDxDefault, nullptr, &pointDxRange),
      PRM_Template(PRM_INT_J, 1, &substepsName, &substepsDefault, nullptr, &substepsRange),
      // The cook writes the status text: setting it must not make the node cook again.
      PRM_Template(PRM_STRING | PRM_TYPE_NOCOOK, 1, &infoName, &infoDefault, nullptr, nullptr, nullptr, &infoSpare),

      // Emission (19).
      PRM_Template(PRM_HEADING, 1, &emitSepName),
      PRM_Template(PRM_TOGGLE | joined, 1, &bubblesName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &foamName, &on),
      PRM_Template(PRM_TOGGLE, 1, &sprayName, &off),
      PRM_Template(PRM_FLT_J, 1, &emissionScaleName, &one, nullptr, &emissionScaleRange),
      PRM_Template(PRM_FLT_J, 1, &bubblesScaleName, &one, nullptr, &stateScaleRange),
      PRM_Template(PRM_FLT_J, 1, &foamScaleName, &one, nullptr, &stateScaleRange),
      PRM_Template(PRM_FLT_J, 1, &sprayScaleName, &one, nullptr, &stateScaleRange),
      PRM_Template(PRM_INT_J, 1, &maxParticlesName, &maxParticlesDefault, nullptr, &maxParticlesRange),
      PRM_Template(PRM_INT_J, 1, &seedName, &zero, nullptr, &seedRange),
      PRM_Template(PRM_HEADING, 1, &emitCtrlSepName),
      PRM_Template(PRM_FLT_J, 1, &speedMinName, &zero, nullptr, &speedGateRange),
      PRM_Template(PRM_FLT_J, 1, &speedMaxName, &zero, nullptr, &speedGateRange),
      PRM_Template(PRM_FLT_J, 1, &curvWeightName, &zero, nullptr, &curvWeightRange),
      PRM_Template(PRM_FLT_J, 1, &curvMinName, &zero, nullptr, &curvMinRange),
      PRM_Template(PRM_FLT_J, 1, &curvMaxName, &curvMaxDefault, nullptr, &curvMaxRange),
      PRM_Template(PRM_FLT_J, 1, &noiseSizeName, &noiseSizeDefault, nullptr, &noiseSizeRange),
      PRM_Template(PRM_FLT_J, 1, &noiseContrastName, &zero, nullptr, &unitHard),
      PRM_Template(PRM_TOGGLE, 1, &visualizeEmissionName, &off),

      // Lookdev (9).
      PRM_Template(PRM_HEADING, 1, &physSepName),
      PRM_Template(PRM_FLT_J, 1, &cellularName, &cellularDefault, nullptr, &cellularRange),
      PRM_Template(PRM_FLT_J, 1, &repellentName, &repellentDefault, nullptr, &repellentRange),
      PRM_Template(PRM_FLT_J, 1, &relaxationName, &relaxationDefault, nullptr, &relaxationRange),
      PRM_Template(PRM_FLT_J, 1, &erosionName, &erosionDefault, nullptr, &erosionRange),
      PRM_Template(PRM_FLT_J, 1, &mistDragName, &mistDragDefault, nullptr, &mistDragRange),
      PRM_Template(PRM_FLT_J, 1, &curlName, &curlDefault, nullptr, &curlRange),
      PRM_Template(PRM_FLT_J, 1, &surfaceLockName, &surfaceLockDefault, nullptr, &unitHard),
      PRM_Template(PRM_FLT_J, 1, &fractalName, &one, nullptr, &fractalRange),

      // Air Advect (8).
      PRM_Template(PRM_TOGGLE, 1, &enableAirName, &off),
      PRM_Template(PRM_ORD, 1, &airGridName, &zero, &airGridMenu),
      PRM_Template(PRM_FLT_J, 1, &entrainmentName, &entrainmentDefault, nullptr, &entrainmentRange),
      PRM_Template(PRM_FLT_J, 1, &advectStrengthName, &advectStrengthDefault, nullptr, &advectStrengthRange),
      PRM_Template(PRM_FLT_J, 1, &dissipationName, &dissipationDefault, nullptr, &dissipationRange),
      PRM_Template(PRM_FLT_J, 1, &vorticityName, &vorticityDefault, nullptr, &vorticityRange),
      PRM_Template(PRM_INT_J, 1, &pressureItersName, &pressureItersDefault, nullptr, &pressureItersRange),
      PRM_Template(PRM_INT_J | hidden, 1, &airFolderName, &zero),

      // Collider (5).
      PRM_Template(PRM_TOGGLE, 1, &useColliderName, &on),
      PRM_Template(PRM_FLT_J, 1, &colliderPaddingName, &zero, nullptr, &colliderPaddingRange),
      PRM_Template(PRM_FLT_J, 1, &shellName, &zero, nullptr, &shellRange),
      PRM_Template(PRM_FLT_J, 1, &colliderVelScaleName, &one, nullptr, &colliderVelScaleRange),
      PRM_Template(PRM_TOGGLE, 1, &colliderInvertName, &off),

      // Visualization (8).
      PRM_Template(PRM_FLT_J, 1, &vpWwName, &vpWwDefault, nullptr, &percentRange),
      PRM_Template(PRM_ORD, 1, &colorModeName, &zero, &colorModeMenu),
      PRM_Template(PRM_RGB_J, 3, &sprayColorName, sprayColorDefault, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                   &stateColours),
      PRM_Template(PRM_RGB_J, 3, &foamColorName, foamColorDefault, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                   &stateColours),
      PRM_Template(PRM_RGB_J, 3, &bubbleColorName, bubbleColorDefault, nullptr, nullptr, nullptr, nullptr, 1,
                   nullptr, &stateColours),
      PRM_Template(PRM_FLT_J, 1, &speedMinColorName, &zero, nullptr, &speedMinColorRange, nullptr, nullptr, 1,
                   nullptr, &speedRange),
      PRM_Template(PRM_FLT_J, 1, &speedMaxColorName, &speedMaxColorDefault, nullptr, &speedMaxColorRange, nullptr,
                   nullptr, 1, nullptr, &speedRange),
      PRM_Template(PRM_MULTITYPE_RAMP_RGB, nullptr, 1, &rampName, &threeKeys, nullptr, &rampSpare, nullptr,
                   &rampShown),

      // Output (16).
      PRM_Template(PRM_TOGGLE, 1, &fullResName, &on),
      PRM_Template(PRM_HEADING, 1, &cache.sepName),
      PRM_Template(PRM_ORD, 1, &cache.modeName, &zero, &cache.modeMenu),
      PRM_Template(PRM_INT_J, 1, &cache.versionName, &one, nullptr, &cache.versionRange),
      PRM_Template(PRM_DIRECTORY_E, 1, &cache.dirName, &cacheDirDefault),
      PRM_Template(PRM_STRING, 1, &cache.prefixName, &cachePrefixDefault),
      PRM_Template(PRM_INT_J, 3, &cache.rangeName, cache.rangeDefaults),
      PRM_Template(PRM_CALLBACK | joined, 1, &cache.saveName, nullptr, nullptr, nullptr,
                   &SOP_OndrixWhitewater::onCacheToDisk),
      PRM_Template(PRM_CALLBACK, 1, &cache.clearName, nullptr, nullptr, nullptr, &SOP_OndrixWhitewater::onClearCache),
      PRM_Template(PRM_ORD | hidden, 1, &wwBoundaryName, &zero, &wwBoundaryMenu),
      PRM_Template(PRM_ORD | hidden, 1, &wwCacheModeName, &zero, &wwCacheModeMenu),
      PRM_Template(PRM_DIRECTORY_E | hidden, 1, &wwCacheDirName, &cacheDirDefault),
      PRM_Template(PRM_STRING | hidden, 1, &wwCachePrefixName, &cachePrefixDefault),
      PRM_Template(PRM_CALLBACK | hidden, 1, &wwCacheFlushName, nullptr, nullptr, nullptr,
                   &SOP_OndrixWhitewater::onFlushWwCache),
      PRM_Template(PRM_HEADING | hidden, 1, &extInputSepName),
      PRM_Template(PRM_HEADING | hidden, 1, &outSepName),

      PRM_Template(),
  };
  return templates;
}

}  // namespace Maelo_Ondrix
