// Parameter objects shared by the nodes' template arrays (see OndrixParmBlocks.h).
#include "OndrixParmBlocks.h"

#include "OndrixColorRamps.h"

namespace Maelo_Ondrix {

namespace {

PRM_ConditionalGroup onlyForColourMode(const char *mode) {
  const std::string other = std::string("{ color_mode != ") + mode + " }";
  PRM_ConditionalGroup g;
  g.addConditional(other.c_str(), PRM_CONDTYPE_HIDE);
  g.addConditional(("{ enable == 0 } " + other).c_str(), PRM_CONDTYPE_DISABLE);
  return g;
}

PRM_Name cacheModeItems[] = {
    PRM_Name("off", "Off"),
    PRM_Name("write", "Write (Async)"),
    PRM_Name("read", "Read (Playback)"),
    PRM_Name("auto", "Auto (Read or Sim+Write)"),
    PRM_Name(nullptr),
};

PRM_Name trimModeItems[] = {
    PRM_Name("surface_only", "Surface Only (Sides + Bottom)"),
    PRM_Name("closed_walls", "Closed FLIP Walls"),
    PRM_Name("all_faces", "All 6 Domain Faces"),
    PRM_Name("custom", "Custom Faces"),
    PRM_Name(nullptr),
};

}  // namespace

SurfaceMeshEntries &surfaceMeshEntries() {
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

CacheEntries &cacheEntries() {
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

}  // namespace Maelo_Ondrix
