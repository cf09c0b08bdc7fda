// VDB primitives hold the OpenVDB grid they are built from and sample it as the box
// sampler does.
#include <random>

#include <gtest/gtest.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <tbb/task_arena.h>

#include <GU/GU_Detail.h>
#include <GU/GU_PrimVDB.h>

namespace {

void primitive_holds_and_samples_the_level_set() {
  openvdb::initialize();
  auto sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(1.0f, openvdb::Vec3f(0.2f, -0.1f, 0.3f),
                                                                         0.05f, 3.0f);
  sphere->setName("surface");
  GU_Detail gdp;
  GU_PrimVDB *prim = GU_PrimVDB::buildFromGrid(gdp, sphere);
  ASSERT_NE(prim, nullptr);
  EXPECT_EQ(gdp.getNumPrimitives(), 1);
  EXPECT_EQ(gdp.getPrimitiveByIndex(0), prim);
  EXPECT_EQ(prim->getTypeId(), GA_PrimitiveTypeId(GEO_PRIMVDB));
  EXPECT_EQ(prim->getConstGridPtr().get(), sphere.get());
  EXPECT_TRUE(prim->isSDF());
  EXPECT_STREQ(prim->getGridName(), "surface");
  EXPECT_EQ(prim->getStorageType(), UT_VDB_FLOAT);
  EXPECT_EQ(prim->getVoxelSize(), UT_Vector3(0.05f, 0.05f, 0.05f));

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coord(-1.5f, 1.5f);
  std::vector<UT_Vector3> points(1000);
  for (auto &p : points) p = UT_Vector3(coord(rng), coord(rng), coord(rng));
  std::vector<float> values(points.size());
  prim->getValues(values.data(), 1, points.data(), static_cast<int>(points.size()));

  openvdb::tools::GridSampler<openvdb::FloatGrid, openvdb::tools::BoxSampler> sampler(*sphere);
  for (size_t i = 0; i < points.size(); ++i) {
    const float expected = sampler.wsSample(openvdb::Vec3d(points[i][0], points[i][1], points[i][2]));
    ASSERT_NEAR(values[i], expected, 1e-6) << i;
  }
  // A copied detail carries its own copy of the grid under the same name.
  GU_Detail copy;
  copy.duplicate(gdp);
  const auto *copied = dynamic_cast<const GEO_PrimVDB *>(copy.getPrimitiveByIndex(0));
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->getConstGridPtr().get(), sphere.get());
  EXPECT_STREQ(copied->getGridName(), "surface");
  EXPECT_FLOAT_EQ(copied->getValueF(points[0]), values[0]);
}

TEST(HdkVdb, PrimitiveHoldsAndSamplesTheLevelSet) {
#if defined(ONDRIX_SANITIZE_THREAD)
  // OpenVDB builds and copies grids on oneTBB, whose synchronisation ThreadSanitizer cannot
  // see (neither library is instrumented): an arena of one slot keeps that work on this thread.
  tbb::task_arena(1).execute(primitive_holds_and_samples_the_level_set);
#else
  primitive_holds_and_samples_the_level_set();
#endif
}

}  // namespace
