// Type ids of the primitives the stand-in builds.
#pragma once

enum GEO_PrimTypeCompat {
  GEO_PRIMNONE = 0,
  GEO_PRIMPOLY = 1,
  GEO_PRIMNURBCURVE = 2,
  GEO_PRIMBEZCURVE = 3,
  GEO_PRIMVOLUME = 20,
  GEO_PRIMVDB = 21,
};
