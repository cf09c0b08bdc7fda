// Content fingerprints of input geometry: equal for equal content however it was built, moved
// by a position, a vertex, an attribute value or a voxel, and kept by the cache while the
// data ids say nothing changed. Input-stage fingerprints: moved by what the reader takes and
// by nothing else, the same on any number of threads.
#include <openvdb/openvdb.h>
#include "openvdb_grid_instances.h"

#include <gtest/gtest.h>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimVDB.h>
#include <GU/GU_PrimVolume.h>
#include <hdk_test_host/test_host.h>

#include "solver/OndrixGeometryFingerprint.h"

namespace {

using Maelo_Ondrix::GeometryFingerprintCache;
using Maelo_Ondrix::geometryContentFingerprint;
using Maelo_Ondrix::InputReadSet;
using Maelo_Ondrix::inputStageFingerprint;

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

// A closed quad over four points with a point velocity and weight, a named primitive, and a
// level-set VDB whose leaves and inner tiles the edits below reach.
void stageScene(GU_Detail &g) {
  const GA_Offset first = g.appendPointBlock(4);
  for (int i = 0; i < 4; ++i) g.setPos3(first + i, UT_Vector3F(float(i & 1), float(i >> 1), 0));
  GA_RWHandleV3 v(g.addFloatTuple(GA_ATTRIB_POINT, "v", 3));
  GA_RWHandleF w(g.addFloatTuple(GA_ATTRIB_POINT, "weight", 1));
  for (int i = 0; i < 4; ++i) v.set(first + i, UT_Vector3F(0, float(i), 0)), w.set(first + i, 0.5f);
  GU_PrimPoly *poly = GU_PrimPoly::build(&g, 4, false, false);
  for (int i = 0; i < 4; ++i) poly->setPointOffset(i, first + i);
  auto grid = openvdb::FloatGrid::create(3.0f);
  grid->setName("surface");
  grid->tree().setValue(openvdb::Coord(1, 2, 3), -0.5f);
  grid->tree().setValueOff(openvdb::Coord(1, 2, 4), 2.0f);  // inactive, read by a sampler
  grid->tree().addTile(1, openvdb::Coord(256, 0, 0), -3.0f, false);  // inside
  GU_PrimVDB::buildFromGrid(g, grid);
  GA_RWHandleS name(g.addStringTuple(GA_ATTRIB_PRIMITIVE, "name", 1));
  name.set(GA_Offset(0), "quad");
  GA_RWHandleF(g.addFloatTuple(GA_ATTRIB_PRIMITIVE, "strength", 1)).set(GA_Offset(0), 1.0f);
}

openvdb::FloatGrid &gridOf(GU_Detail &g) {
  return static_cast<openvdb::FloatGrid &>(static_cast<GEO_PrimVDB *>(g.getGEOPrimitive(GA_Offset(1)))->getGrid());
}

TEST(HoudiniGeometryFingerprint, InputStageFoldsWhatTheReaderTakesAndNothingElse) {
  openvdb::initialize();
  InputReadSet reads;
  reads.pointAttribs = {"v"};
  reads.primitiveAttribs = {"name"};
  reads.volumes = true;
  GU_Detail base;
  stageScene(base);
  const uint64 f = inputStageFingerprint(base, reads);
  {
    GU_Detail same;
    stageScene(same);
    EXPECT_EQ(inputStageFingerprint(same, reads), f);
  }
  struct Edit {
    const char *what;
    bool read;
    void (*apply)(GU_Detail &);
  } edits[] = {
      {"a position", true, [](GU_Detail &g) { g.setPos3(GA_Offset(2), UT_Vector3F(0, 1, 0.01f)); }},
      {"a read point value", true,
       [](GU_Detail &g) { GA_RWHandleV3(g.findPointAttribute("v")).set(GA_Offset(1), UT_Vector3F(0, 2, 0)); }},
      {"a vertex", true, [](GU_Detail &g) { g.getPrimitive(GA_Offset(0))->setPointOffset(1, GA_Offset(3)); }},
      {"an open face", true, [](GU_Detail &g) { static_cast<GEO_Face *>(g.getGEOPrimitive(GA_Offset(0)))->open(); }},
      {"a read primitive name", true,
       [](GU_Detail &g) { GA_RWHandleS(g.findPrimitiveAttribute("name")).set(GA_Offset(0), "other"); }},
      {"an active voxel", true, [](GU_Detail &g) { gridOf(g).tree().setValue(openvdb::Coord(1, 2, 3), -0.25f); }},
      {"an inactive voxel", true, [](GU_Detail &g) { gridOf(g).tree().setValueOff(openvdb::Coord(1, 2, 4), 1.0f); }},
      {"an inner tile", true,
       [](GU_Detail &g) { gridOf(g).tree().addTile(1, openvdb::Coord(256, 0, 0), -2.0f, false); }},
      {"the voxel size", true,
       [](GU_Detail &g) { gridOf(g).setTransform(openvdb::math::Transform::createLinearTransform(0.5)); }},
      {"a point value not read", false,
       [](GU_Detail &g) { GA_RWHandleF(g.findPointAttribute("weight")).set(GA_Offset(1), 0.75f); }},
      {"a primitive value not read", false,
       [](GU_Detail &g) { GA_RWHandleF(g.findPrimitiveAttribute("strength")).set(GA_Offset(0), 2.0f); }},
      {"a new attribute not read", false, [](GU_Detail &g) { g.addFloatTuple(GA_ATTRIB_POINT, "Cd", 3); }},
  };
  for (const Edit &e : edits) {
    GU_Detail c;
    stageScene(c);
    e.apply(c);
    if (e.read)
      EXPECT_NE(inputStageFingerprint(c, reads), f) << e.what;
    else
      EXPECT_EQ(inputStageFingerprint(c, reads), f) << e.what;
  }

  // Volumes are read only when asked for; every primitive attribute when asked for.
  GU_Detail c;
  stageScene(c);
  gridOf(c).tree().setValue(openvdb::Coord(1, 2, 3), -0.25f);
  InputReadSet noVolumes = reads;
  noVolumes.volumes = false;
  EXPECT_EQ(inputStageFingerprint(c, noVolumes), inputStageFingerprint(base, noVolumes));
  InputReadSet allPrims = reads;
  allPrims.allPrimitiveAttribs = true;
  GU_Detail d;
  stageScene(d);
  GA_RWHandleF(d.findPrimitiveAttribute("strength")).set(GA_Offset(0), 2.0f);
  EXPECT_NE(inputStageFingerprint(d, allPrims), inputStageFingerprint(base, allPrims));

  // A dense volume's voxels count.
  static float value = 1.0f;
  auto fill = [](const UT_Vector3 &, void *data) { return *static_cast<float *>(data); };
  GU_Detail v1, v2;
  GU_PrimVolume::buildFromFunction(&v1, fill, &value, UT_BoundingBox(0, 0, 0, 1, 1, 1), 4, 4, 4);
  value = 2.0f;
  GU_PrimVolume::buildFromFunction(&v2, fill, &value, UT_BoundingBox(0, 0, 0, 1, 1, 1), 4, 4, 4);
  EXPECT_NE(inputStageFingerprint(v1, reads), inputStageFingerprint(v2, reads));
}

// Arrays over many chunks fold to the same value on one thread and on eight; the cache reads
// again when another read set is asked for.
TEST(HoudiniGeometryFingerprint, InputStageIsTheSameOnAnyThreadCountAndCachedPerReadSet) {
  GU_Detail g;
  const GA_Offset first = g.appendPointBlock(200000);
  GA_RWHandleF w(g.addFloatTuple(GA_ATTRIB_POINT, "weight", 1));
  for (GA_Size i = 0; i < 200000; ++i) {
    g.setPos3(first + i, UT_Vector3F(float(i % 97), float(i % 89), float(i)));
    w.set(first + i, float(i % 7));
  }
  for (GA_Size i = 0; i + 3 < 200000; i += 40) {
    GU_PrimPoly *poly = GU_PrimPoly::build(&g, 3, false, false);
    for (int k = 0; k < 3; ++k) poly->setPointOffset(k, first + i + k);
  }
  InputReadSet reads;
  reads.pointAttribs = {"weight"};
  hdk_test_host::setThreadCount(1);
  const uint64 one = inputStageFingerprint(g, reads);
  hdk_test_host::setThreadCount(8);
  EXPECT_EQ(inputStageFingerprint(g, reads), one);
  hdk_test_host::setThreadCount(0);

  GeometryFingerprintCache cache;
  EXPECT_EQ(cache.fingerprint(&g, reads), one);
  InputReadSet none;
  const uint64 without = cache.fingerprint(&g, none);
  EXPECT_NE(without, one);
  EXPECT_EQ(without, inputStageFingerprint(g, none));
  EXPECT_EQ(cache.fingerprint(&g), geometryContentFingerprint(g)) << "the whole content is another fingerprint";
  EXPECT_EQ(cache.fingerprint(&g, reads), one);
}

}  // namespace
