// Vector-field extraction: which primitives feed a slot, and the target grid chosen for
// them on worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "OndrixVectorFieldExtraction.h"

namespace {

using namespace Maelo_Ondrix;

TEST(VectorFieldExtraction, NameTable) {
  struct Case {
    const char *name, *slot;
    bool is_vdb;
    UT_VDBType storage;
    bool matches;
    int32 component;
  } cases[] = {
      {"vel", "vel", true, UT_VDB_VEC3F, true, -1},
      {"vel", "vel", true, UT_VDB_VEC3D, true, -1},
      {"vel", "vel", true, UT_VDB_VEC3I, true, -1},
      {"vel.x", "vel", true, UT_VDB_FLOAT, true, 0},
      {"vely", "vel", true, UT_VDB_DOUBLE, true, 1},
      {"vel.z", "vel", true, UT_VDB_INT32, true, 2},
      {"velx", "vel", true, UT_VDB_INT64, true, 0},
      {"vel.y", "vel", true, UT_VDB_BOOL, true, 1},
      {"force.x", "force", false, UT_VDB_INVALID, true, 0},
      {"forcez", "force", false, UT_VDB_INVALID, true, 2},
      {"force", "force", true, UT_VDB_VEC3F, true, -1},
      // Not fed: a scalar named after the vector, a vector named after a component, other
      // spellings, a volume named after the vector, other storage.
      {"vel", "vel", true, UT_VDB_FLOAT, false, 0},
      {"vel.x", "vel", true, UT_VDB_VEC3F, false, 0},
      {"Vel", "vel", true, UT_VDB_VEC3F, false, 0},
      {"v", "vel", true, UT_VDB_VEC3F, false, 0},
      {"vel.w", "vel", true, UT_VDB_FLOAT, false, 0},
      {"vel.xx", "vel", true, UT_VDB_FLOAT, false, 0},
      {"velocity", "vel", true, UT_VDB_VEC3F, false, 0},
      {"ve", "vel", true, UT_VDB_VEC3F, false, 0},
      {"vel", "vel", false, UT_VDB_INVALID, false, 0},
      {"vel", "force", true, UT_VDB_VEC3F, false, 0},
      {"vel", "vel", true, UT_VDB_POINTDATA, false, 0},
      {"vel.x", "vel", true, UT_VDB_POINTINDEX, false, 0},
      {"", "vel", true, UT_VDB_VEC3F, false, 0},
  };
  for (const Case &c : cases) {
    int32 component = 99;
    EXPECT_EQ(matchVectorFieldName(c.name, c.slot, c.is_vdb, c.storage, component), c.matches)
        << c.name << " in " << c.slot;
    if (c.matches) EXPECT_EQ(component, c.component) << c.name;
  }
}

VectorFieldSource source(float lo, float hi, float voxel) {
  VectorFieldSource s;
  for (int a = 0; a < 3; ++a) s.bbox_min[a] = lo, s.bbox_max[a] = hi;
  s.voxel_size = voxel;
  return s;
}

// Worked examples of the grid sizing, on a domain from 0 to `domain` on every axis with
// fields cubic boxes: voxel, cells per axis and origin.
TEST(VectorFieldExtraction, GridSizing) {
  VectorFieldSource unbounded = source(0.0f, 1.0f, 0.01f);
  unbounded.bbox_max[1] = std::numeric_limits<float>::infinity();
  struct Case {
    const char *what;
    std::vector<VectorFieldSource> sources;
    float domain, dx;
    bool want_mask, valid;
    float h;
    int32 n;
    float origin;
  } cases[] = {
      // clang-format off
      {"a quarter cell at the finest", {source(0.5f, 0.6f, 0.001f)}, 1, 0.03f, false, true, 0.0075f, 14, 0.5f},
      {"the field's voxel", {source(0.5f, 0.75f, 0.0625f)}, 1, 0.03f, false, true, 0.0625f, 4, 0.5f},
      {"the cell without a voxel", {source(0.5f, 0.6f, 0.0f)}, 1, 0.03f, true, true, 0.03f, 6, 0.47f},
      {"the finest of two", {source(0.5f, 0.75f, 0.0625f), source(0.25f, 0.5f, 0.03125f)}, 1, 0.03f, false, true,
       0.03125f, 16, 0.25f},
      {"10 m at 0.05 m, coarsened once", {source(0.0f, 10.0f, 0.05f)}, 10, 0.03f, true, true, 0.063880f, 159, -0.05f},
      {"6 m at 0.001 m, clipped to the grown domain", {source(-1.0f, 5.0f, 0.001f)}, 4, 0.03f, true, true, 0.026090f,
       158, -0.06f},
      {"1000 m at 0.05 m", {source(0.0f, 1000.0f, 0.05f)}, 1000, 0.03f, true, true, 6.3254f, 159, -0.05f},
      {"outside the grown domain", {source(1.07f, 2.0f, 0.0625f)}, 1, 0.03f, true, false},
      {"reaching into the grown domain", {source(1.05f, 2.0f, 0.0625f)}, 1, 0.03f, false, true, 0.0625f, 1, 1.05f},
      {"a non-finite box counts for nothing", {unbounded, source(0.5f, 0.75f, 0.0625f)}, 1, 0.03f, false, true,
       0.0625f, 4, 0.5f},
      {"no finite box", {unbounded}, 1, 0.03f, false, false},
      {"no source", {}, 1, 0.03f, false, false},
      // clang-format on
  };
  for (const Case &c : cases) {
    const float dmin[3] = {0, 0, 0}, dmax[3] = {c.domain, c.domain, c.domain};
    SampledVectorGrid g;
    sizeVectorFieldGrid(c.sources, dmin, dmax, c.dx, c.want_mask, g);
    ASSERT_EQ(g.valid, c.valid) << c.what;
    if (!c.valid) {
      EXPECT_TRUE(g.vx.empty() && g.mask.empty()) << c.what;
      continue;
    }
    EXPECT_NEAR(g.voxel_size, c.h, 2e-5f * c.h) << c.what;
    EXPECT_EQ(g.nx, c.n) << c.what;
    EXPECT_EQ(g.ny, c.n) << c.what;
    EXPECT_EQ(g.nz, c.n) << c.what;
    for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(g.origin[a], c.origin) << c.what;
    const size_t cells = size_t(g.nx) * g.ny * g.nz;
    EXPECT_LE(cells, 4194304u) << c.what;
    // The grid reaches the end of the box it was cut from.
    const float end = std::min(c.domain + 2 * std::max(0.002f, c.dx),
                               c.sources.back().bbox_max[0] + (c.want_mask ? g.voxel_size : 0.0f));
    EXPECT_GE(g.origin[0] + g.nx * g.voxel_size, end * (1 - 1e-6f)) << c.what;
    EXPECT_EQ(g.vx.size(), cells);
    EXPECT_EQ(g.vz.size(), cells);
    EXPECT_EQ(g.mask.size(), c.want_mask ? cells : 0u) << c.what;
  }

  // 200 m along x at 0.05 m: the whole length, unchanged voxel.
  VectorFieldSource longField;
  longField.bbox_max[0] = 200.0f, longField.bbox_max[1] = 1.0f, longField.bbox_max[2] = 1.0f;
  longField.voxel_size = 0.05f;
  SampledVectorGrid g;
  const float dmin[3] = {0, 0, 0}, dmax[3] = {200, 1, 1};
  sizeVectorFieldGrid({longField}, dmin, dmax, 0.03f, false, g);
  ASSERT_TRUE(g.valid);
  EXPECT_FLOAT_EQ(g.voxel_size, 0.05f);
  EXPECT_EQ(g.nx, 4000);
  EXPECT_EQ(g.ny, 20);
  EXPECT_EQ(g.nz, 20);
}

}  // namespace
