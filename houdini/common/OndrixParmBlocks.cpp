// Parameter objects shared by the nodes' template arrays (see OndrixParmBlocks.h).
#include "common/OndrixParmBlocks.h"

#include "common/OndrixColorRamps.h"

namespace Maelo_Ondrix {

namespace {

// Hidden while `hide` holds, greyed out while `off` or `hide` holds.
PRM_ConditionalGroup hiddenAndGreyedOut(const std::string &hide, const std::string &off) {
  PRM_ConditionalGroup g;
  // Braced groups in a condition string are alternatives: the condition holds as soon as one group
  // does, while terms inside a single group must hold together.
  g.addConditional(hide.c_str(), PRM_CONDTYPE_HIDE);
  // Joining the two strings with a space keeps them as separate groups, so either one greys the
  // parameter out. With off "{ enable == 0 }" and hide "{ color_mode != speed_ramp }" the result
  // is "{ enable == 0 } { color_mode != speed_ramp }". Both arguments therefore have to arrive
  // with their own braces.
  g.addConditional((off + " " + hide).c_str(), PRM_CONDTYPE_DISABLE);
  return g;
}

// `mode` is the menu token, not its label or index. Passing "speed_ramp" hides the parameter in
// every other colour mode and greys it out while `enable` is 0, which ties its users to nodes that
// have both a `color_mode` and an `enable` parameter.
PRM_ConditionalGroup onlyForColourMode(const char *mode) {
  return hiddenAndGreyedOut(std::string("{ color_mode != ") + mode + " }", "{ enable == 0 }");
}

// The plain defaults and the hard 0 .. 1 range the runs below point to.
struct Common {
  // Templates keep pointers to these objects, so changing a value here changes every parameter
  // that points to it: `one` alone is the default of the cache version, the oversampling, the
  // smoothing strength, the fractal noise scale and the collider velocity scale. A parameter that
  // needs another default needs its own object.
  PRM_Default on{1}, off{0}, zero{0}, one{1};
  // PRM_RANGE_RESTRICTED makes an end a hard limit; PRM_RANGE_UI, used by many ranges below, only
  // sets the extent of the slider, and a typed value may go beyond it.
  PRM_Range unitHard{PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 1};
};

// A function-local static is built on the first call, so the object exists whenever a run asks for
// it, and its address stays the same for as long as the templates point to it. The reference is
// not const because PRM_Template takes non-const pointers.
Common &common() {
  static Common c;
  return c;
}

// The parameter evaluates to an item's position: 0 off, 1 write, 2 read, 3 auto. Reordering or
// inserting items changes what each number means to code that reads the mode. The null name ends
// the list.
PRM_Name cacheModeItems[] = {
    PRM_Name("off", "Off"),
    PRM_Name("write", "Write (Async)"),
    PRM_Name("read", "Read (Playback)"),
    PRM_Name("auto", "Auto (Read or Sim+Write)"),
    PRM_Name(nullptr),
};

// Position 0, the default in meshTrimTemplates, is the sides and bottom choice. As in the cache
// menu, the order fixes the evaluated numbers and the null name must stay last.
PRM_Name trimModeItems[] = {
    PRM_Name("surface_only", "Surface Only (Sides + Bottom)"),
    PRM_Name("closed_walls", "Closed FLIP Walls"),
    PRM_Name("all_faces", "All 6 Domain Faces"),
    PRM_Name("custom", "Custom Faces"),
    PRM_Name(nullptr),
};

}  // namespace

// One set of objects serves every node that asks, and is never copied: the runs below take
// addresses of its members. A change made through the returned reference would show in each of
// those nodes.
SurfaceMeshEntries &surfaceMeshEntries() {
  // The values are matched to members by position, not by name. Two neighbouring PRM_Name or
  // PRM_Range entries swapped by mistake would still compile and give a parameter the wrong token
  // or limits, so any edit here has to follow the member order of the struct.
  static SurfaceMeshEntries entries{
      PRM_Name("droplet_scale", "Droplet Scale"),
      PRM_Name("subtract_colliders", "Subtract Colliders"),
      PRM_Name("collider_offset", "Collider Offset (m)"),
      PRM_Range(PRM_RANGE_RESTRICTED, 0.1, PRM_RANGE_RESTRICTED, 1.5),
      PRM_Range(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 5),
      PRM_Range(PRM_RANGE_UI, -0.1, PRM_RANGE_UI, 0.1),
      PRM_Name("trim_domain_bounds", "Trim Domain Boundaries"),
      PRM_Name("trim_bounds_mode", "Trim Mode"),
      PRM_ChoiceList(PRM_CHOICELIST_SINGLE, trimModeItems),
      PRM_Name("trim_neg_x", "-X"),
      PRM_Name("trim_pos_x", "+X"),
      PRM_Name("trim_neg_y", "-Y"),
      PRM_Name("trim_pos_y", "+Y"),
      PRM_Name("trim_neg_z", "-Z"),
      PRM_Name("trim_pos_z", "+Z"),
      PRM_Name("vel_smooth_sep", "Velocity Smoothing"),
      PRM_Name("vel_smooth_enable", "Adaptive Velocity Smoothing"),
      PRM_Name("vel_smooth_min", "Velocity Min"),
      PRM_Name("vel_smooth_max", "Velocity Max"),
      PRM_Name("vel_smooth_strength", "Smooth Strength"),
      PRM_Name("vel_smooth_invert", "Invert Velocity Mask"),
      PRM_Name("vel_smooth_visualize", "Visualize Smooth Mask"),
      PRM_Default(0.5),
      PRM_Default(3),
      PRM_Range(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 10),
      PRM_Range(PRM_RANGE_RESTRICTED, 0.001, PRM_RANGE_UI, 20),
      PRM_Range(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 10),
  };
  return entries;
}

ColourRampEntries &colourRampEntries() {
  // Filled by position as well. Each ramp is given as three keys of position, red, green and blue;
  // the first ramp's start colour 20, 50, 128 out of 255 becomes about 0.08, 0.20, 0.50. The
  // PRM_Default of 3 is the number of keys a new ramp gets and has to agree with the three keys in
  // the spare data.
  static ColourRampEntries entries{
      onlyForColourMode("speed_ramp"),
      onlyForColourMode("vorticity_ramp"),
      PRM_Name("color_speed_min", "Speed Ramp Min (m/s)"),
      PRM_Name("color_speed_max", "Speed Ramp Max (m/s)"),
      PRM_Name("speed_color_ramp", "Speed Color Gradient"),
      PRM_Name("color_vort_min", "Vorticity Ramp Min (1/s)"),
      PRM_Name("color_vort_max", "Vorticity Ramp Max (1/s)"),
      PRM_Name("vorticity_color_ramp", "Vorticity Color Gradient"),
      PRM_Default(3.8),
      PRM_Default(15),
      PRM_Default(3),
      PRM_Range(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 25),
      PRM_Range(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 50),
      makeRgbRampSpare3(0.0, 20 / 255.0, 50 / 255.0, 128 / 255.0,  //
                        0.55, 0 / 255.0, 184 / 255.0, 230 / 255.0,  //
                        1.0, 242 / 255.0, 251 / 255.0, 255 / 255.0),
      makeRgbRampSpare3(0.0, 0.03, 0.08, 0.28,  //
                        0.5, 0.0, 0.85, 0.98,   //
                        1.0, 1.0, 1.0, 1.0),
  };
  return entries;
}

// Shared by the settings run and the button run, so that nodes using them have the same cache
// parameter tokens.
CacheEntries &cacheEntries() {
  // The version's hard range 1 to 999 fits the three digits of the v%03d folder name. The frame
  // range starts as the expressions $FSTART and $FEND, so it follows the scene's range until the
  // user overrides it; the third component, the step, is a plain 1.
  static CacheEntries entries{
      PRM_Name("cache_sep", "Disk Cache (Async .oxc)"),
      PRM_Name("cache_mode", "Cache Mode"),
      PRM_Name("cache_version", "Cache Version"),
      PRM_Name("cache_dir", "Cache Directory"),
      PRM_Name("cache_prefix", "File Prefix"),
      PRM_Name("cache_range", "Frame Range"),
      PRM_Name("cache_save_to_disk", "Cache"),
      PRM_Name("cache_clear", "Clear Disk Cache"),
      PRM_ChoiceList(PRM_CHOICELIST_SINGLE, cacheModeItems),
      PRM_Range(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_RESTRICTED, 999),
      {PRM_Default(1, "$FSTART", CH_OLD_EXPRESSION), PRM_Default(240, "$FEND", CH_OLD_EXPRESSION), PRM_Default(1)},
  };
  return entries;
}

// Builds one node's complete parameter list from runs in the order given. The templates are
// copied, but the copies still point to the same names, defaults, ranges and conditions, so those
// must outlive the result. No check is made for a token that occurs in two runs.
std::vector<PRM_Template> joinTemplates(std::initializer_list<std::vector<PRM_Template>> runs) {
  std::vector<PRM_Template> all;
  for (const auto &run : runs) all.insert(all.end(), run.begin(), run.end());
  // A default-constructed template marks the end of a list for Houdini. It is added once, here; a
  // run that carried its own would cut off all parameters after it. With no runs at all, the
  // result is this terminator alone.
  all.push_back(PRM_Template());
  return all;
}

// Spare data that turns a string parameter into a multi-line text editor. `lines` is handed on as
// text under "editorlines", without being parsed here.
PRM_SpareData textEditorSpare(const char *lines) {
  PRM_SpareData s;
  s.addTokenValue("editor", "1");
  s.addTokenValue("editorlines", lines);
  return s;
}

// The caller supplies the defaults of folder and prefix, which can differ per node, and keeps
// ownership: the templates store the pointers, so both objects must live as long as the templates.
// The mode starts at position 0, off, so a new node does not touch the disk cache until the user
// picks a mode.
std::vector<PRM_Template> cacheSettingsTemplates(PRM_Default *dir, PRM_Default *prefix) {
  CacheEntries &cache = cacheEntries();
  Common &c = common();
  // The size 3 of the last entry makes Houdini read three consecutive defaults, which is why
  // `rangeDefaults` must be an array of at least three.
  return {
      PRM_Template(PRM_HEADING, 1, &cache.sepName),
      PRM_Template(PRM_ORD, 1, &cache.modeName, &c.zero, &cache.modeMenu),
      PRM_Template(PRM_INT_J, 1, &cache.versionName, &c.one, nullptr, &cache.versionRange),
      PRM_Template(PRM_DIRECTORY_E, 1, &cache.dirName, dir),
      PRM_Template(PRM_STRING, 1, &cache.prefixName, prefix),
      PRM_Template(PRM_INT_J, 3, &cache.rangeName, cache.rangeDefaults),
  };
}

// Separate from the settings so that a node can place the buttons elsewhere in its list. The three
// null arguments before each callback stand for default, menu and range, and PRM_TYPE_JOIN_NEXT
// puts the clear button on the row of the save button.
std::vector<PRM_Template> cacheButtonTemplates(PRM_Callback save, PRM_Callback clear) {
  CacheEntries &cache = cacheEntries();
  return {
      PRM_Template(PRM_CALLBACK | PRM_TYPE_JOIN_NEXT, 1, &cache.saveName, nullptr, nullptr, nullptr, save),
      PRM_Template(PRM_CALLBACK, 1, &cache.clearName, nullptr, nullptr, nullptr, clear),
  };
}

// The speed ranges come from the caller and must outlive the templates, while the vorticity ranges
// are the shared ones. Of the six parameters, three show in speed_ramp mode, three in
// vorticity_ramp mode, and none in other modes.
std::vector<PRM_Template> colourRampTemplates(PRM_Range *speedMin, PRM_Range *speedMax) {
  ColourRampEntries &colour = colourRampEntries();
  PRM_Default *zero = &common().zero;
  // The ramps use PRM_Template's multi-parameter constructor, whose arguments are ordered
  // differently from the scalar one: the default is the key count, and the spare data carries the
  // keys themselves.
  return {
      PRM_Template(PRM_FLT_J, 1, &colour.speedMinName, zero, nullptr, speedMin, nullptr, nullptr, 1, nullptr,
                   &colour.speedRampOnly),
      PRM_Template(PRM_FLT_J, 1, &colour.speedMaxName, &colour.speedMaxDefault, nullptr, speedMax, nullptr, nullptr, 1,
                   nullptr, &colour.speedRampOnly),
      PRM_Template(PRM_MULTITYPE_RAMP_RGB, nullptr, 1, &colour.speedRampName, &colour.threeKeys, nullptr,
                   &colour.speedRampSpare, nullptr, &colour.speedRampOnly),
      PRM_Template(PRM_FLT_J, 1, &colour.vortMinName, zero, nullptr, &colour.vortMinRange, nullptr, nullptr, 1, nullptr,
                   &colour.vorticityRampOnly),
      PRM_Template(PRM_FLT_J, 1, &colour.vortMaxName, &colour.vortMaxDefault, nullptr, &colour.vortMaxRange, nullptr,
                   nullptr, 1, nullptr, &colour.vorticityRampOnly),
      PRM_Template(PRM_MULTITYPE_RAMP_RGB, nullptr, 1, &colour.vortRampName, &colour.threeKeys, nullptr,
                   &colour.vortRampSpare, nullptr, &colour.vorticityRampOnly),
  };
}

// The statics are local because no other run needs them; each call returns a new vector that
// points to the same objects.
std::vector<PRM_Template> meshResolutionTemplates() {
  static PRM_Name voxelScaleName("voxel_scale", "Voxel Scale");
  static PRM_Default voxelScaleDefault(0.75);
  static PRM_Range voxelScaleRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 1.5);
  static PRM_Name oversamplingName("oversampling", "Oversampling");
  static PRM_Range oversamplingRange(PRM_RANGE_RESTRICTED, 1, PRM_RANGE_UI, 8);
  // PRM_TYPE_INVISIBLE keeps oversampling out of the interface, yet it remains a real parameter
  // that scripts can set and the node can evaluate.
  return {
      PRM_Template(PRM_FLT_J, 1, &voxelScaleName, &voxelScaleDefault, nullptr, &voxelScaleRange),
      PRM_Template(PRM_FLT_J | PRM_TYPE_INVISIBLE, 1, &oversamplingName, &common().one, nullptr, &oversamplingRange),
  };
}

