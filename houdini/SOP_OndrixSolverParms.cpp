// The solver node's parameter templates: the three entries above the tabs, then the nine
// folders of solver_tabs (Main, Sourcing, FLIP, Whitewater with the collapsible air
// advection folder, Forces, Mesh, Visualization, Output, About), then the terminator.
// Every object the array points to is a function-local static, built once on first call.
#include <PRM/PRM_Include.h>

#include "OndrixColorRamps.h"
#include "OndrixParmBlocks.h"
#include "SOP_OndrixSolver.h"
#include "SOP_OndrixSolverAbout.h"

namespace Maelo_Ondrix {

PRM_Template *SOP_OndrixSolver::buildTemplates() {
  // Multi-line text: a string type the node rewrites while it cooks.
  static const PRM_Type textType = PRM_STRING_E | PRM_TYPE_NOREFRESH;
  static PRM_Default on(1);
  static PRM_Default off(0);
  static PRM_Default zero(0);
  static PRM_Default one(1);
  static PRM_Default zeroVector[] = {PRM_Default(0), PRM_Default(0), PRM_Default(0)};
  static PRM_Range unitHard(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 1);

  // Above the tabs.
  static PRM_Name enableName("enable", "Enable");
  static PRM_Name resetName("reset_sim", "Reset Simulation");
  static PRM_Name tabsName("solver_tabs", "Solver Tabs");
  static PRM_Default tabs[] = {
      PRM_Default(22, "Main"),   PRM_Default(17, "Sourcing"),      PRM_Default(13, "FLIP"),
      PRM_Default(30, "Whitewater"), PRM_Default(12, "Forces"),    PRM_Default(24, "Mesh"),
      PRM_Default(21, "Visualization"), PRM_Default(25, "Output"), PRM_Default(4, "About"),
  };

  // Main.
  static PRM_Name presetName("physics_preset", "Physics Preset");
  static PRM_Name presetItems[] = {
      PRM_Name("fast_blocking", "Fast Blocking / Preview"),
      PRM_Name("macro_tabletop", "Macro / Tabletop Splash"),
      PRM_Name("medium_general", "Medium / General Liquid"),
      PRM_Name("large_ocean", "Large Scale / Ocean & Wake"),
      PRM_Name("viscous_heavy", "Viscous / Heavy Liquid"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList presetMenu(PRM_CHOICELIST_SINGLE, presetItems);
  static PRM_Default presetDefault(2);
  static PRM_Name applyPresetName("apply_physics_preset", "Apply Physics Preset");
  static PRM_Name startFrameName("start_frame", "Start Frame");
  static PRM_Range startFrameRange(PRM_RANGE_UI, 0, PRM_RANGE_UI, 1000);
  static PRM_Name timeScaleName("time_scale", "Time Scale");
  static PRM_Range timeScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 2);
  static PRM_Name dxName("dx", "Division Size (dx)");
  static PRM_Default dxDefault(0.03);
  static PRM_Range dxRange(PRM_RANGE_RESTRICTED, 0.002, PRM_RANGE_UI, 0.5);
  static PRM_Name narrowBandName("narrow_band", "Narrow Band");
  static PRM_Name nbWidthName("narrow_band_width_voxels", "Narrow Band Width (Voxels)");
  static PRM_Default nbWidthDefault(4);
  static PRM_Range nbWidthRange(PRM_RANGE_RESTRICTED, 2, PRM_RANGE_RESTRICTED, 16);
  static PRM_Name nbDepthName("narrow_band_min_depth_m", "Narrow Band Min Depth (m)");
  static PRM_Default nbDepthDefault(0.08);
  static PRM_Range nbDepthRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 0.5);
  static PRM_Name domainSepName("domain_sep", "Domain Boundaries");
  static PRM_Name closedNegXName("closed_neg_x", "Closed -X");
  static PRM_Name closedPosXName("closed_pos_x", "Closed +X");
  static PRM_Name closedNegYName("closed_neg_y", "Closed -Y");
  static PRM_Name closedPosYName("closed_pos_y", "Closed +Y");
  static PRM_Name closedNegZName("closed_neg_z", "Closed -Z");
  static PRM_Name closedPosZName("closed_pos_z", "Closed +Z");
  static PRM_Name domainCustomName("domain_custom", "Use Custom Domain");
  static PRM_Name domainSizeName("domain_size", "Domain Size");
  static PRM_Default domainSizeDefault[] = {PRM_Default(2), PRM_Default(1.5), PRM_Default(2)};
  static PRM_Range domainSizeRange(PRM_RANGE_RESTRICTED, 0.05, PRM_RANGE_RESTRICTED, 500);
  static PRM_Name domainCenterName("domain_center", "Domain Center");
  static PRM_Default domainCenterDefault[] = {PRM_Default(1), PRM_Default(0.75), PRM_Default(1)};
  static PRM_Name autofitName("domain_autofit", "Auto-Fit Domain");
  static PRM_Name fitPaddingName("domain_fit_padding", "Fit Padding (m)");
  static PRM_Default fitPaddingDefault(0.2);
  static PRM_Range fitPaddingRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 5);
  static PRM_Name infoSepName("info_sep", "Live GPU Telemetry");
  static PRM_Name infoName("info_telemetry", "Info");
  static PRM_Default infoDefault(0, "Idle - cook frame to initialize GPU telemetry");
  static PRM_SpareData infoSpare = [] {
    PRM_SpareData s;
    s.addTokenValue("editor", "1");
    s.addTokenValue("editorlines", "8-10");
    return s;
  }();

