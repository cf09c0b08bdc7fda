// Content fingerprints of input geometry: equal for equal content however it was built, moved
// by a position, a vertex, an attribute value or a voxel, and kept by the cache while the
// data ids say nothing changed. Input-stage fingerprints: moved by what the reader takes and
// by nothing else, the same on any number of threads. The mark the solver publishes of its
// output: moved by every edit of what the mesher and whitewater nodes read, by nothing else.
#include <openvdb/openvdb.h>
#include "openvdb_grid_instances.h"
#include "triangle_chunk_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimVDB.h>
#include <GU/GU_PrimVolume.h>
#include <hdk_test_host/test_host.h>

#include "common/OndrixGeometryFingerprint.h"
#include "common/OndrixUpstreamAttributes.h"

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
  // The same with the triangles of the closed polygons in place of the vertex lists.
  InputReadSet meshReads = reads;
  meshReads.vertexLists = false;
  meshReads.triangles = true;
  const uint64 meshF = inputStageFingerprint(base, meshReads);
  EXPECT_NE(meshF, f);
  for (const Edit &e : edits) {
    GU_Detail c;
    stageScene(c);
    e.apply(c);
    for (const auto &[r, before] : {std::pair{reads, f}, std::pair{meshReads, meshF}}) {
      if (e.read)
        EXPECT_NE(inputStageFingerprint(c, r), before) << e.what << (r.triangles ? " (triangles)" : "");
      else
        EXPECT_EQ(inputStageFingerprint(c, r), before) << e.what << (r.triangles ? " (triangles)" : "");
    }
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

// The cache keeps each part of an input-stage print (positions, each attribute and group read,
// the vertex lists, the volumes) under the data ids it was read under. Edits one after the
// other on one detail, each with the data ids the host moves for it: every print is the one
// read afresh, and another than before; a part whose ids did not move is taken as it was.
TEST(HoudiniGeometryFingerprint, InputStagePartsAreReadAgainWhenTheirDataIdsMove) {
  openvdb::initialize();
  InputReadSet reads;
  reads.pointAttribs = {"v", "weight"};
  reads.primitiveAttribs = {"name"};
  reads.pointGroups = {"picked"};
  reads.volumes = true;
  GU_Detail g;
  stageScene(g);
  g.newPointGroup("picked")->addOffset(GA_Offset(0));
  GeometryFingerprintCache cache;
  ASSERT_EQ(cache.fingerprint(&g, reads), inputStageFingerprint(g, reads));
  // A reader of the triangles whose mesh upload gives the triangles' part (the solver's input
  // stage): the part noted before an edit, under the ids then, and again after it.
  InputReadSet meshReads = reads;
  meshReads.vertexLists = false;
  meshReads.triangles = true;
  GeometryFingerprintCache meshCache;
  std::vector<float> pos, vel;
  std::vector<uint32_t> tris;
  bool hasVelocity = false;
  double ms = 0.0;
  auto upload = [&] { meshCache.extractTriangleMesh(&g, true, pos, vel, tris, hasVelocity, nullptr, ms); };
  upload();
  ASSERT_EQ(meshCache.fingerprint(&g, meshReads), inputStageFingerprint(g, meshReads));
  struct Edit {
    const char *what;
    void (*apply)(GU_Detail &);
  } edits[] = {
      {"a position",
       [](GU_Detail &g) {
         g.setPos3(GA_Offset(2), UT_Vector3F(0, 1, 0.01f));
         g.getP()->bumpDataId();
       }},
      {"a read point value",
       [](GU_Detail &g) {
         GA_RWHandleV3 v(g.findPointAttribute("v"));
         v.set(GA_Offset(1), UT_Vector3F(0, 2, 0));
         v.bumpDataId();
       }},
      {"a group's member",
       [](GU_Detail &g) {
         GA_PointGroup *picked = g.findPointGroup("picked");
         picked->addOffset(GA_Offset(3));
         picked->bumpDataId();
       }},
      {"a rewired vertex",
       [](GU_Detail &g) {
         g.getPrimitive(GA_Offset(0))->setPointOffset(1, GA_Offset(3));
         g.bumpDataIdsForAddOrRemove(false, true, false);
       }},
      {"a read primitive name",
       [](GU_Detail &g) {
         GA_RWHandleS name(g.findPrimitiveAttribute("name"));
         name.set(GA_Offset(0), "other");
         name.bumpDataId();
       }},
      {"an active voxel",
       [](GU_Detail &g) {
         gridOf(g).tree().setValue(openvdb::Coord(1, 2, 3), -0.25f);
         g.getPrimitiveList().bumpDataId();
       }},
      {"the volume's point moved",
       [](GU_Detail &g) {
         const GA_Offset point = g.getPrimitive(GA_Offset(1))->getPointOffset(0);
         g.setPos3(point, g.getPos3(point) + UT_Vector3F(0.5f, 0, 0));
         g.getP()->bumpDataId();
       }},
      {"a new point",
       [](GU_Detail &g) {
         g.appendPoint();
         g.bumpDataIdsForAddOrRemove(true, false, false);
       }},
  };
  for (const Edit &e : edits) {
    const uint64 before = cache.fingerprint(&g, reads), meshBefore = meshCache.fingerprint(&g, meshReads);
    upload();
    e.apply(g);
    EXPECT_EQ(cache.fingerprint(&g, reads), inputStageFingerprint(g, reads)) << e.what;
    EXPECT_NE(cache.fingerprint(&g, reads), before) << e.what;
    EXPECT_EQ(meshCache.fingerprint(&g, meshReads), inputStageFingerprint(g, meshReads)) << e.what;
    EXPECT_NE(meshCache.fingerprint(&g, meshReads), meshBefore) << e.what;
    upload();
    EXPECT_EQ(meshCache.fingerprint(&g, meshReads), inputStageFingerprint(g, meshReads)) << e.what << ", uploaded";
  }

  // What the host was not told of is not read again: a part is taken by its data ids.
  const uint64 told = cache.fingerprint(&g, reads);
  GA_RWHandleV3(g.findPointAttribute("v")).set(GA_Offset(0), UT_Vector3F(7, 7, 7));
  g.getP()->bumpDataId();
  EXPECT_EQ(cache.fingerprint(&g, reads), told) << "positions read again, unchanged; v taken as it was";
  g.findPointAttribute("v")->bumpDataId();
  EXPECT_EQ(cache.fingerprint(&g, reads), inputStageFingerprint(g, reads));
  EXPECT_NE(cache.fingerprint(&g, reads), told);
}

// The triangles' part over many chunks, with and without holes in the maps: the part a print
// walks for itself is the one the upload's mesh gives, on one thread and on eight. The print
// after an upload takes the upload's part by its data ids: an edit the host was not told of
// leaves it.
TEST(HoudiniGeometryFingerprint, TheTrianglesPartOfAnUploadIsThePartAPrintWalks) {
  InputReadSet reads;
  reads.pointAttribs = {"v"};
  reads.vertexLists = false;
  reads.triangles = true;
  for (const bool holes : {false, true}) {
    GU_Detail g;
    ondrix_test::chunkedPolygons(g, 3 * 4096 + 1000, holes);
    hdk_test_host::setThreadCount(1);
    const uint64 walked = inputStageFingerprint(g, reads);
    for (const int threads : {1, 8}) {
      hdk_test_host::setThreadCount(threads);
      EXPECT_EQ(inputStageFingerprint(g, reads), walked) << threads << " threads, holes " << holes;
      GeometryFingerprintCache cache;
      std::vector<float> pos, vel;
      std::vector<uint32_t> tris;
      bool hasVelocity = false;
      double ms = 0.0;
      ASSERT_TRUE(cache.extractTriangleMesh(&g, true, pos, vel, tris, hasVelocity, nullptr, ms));
      EXPECT_EQ(cache.fingerprint(&g, reads), walked) << threads << " threads, holes " << holes;
    }
    hdk_test_host::setThreadCount(0);
  }

  GU_Detail g;
  ondrix_test::chunkedPolygons(g, 5000, true);
  GeometryFingerprintCache cache;
  std::vector<float> pos, vel;
  std::vector<uint32_t> tris;
  bool hasVelocity = false;
  double ms = 0.0;
  cache.extractTriangleMesh(&g, true, pos, vel, tris, hasVelocity, nullptr, ms);
  const uint64 uploaded = inputStageFingerprint(g, reads);
  g.getPrimitiveByIndex(0)->setPointOffset(1, g.getPrimitiveByIndex(1)->getPointOffset(0));
  EXPECT_EQ(cache.fingerprint(&g, reads), uploaded) << "the upload's part, taken by its data ids";
  EXPECT_NE(inputStageFingerprint(g, reads), uploaded) << "a walk of its own meets the rewired vertex";
  g.bumpDataIdsForAddOrRemove(false, true, false);
  EXPECT_EQ(cache.fingerprint(&g, reads), inputStageFingerprint(g, reads));
}

// A solver's output as the consumers meet it: n FLIP points in three chunks and more with
// v, pscale, id, vorticity, age and Cd, the group flip on all but the last eight, which are
// guides, and a guide line over two of them. With a hole at `hole` (a point made and
// destroyed there) when hole >= 0: the same points in the same order, at other offsets.
void solverOutput(GU_Detail &g, GA_Size n = 20000, GA_Size hole = -1) {
  std::vector<GA_Offset> offsets;
  for (GA_Size i = 0; i < n; ++i) {
    if (i == hole) {
      const GA_Offset gone = g.appendPoint();
      GU_PrimPoly *poly = GU_PrimPoly::build(&g, 1, true, false);
      poly->setPointOffset(0, gone);
      g.destroyPrimitiveOffset(poly->getMapOffset(), true);
    }
    offsets.push_back(g.appendPoint());
  }
  GA_RWHandleV3 v(g.addFloatTuple(GA_ATTRIB_POINT, "v", 3));
  GA_RWHandleF pscale(g.addFloatTuple(GA_ATTRIB_POINT, "pscale", 1));
  GA_RWHandleID id(g.addIntTuple(GA_ATTRIB_POINT, "id", 1, GA_Defaults(0), nullptr, nullptr, GA_STORE_INT64));
  GA_RWHandleV3 vorticity(g.addFloatTuple(GA_ATTRIB_POINT, "vorticity", 3));
  GA_RWHandleF age(g.addFloatTuple(GA_ATTRIB_POINT, "age", 1));
  GA_RWHandleV3 cd(g.addFloatTuple(GA_ATTRIB_POINT, "Cd", 3));
  GA_PointGroup *flip = g.newPointGroup("flip");
  GA_PointGroup *guides = g.newPointGroup("ondrix_guides");
  for (GA_Size i = 0; i < n; ++i) {
    const GA_Offset off = offsets[static_cast<size_t>(i)];
    const float x = float(i % 100) * 0.01f, y = float((i / 100) % 100) * 0.01f, z = float(i / 10000) * 0.01f;
    g.setPos3(off, UT_Vector3F(x, y, z));
    v.set(off, UT_Vector3F(0.1f * y, -0.5f * x, 0.25f));
    pscale.set(off, 0.01f);
    id.set(off, 1000000000000ll + i);
    vorticity.set(off, UT_Vector3F(z, x, y));
    age.set(off, 0.04f * float(i % 25));
    cd.set(off, UT_Vector3F(0.2f, 0.4f, 1.0f));
    (i < n - 8 ? static_cast<GA_ElementGroup *>(flip) : guides)->addOffset(off);
  }
  GU_PrimPoly *line = GU_PrimPoly::build(&g, 2, true, false);
  line->setPointOffset(0, offsets[static_cast<size_t>(n - 8)]);
  line->setPointOffset(1, offsets[static_cast<size_t>(n - 7)]);
}

// The offset of point index i.
GA_Offset at(const GU_Detail &g, GA_Index i) { return g.pointOffset(i); }

// What the consumers read, edited as an artist's node would edit it (moving every point, some,
// one value), each edit a new mark; what they do not read (other attributes, the detail
// attributes the solver writes after the mark, the guide line's points) leaves it.
TEST(HoudiniGeometryFingerprint, TheSolversMarkIsMovedByEveryEditOfWhatTheConsumersRead) {
  using Maelo_Ondrix::exportFingerprint;
  GU_Detail base;
  solverOutput(base);
  const int64 mark = exportFingerprint(base);
  struct Edit {
    const char *what;
    bool read;
    void (*apply)(GU_Detail &);
  } edits[] = {
      {"v *= 3", true,
       [](GU_Detail &g) {
         GA_RWHandleV3 v(g.findPointAttribute("v"));
         for (GA_Index i = 0; i < g.getNumPoints(); ++i) v.set(at(g, i), v.get(at(g, i)) * 3.0f);
       }},
      {"pscale = 0.2", true,
       [](GU_Detail &g) {
         GA_RWHandleF p(g.findPointAttribute("pscale"));
         for (GA_Index i = 0; i < g.getNumPoints(); ++i) p.set(at(g, i), 0.2f);
       }},
      {"the front lifted", true,
       [](GU_Detail &g) {
         for (GA_Index i = 0; i < g.getNumPoints(); ++i)
           if (g.getPos3(at(g, i)).x() > 0.9f) g.setPos3(at(g, i), g.getPos3(at(g, i)) + UT_Vector3F(0, 0.05f, 0));
       }},
      {"2 % of the points moved", true,
       [](GU_Detail &g) {
         for (GA_Index i = 0; i < g.getNumPoints(); i += 50) g.setPos3(at(g, i), g.getPos3(at(g, i)) + UT_Vector3F(0.01f, 0, 0));
       }},
      {"a random 1 % of the velocities nudged", true,
       [](GU_Detail &g) {
         std::mt19937 random(81);
         GA_RWHandleV3 v(g.findPointAttribute("v"));
         for (GA_Index i = 0; i < g.getNumPoints(); ++i)
           if (random() % 100 == 0) v.set(at(g, i), v.get(at(g, i)) + UT_Vector3F(0, 0, 1e-4f));
       }},
      {"one position by a float's last bit", true,
       [](GU_Detail &g) {
         UT_Vector3F p = g.getPos3(at(g, 12345));
         p.y() = std::nextafter(p.y(), 1.0f);
         g.setPos3(at(g, 12345), p);
       }},
      {"one id", true, [](GU_Detail &g) { GA_RWHandleID(g.findPointAttribute("id")).set(at(g, 9000), 7); }},
      {"one vorticity", true,
       [](GU_Detail &g) { GA_RWHandleV3(g.findPointAttribute("vorticity")).set(at(g, 19000), UT_Vector3F(1, 1, 1)); }},
      {"two points swapped", true,
       [](GU_Detail &g) {
         GU_Detail copy;
         copy.duplicate(g);
         for (const GA_Index i : {GA_Index(100), GA_Index(101)}) {
           const GA_Offset from = at(copy, i == 100 ? 101 : 100), to = at(g, i);
           g.setPos3(to, copy.getPos3(from));
           for (const char *name : {"v", "vorticity"})
             GA_RWHandleV3(g.findPointAttribute(name)).set(to, GA_ROHandleV3(copy.findPointAttribute(name)).get(from));
           GA_RWHandleID(g.findPointAttribute("id")).set(to, GA_ROHandleID(copy.findPointAttribute("id")).get(from));
         }
       }},
      {"a point leaving flip", true, [](GU_Detail &g) { g.findPointGroup("flip")->removeOffset(at(g, 3)); }},
      {"a point joining the guides", true, [](GU_Detail &g) { g.findPointGroup("ondrix_guides")->addOffset(at(g, 3)); }},
      {"ww_emit added", true, [](GU_Detail &g) { g.addFloatTuple(GA_ATTRIB_POINT, "ww_emit", 1, GA_Defaults(1.0)); }},
      {"pscale removed", true, [](GU_Detail &g) { g.destroyAttribute(GA_ATTRIB_POINT, "pscale"); }},
      {"v kept in 64 bits", true,
       [](GU_Detail &g) {
         GU_Detail copy;
         copy.duplicate(g);
         g.destroyAttribute(GA_ATTRIB_POINT, "v");
         GA_RWHandleV3D v(g.addFloatTuple(GA_ATTRIB_POINT, "v", 3, GA_Defaults(0.0), nullptr, nullptr, GA_STORE_REAL64));
         const GA_ROHandleV3 from(copy.findPointAttribute("v"));
         for (GA_Index i = 0; i < g.getNumPoints(); ++i) v.set(at(g, i), UT_Vector3D(from.get(at(copy, i))));
       }},
      {"a point added", true, [](GU_Detail &g) { g.appendPoint(); }},
      {"a primitive added", true, [](GU_Detail &g) { GU_PrimPoly::build(&g, 3, false, true); }},
      {"age edited", false,
       [](GU_Detail &g) { GA_RWHandleF(g.findPointAttribute("age")).set(at(g, 5), 99.0f); }},
      {"Cd edited", false,
       [](GU_Detail &g) { GA_RWHandleV3(g.findPointAttribute("Cd")).set(at(g, 5), UT_Vector3F(1, 0, 0)); }},
      {"the detail attributes written", false,
       [](GU_Detail &g) {
         GA_RWHandleID(g.addIntTuple(GA_ATTRIB_DETAIL, "ondrix_export_fingerprint", 1, GA_Defaults(0), nullptr,
                                     nullptr, GA_STORE_INT64))
             .set(GA_DETAIL_OFFSET, 42);
       }},
      {"the guide line rewired", false,
       [](GU_Detail &g) { g.getPrimitive(g.primitiveOffset(0))->setPointOffset(1, at(g, g.getNumPoints() - 6)); }},
  };
  for (const Edit &e : edits) {
    GU_Detail c;
    c.duplicate(base);
    ASSERT_EQ(exportFingerprint(c), mark) << "a copy is the solver's own";
    e.apply(c);
    if (e.read)
      EXPECT_NE(exportFingerprint(c), mark) << e.what;
    else
      EXPECT_EQ(exportFingerprint(c), mark) << e.what;
  }
}

// The mark is of the points in their order, not of where they are stored: over a hole in the
// offsets it is the mark of the same points without one, on one thread and on eight. Through
// the consumer's cache an edit counts once the host was told of it by the data ids.
TEST(HoudiniGeometryFingerprint, TheSolversMarkIsOfThePointsInOrderAndCachedByDataIds) {
  using Maelo_Ondrix::exportFingerprint;
  GU_Detail plain, holed;
  solverOutput(plain);
  solverOutput(holed, 20000, 8190);  // the hole between the first two chunks' points
  ASSERT_FALSE(holed.getPointMap().isTrivialMap());
  hdk_test_host::setThreadCount(1);
  const int64 one = exportFingerprint(plain);
  EXPECT_EQ(exportFingerprint(holed), one);
  hdk_test_host::setThreadCount(8);
  EXPECT_EQ(exportFingerprint(plain), one);
  EXPECT_EQ(exportFingerprint(holed), one);
  hdk_test_host::setThreadCount(0);

  Maelo_Ondrix::UpstreamSolverAttributes up;
  up.hasExport = true;
  up.exportPoints = holed.getNumPoints();
  up.exportPrint = one;
  GeometryFingerprintCache prints;
  EXPECT_TRUE(Maelo_Ondrix::upstreamOutputUnchanged(&holed, up, prints));
  GA_RWHandleV3 v(holed.findPointAttribute("v"));
  v.set(at(holed, 8190), UT_Vector3F(9, 9, 9));
  EXPECT_TRUE(Maelo_Ondrix::upstreamOutputUnchanged(&holed, up, prints)) << "the host was not told";
  v.bumpDataId();
  EXPECT_FALSE(Maelo_Ondrix::upstreamOutputUnchanged(&holed, up, prints));
  v.set(at(holed, 8190), GA_ROHandleV3(plain.findPointAttribute("v")).get(at(plain, 8190)));
  v.bumpDataId();
  EXPECT_TRUE(Maelo_Ondrix::upstreamOutputUnchanged(&holed, up, prints));
  // A group's membership counts once its data id moves.
  holed.findPointGroup("flip")->removeOffset(at(holed, 0));
  EXPECT_TRUE(Maelo_Ondrix::upstreamOutputUnchanged(&holed, up, prints));
  holed.findPointGroup("flip")->bumpDataId();
  EXPECT_FALSE(Maelo_Ondrix::upstreamOutputUnchanged(&holed, up, prints));
}

}  // namespace