std::vector<PRM_Template> meshTrimTemplates() {
  SurfaceMeshEntries &mesh = surfaceMeshEntries();
  Common &c = common();
  // Joins the six face toggles into one row; the last toggle goes without it so that the following
  // parameter starts a new row.
  const PRM_Type joined = PRM_TYPE_JOIN_NEXT;
  // Every face toggle starts on except +Y, so the custom mode begins with the same faces as the
  // default mode's label names: sides and bottom, with the top left alone.
  return {
      PRM_Template(PRM_TOGGLE, 1, &mesh.trimName, &c.off),
      PRM_Template(PRM_ORD, 1, &mesh.trimModeName, &c.zero, &mesh.trimModeMenu),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimNegXName, &c.on),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimPosXName, &c.on),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimNegYName, &c.on),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimPosYName, &c.off),
      PRM_Template(PRM_TOGGLE | joined, 1, &mesh.trimNegZName, &c.on),
      PRM_Template(PRM_TOGGLE, 1, &mesh.trimPosZName, &c.on),
  };
}

std::vector<PRM_Template> meshVelocitySmoothingTemplates() {
  SurfaceMeshEntries &mesh = surfaceMeshEntries();
  return {
      PRM_Template(PRM_HEADING, 1, &mesh.velSmoothSepName),
      PRM_Template(PRM_TOGGLE, 1, &mesh.velSmoothName, &common().off),
      PRM_Template(PRM_FLT_J, 1, &mesh.velMinName, &mesh.velMinDefault, nullptr, &mesh.speedMinRange),
      PRM_Template(PRM_FLT_J, 1, &mesh.velMaxName, &mesh.velMaxDefault, nullptr, &mesh.speedMaxRange),
      PRM_Template(PRM_FLT_J, 1, &mesh.velStrengthName, &common().one, nullptr, &mesh.velStrengthRange),
  };
}