  // Sourcing.
  static PRM_Name useSourceName("use_input_source", "Use Input 0 Source");
  static PRM_Name emitModeName("emit_mode", "Emit Mode");
  static PRM_Name emitModeItems[] = {
      PRM_Name("initial", "Initial Frame Only"),
      PRM_Name("continuous", "Continuous"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList emitModeMenu(PRM_CHOICELIST_SINGLE, emitModeItems);
  static PRM_Name sourceModeName("source_mode", "Source Input Mode");
  static PRM_Name sourceModeItems[] = {
      PRM_Name("bbox", "Bounding Box Fill"),
      PRM_Name("points", "Input Points"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList sourceModeMenu(PRM_CHOICELIST_SINGLE, sourceModeItems);
  static PRM_Name sourceVelScaleName("source_vel_scale", "Source Velocity Scale");
  static PRM_Range sourceVelScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 5);
  static PRM_Name emitActiveName("emit_active", "Emit Active");
  static PRM_Name usePointVelName("use_point_vel", "Use Point Velocity (@v)");
  static PRM_Name emitterVelScaleName("emitter_vel_scale", "Emitter Velocity Scale");
  static PRM_Range emitterVelScaleRange(PRM_RANGE_UI, -10, PRM_RANGE_UI, 10);
  static PRM_Name emitterAddVelName("emitter_add_vel", "Add Velocity");
  static PRM_Name colliderSepName("collider_sep", "Collider (Input 1)");
  static PRM_Name useColliderName("use_input_collider", "Use Input 1 Collider");
  static PRM_Name colliderPaddingName("collider_padding", "Collision Padding");
  static PRM_Range colliderPaddingRange(PRM_RANGE_RESTRICTED, -2, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name shellName("collider_shell_thickness", "Thin Shell Thickness");
  static PRM_Range shellRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name colliderVelScaleName("collider_vel_scale", "Collider Vel Scale");
  static PRM_Range colliderVelScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);
  static PRM_Name colliderInvertName("collider_invert", "Invert Collider");
  static PRM_Name sinkSepName("sink_sep", "Sink / Drain (Input 2)");
  static PRM_Name enableSinkName("enable_sink", "Enable Sink (Input 2)");
  static PRM_Name sinkKillsWwName("sink_kills_ww", "Sink Kills Whitewater");

  // FLIP.
  static PRM_Name minSubstepsName("min_substeps", "Min Substeps");
  static PRM_Name maxSubstepsName("max_substeps", "Max Substeps");
  static PRM_Default maxSubstepsDefault(2);
  static PRM_Range substepsRange(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_UI, 10);
  static PRM_Name maxFlipName("max_flip_particles", "Max FLIP Particles");
  static PRM_Range maxFlipRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 50000000);
  static PRM_Name flipPicName("flip_pic_blend", "FLIP/PIC Blend");
  static PRM_Default flipPicDefault(0.1);
  static PRM_Name velSmoothingName("velocity_smoothing", "Velocity Smoothing");
  static PRM_Default pointZeroFive(0.05);
  static PRM_Name wallFrictionName("wall_friction", "Wall Friction");
  static PRM_Name reseedName("reseed", "Reseeding");
  static PRM_Name oversamplingName("surface_oversampling", "Surface Oversampling");
  static PRM_Range oversamplingRange(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_UI, 4);
  static PRM_Name bandwidthName("oversampling_bandwidth", "Oversampling Bandwidth");
  static PRM_Default bandwidthDefault(1.5);
  static PRM_Range bandwidthRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name stSepName("st_sep", "Surface Tension");
  static PRM_Name enableStName("enable_surface_tension", "Enable Surface Tension");
  static PRM_Name stName("surface_tension", "Surface Tension");
  static PRM_Default stDefault(0.072);
  static PRM_Range stRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 1);
  static PRM_Name stSmoothName("st_curvature_smooth", "Curvature Smoothing");
  static PRM_Range stSmoothRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);

