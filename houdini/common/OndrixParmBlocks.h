// Parameter objects that several nodes' template arrays point to: the surface mesher's
// settings (the solver's Mesh folder and the mesher node), the speed and vorticity colour
// entries driven by a `color_mode` menu with the items speed_ramp and vorticity_ramp, the
// disk-cache entries of an Output folder, the whitewater settings the solver and the
// whitewater node both carry, and the source entries of the nodes that read the solver's
// output. Each is built once, on first use, and lives until the process ends, as the host
// requires of template data.
//
// Runs of entries that stand alike in several arrays come as template runs (the functions
// ending in Templates); a node's array is its own runs and these, put together by
// joinTemplates. What differs between nodes (a label, a range, a condition, a callback, a
// default) is the node's own object, handed to the run that points to it.
#pragma once

#include <initializer_list>
#include <vector>

#include <PRM/PRM_Include.h>

namespace Maelo_Ondrix {

// Surface mesher settings: droplet_scale, subtract_colliders, collider_offset, the trim
// switch, menu and six face toggles, and the velocity-smoothing heading and values.
struct SurfaceMeshEntries {
  PRM_Name dropletName, subtractName, colliderOffsetName;
  PRM_Range dropletRange, smoothingRange, colliderOffsetRange;
  PRM_Name trimName, trimModeName;
  PRM_ChoiceList trimModeMenu;
  PRM_Name trimNegXName, trimPosXName, trimNegYName, trimPosYName, trimNegZName, trimPosZName;
  PRM_Name velSmoothSepName, velSmoothName, velMinName, velMaxName, velStrengthName, velInvertName,
      velVisualizeName;
  PRM_Default velMinDefault, velMaxDefault;
  PRM_Range speedMinRange, speedMaxRange, velStrengthRange;  // 0 .. 10, 0.001 .. 20, 0 .. 10
};
SurfaceMeshEntries &surfaceMeshEntries();

// color_speed_min .. vorticity_color_ramp: the names, defaults, the vorticity ranges, the
// two RGB ramps' spare data and the conditional groups that show each set only for its
// colour mode (and grey it out when `enable` is off). The speed ranges differ per node.
struct ColourRampEntries {
  PRM_ConditionalGroup speedRampOnly;
  PRM_ConditionalGroup vorticityRampOnly;
  PRM_Name speedMinName, speedMaxName, speedRampName;
  PRM_Name vortMinName, vortMaxName, vortRampName;
  PRM_Default speedMaxDefault, vortMaxDefault, threeKeys;
  PRM_Range vortMinRange, vortMaxRange;
  PRM_SpareData speedRampSpare, vortRampSpare;
};
ColourRampEntries &colourRampEntries();

// cache_sep, cache_mode, cache_version, cache_dir, cache_prefix, cache_range and the two
// buttons cache_save_to_disk and cache_clear; the folder and prefix defaults differ per node.
struct CacheEntries {
  PRM_Name sepName, modeName, versionName, dirName, prefixName, rangeName, saveName, clearName;
  PRM_ChoiceList modeMenu;
  PRM_Range versionRange;
  PRM_Default rangeDefaults[3];  // $FSTART, $FEND, 1
};
CacheEntries &cacheEntries();

// The runs in order, then the terminator. The host keeps pointers into the result: the
// caller holds it for the life of the process (a function-local static).
std::vector<PRM_Template> joinTemplates(std::initializer_list<std::vector<PRM_Template>> runs);

// Multi-line text editor spare data showing `lines` lines ("4-6": four, growing to six).
PRM_SpareData textEditorSpare(const char *lines);

// The mode menu (cache_mode) to the frame range (cache_range) of the disk-cache entries, with
// the node's folder and file prefix defaults; then the Cache and Clear buttons.
std::vector<PRM_Template> cacheSettingsTemplates(PRM_Default *dir, PRM_Default *prefix);
std::vector<PRM_Template> cacheButtonTemplates(PRM_Callback save, PRM_Callback clear);

// The colour entries color_speed_min .. vorticity_color_ramp with the node's ranges of the
// two speed entries.
std::vector<PRM_Template> colourRampTemplates(PRM_Range *speedMin, PRM_Range *speedMax);

// voxel_scale and the hidden oversampling; the trim switch, menu and six face toggles; the
// velocity-smoothing heading, switch, speed range and strength.
std::vector<PRM_Template> meshResolutionTemplates();
std::vector<PRM_Template> meshTrimTemplates();
std::vector<PRM_Template> meshVelocitySmoothingTemplates();

// Entries of the solver and the whitewater node whose range, condition or folder differs
// per node (so each array points to them itself), and the start frame and time scale both
// nodes show, with the viewport share of whitewater points.
struct WhitewaterEntries {
  PRM_Name emissionScaleName{"ww_emission_scale", "WW Emission Scale"};
  PRM_Name bubblesScaleName{"ww_bubbles_scale", "Bubbles Scale"};
  PRM_Name foamScaleName{"ww_foam_scale", "Foam Scale"};
  PRM_Name sprayScaleName{"ww_spray_scale", "Spray Scale"};
  PRM_Name maxParticlesName{"max_ww_particles", "Max WW Particles"};
  PRM_Default maxParticlesDefault{2000000};
  PRM_Name seedName{"ww_random_seed", "WW Random Seed"};
  PRM_Name visualizeEmissionName{"ww_visualize_emission", "Visualize Emission"};
  PRM_Name boundaryModeName{"ww_boundary_mode", "WW Boundary Mode"};
  PRM_Name boundaryModeItems[4] = {
      PRM_Name("open", "Open (Ballistic)"),
      PRM_Name("kill_outflow", "Kill at Bounds (Outflow)"),
      PRM_Name("closed_box", "Closed Box"),
      PRM_Name(nullptr),
  };
  PRM_ChoiceList boundaryModeMenu{PRM_CHOICELIST_SINGLE, boundaryModeItems};
  PRM_Name airFolderName{"air_advect_folder", "Air Advect (Waterfall / Mist Billow)"};
  PRM_Name colorModeName{"ww_color_mode", "WW Color Mode"};
  PRM_Name colorModeItems[6] = {
      PRM_Name("state", "State (Spray / Foam / Bubbles)"),
      PRM_Name("speed_ramp", "Speed Ramp"),
      PRM_Name("age_life", "Age / Life"),
      PRM_Name("density", "Density"),
      PRM_Name("none", "None"),
      PRM_Name(nullptr),
  };
  PRM_ChoiceList colorModeMenu{PRM_CHOICELIST_SINGLE, colorModeItems};
  PRM_Name startFrameName{"start_frame", "Start Frame"};
  PRM_Name timeScaleName{"time_scale", "Time Scale"};
  PRM_Range timeScaleRange{PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 2};
  PRM_Name vpWwName{"vp_ww_pct", "Viewport WW %"};
  PRM_Default vpWwDefault{50};
  PRM_Range percentRange{PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 100};
};
WhitewaterEntries &whitewaterEntries();

// The conditions of the whitewater colour entries: the three state colours shown in the
// state mode, the speed range in speed_ramp, the ramp in neither state nor none; each also
// greyed out while `off` holds ("{ enable == 0 }", or with the whitewater switch). Each
// node holds its own for the life of the process; the colour run points to it.
struct WhitewaterColourConditions {
  PRM_ConditionalGroup stateOnly, speedOnly, rampShown;
};
WhitewaterColourConditions whitewaterColourConditions(const char *off);

// The bubbles, foam and spray switches; the Emission Control heading and its seven gates;
// the eight look settings from ww_cellular_strength to ww_fractal_noise_scale, three with
// the node's own label; the seven air advection settings; the five collider settings;
// the spray, foam and bubble colours, the speed range and the colour ramp.
std::vector<PRM_Template> whitewaterStateToggleTemplates();
std::vector<PRM_Template> whitewaterEmissionControlTemplates();
std::vector<PRM_Template> whitewaterLookTemplates(PRM_Name *cellular, PRM_Name *erosion, PRM_Name *mistDrag);
std::vector<PRM_Template> airAdvectTemplates();
std::vector<PRM_Template> colliderTemplates();
std::vector<PRM_Template> whitewaterColourTemplates(WhitewaterColourConditions &conditions);

// The source_mode name (its items differ per node), the .oxc file, the default and
// range of the point spacing (its label differs) and the status text entry's name and spare
// data, of the nodes that read the solver's output (whitewater and mesher).
struct SourceReaderEntries {
  PRM_Name sourceModeName{"source_mode", "Source Mode"};
  PRM_Name oxcFileName{"oxc_file", ".oxc File"};
  PRM_Default oxcFileDefault{0, "$HIP/cache/ondrix/ondrix_$F4.oxc"};
  PRM_Default pointDxDefault{0.02};
  PRM_Range pointDxRange{PRM_RANGE_RESTRICTED, 0.002, PRM_RANGE_UI, 0.25};
  PRM_Name infoName{"info_telemetry", "Live GPU Telemetry"};
  PRM_SpareData infoSpare = textEditorSpare("4-6");
};
SourceReaderEntries &sourceReaderEntries();

}  // namespace Maelo_Ondrix