// Members take the values the type itself gives them, so there is no positional list to keep in
// step here.
WhitewaterEntries &whitewaterEntries() {
  static WhitewaterEntries entries;
  return entries;
}

// `off` is the caller's greying-out condition, braces included, and must not be null since it
// becomes a std::string. The result is returned by value: the caller has to store it somewhere
// lasting before passing it to whitewaterColourTemplates, which keeps addresses into it.
WhitewaterColourConditions whitewaterColourConditions(const char *off) {
  // In state mode only the first group shows its parameters, in speed_ramp mode the second and
  // third do, and in none mode nothing shows. The third is written as exclusions, so a further
  // colour mode would show the ramp without the speed limits.
  return {
      hiddenAndGreyedOut("{ ww_color_mode != state }", off),
      hiddenAndGreyedOut("{ ww_color_mode != speed_ramp }", off),
      hiddenAndGreyedOut("{ ww_color_mode == state } { ww_color_mode == none }", off),
  };
}

std::vector<PRM_Template> whitewaterStateToggleTemplates() {
  static PRM_Name bubblesName("ww_enable_bubbles", "Bubbles");
  static PRM_Name foamName("ww_enable_foam", "Foam");
  static PRM_Name sprayName("ww_enable_spray", "Spray");
  Common &c = common();
  return {
      PRM_Template(PRM_TOGGLE | PRM_TYPE_JOIN_NEXT, 1, &bubblesName, &c.on),
      PRM_Template(PRM_TOGGLE | PRM_TYPE_JOIN_NEXT, 1, &foamName, &c.on),
      PRM_Template(PRM_TOGGLE, 1, &sprayName, &c.off),
  };
}