  // Whitewater.
  static PRM_Name enableWwName("enable_ww", "Enable Whitewater");
  static PRM_Name bubblesName("ww_enable_bubbles", "Bubbles");
  static PRM_Name foamName("ww_enable_foam", "Foam");
  static PRM_Name sprayName("ww_enable_spray", "Spray");
  static PRM_Name maxWwName("max_ww_particles", "Max WW Particles");
  static PRM_Default maxWwDefault(2000000);
  static PRM_Range maxWwRange(PRM_RANGE_RESTRICTED, 100000, PRM_RANGE_RESTRICTED, 20000000);
  static PRM_Name wwEmitSepName("ww_emit_sep", "Emission & Wedging");
  static PRM_Name emissionScaleName("ww_emission_scale", "WW Emission Scale");
  static PRM_Range emissionScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 50);
  static PRM_Conditional wwOff("{ enable == 0 } { enable_ww == 0 }");
  static PRM_Name bubblesScaleName("ww_bubbles_scale", "Bubbles Scale");
  static PRM_Range stateScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  static PRM_Conditional bubblesOff("{ enable == 0 } { enable_ww == 0 } { ww_enable_bubbles == 0 }");
  static PRM_Name foamScaleName("ww_foam_scale", "Foam Scale");
  static PRM_Conditional foamOff("{ enable == 0 } { enable_ww == 0 } { ww_enable_foam == 0 }");
  static PRM_Name sprayScaleName("ww_spray_scale", "Spray Scale");
  static PRM_Conditional sprayOff("{ enable == 0 } { enable_ww == 0 } { ww_enable_spray == 0 }");
  static PRM_Name wwSeedName("ww_random_seed", "WW Random Seed");
  static PRM_Range wwSeedRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 100000);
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
  static PRM_Name wwSimSepName("ww_sim_sep", "Foam Webbing, Erosion & Spray Physics");
  static PRM_Name cellularName("ww_cellular_strength", "Cellular Webbing");
  static PRM_Default cellularDefault(0.65);
  static PRM_Range cellularRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 2);
  static PRM_Name repellentName("ww_repellent_radius_dx", "Repellent Radius (dx)");
  static PRM_Default repellentDefault(2.5);
  static PRM_Range repellentRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 8);
  static PRM_Name relaxationName("ww_foam_relaxation", "Foam Relaxation");
  static PRM_Default relaxationDefault(0.25);
  static PRM_Range relaxationRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 1.5);
  static PRM_Name erosionName("ww_erosion_rate", "Density Erosion Rate");
  static PRM_Default erosionDefault(0.75);
  static PRM_Range erosionRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);
  static PRM_Name mistDragName("ww_mist_drag", "Mist Aerodynamic Drag");
  static PRM_Default mistDragDefault(1.2);
  static PRM_Range mistDragRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 5);
  static PRM_Name curlName("ww_curl_turbulence", "Curl Turbulence");
  static PRM_Default curlDefault(0.6);
  static PRM_Range curlRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);
  static PRM_Name surfaceLockName("ww_surface_lock_strength", "Surface Lock Strength");
  static PRM_Default surfaceLockDefault(0.85);
  static PRM_Name fractalName("ww_fractal_noise_scale", "Fractal Noise Scale");
  static PRM_Range fractalRange(PRM_RANGE_RESTRICTED, 0.1, PRM_RANGE_RESTRICTED, 5);
  static PRM_Name boundaryModeName("ww_boundary_mode", "WW Boundary Mode");
  static PRM_Name boundaryModeItems[] = {
      PRM_Name("open", "Open (Ballistic)"),
      PRM_Name("kill_outflow", "Kill at Bounds (Outflow)"),
      PRM_Name("closed_box", "Closed Box"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList boundaryModeMenu(PRM_CHOICELIST_SINGLE, boundaryModeItems);
  static PRM_Name airFolderName("air_advect_folder", "Air Advect (Waterfall / Mist Billow)");
  static PRM_Default airFolder(7, "Air Advect (Waterfall / Mist Billow)");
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

  // Forces.
  static PRM_Name gravitySepName("force_gravity_sep", "Gravity");
  static PRM_Name enableGravityName("enable_gravity", "Enable Gravity");
  static PRM_Name gravityName("gravity", "Gravity");
  static PRM_Default gravityDefault[] = {PRM_Default(0), PRM_Default(-9.81), PRM_Default(0)};
  static PRM_Name dragSepName("force_drag_sep", "Global Drag");
  static PRM_Name dragName("drag_coeff", "Global Drag");
  static PRM_Range dragRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 50);
  static PRM_Name inputSepName("force_input_sep", "Input 3: Modular GPU Forces");
  static PRM_Name inputForcesName("enable_input_forces", "Enable Input Forces");
  static PRM_Name inputScaleName("input_force_scale", "Input Force Scale");
  static PRM_Range inputScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  static PRM_Name vdbSepName("force_vdb_sep", "Input 3: VDB Fields");
  static PRM_Name vdbFieldsName("enable_vdb_fields", "Enable VDB Fields");
  static PRM_Name vdbScaleName("vdb_force_scale", "VDB Force Scale");
  static PRM_Range vdbScaleRange(PRM_RANGE_UI, -100, PRM_RANGE_UI, 100);
  static PRM_Name vdbBlendName("vdb_vel_blend", "VDB Velocity Blend");

  // Mesh.
  SurfaceMeshEntries &mesh = surfaceMeshEntries();
  static PRM_Name meshSepName("mesh_sep", "GPU Meshing");
  static PRM_Name voxelScaleName("voxel_scale", "Voxel Scale");
  static PRM_Default pointSevenFive(0.75);
  static PRM_Range voxelScaleRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 1.5);
  static PRM_Name meshOversamplingName("oversampling", "Oversampling");
  static PRM_Range meshOversamplingRange(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_UI, 8);
  static PRM_Name influenceName("influence_scale", "Influence Scale");
  static PRM_Default influenceDefault(1.75);
  static PRM_Range influenceRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 3.5);
  static PRM_Name smoothingName("smoothing_iters", "Smoothing");
  static PRM_Default smoothingDefault(2);
  static PRM_Name normalsName("compute_normals", "Compute Normals");

  // Visualization.
  static PRM_Name vpSepName("vp_vis_sep", "Viewport Thinning & Guides");
  static PRM_Name vpFlipName("vp_flip_pct", "Viewport FLIP %");
  static PRM_Default vpFlipDefault(10);
  static PRM_Range percentRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 100);
  static PRM_Name vpWwName("vp_ww_pct", "Viewport WW %");
  static PRM_Default vpWwDefault(50);
  static PRM_Name domainBoxName("show_domain_box", "Show Domain Box");
  static PRM_Name forceGuidesName("show_force_guides", "Show Force Guides");
  static PRM_Name visualizeEmissionName("ww_visualize_emission", "Visualize Emission");
  static PRM_Name colorSepName("viz_color_sep", "FLIP & Whitewater Color");
  static PRM_Name colorModeName("color_mode", "Color Mode");
  static PRM_Name colorModeItems[] = {
      PRM_Name("speed_ramp", "Speed Ramp"),
      PRM_Name("ww_state", "WW State"),
      PRM_Name("none", "None"),
      PRM_Name("vorticity_ramp", "Vorticity Ramp"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList colorModeMenu(PRM_CHOICELIST_SINGLE, colorModeItems);
  ColourRampEntries &colour = colourRampEntries();
  static PRM_Range speedMinRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  static PRM_Range speedMaxRange(PRM_RANGE_RESTRICTED, 0.1, PRM_RANGE_UI, 20);
  static PRM_Default threeKeys(3);
  static PRM_Name wwColorModeName("ww_color_mode", "WW Color Mode");
  static PRM_Name wwColorModeItems[] = {
      PRM_Name("state", "State (Spray / Foam / Bubbles)"),
      PRM_Name("speed_ramp", "Speed Ramp"),
      PRM_Name("age_life", "Age / Life"),
      PRM_Name("density", "Density"),
      PRM_Name("none", "None"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList wwColorModeMenu(PRM_CHOICELIST_SINGLE, wwColorModeItems);
  static PRM_ConditionalGroup wwStateOnly = [] {
    PRM_ConditionalGroup g;
    g.addConditional("{ ww_color_mode != state }", PRM_CONDTYPE_HIDE);
    g.addConditional("{ enable == 0 } { enable_ww == 0 } { ww_color_mode != state }", PRM_CONDTYPE_DISABLE);
    return g;
  }();
  static PRM_Name sprayColorName("ww_spray_color", "Spray Color");
  static PRM_Default sprayColorDefault[] = {PRM_Default(0.75), PRM_Default(0.92), PRM_Default(1)};
  static PRM_Name foamColorName("ww_foam_color", "Foam Color");
  static PRM_Default foamColorDefault[] = {PRM_Default(0.98), PRM_Default(0.99), PRM_Default(1)};
  static PRM_Name bubbleColorName("ww_bubble_color", "Bubble Color");
  static PRM_Default bubbleColorDefault[] = {PRM_Default(0.15), PRM_Default(0.55), PRM_Default(0.85)};
  static PRM_ConditionalGroup wwSpeedOnly = [] {
    PRM_ConditionalGroup g;
    g.addConditional("{ ww_color_mode != speed_ramp }", PRM_CONDTYPE_HIDE);
    g.addConditional("{ enable == 0 } { enable_ww == 0 } { ww_color_mode != speed_ramp }", PRM_CONDTYPE_DISABLE);
    return g;
  }();
  static PRM_Name wwSpeedMinName("ww_speed_min", "WW Speed Min (m/s)");
  static PRM_Name wwSpeedMaxName("ww_speed_max", "WW Speed Max (m/s)");
  static PRM_Default wwSpeedMaxDefault(5);
  static PRM_ConditionalGroup wwRampShown = [] {
    PRM_ConditionalGroup g;
    g.addConditional("{ ww_color_mode == state } { ww_color_mode == none }", PRM_CONDTYPE_HIDE);
    g.addConditional("{ enable == 0 } { enable_ww == 0 } { ww_color_mode == state } { ww_color_mode == none }",
                     PRM_CONDTYPE_DISABLE);
    return g;
  }();
  static PRM_Name wwRampName("ww_color_ramp", "WW Color Gradient");
  static PRM_SpareData wwRampSpare = makeRgbRampSpare3(0.0, 0.12, 0.43, 0.72,  //
                                                       0.5, 0.47, 0.86, 0.96,  //
                                                       1.0, 1.0, 1.0, 1.0);

  // Output.
  static PRM_Name outputSepName("output_mode_sep", "Geometry Output");
  static PRM_Name outputModeName("output_mode", "Output Mode");
  static PRM_Name outputModeItems[] = {
      PRM_Name("particles", "Particles"),
      PRM_Name("mesh", "Mesh"),
      PRM_Name("both", "Both"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList outputModeMenu(PRM_CHOICELIST_SINGLE, outputModeItems);
  static PRM_Name fullResName("full_res_render", "Export Full Res on Render");
  static PRM_Name attrSepName("attr_sep", "Export Attributes");
  static PRM_Name attrVName("attr_v", "Velocity (v)");
  static PRM_Name attrIdName("attr_id", "ID (id)");
  static PRM_Name attrAgeName("attr_age", "Age (age)");
  static PRM_Name attrLifeName("attr_life", "Life (life)");
  static PRM_Name attrPscaleName("attr_pscale", "Scale (pscale)");
  static PRM_Name attrCdName("attr_cd", "Color (Cd)");
  static PRM_Name attrVorticityName("attr_vorticity", "Vorticity (vorticity)");
  static PRM_Name attrDensityName("attr_density", "Density (density)");
  static PRM_Name attrStateName("attr_ww_state", "WW State (ww_state)");
  CacheEntries &cache = cacheEntries();
  static PRM_Default cacheDirDefault(0, "$HIP/cache/ondrix");
  static PRM_Default cachePrefixDefault(0, "ondrix");
  static PRM_Name cacheFlipName("cache_flip", "Cache FLIP");
  static PRM_Name cacheWwName("cache_ww", "Cache Whitewater");
  static PRM_Name cacheMeshName("cache_mesh", "Cache Mesh");
  static PRM_Name cacheFlushName("cache_flush", "Finish Pending Writes");

  // About.
  static PRM_Name aboutSepName("about_sep", "Maelo Ondrix - System Diagnostics");
  static PRM_Name aboutInfoName("about_info", "Version Info");
  static PRM_Default aboutInfoDefault(0, defaultAboutInfoText().c_str());
  static PRM_SpareData aboutInfoSpare = [] {
    PRM_SpareData s;
    s.addTokenValue("editor", "1");
    s.addTokenValue("editorlines", "10-12");
    return s;
  }();
  static PRM_Name openManualName("about_open_manual", "Open Manual");
  static PRM_Name copySysinfoName("about_copy_sysinfo", "Copy System Info");

  const PRM_Type joined = PRM_TYPE_JOIN_NEXT;
  const PRM_Type hidden = PRM_TYPE_INVISIBLE;
  static PRM_Template templates[] = {
      PRM_Template(PRM_TOGGLE, 1, &enableName, &on),
      PRM_Template(PRM_CALLBACK, 1, &resetName, nullptr, nullptr, nullptr, &SOP_OndrixSolver::onResetSimulation),
      PRM_Template(PRM_SWITCHER, 9, &tabsName, tabs),

      // Main (22).
      PRM_Template(PRM_ORD | hidden, 1, &presetName, &presetDefault, &presetMenu),
      PRM_Template(PRM_CALLBACK | hidden, 1, &applyPresetName, nullptr, nullptr, nullptr,
                   &SOP_OndrixSolver::onApplyPhysicsPreset),
      PRM_Template(PRM_INT_J, 1, &startFrameName, &one, nullptr, &startFrameRange),
      PRM_Template(PRM_FLT_J, 1, &timeScaleName, &one, nullptr, &timeScaleRange),
      PRM_Template(PRM_FLT_J, 1, &dxName, &dxDefault, nullptr, &dxRange),
      PRM_Template(PRM_TOGGLE, 1, &narrowBandName, &off),
      PRM_Template(PRM_FLT_J, 1, &nbWidthName, &nbWidthDefault, nullptr, &nbWidthRange),
      PRM_Template(PRM_FLT_J, 1, &nbDepthName, &nbDepthDefault, nullptr, &nbDepthRange),
      PRM_Template(PRM_HEADING, 1, &domainSepName),
      PRM_Template(PRM_TOGGLE | joined, 1, &closedNegXName, &on),
      PRM_Template(PRM_TOGGLE, 1, &closedPosXName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &closedNegYName, &on),
      PRM_Template(PRM_TOGGLE, 1, &closedPosYName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &closedNegZName, &on),
      PRM_Template(PRM_TOGGLE, 1, &closedPosZName, &on),
      PRM_Template(PRM_TOGGLE, 1, &domainCustomName, &off),
      PRM_Template(PRM_XYZ_J, 3, &domainSizeName, domainSizeDefault, nullptr, &domainSizeRange),
      PRM_Template(PRM_XYZ_J, 3, &domainCenterName, domainCenterDefault),
      PRM_Template(PRM_TOGGLE, 1, &autofitName, &off),
      PRM_Template(PRM_FLT_J, 1, &fitPaddingName, &fitPaddingDefault, nullptr, &fitPaddingRange),
      PRM_Template(PRM_HEADING, 1, &infoSepName),
      // The cook writes the status text: setting it must not make the node cook again.
      PRM_Template(textType | PRM_TYPE_NOCOOK, 1, &infoName, &infoDefault, nullptr, nullptr, nullptr, &infoSpare),

      // Sourcing (17).
      PRM_Template(PRM_TOGGLE, 1, &useSourceName, &on),
      PRM_Template(PRM_ORD, 1, &emitModeName, &zero, &emitModeMenu),
      PRM_Template(PRM_ORD, 1, &sourceModeName, &zero, &sourceModeMenu),
      PRM_Template(PRM_FLT_J, 1, &sourceVelScaleName, &one, nullptr, &sourceVelScaleRange),
      PRM_Template(PRM_TOGGLE, 1, &emitActiveName, &on),
      PRM_Template(PRM_TOGGLE, 1, &usePointVelName, &on),
      PRM_Template(PRM_FLT_J, 1, &emitterVelScaleName, &one, nullptr, &emitterVelScaleRange),
      PRM_Template(PRM_XYZ_J, 3, &emitterAddVelName, zeroVector),
      PRM_Template(PRM_HEADING, 1, &colliderSepName),
      PRM_Template(PRM_TOGGLE, 1, &useColliderName, &on),
      PRM_Template(PRM_FLT_J, 1, &colliderPaddingName, &zero, nullptr, &colliderPaddingRange),
      PRM_Template(PRM_FLT_J, 1, &shellName, &zero, nullptr, &shellRange),
      PRM_Template(PRM_FLT_J, 1, &colliderVelScaleName, &one, nullptr, &colliderVelScaleRange),
      PRM_Template(PRM_TOGGLE, 1, &colliderInvertName, &off),
      PRM_Template(PRM_HEADING, 1, &sinkSepName),
      PRM_Template(PRM_TOGGLE, 1, &enableSinkName, &on),
      PRM_Template(PRM_TOGGLE, 1, &sinkKillsWwName, &on),

      // FLIP (13).
      PRM_Template(PRM_INT_J, 1, &minSubstepsName, &one, nullptr, &substepsRange),
      PRM_Template(PRM_INT_J, 1, &maxSubstepsName, &maxSubstepsDefault, nullptr, &substepsRange),
      PRM_Template(PRM_INT_J, 1, &maxFlipName, &zero, nullptr, &maxFlipRange),
      PRM_Template(PRM_FLT_J, 1, &flipPicName, &flipPicDefault, nullptr, &unitHard),
      PRM_Template(PRM_FLT_J, 1, &velSmoothingName, &pointZeroFive, nullptr, &unitHard),
      PRM_Template(PRM_FLT_J, 1, &wallFrictionName, &pointZeroFive, nullptr, &unitHard),
      PRM_Template(PRM_TOGGLE, 1, &reseedName, &on),
      PRM_Template(PRM_FLT_J, 1, &oversamplingName, &one, nullptr, &oversamplingRange),
      PRM_Template(PRM_FLT_J, 1, &bandwidthName, &bandwidthDefault, nullptr, &bandwidthRange),
      PRM_Template(PRM_HEADING, 1, &stSepName),
      PRM_Template(PRM_TOGGLE, 1, &enableStName, &off),
      PRM_Template(PRM_FLT_J, 1, &stName, &stDefault, nullptr, &stRange),
      PRM_Template(PRM_INT_J, 1, &stSmoothName, &one, nullptr, &stSmoothRange),

      // Whitewater (30, the last the collapsible folder with its own 7 entries).
      PRM_Template(PRM_TOGGLE, 1, &enableWwName, &off),
      PRM_Template(PRM_TOGGLE | joined, 1, &bubblesName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &foamName, &on),
      PRM_Template(PRM_TOGGLE, 1, &sprayName, &off),
      PRM_Template(PRM_INT_J, 1, &maxWwName, &maxWwDefault, nullptr, &maxWwRange),
      PRM_Template(PRM_HEADING, 1, &wwEmitSepName),
      PRM_Template(PRM_FLT_J, 1, &emissionScaleName, &one, nullptr, &emissionScaleRange, nullptr, nullptr, 1, nullptr,
                   &wwOff),
      PRM_Template(PRM_FLT_J, 1, &bubblesScaleName, &one, nullptr, &stateScaleRange, nullptr, nullptr, 1, nullptr,
                   &bubblesOff),
      PRM_Template(PRM_FLT_J, 1, &foamScaleName, &one, nullptr, &stateScaleRange, nullptr, nullptr, 1, nullptr,
                   &foamOff),
      PRM_Template(PRM_FLT_J, 1, &sprayScaleName, &one, nullptr, &stateScaleRange, nullptr, nullptr, 1, nullptr,
                   &sprayOff),
      PRM_Template(PRM_INT_J, 1, &wwSeedName, &zero, nullptr, &wwSeedRange, nullptr, nullptr, 1, nullptr, &wwOff),
      PRM_Template(PRM_HEADING, 1, &emitCtrlSepName),
      PRM_Template(PRM_FLT_J, 1, &speedMinName, &zero, nullptr, &speedGateRange),
      PRM_Template(PRM_FLT_J, 1, &speedMaxName, &zero, nullptr, &speedGateRange),
      PRM_Template(PRM_FLT_J, 1, &curvWeightName, &zero, nullptr, &curvWeightRange),
      PRM_Template(PRM_FLT_J, 1, &curvMinName, &zero, nullptr, &curvMinRange),
      PRM_Template(PRM_FLT_J, 1, &curvMaxName, &curvMaxDefault, nullptr, &curvMaxRange),
      PRM_Template(PRM_FLT_J, 1, &noiseSizeName, &noiseSizeDefault, nullptr, &noiseSizeRange),
      PRM_Template(PRM_FLT_J, 1, &noiseContrastName, &zero, nullptr, &unitHard),
      PRM_Template(PRM_HEADING, 1, &wwSimSepName),
      PRM_Template(PRM_FLT_J, 1, &cellularName, &cellularDefault, nullptr, &cellularRange),
      PRM_Template(PRM_FLT_J, 1, &repellentName, &repellentDefault, nullptr, &repellentRange),
      PRM_Template(PRM_FLT_J, 1, &relaxationName, &relaxationDefault, nullptr, &relaxationRange),
      PRM_Template(PRM_FLT_J, 1, &erosionName, &erosionDefault, nullptr, &erosionRange),
      PRM_Template(PRM_FLT_J, 1, &mistDragName, &mistDragDefault, nullptr, &mistDragRange),
      PRM_Template(PRM_FLT_J, 1, &curlName, &curlDefault, nullptr, &curlRange),
      PRM_Template(PRM_FLT_J, 1, &surfaceLockName, &surfaceLockDefault, nullptr, &unitHard),
      PRM_Template(PRM_FLT_J, 1, &fractalName, &one, nullptr, &fractalRange),
      PRM_Template(PRM_ORD, 1, &boundaryModeName, &zero, &boundaryModeMenu),
      PRM_Template(PRM_SWITCHER, 1, &airFolderName, &airFolder, nullptr, nullptr, nullptr,
                   &PRM_SpareData::groupTypeCollapsible),
      PRM_Template(PRM_TOGGLE, 1, &enableAirName, &off),
      PRM_Template(PRM_ORD, 1, &airGridName, &zero, &airGridMenu),
      PRM_Template(PRM_FLT_J, 1, &entrainmentName, &entrainmentDefault, nullptr, &entrainmentRange),
      PRM_Template(PRM_FLT_J, 1, &advectStrengthName, &advectStrengthDefault, nullptr, &advectStrengthRange),
      PRM_Template(PRM_FLT_J, 1, &dissipationName, &dissipationDefault, nullptr, &dissipationRange),
      PRM_Template(PRM_FLT_J, 1, &vorticityName, &vorticityDefault, nullptr, &vorticityRange),
      PRM_Template(PRM_INT_J, 1, &pressureItersName, &pressureItersDefault, nullptr, &pressureItersRange),

      // Forces (12).
      PRM_Template(PRM_HEADING, 1, &gravitySepName),
      PRM_Template(PRM_TOGGLE, 1, &enableGravityName, &on),
      PRM_Template(PRM_XYZ_J, 3, &gravityName, gravityDefault),
      PRM_Template(PRM_HEADING, 1, &dragSepName),
      PRM_Template(PRM_FLT_J, 1, &dragName, &zero, nullptr, &dragRange),
      PRM_Template(PRM_HEADING, 1, &inputSepName),
      PRM_Template(PRM_TOGGLE, 1, &inputForcesName, &on),
      PRM_Template(PRM_FLT_J, 1, &inputScaleName, &one, nullptr, &inputScaleRange),
      PRM_Template(PRM_HEADING, 1, &vdbSepName),
      PRM_Template(PRM_TOGGLE, 1, &vdbFieldsName, &on),
      PRM_Template(PRM_FLT_J, 1, &vdbScaleName, &one, nullptr, &vdbScaleRange),
      PRM_Template(PRM_FLT_J, 1, &vdbBlendName, &zero, nullptr, &unitHard),

      // Mesh (24).
      PRM_Template(PRM_HEADING, 1, &meshSepName),
      PRM_Template(PRM_FLT_J, 1, &voxelScaleName, &pointSevenFive, nullptr, &voxelScaleRange),
      PRM_Template(PRM_FLT_J | hidden, 1, &meshOversamplingName, &one, nullptr, &meshOversamplingRange),
      PRM_Template(PRM_FLT_J, 1, &influenceName, &influenceDefault, nullptr, &influenceRange),
      PRM_Template(PRM_FLT_J, 1, &mesh.dropletName, &pointSevenFive, nullptr, &mesh.dropletRange),
      PRM_Template(PRM_INT_J, 1, &smoothingName, &smoothingDefault, nullptr, &mesh.smoothingRange),
      PRM_Template(PRM_TOGGLE, 1, &mesh.subtractName, &off),
      PRM_Template(PRM_FLT_J, 1, &mesh.colliderOffsetName, &zero, nullptr, &mesh.colliderOffsetRange),
      PRM_Template(PRM_TOGGLE, 1, &normalsName, &on),
      PRM_Template(PRM_TOGGLE, 1, &mesh.trimName, &off),
      PRM_Template(PRM_ORD, 1, &mesh.trimModeName, &zero, &mesh.trimModeMenu),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimNegXName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimPosXName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimNegYName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimPosYName, &off),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimNegZName, &on),
      PRM_Template(PRM_TOGGLE, 1, &mesh.trimPosZName, &on),
      PRM_Template(PRM_HEADING, 1, &mesh.velSmoothSepName),
      PRM_Template(PRM_TOGGLE, 1, &mesh.velSmoothName, &off),
      PRM_Template(PRM_FLT_J, 1, &mesh.velMinName, &mesh.velMinDefault, nullptr, &mesh.speedMinRange),
      PRM_Template(PRM_FLT_J, 1, &mesh.velMaxName, &mesh.velMaxDefault, nullptr, &mesh.speedMaxRange),
      PRM_Template(PRM_FLT_J, 1, &mesh.velStrengthName, &one, nullptr, &mesh.velStrengthRange),
      PRM_Template(PRM_TOGGLE, 1, &mesh.velInvertName, &off),
      PRM_Template(PRM_TOGGLE, 1, &mesh.velVisualizeName, &off),

      // Visualization (21).
      PRM_Template(PRM_HEADING, 1, &vpSepName),
      PRM_Template(PRM_FLT_J, 1, &vpFlipName, &vpFlipDefault, nullptr, &percentRange),
      PRM_Template(PRM_FLT_J, 1, &vpWwName, &vpWwDefault, nullptr, &percentRange),
      PRM_Template(PRM_TOGGLE, 1, &domainBoxName, &off),
      PRM_Template(PRM_TOGGLE, 1, &forceGuidesName, &on),
      PRM_Template(PRM_TOGGLE, 1, &visualizeEmissionName, &off),
      PRM_Template(PRM_HEADING, 1, &colorSepName),
      PRM_Template(PRM_ORD, 1, &colorModeName, &zero, &colorModeMenu),
      PRM_Template(PRM_FLT_J, 1, &colour.speedMinName, &zero, nullptr, &speedMinRange, nullptr, nullptr, 1, nullptr,
                   &colour.speedRampOnly),
      PRM_Template(PRM_FLT_J, 1, &colour.speedMaxName, &colour.speedMaxDefault, nullptr, &speedMaxRange, nullptr,
                   nullptr, 1, nullptr, &colour.speedRampOnly),
      PRM_Template(PRM_MULTITYPE_RAMP_RGB, nullptr, 1, &colour.speedRampName, &colour.threeKeys, nullptr,
                   &colour.speedRampSpare, nullptr, &colour.speedRampOnly),
      PRM_Template(PRM_FLT_J, 1, &colour.vortMinName, &zero, nullptr, &colour.vortMinRange, nullptr, nullptr, 1,
                   nullptr, &colour.vorticityRampOnly),
      PRM_Template(PRM_FLT_J, 1, &colour.vortMaxName, &colour.vortMaxDefault, nullptr, &colour.vortMaxRange, nullptr,
                   nullptr, 1, nullptr, &colour.vorticityRampOnly),
      PRM_Template(PRM_MULTITYPE_RAMP_RGB, nullptr, 1, &colour.vortRampName, &colour.threeKeys, nullptr,
                   &colour.vortRampSpare, nullptr, &colour.vorticityRampOnly),
      PRM_Template(PRM_ORD, 1, &wwColorModeName, &zero, &wwColorModeMenu, nullptr, nullptr, nullptr, 1, nullptr,
                   &wwOff),
      PRM_Template(PRM_RGB_J, 3, &sprayColorName, sprayColorDefault, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                   &wwStateOnly),
      PRM_Template(PRM_RGB_J, 3, &foamColorName, foamColorDefault, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                   &wwStateOnly),
      PRM_Template(PRM_RGB_J, 3, &bubbleColorName, bubbleColorDefault, nullptr, nullptr, nullptr, nullptr, 1, nullptr,
                   &wwStateOnly),
      PRM_Template(PRM_FLT_J, 1, &wwSpeedMinName, &zero, nullptr, &speedMinRange, nullptr, nullptr, 1, nullptr,
                   &wwSpeedOnly),
      PRM_Template(PRM_FLT_J, 1, &wwSpeedMaxName, &wwSpeedMaxDefault, nullptr, &speedMaxRange, nullptr, nullptr, 1,
                   nullptr, &wwSpeedOnly),
      PRM_Template(PRM_MULTITYPE_RAMP_RGB, nullptr, 1, &wwRampName, &threeKeys, nullptr, &wwRampSpare, nullptr,
                   &wwRampShown),

      // Output (25).
      PRM_Template(PRM_HEADING, 1, &outputSepName),
      PRM_Template(PRM_ORD, 1, &outputModeName, &zero, &outputModeMenu),
      PRM_Template(PRM_TOGGLE, 1, &fullResName, &on),
      PRM_Template(PRM_HEADING, 1, &attrSepName),
      PRM_Template(PRM_TOGGLE | joined, 1, &attrVName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &attrIdName, &on),
      PRM_Template(PRM_TOGGLE, 1, &attrAgeName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &attrLifeName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &attrPscaleName, &on),
      PRM_Template(PRM_TOGGLE, 1, &attrCdName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &attrVorticityName, &off),
      PRM_Template(PRM_TOGGLE | joined, 1, &attrDensityName, &on),
      PRM_Template(PRM_TOGGLE, 1, &attrStateName, &on),
      PRM_Template(PRM_HEADING, 1, &cache.sepName),
      PRM_Template(PRM_ORD, 1, &cache.modeName, &zero, &cache.modeMenu),
      PRM_Template(PRM_INT_J, 1, &cache.versionName, &one, nullptr, &cache.versionRange),
      PRM_Template(PRM_DIRECTORY_E, 1, &cache.dirName, &cacheDirDefault),
      PRM_Template(PRM_STRING, 1, &cache.prefixName, &cachePrefixDefault),
      PRM_Template(PRM_INT_J, 3, &cache.rangeName, cache.rangeDefaults),
      PRM_Template(PRM_TOGGLE | joined, 1, &cacheFlipName, &on),
      PRM_Template(PRM_TOGGLE | joined, 1, &cacheWwName, &on),
      PRM_Template(PRM_TOGGLE, 1, &cacheMeshName, &on),
      PRM_Template(PRM_CALLBACK | joined, 1, &cache.saveName, nullptr, nullptr, nullptr,
                   &SOP_OndrixSolver::onCacheToDisk),
      PRM_Template(PRM_CALLBACK, 1, &cache.clearName, nullptr, nullptr, nullptr, &SOP_OndrixSolver::onClearCache),
      PRM_Template(PRM_CALLBACK | hidden, 1, &cacheFlushName, nullptr, nullptr, nullptr,
                   &SOP_OndrixSolver::onFlushCache),

      // About (4).
      PRM_Template(PRM_HEADING, 1, &aboutSepName),
      // Refreshed by the cook after the status text, so no cook follows from it either.
      PRM_Template(textType | PRM_TYPE_NOCOOK, 1, &aboutInfoName, &aboutInfoDefault, nullptr, nullptr, nullptr,
                   &aboutInfoSpare),
      PRM_Template(PRM_CALLBACK | joined, 1, &openManualName, nullptr, nullptr, nullptr,
                   &SOP_OndrixSolver::onOpenManual),
      PRM_Template(PRM_CALLBACK, 1, &copySysinfoName, nullptr, nullptr, nullptr, &SOP_OndrixSolver::onCopySystemInfo),

      PRM_Template(),
  };
  return templates;
}

}  // namespace Maelo_Ondrix
