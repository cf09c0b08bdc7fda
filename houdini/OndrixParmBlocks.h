// Parameter objects that several nodes' template arrays point to: the surface mesher's
// settings (the solver's Mesh folder and the mesher node), the speed and vorticity colour
// entries driven by a `color_mode` menu with the items speed_ramp and vorticity_ramp, and
// the disk-cache entries of an Output folder. Each is built once, on first use, and
// lives until the process ends, as the host requires of template data.
#pragma once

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

}  // namespace Maelo_Ondrix