std::vector<PRM_Template> whitewaterEmissionControlTemplates() {
  static PRM_Name sepName("ww_emit_ctrl_sep", "Emission Control");
  static PRM_Name speedMinName("ww_emit_speed_min", "Speed Gate Min (m/s)");
  static PRM_Name speedMaxName("ww_emit_speed_max", "Speed Gate Max (m/s)");
  // Used by both ends of the speed gate; a change moves both sliders.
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
  // The hard lower end of 0.01 keeps zero and negative sizes from being entered, while sizes above
  // 5 can still be typed.
  static PRM_Range noiseSizeRange(PRM_RANGE_RESTRICTED, 0.01, PRM_RANGE_UI, 5);
  static PRM_Name noiseContrastName("ww_emit_noise_contrast", "Birth Noise Contrast");
  Common &c = common();
  return {
      PRM_Template(PRM_HEADING, 1, &sepName),
      PRM_Template(PRM_FLT_J, 1, &speedMinName, &c.zero, nullptr, &speedGateRange),
      PRM_Template(PRM_FLT_J, 1, &speedMaxName, &c.zero, nullptr, &speedGateRange),
      PRM_Template(PRM_FLT_J, 1, &curvWeightName, &c.zero, nullptr, &curvWeightRange),
      PRM_Template(PRM_FLT_J, 1, &curvMinName, &c.zero, nullptr, &curvMinRange),
      PRM_Template(PRM_FLT_J, 1, &curvMaxName, &curvMaxDefault, nullptr, &curvMaxRange),
      PRM_Template(PRM_FLT_J, 1, &noiseSizeName, &noiseSizeDefault, nullptr, &noiseSizeRange),
      PRM_Template(PRM_FLT_J, 1, &noiseContrastName, &c.zero, nullptr, &c.unitHard),
  };
}

