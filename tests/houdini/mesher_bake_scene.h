// The scene of the disk-cache kill test, built the same way by the baking helper process and
// by the test that checks what the helper left: a mesher node meshing a ball of input points
// into its cache folder, frames 1..24.
#pragma once

#include <string>

#include <hdk_test_host/test_host.h>
#include <OP/OP_Node.h>
#include <SOP/SOP_Node.h>

inline OP_Node *buildMesherBakeScene(const std::string &cacheDir, int cacheMode) {
  OP_Node *points = hdk_test_host::createGeometryNode("points");
  GU_Detail &gdp = hdk_test_host::geometryOf(*points);
  const float s = 0.04f;
  for (int k = -6; k <= 6; ++k)
    for (int j = -6; j <= 6; ++j)
      for (int i = -6; i <= 6; ++i)
        if (i * i + j * j + k * k <= 36) gdp.setPos3(gdp.appendPoint(), UT_Vector3(s * i, s * j, s * k));
  OP_Node *mesher = hdk_test_host::createNode("maelo::ondrix_mesher", "mesher");
  mesher->setInput(0, points);
  mesher->setInt("source_mode", 0, 0, 3);
  mesher->setFloat("point_dx", 0, 0, 0.04);
  mesher->setInt("filtering", 0, 0, 0);  // no smoothing passes: a quick mesh per frame
  mesher->setInt("cache_mode", 0, 0, cacheMode);
  mesher->setString(UT_StringHolder(cacheDir), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  mesher->setInt("cache_range", 0, 0, 1);
  mesher->setInt("cache_range", 1, 0, 24);
  mesher->setInt("cache_range", 2, 0, 1);
  return mesher;
}
