// Content fingerprints of input geometry: equal for equal content however it was built, moved
// by a position, a vertex, an attribute value or a voxel, and kept by the cache while the
// data ids say nothing changed.
#include <openvdb/openvdb.h>
#include <hdk_standin/openvdb_extern_grids.h>

#include <gtest/gtest.h>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimVDB.h>

#include "OndrixGeometryFingerprint.h"

namespace {

using Maelo_Ondrix::GeometryFingerprintCache;
using Maelo_Ondrix::geometryContentFingerprint;

// A triangle with a point attribute and a primitive attribute, the attributes made in the
// order given.
void triangle(GU_Detail &g, bool strengthFirst) {
  auto strength = [&] { GA_RWHandleF(g.addFloatTuple(GA_ATTRIB_PRIMITIVE, "strength", 1)).set(GA_Offset(0), 2.0f); };
  auto weight = [&] {
    GA_RWHandleF w(g.addFloatTuple(GA_ATTRIB_POINT, "weight", 1));
    for (GA_Offset p = 0; p < 3; ++p) w.set(p, 0.5f * p);
  };
  const GA_Offset first = g.appendPointBlock(3);
  for (int i = 0; i < 3; ++i) g.setPos3(first + i, UT_Vector3F(float(i), float(i * i), 0));
  GU_PrimPoly *poly = GU_PrimPoly::build(&g, 3, false, false);
  for (int i = 0; i < 3; ++i) poly->setPointOffset(i, first + i);
  if (strengthFirst) strength(), weight();
  else weight(), strength();
}

TEST(HoudiniGeometryFingerprint, ContentNotConstruction) {
  GU_Detail a, b;
  triangle(a, true);
  triangle(b, false);
  const uint64 fa = geometryContentFingerprint(a);
  EXPECT_EQ(geometryContentFingerprint(b), fa);

  struct Edit {
    const char *what;
    void (*apply)(GU_Detail &);
  } edits[] = {
      {"a position", [](GU_Detail &g) { g.setPos3(GA_Offset(2), UT_Vector3F(2, 4, 0.01f)); }},
      {"a vertex", [](GU_Detail &g) { g.getPrimitive(GA_Offset(0))->setPointOffset(1, GA_Offset(2)); }},
      {"a primitive value", [](GU_Detail &g) { GA_RWHandleF(g.findPrimitiveAttribute("strength")).set(GA_Offset(0), 3.0f); }},
      {"a point value", [](GU_Detail &g) { GA_RWHandleF(g.findPointAttribute("weight")).set(GA_Offset(1), 0.25f); }},
      {"an open polygon", [](GU_Detail &g) { static_cast<GEO_Face *>(g.getGEOPrimitive(GA_Offset(0)))->open(); }},
      {"a new point", [](GU_Detail &g) { g.appendPoint(); }},
      {"a guide point", [](GU_Detail &g) { g.newPointGroup("ondrix_guides")->addOffset(GA_Offset(1)); }},
  };
  for (const Edit &e : edits) {
    GU_Detail c;
    triangle(c, true);
    e.apply(c);
    EXPECT_NE(geometryContentFingerprint(c), fa) << e.what;
  }

  // A volume: its voxels count.
  openvdb::initialize();
  auto grid = openvdb::FloatGrid::create(1.0f);
  grid->tree().setValue(openvdb::Coord(1, 2, 3), -0.5f);
  GU_Detail v;
  GU_PrimVDB::buildFromGrid(v, grid);
  const uint64 fv = geometryContentFingerprint(v);
  grid->tree().setValue(openvdb::Coord(1, 2, 3), -0.25f);
  EXPECT_NE(geometryContentFingerprint(v), fv);
}

TEST(HoudiniGeometryFingerprint, CacheReadsAgainOnlyWhenIdsMove) {
  GU_Detail g;
  triangle(g, true);
  GeometryFingerprintCache cache;
  EXPECT_EQ(cache.fingerprint(nullptr), 0u);
  const uint64 f = cache.fingerprint(&g);
  EXPECT_EQ(f, geometryContentFingerprint(g));
  // A change the host was not told of is not read...
  g.setPos3(GA_Offset(0), UT_Vector3F(5, 5, 5));
  EXPECT_EQ(cache.fingerprint(&g), f);
  // ...one it was told of is.
  g.getP()->bumpDataId();
  EXPECT_EQ(cache.fingerprint(&g), geometryContentFingerprint(g));
  EXPECT_NE(cache.fingerprint(&g), f);

  // Changes that leave every attribute's data id alone: a rewired vertex, a replaced
  // primitive, a point joining the guides.
  struct Change {
    const char *what;
    void (*apply)(GU_Detail &);
  } changes[] = {
      {"a rewired vertex",
       [](GU_Detail &g) {
         g.getPrimitive(GA_Offset(0))->setPointOffset(0, GA_Offset(2));
         g.bumpDataIdsForAddOrRemove(false, true, false);
       }},
      {"an opened polygon",
       [](GU_Detail &g) {
         static_cast<GEO_Face *>(g.getGEOPrimitive(GA_Offset(0)))->open();
         g.getPrimitiveList().bumpDataId();
       }},
      {"a guide point", [](GU_Detail &g) { g.newPointGroup("ondrix_guides")->addOffset(GA_Offset(1)); }},
  };
  for (const Change &c : changes) {
    const uint64 before = cache.fingerprint(&g);
    c.apply(g);
    EXPECT_EQ(cache.fingerprint(&g), geometryContentFingerprint(g)) << c.what;
    EXPECT_NE(cache.fingerprint(&g), before) << c.what;
  }
}

}  // namespace