// The caller names three of the parameters, so their tokens and labels may differ between nodes,
// while defaults and ranges stay common to all callers. The three PRM_Name objects are stored by
// pointer and must outlive the templates.
std::vector<PRM_Template> whitewaterLookTemplates(PRM_Name *cellular, PRM_Name *erosion, PRM_Name *mistDrag) {
  static PRM_Default cellularDefault(0.65);
  static PRM_Range cellularRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 2);
  static PRM_Name repellentName("ww_repellent_radius_dx", "Repellent Radius (dx)");
  static PRM_Default repellentDefault(2.5);
  static PRM_Range repellentRange(PRM_RANGE_RESTRICTED, 0.5, PRM_RANGE_RESTRICTED, 8);
  static PRM_Name relaxationName("ww_foam_relaxation", "Foam Relaxation");
  static PRM_Default relaxationDefault(0.25);
  static PRM_Range relaxationRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 1.5);
  static PRM_Default erosionDefault(0.75);
  static PRM_Range erosionRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);
  static PRM_Default mistDragDefault(1.2);
  static PRM_Range mistDragRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 5);
  static PRM_Name curlName("ww_curl_turbulence", "Curl Turbulence");
  static PRM_Default curlDefault(0.6);
  static PRM_Range curlRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);
  static PRM_Name surfaceLockName("ww_surface_lock_strength", "Surface Lock Strength");
  static PRM_Default surfaceLockDefault(0.85);
  static PRM_Name fractalName("ww_fractal_noise_scale", "Fractal Noise Scale");
  static PRM_Range fractalRange(PRM_RANGE_RESTRICTED, 0.1, PRM_RANGE_RESTRICTED, 5);
  Common &c = common();
  return {
      PRM_Template(PRM_FLT_J, 1, cellular, &cellularDefault, nullptr, &cellularRange),
      PRM_Template(PRM_FLT_J, 1, &repellentName, &repellentDefault, nullptr, &repellentRange),
      PRM_Template(PRM_FLT_J, 1, &relaxationName, &relaxationDefault, nullptr, &relaxationRange),
      PRM_Template(PRM_FLT_J, 1, erosion, &erosionDefault, nullptr, &erosionRange),
      PRM_Template(PRM_FLT_J, 1, mistDrag, &mistDragDefault, nullptr, &mistDragRange),
      PRM_Template(PRM_FLT_J, 1, &curlName, &curlDefault, nullptr, &curlRange),
      PRM_Template(PRM_FLT_J, 1, &surfaceLockName, &surfaceLockDefault, nullptr, &c.unitHard),
      PRM_Template(PRM_FLT_J, 1, &fractalName, &c.one, nullptr, &fractalRange),
  };
}

