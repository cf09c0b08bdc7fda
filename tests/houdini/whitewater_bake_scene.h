// The scene of the whitewater node's bake tests, built the same way by the baking helper
// process and by the tests that check what it left: a whitewater node on a ball of input
// points thrown upwards (`v`), baking frames 1..12 into its cache folder.
#pragma once

#include <string>

#include <GA/GA_Handle.h>
#include <hdk_test_host/test_host.h>
#include <OP/OP_Node.h>
#include <SOP/SOP_Node.h>

inline OP_Node *buildWhitewaterBakeScene(const std::string &cacheDir, int cacheMode) {
  OP_Node *points = hdk_test_host::createGeometryNode("points");
  GU_Detail &gdp = hdk_test_host::geometryOf(*points);
  GA_RWHandleV3 v(gdp.addFloatTuple(GA_ATTRIB_POINT, "v", 3));
  const float s = 0.03f;
  for (int k = -8; k <= 8; ++k)
    for (int j = -8; j <= 8; ++j)
      for (int i = -8; i <= 8; ++i)
        if (i * i + j * j + k * k <= 64) {
          const GA_Offset off = gdp.appendPoint();
          gdp.setPos3(off, UT_Vector3(s * i, 0.4f + s * j, s * k));
          v.set(off, UT_Vector3(2.0f * s * i / 0.24f, 4.0f, 2.0f * s * k / 0.24f));
        }
  OP_Node *ww = hdk_test_host::createNode("maelo::ondrix_whitewater", "ww");
  ww->setInput(0, points);
  ww->setInt("source_mode", 0, 0, 3);
  ww->setFloat("point_dx", 0, 0, 0.04);
  ww->setInt("ww_enable_spray", 0, 0, 1);
  ww->setFloat("vp_ww_pct", 0, 0, 100);
  ww->setInt("cache_mode", 0, 0, cacheMode);
  ww->setString(UT_StringHolder(cacheDir), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  ww->setInt("cache_range", 0, 0, 1);
  ww->setInt("cache_range", 1, 0, 12);
  ww->setInt("cache_range", 2, 0, 1);
  return ww;
}
