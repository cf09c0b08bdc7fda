// The solver node's parameter templates: the three entries above the tabs, then the nine
// folders of solver_tabs (Main, Sourcing, FLIP, Whitewater with the collapsible air
// advection folder, Forces, Mesh, Visualization, Output, About), then the terminator.
// Every object the array points to is a function-local static or one of the shared
// parameter objects, built once on first call.
#include <PRM/PRM_Include.h>

#include "common/OndrixParmBlocks.h"
#include "solver/SOP_OndrixSolver.h"
#include "solver/SOP_OndrixSolverAbout.h"

namespace Maelo_Ondrix {

// Builds the flat parameter list that Houdini reads to create the node's interface, and returns
// the same array on each call. Names, defaults, menus, ranges and conditions are set up first,
// because the templates hold only pointers to them and those objects must live as long as the
// list. joinTemplates then strings together the entries written here and the blocks returned by
// shared builder functions. Folders own their entries purely by position and count, so adding,
// removing or moving an entry also means updating the count of its tab. The tokens and menu
// positions defined here are what updateParmsFlags tests.
PRM_Template *SOP_OndrixSolver::buildTemplates() {
  // Multi-line text: a string type the node rewrites while it cooks.
  static const PRM_Type textType = PRM_STRING_E | PRM_TYPE_NOREFRESH;
  // These plain defaults are shared by many unrelated entries. To change the default of one
  // parameter, give it an object of its own; editing a shared one changes each entry that points
  // to it.
  static PRM_Default on(1);
  static PRM_Default off(0);
  static PRM_Default zero(0);
  static PRM_Default one(1);
  // A parameter with three components reads three consecutive defaults, so an entry of size 3
  // needs an array at least this long.
  static PRM_Default zeroVector[] = {PRM_Default(0), PRM_Default(0), PRM_Default(0)};
  // A RESTRICTED end is a hard limit on the value, while a UI end only sets how far the slider
  // reaches. Here both ends are hard, so 1.2 cannot be entered; with a UI upper end it could be
  // typed in.
  static PRM_Range unitHard(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 1);

  // Above the tabs.
  static PRM_Name enableName("enable", "Enable");
  static PRM_Name resetName("reset_sim", "Reset Simulation");
  static PRM_Name tabsName("solver_tabs", "Solver Tabs");
  // Each number says how many of the following entries the tab takes, in order: Main takes the
  // first 22 after the switcher, Sourcing the next 17, and so on to a total of 168. One entry too
  // many in Main would push its last one into Sourcing and shift each later tab. The switcher
  // entry itself is given the size 9, which must match the number of tabs in this array.
  static PRM_Default tabs[] = {
      PRM_Default(22, "Main"),   PRM_Default(17, "Sourcing"),      PRM_Default(13, "FLIP"),
      PRM_Default(30, "Whitewater"), PRM_Default(12, "Forces"),    PRM_Default(24, "Mesh"),
      PRM_Default(21, "Visualization"), PRM_Default(25, "Output"), PRM_Default(4, "About"),
  };

  // Main.
  WhitewaterEntries &ww = whitewaterEntries();
  static PRM_Name presetName("physics_preset", "Physics Preset");
  // The menu has no stored length, so the entry with a null name marks its end and must stay last.
  // The other menu arrays below follow the same rule.
  static PRM_Name presetItems[] = {
      PRM_Name("fast_blocking", "Fast Blocking / Preview"),
      PRM_Name("macro_tabletop", "Macro / Tabletop Splash"),
      PRM_Name("medium_general", "Medium / General Liquid"),
      PRM_Name("large_ocean", "Large Scale / Ocean & Wake"),
      PRM_Name("viscous_heavy", "Viscous / Heavy Liquid"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList presetMenu(PRM_CHOICELIST_SINGLE, presetItems);
  // Menu defaults are zero-based positions, so 2 selects medium_general. Inserting an item before
  // it would silently move the default.
  static PRM_Default presetDefault(2);
  static PRM_Name applyPresetName("apply_physics_preset", "Apply Physics Preset");
  // Both ends are soft: the slider covers 0 to 1000, but a negative start frame or one above 1000
  // can still be typed.
  static PRM_Range startFrameRange(PRM_RANGE_UI, 0, PRM_RANGE_UI, 1000);
  static PRM_Name dxName("dx", "Division Size (dx)");
  static PRM_Default dxDefault(0.03);
  // The hard lower end keeps the division size above zero, so anything that divides by it has a
  // usable value. The upper end is soft, so 0.8 can be typed although the slider stops at 0.5.
  static PRM_Range dxRange(PRM_RANGE_RESTRICTED, 0.002, PRM_RANGE_UI, 0.5);
  static PRM_Name narrowBandName("narrow_band", "Narrow Band");
  static PRM_Name nbWidthName("narrow_band_width_voxels", "Narrow Band Width (Voxels)");
  static PRM_Default nbWidthDefault(4);
  // Both ends are hard here, unlike the depth range below, which is open upwards: a width of 20
  // voxels is held to 16, while a depth of 0.8 can be typed.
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
  // This toggle starts off, so the size and centre below are greyed on a new node until it is
  // switched on with auto-fit off.
  static PRM_Name domainCustomName("domain_custom", "Use Custom Domain");
  static PRM_Name domainSizeName("domain_size", "Domain Size");
  static PRM_Default domainSizeDefault[] = {PRM_Default(2), PRM_Default(1.5), PRM_Default(2)};
  // The limits apply to each of the three components, so no side can be zero or negative. The
  // centre has no range at all, since it may lie anywhere, including at negative coordinates.
  static PRM_Range domainSizeRange(PRM_RANGE_RESTRICTED, 0.05, PRM_RANGE_RESTRICTED, 500);
  static PRM_Name domainCenterName("domain_center", "Domain Center");
  // Each default centre is half the matching default size: 2 / 2 = 1 and 1.5 / 2 = 0.75. A box
  // built around this centre therefore starts at the origin and rests on y = 0. Change both arrays
  // together to keep that.
  static PRM_Default domainCenterDefault[] = {PRM_Default(1), PRM_Default(0.75), PRM_Default(1)};
  static PRM_Name autofitName("domain_autofit", "Auto-Fit Domain");
  static PRM_Name fitPaddingName("domain_fit_padding", "Fit Padding (m)");
  static PRM_Default fitPaddingDefault(0.2);
  static PRM_Range fitPaddingRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 5);
  static PRM_Name infoSepName("info_sep", "Live GPU Telemetry");
  static PRM_Name infoName("info_telemetry", "Info");
  // For a string parameter the text is the default and the leading number plays no part. This text
  // shows until the node writes its own status.
  static PRM_Default infoDefault(0, "Idle - cook frame to initialize GPU telemetry");
  // The template keeps a pointer to the spare data, so the returned object is stored in a static;
  // a plain local would be gone once this function returns.
  static PRM_SpareData infoSpare = textEditorSpare("8-10");

  // Sourcing.
  static PRM_Name useSourceName("use_input_source", "Use Input 0 Source");
  static PRM_Name emitModeName("emit_mode", "Emit Mode");
  // Position 1 is what updateParmsFlags tests as continuous. Position 0 is the default and leaves
  // the two source controls active, while the four emitter controls are greyed until the mode
  // changes.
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
  // The source scale has a hard floor at 0, so it can shrink or stretch velocities but not reverse
  // them. The emitter scale below has soft ends and accepts negative values.
  static PRM_Range sourceVelScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 5);
  static PRM_Name emitActiveName("emit_active", "Emit Active");
  static PRM_Name usePointVelName("use_point_vel", "Use Point Velocity (@v)");
  static PRM_Name emitterVelScaleName("emitter_vel_scale", "Emitter Velocity Scale");
  static PRM_Range emitterVelScaleRange(PRM_RANGE_UI, -10, PRM_RANGE_UI, 10);
  static PRM_Name emitterAddVelName("emitter_add_vel", "Add Velocity");
  // This heading is the ninth Sourcing entry and three sink entries close the tab, so
  // colliderTemplates has to supply 17 - 9 - 3 = 5 entries between them. A change to that shared
  // block must be matched in the tab count.
  static PRM_Name colliderSepName("collider_sep", "Collider (Input 1)");
  static PRM_Name sinkSepName("sink_sep", "Sink / Drain (Input 2)");
  static PRM_Name enableSinkName("enable_sink", "Enable Sink (Input 2)");
  // The toggle defaults to on, but it is greyed until whitewater and the sink are both enabled, so
  // on a new node it starts out greyed.
  static PRM_Name sinkKillsWwName("sink_kills_ww", "Sink Kills Whitewater");

  // FLIP.
  static PRM_Name minSubstepsName("min_substeps", "Min Substeps");
  static PRM_Name maxSubstepsName("max_substeps", "Max Substeps");
  static PRM_Default maxSubstepsDefault(2);
  // The minimum and maximum substeps share this range. The hard floor of 1 rules out a count of
  // zero, and the slider end of 10 can be exceeded by typing.
  static PRM_Range substepsRange(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_UI, 10);
  static PRM_Name maxFlipName("max_flip_particles", "Max FLIP Particles");
  // Zero is both the default and the hard floor, so it is a legal value that code reading this
  // limit must handle. The whitewater limit differs: its range starts at 100000.
  static PRM_Range maxFlipRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 50000000);
  static PRM_Name flipPicName("flip_pic_blend", "FLIP/PIC Blend");
  static PRM_Default flipPicDefault(0.1);
  static PRM_Name velSmoothingName("velocity_smoothing", "Velocity Smoothing");
  // Velocity smoothing and wall friction both point to this default, so changing it moves the two
  // together.
  static PRM_Default pointZeroFive(0.05);
  static PRM_Name wallFrictionName("wall_friction", "Wall Friction");
  static PRM_Name reseedName("reseed", "Reseeding");
  static PRM_Name oversamplingName("surface_oversampling", "Surface Oversampling");
  // The default of 1 sits exactly on the hard floor, so the value can only be raised from there.
  // Values above 4 have to be typed.
  static PRM_Range oversamplingRange(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_UI, 4);
  static PRM_Name bandwidthName("oversampling_bandwidth", "Oversampling Bandwidth");
  static PRM_Default bandwidthDefault(1.5);
  static PRM_Range bandwidthRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name stSepName("st_sep", "Surface Tension");
  // Off by default, which leaves the tension and the curvature smoothing greyed on a new node
  // while their defaults are already filled in.
  static PRM_Name enableStName("enable_surface_tension", "Enable Surface Tension");
  static PRM_Name stName("surface_tension", "Surface Tension");
  static PRM_Default stDefault(0.072);
  static PRM_Range stRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 1);
  static PRM_Name stSmoothName("st_curvature_smooth", "Curvature Smoothing");
  // The entry is an integer and both ends are hard, so the only possible values are 0, 1, 2 and 3.
  static PRM_Range stSmoothRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);

  // Whitewater.
  static PRM_Name enableWwName("enable_ww", "Enable Whitewater");
  // Both ends are hard, so this count can never be zero or unbounded: 50000 is raised to 100000
  // and anything above 20000000 is held there.
  static PRM_Range maxWwRange(PRM_RANGE_RESTRICTED, 100000, PRM_RANGE_RESTRICTED, 20000000);
  static PRM_Name wwEmitSepName("ww_emit_sep", "Emission & Wedging");
  static PRM_Range emissionScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 50);
  // Each pair of braces is one condition, and the parameter is disabled as soon as any of them
  // holds. This is the exact negation of W in updateParmsFlags, so the two must be changed
  // together or they will disagree about the same control.
  static PRM_Conditional wwOff("{ enable == 0 } { enable_ww == 0 }");
  static PRM_Range stateScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  // The per-state conditions add the state's own toggle to wwOff. With enable 1, enable_ww 1 and
  // ww_enable_bubbles 0, only the last group holds, and that alone greys the bubble scale. They
  // repeat the tests W && bubbles, W && foam and W && spray.
  static PRM_Conditional bubblesOff("{ enable == 0 } { enable_ww == 0 } { ww_enable_bubbles == 0 }");
  static PRM_Conditional foamOff("{ enable == 0 } { enable_ww == 0 } { ww_enable_foam == 0 }");
  static PRM_Conditional sprayOff("{ enable == 0 } { enable_ww == 0 } { ww_enable_spray == 0 }");
  static PRM_Range wwSeedRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 100000);
  static PRM_Name wwSimSepName("ww_sim_sep", "Foam Webbing, Erosion & Spray Physics");
  // These three names are handed by pointer to whitewaterLookTemplates, which places them among
  // its own entries. They must be static for the same reason as the names used directly here.
  static PRM_Name cellularName("ww_cellular_strength", "Cellular Webbing");
  static PRM_Name erosionName("ww_erosion_rate", "Density Erosion Rate");
  static PRM_Name mistDragName("ww_mist_drag", "Mist Aerodynamic Drag");
  // This folder sits inside the Whitewater tab and counts there as a single entry. Its own 7
  // entries must follow its switcher directly and are not part of the tab's 30, so
  // airAdvectTemplates has to supply exactly 7. With one fewer, the folder would swallow the
  // Gravity heading.
  static PRM_Default airFolder(7, "Air Advect (Waterfall / Mist Billow)");

  // Forces.
  static PRM_Name gravitySepName("force_gravity_sep", "Gravity");
  static PRM_Name enableGravityName("enable_gravity", "Enable Gravity");
  static PRM_Name gravityName("gravity", "Gravity");
  // Gravity is a full vector without a range, so it can point in any direction and have any
  // strength. The default pulls along negative y.
  static PRM_Default gravityDefault[] = {PRM_Default(0), PRM_Default(-9.81), PRM_Default(0)};
  static PRM_Name dragSepName("force_drag_sep", "Global Drag");
  static PRM_Name dragName("drag_coeff", "Global Drag");
  // Drag cannot go below 0, which is also its default. A negative coefficient would add speed
  // instead of removing it, so the lower end is hard.
  static PRM_Range dragRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 50);
  static PRM_Name inputSepName("force_input_sep", "Input 3: Modular GPU Forces");
  static PRM_Name inputForcesName("enable_input_forces", "Enable Input Forces");
  static PRM_Name inputScaleName("input_force_scale", "Input Force Scale");
  static PRM_Range inputScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  static PRM_Name vdbSepName("force_vdb_sep", "Input 3: VDB Fields");
  static PRM_Name vdbFieldsName("enable_vdb_fields", "Enable VDB Fields");
  static PRM_Name vdbScaleName("vdb_force_scale", "VDB Force Scale");
  // Unlike the input force scale above, which stops at 0, this one is soft at both ends and can be
  // negative, which turns the field's force around.
  static PRM_Range vdbScaleRange(PRM_RANGE_UI, -100, PRM_RANGE_UI, 100);
  static PRM_Name vdbBlendName("vdb_vel_blend", "VDB Velocity Blend");

  // Mesh.
  SurfaceMeshEntries &mesh = surfaceMeshEntries();
  // The Mesh tab names 9 of its 24 entries here: this heading, six in the middle and two at the
  // end. The resolution, trim and velocity smoothing builders together have to supply the other
  // 15.
  static PRM_Name meshSepName("mesh_sep", "GPU Meshing");
  static PRM_Default pointSevenFive(0.75);
  static PRM_Name influenceName("influence_scale", "Influence Scale");
  static PRM_Default influenceDefault(1.75);
  // Both ends are hard, so the default of 1.75 can move only between 0.5 and 3.5. The droplet,
  // smoothing and collider offset entries take their ranges from the shared mesh object instead,
  // and a change there reaches its other users.
  static PRM_Range influenceRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 3.5);
  static PRM_Name smoothingName("smoothing_iters", "Smoothing");
  static PRM_Default smoothingDefault(2);
  static PRM_Name normalsName("compute_normals", "Compute Normals");

  // Visualization.
  static PRM_Name vpSepName("vp_vis_sep", "Viewport Thinning & Guides");
  static PRM_Name vpFlipName("vp_flip_pct", "Viewport FLIP %");
  // The value is a percentage, not a fraction, and shares its range with the whitewater entry next
  // to it.
  static PRM_Default vpFlipDefault(10);
  static PRM_Name domainBoxName("show_domain_box", "Show Domain Box");
  static PRM_Name forceGuidesName("show_force_guides", "Show Force Guides");
  static PRM_Name colorSepName("viz_color_sep", "FLIP & Whitewater Color");
  static PRM_Name colorModeName("color_mode", "Color Mode");
  // updateParmsFlags tests positions 0 and 3 of this list to choose which ramp controls to enable.
  // Add new items at the end; sorting the list so that the two ramps sit together would enable the
  // wrong controls.
  static PRM_Name colorModeItems[] = {
      PRM_Name("speed_ramp", "Speed Ramp"),
      PRM_Name("ww_state", "WW State"),
      PRM_Name("none", "None"),
      PRM_Name("vorticity_ramp", "Vorticity Ramp"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList colorModeMenu(PRM_CHOICELIST_SINGLE, colorModeItems);
  static PRM_Range speedMinRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  // The floor of 0.1 keeps the upper speed above zero, so with a minimum of 0 the ramp always
  // spans at least 0.1. Both ranges go by pointer to colourRampTemplates.
  static PRM_Range speedMaxRange(PRM_RANGE_RESTRICTED, 0.1, PRM_RANGE_UI, 20);
  // The text passed in is the same as in wwOff, so a change to the whitewater condition has to be
  // made in both places. The result is static because the colour entries are built from it and may
  // keep pointers into it.
  static WhitewaterColourConditions wwColours = whitewaterColourConditions("{ enable == 0 } { enable_ww == 0 }");

  // Output.
  static PRM_Name outputSepName("output_mode_sep", "Geometry Output");
  static PRM_Name outputModeName("output_mode", "Output Mode");
  // Position 0 is the default, so a new node counts as particle output only and its mesh controls
  // start greyed.
  static PRM_Name outputModeItems[] = {
      PRM_Name("particles", "Particles"),
      PRM_Name("mesh", "Mesh"),
      PRM_Name("both", "Both"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList outputModeMenu(PRM_CHOICELIST_SINGLE, outputModeItems);
  static PRM_Name fullResName("full_res_render", "Export Full Res on Render");
  static PRM_Name attrSepName("attr_sep", "Export Attributes");
  // The nine attribute toggles do not share one rule: v and Cd need only the master switch, id,
  // age, pscale and vorticity need particle output, and life, density and ww_state need
  // whitewater. A new attribute has to be added to the matching list in updateParmsFlags, or it
  // will never be greyed.
  static PRM_Name attrVName("attr_v", "Velocity (v)");
  static PRM_Name attrIdName("attr_id", "ID (id)");
  static PRM_Name attrAgeName("attr_age", "Age (age)");
  static PRM_Name attrLifeName("attr_life", "Life (life)");
  static PRM_Name attrPscaleName("attr_pscale", "Scale (pscale)");
  static PRM_Name attrCdName("attr_cd", "Color (Cd)");
  static PRM_Name attrVorticityName("attr_vorticity", "Vorticity (vorticity)");
  static PRM_Name attrDensityName("attr_density", "Density (density)");
  static PRM_Name attrStateName("attr_ww_state", "WW State (ww_state)");
  // Houdini expands $HIP when the parameter is evaluated, so the default cache folder follows the
  // scene file. Keep the variable unexpanded here.
  static PRM_Default cacheDirDefault(0, "$HIP/cache/ondrix");
  static PRM_Default cachePrefixDefault(0, "ondrix");
  // The three cache toggles are on by default but are gated separately: FLIP by the master switch,
  // whitewater by W and mesh by M.
  static PRM_Name cacheFlipName("cache_flip", "Cache FLIP");
  static PRM_Name cacheWwName("cache_ww", "Cache Whitewater");
  static PRM_Name cacheMeshName("cache_mesh", "Cache Mesh");
  static PRM_Name cacheFlushName("cache_flush", "Finish Pending Writes");

  // About.
  static PRM_Name aboutSepName("about_sep", "Maelo Ondrix - System Diagnostics");
  static PRM_Name aboutInfoName("about_info", "Version Info");
  static PRM_Default aboutInfoDefault(0, defaultAboutInfoText().c_str());
  static PRM_SpareData aboutInfoSpare = textEditorSpare("10-12");
  static PRM_Name openManualName("about_open_manual", "Open Manual");
  static PRM_Name copySysinfoName("about_copy_sysinfo", "Copy System Info");

  // This flag places the next entry on the same row, so the last entry of a row must be left
  // without it. The attribute toggles form three rows of three this way.
  const PRM_Type joined = PRM_TYPE_JOIN_NEXT;
  // A hidden entry still exists, keeps its value and takes up a place in its folder. The preset
  // menu and its button are therefore part of Main's 22, and the flush button part of Output's 25.
  const PRM_Type hidden = PRM_TYPE_INVISIBLE;
  // The arguments after the name are positional: default, menu, range, callback, spare data,
  // group, help and disabling condition. The nullptr runs only hold places, and dropping one would
  // hand a pointer to the wrong slot. The braces merely split the list around the shared blocks
  // and have no effect on folders. Visualization needs 12 entries from its two colour builders to
  // reach 21, and Output needs 8 from the cache settings and cache buttons to reach 25.
  static std::vector<PRM_Template> templates = joinTemplates({
      {
          PRM_Template(PRM_TOGGLE, 1, &enableName, &on),
          PRM_Template(PRM_CALLBACK, 1, &resetName, nullptr, nullptr, nullptr, &SOP_OndrixSolver::onResetSimulation),
          PRM_Template(PRM_SWITCHER, 9, &tabsName, tabs),

          // Main (22).
          PRM_Template(PRM_ORD | hidden, 1, &presetName, &presetDefault, &presetMenu),
          PRM_Template(PRM_CALLBACK | hidden, 1, &applyPresetName, nullptr, nullptr, nullptr,
                       &SOP_OndrixSolver::onApplyPhysicsPreset),
          PRM_Template(PRM_INT_J, 1, &ww.startFrameName, &one, nullptr, &startFrameRange),
          PRM_Template(PRM_FLT_J, 1, &ww.timeScaleName, &one, nullptr, &ww.timeScaleRange),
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
      },
      colliderTemplates(),
      {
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
      },
      whitewaterStateToggleTemplates(),
      {
          PRM_Template(PRM_INT_J, 1, &ww.maxParticlesName, &ww.maxParticlesDefault, nullptr, &maxWwRange),
          PRM_Template(PRM_HEADING, 1, &wwEmitSepName),
          PRM_Template(PRM_FLT_J, 1, &ww.emissionScaleName, &one, nullptr, &emissionScaleRange, nullptr, nullptr, 1,
                       nullptr, &wwOff),
          PRM_Template(PRM_FLT_J, 1, &ww.bubblesScaleName, &one, nullptr, &stateScaleRange, nullptr, nullptr, 1,
                       nullptr, &bubblesOff),
          PRM_Template(PRM_FLT_J, 1, &ww.foamScaleName, &one, nullptr, &stateScaleRange, nullptr, nullptr, 1, nullptr,
                       &foamOff),
          PRM_Template(PRM_FLT_J, 1, &ww.sprayScaleName, &one, nullptr, &stateScaleRange, nullptr, nullptr, 1,
                       nullptr, &sprayOff),
          PRM_Template(PRM_INT_J, 1, &ww.seedName, &zero, nullptr, &wwSeedRange, nullptr, nullptr, 1, nullptr, &wwOff),
      },
      whitewaterEmissionControlTemplates(),
      {
          PRM_Template(PRM_HEADING, 1, &wwSimSepName),
      },
      whitewaterLookTemplates(&cellularName, &erosionName, &mistDragName),
      {
          PRM_Template(PRM_ORD, 1, &ww.boundaryModeName, &zero, &ww.boundaryModeMenu),
          PRM_Template(PRM_SWITCHER, 1, &ww.airFolderName, &airFolder, nullptr, nullptr, nullptr,
                       &PRM_SpareData::groupTypeCollapsible),
      },
      airAdvectTemplates(),
      {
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
      },
      meshResolutionTemplates(),
      {
          PRM_Template(PRM_FLT_J, 1, &influenceName, &influenceDefault, nullptr, &influenceRange),
          PRM_Template(PRM_FLT_J, 1, &mesh.dropletName, &pointSevenFive, nullptr, &mesh.dropletRange),
          PRM_Template(PRM_INT_J, 1, &smoothingName, &smoothingDefault, nullptr, &mesh.smoothingRange),
          PRM_Template(PRM_TOGGLE, 1, &mesh.subtractName, &off),
          PRM_Template(PRM_FLT_J, 1, &mesh.colliderOffsetName, &zero, nullptr, &mesh.colliderOffsetRange),
          PRM_Template(PRM_TOGGLE, 1, &normalsName, &on),
      },
      meshTrimTemplates(),
      meshVelocitySmoothingTemplates(),
      {
          PRM_Template(PRM_TOGGLE, 1, &mesh.velInvertName, &off),
          PRM_Template(PRM_TOGGLE, 1, &mesh.velVisualizeName, &off),

          // Visualization (21).
          PRM_Template(PRM_HEADING, 1, &vpSepName),
          PRM_Template(PRM_FLT_J, 1, &vpFlipName, &vpFlipDefault, nullptr, &ww.percentRange),
          PRM_Template(PRM_FLT_J, 1, &ww.vpWwName, &ww.vpWwDefault, nullptr, &ww.percentRange),
          PRM_Template(PRM_TOGGLE, 1, &domainBoxName, &off),
          PRM_Template(PRM_TOGGLE, 1, &forceGuidesName, &on),
          PRM_Template(PRM_TOGGLE, 1, &ww.visualizeEmissionName, &off),
          PRM_Template(PRM_HEADING, 1, &colorSepName),
          PRM_Template(PRM_ORD, 1, &colorModeName, &zero, &colorModeMenu),
      },
      colourRampTemplates(&speedMinRange, &speedMaxRange),
      {
          PRM_Template(PRM_ORD, 1, &ww.colorModeName, &zero, &ww.colorModeMenu, nullptr, nullptr, nullptr, 1, nullptr,
                       &wwOff),
      },
      whitewaterColourTemplates(wwColours),
      {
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
      },
      cacheSettingsTemplates(&cacheDirDefault, &cachePrefixDefault),
      {
          PRM_Template(PRM_TOGGLE | joined, 1, &cacheFlipName, &on),
          PRM_Template(PRM_TOGGLE | joined, 1, &cacheWwName, &on),
          PRM_Template(PRM_TOGGLE, 1, &cacheMeshName, &on),
      },
      cacheButtonTemplates(&SOP_OndrixSolver::onCacheToDisk, &SOP_OndrixSolver::onClearCache),
      {
          PRM_Template(PRM_CALLBACK | hidden, 1, &cacheFlushName, nullptr, nullptr, nullptr,
                       &SOP_OndrixSolver::onFlushCache),

          // About (4).
          PRM_Template(PRM_HEADING, 1, &aboutSepName),
          // Refreshed by the cook after the status text, so no cook follows from it either.
          PRM_Template(textType | PRM_TYPE_NOCOOK, 1, &aboutInfoName, &aboutInfoDefault, nullptr, nullptr, nullptr,
                       &aboutInfoSpare),
          PRM_Template(PRM_CALLBACK | joined, 1, &openManualName, nullptr, nullptr, nullptr,
                       &SOP_OndrixSolver::onOpenManual),
          PRM_Template(PRM_CALLBACK, 1, &copySysinfoName, nullptr, nullptr, nullptr,
                       &SOP_OndrixSolver::onCopySystemInfo),
      },
  });
  // The vector is static and is not changed after it is built, so this pointer stays valid.
  // Appending to it later could reallocate the storage and leave earlier callers with a dangling
  // array.
  return templates.data();
}

}  // namespace Maelo_Ondrix