std::vector<PRM_Template> airAdvectTemplates() {
  static PRM_Name enableName("enable_air_advect", "Enable Air Advect");
  static PRM_Name gridName("air_grid_scale", "Air Grid Scale");
  // The evaluated number is the position, not the factor: 0 means 2x, 1 means 3x and 2 means 4x,
  // so code reading it must map it rather than use it directly.
  static PRM_Name gridItems[] = {
      PRM_Name("2x", "2x Coarser (Detailed)"),
      PRM_Name("3x", "3x Coarser"),
      PRM_Name("4x", "4x Coarser (Fast)"),
      PRM_Name(nullptr),
  };
  static PRM_ChoiceList gridMenu(PRM_CHOICELIST_SINGLE, gridItems);
  static PRM_Name entrainmentName("air_entrainment", "Air Entrainment");
  static PRM_Default entrainmentDefault(8);
  static PRM_Range entrainmentRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 40);
  static PRM_Name strengthName("air_advect_strength", "Air Advect Strength");
  static PRM_Default strengthDefault(4);
  static PRM_Range strengthRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 25);
  static PRM_Name dissipationName("air_dissipation", "Air Dissipation");
  static PRM_Default dissipationDefault(0.5);
  static PRM_Range dissipationRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 10);
  static PRM_Name vorticityName("air_vorticity", "Vorticity Confinement");
  static PRM_Default vorticityDefault(0.35);
  static PRM_Range vorticityRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 5);
  static PRM_Name pressureItersName("air_pressure_iters", "Projection Iterations");
  static PRM_Default pressureItersDefault(20);
  // Both ends are hard: zero iterations can be entered, more than 100 cannot.
  static PRM_Range pressureItersRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 100);
  Common &c = common();
  return {
      PRM_Template(PRM_TOGGLE, 1, &enableName, &c.off),
      PRM_Template(PRM_ORD, 1, &gridName, &c.zero, &gridMenu),
      PRM_Template(PRM_FLT_J, 1, &entrainmentName, &entrainmentDefault, nullptr, &entrainmentRange),
      PRM_Template(PRM_FLT_J, 1, &strengthName, &strengthDefault, nullptr, &strengthRange),
      PRM_Template(PRM_FLT_J, 1, &dissipationName, &dissipationDefault, nullptr, &dissipationRange),
      PRM_Template(PRM_FLT_J, 1, &vorticityName, &vorticityDefault, nullptr, &vorticityRange),
      PRM_Template(PRM_INT_J, 1, &pressureItersName, &pressureItersDefault, nullptr, &pressureItersRange),
  };
}

