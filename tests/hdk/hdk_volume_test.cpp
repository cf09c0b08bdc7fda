// Volume primitives: built from a function over a box, their resolution and box, trilinear
// samples between voxel centres fading to zero past the last ones, moved with their point.
#include <gtest/gtest.h>

#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimVolume.h>

namespace {

float linear(const UT_Vector3 &p, void *) { return 1.0f + p[0] + 2.0f * p[1] - p[2]; }

TEST(HdkVolume, BuiltFromAFunctionSampledTrilinearly) {
  GU_Detail gdp;
  const UT_BoundingBox box(0, 0, -1, 2, 1, 1);
  auto *volume = dynamic_cast<GEO_PrimVolume *>(GU_PrimVolume::buildFromFunction(&gdp, linear, nullptr, box, 8, 4, 8));
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->getTypeId(), GA_PrimitiveTypeId(GEO_PRIMVOLUME));
  int rx, ry, rz;
  volume->getRes(rx, ry, rz);
  EXPECT_EQ(rx, 8);
  EXPECT_EQ(ry, 4);
  EXPECT_EQ(rz, 8);
  ASSERT_EQ(volume->getVertexCount(), 1);
  EXPECT_EQ(gdp.getPos3(volume->getPointOffset(0)), UT_Vector3(1, 0.5f, 0));
  UT_BoundingBox got;
  ASSERT_TRUE(volume->getBBox(&got));
  EXPECT_EQ(got.minvec(), box.minvec());
  EXPECT_EQ(got.maxvec(), box.maxvec());

  // Between voxel centres a linear function comes back; half a voxel past the last centre,
  // half of it (the border is zero); further out, nothing.
  const UT_Vector3 pos[5] = {{0.5f, 0.3f, 0.2f}, {1.7f, 0.8f, -0.6f}, {0.125f, 0.125f, -0.875f},
                             {2.0f, 0.375f, 0.125f}, {3.0f, 0.5f, 0.0f}};
  float values[5];
  volume->getValues(values, 1, pos, 5);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(values[i], linear(pos[i], nullptr), 1e-5) << i;
  EXPECT_NEAR(values[3], 0.5f * linear(UT_Vector3(1.875f, 0.375f, 0.125f), nullptr), 1e-5);
  EXPECT_EQ(values[4], 0.0f);

  // Moving the point moves the box and the samples.
  gdp.setPos3(volume->getPointOffset(0), UT_Vector3(11, 0.5f, 0));
  ASSERT_TRUE(volume->getBBox(&got));
  EXPECT_EQ(got.minvec(), UT_Vector3(10, 0, -1));
  float moved;
  const UT_Vector3 shifted = pos[0] + UT_Vector3(10, 0, 0);
  volume->getValues(&moved, 1, &shifted, 1);
  EXPECT_FLOAT_EQ(moved, values[0]);

  // A detail's box takes the volume's box, not its point; a copy keeps the voxels.
  GU_PrimPoly *tri = GU_PrimPoly::build(&gdp, 3, 0);
  for (int i = 0; i < 3; ++i) gdp.setPos3(tri->getPointOffset(i), UT_Vector3(0, float(i), 5));
  UT_BoundingBox all;
  ASSERT_TRUE(gdp.getBBox(&all));
  EXPECT_EQ(all.minvec(), UT_Vector3(0, 0, -1));
  EXPECT_EQ(all.maxvec(), UT_Vector3(12, 2, 5));
  GU_Detail copy;
  copy.duplicate(gdp);
  const auto *copied = dynamic_cast<const GEO_PrimVolume *>(copy.getPrimitiveByIndex(0));
  ASSERT_NE(copied, nullptr);
  float again;
  copied->getValues(&again, 1, &shifted, 1);
  EXPECT_EQ(again, moved);

  EXPECT_EQ(GU_PrimVolume::buildFromFunction(&gdp, linear, nullptr, box, 0, 4, 4), nullptr);
}

}  // namespace
