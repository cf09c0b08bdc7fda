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

}  // namespace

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