std::vector<PRM_Template> colliderTemplates() {
  static PRM_Name useName("use_input_collider", "Use Input 1 Collider");
  static PRM_Name paddingName("collider_padding", "Collision Padding");
  // Negative padding is allowed on purpose of the range, down to a hard -2, so readers of this
  // value must accept both signs.
  static PRM_Range paddingRange(PRM_RANGE_RESTRICTED, -2, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name shellName("collider_shell_thickness", "Thin Shell Thickness");
  static PRM_Range shellRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 4);
  static PRM_Name velScaleName("collider_vel_scale", "Collider Vel Scale");
  static PRM_Range velScaleRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_RESTRICTED, 3);
  static PRM_Name invertName("collider_invert", "Invert Collider");
  Common &c = common();
  return {
      PRM_Template(PRM_TOGGLE, 1, &useName, &c.on),
      PRM_Template(PRM_FLT_J, 1, &paddingName, &c.zero, nullptr, &paddingRange),
      PRM_Template(PRM_FLT_J, 1, &shellName, &c.zero, nullptr, &shellRange),
      PRM_Template(PRM_FLT_J, 1, &velScaleName, &c.one, nullptr, &velScaleRange),
      PRM_Template(PRM_TOGGLE, 1, &invertName, &c.off),
  };
}

// Takes a non-const reference because the templates store pointers to the three condition groups;
// it also rules out passing a temporary. Each node can supply its own conditions while sharing the
// names, defaults and ramp below.
std::vector<PRM_Template> whitewaterColourTemplates(WhitewaterColourConditions &conditions) {
  static PRM_Name sprayName("ww_spray_color", "Spray Color");
  // Three defaults, one per component, matching the size 3 of the colour templates; the foam and
  // bubble arrays follow the same rule.
  static PRM_Default sprayDefault[] = {PRM_Default(0.75), PRM_Default(0.92), PRM_Default(1)};
  static PRM_Name foamName("ww_foam_color", "Foam Color");
  static PRM_Default foamDefault[] = {PRM_Default(0.98), PRM_Default(0.99), PRM_Default(1)};
  static PRM_Name bubbleName("ww_bubble_color", "Bubble Color");
  static PRM_Default bubbleDefault[] = {PRM_Default(0.15), PRM_Default(0.55), PRM_Default(0.85)};
  static PRM_Name speedMinName("ww_speed_min", "WW Speed Min (m/s)");
  static PRM_Range speedMinRange(PRM_RANGE_RESTRICTED, 0, PRM_RANGE_UI, 20);
  static PRM_Name speedMaxName("ww_speed_max", "WW Speed Max (m/s)");
  static PRM_Default speedMaxDefault(5);
  static PRM_Range speedMaxRange(PRM_RANGE_RESTRICTED, 0.1, PRM_RANGE_UI, 20);
  static PRM_Name rampName("ww_color_ramp", "WW Color Gradient");
  // Has to equal the number of keys in `rampSpare`, as with the ramps in colourRampEntries.
  static PRM_Default threeKeys(3);
  static PRM_SpareData rampSpare = makeRgbRampSpare3(0.0, 0.12, 0.43, 0.72,  //
                                                     0.5, 0.47, 0.86, 0.96,  //
                                                     1.0, 1.0, 1.0, 1.0);
  PRM_ConditionalGroup *state = &conditions.stateOnly;
  PRM_ConditionalGroup *speed = &conditions.speedOnly;
  return {
      PRM_Template(PRM_RGB_J, 3, &sprayName, sprayDefault, nullptr, nullptr, nullptr, nullptr, 1, nullptr, state),
      PRM_Template(PRM_RGB_J, 3, &foamName, foamDefault, nullptr, nullptr, nullptr, nullptr, 1, nullptr, state),
      PRM_Template(PRM_RGB_J, 3, &bubbleName, bubbleDefault, nullptr, nullptr, nullptr, nullptr, 1, nullptr, state),
      PRM_Template(PRM_FLT_J, 1, &speedMinName, &common().zero, nullptr, &speedMinRange, nullptr, nullptr, 1, nullptr,
                   speed),
      PRM_Template(PRM_FLT_J, 1, &speedMaxName, &speedMaxDefault, nullptr, &speedMaxRange, nullptr, nullptr, 1, nullptr,
                   speed),
      PRM_Template(PRM_MULTITYPE_RAMP_RGB, nullptr, 1, &rampName, &threeKeys, nullptr, &rampSpare, nullptr,
                   &conditions.rampShown),
  };
}

// Same pattern as whitewaterEntries: built once on first use, with addresses that templates can
// hold on to.
SourceReaderEntries &sourceReaderEntries() {
  static SourceReaderEntries entries;
  return entries;
}

}  // namespace Maelo_Ondrix
