// Numeric attribute storage of the HDK stand-in: each storage keeps values in its own type
// (64-bit integers exactly, 32-bit integers wrapped, 32-bit reals rounded to float), and
// handles or the tuple interface of another type convert as the host does (reals to
// integers round half away from zero).
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include <GA/GA_AIFTuple.h>
#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>

namespace {

constexpr GA_Offset kDetail = 0;
constexpr int64 kAbove53 = (int64(1) << 53) + 1;  // the first integer a double cannot hold
constexpr int64 kMax = std::numeric_limits<int64>::max();
constexpr int64 kMin = std::numeric_limits<int64>::min();

TEST(HdkNumeric, Int64AttributesHoldEverySixtyFourBitValueExactly) {
  GU_Detail gdp;
  const int64 values[3] = {kAbove53, kMax, kMin};
  GA_Attribute *a = gdp.addIntTuple(GA_ATTRIB_DETAIL, "token", 3, GA_Defaults(0), nullptr, nullptr, GA_STORE_INT64);
  ASSERT_NE(a, nullptr);
  const GA_AIFTuple *tuple = a->getAIFTuple();

  // Written through a handle, read through the handle and the tuple interface.
  GA_RWHandleID h(a);
  for (int c = 0; c < 3; ++c) h.set(kDetail, c, values[c]);
  int64 read[3] = {};
  ASSERT_TRUE(tuple->get(a, kDetail, read, 3));
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(GA_ROHandleID(a).get(kDetail, c), values[c]) << c;
    EXPECT_EQ(read[c], values[c]) << c;
  }

  // Written through the tuple interface, read through a handle; a copy of the detail keeps
  // them too.
  const int64 reversed[3] = {kMin, kMax, kAbove53};
  ASSERT_TRUE(tuple->set(a, kDetail, reversed, 3));
  GU_Detail copy;
  copy.duplicate(gdp);
  const GA_ROHandleID copied(copy.findAttribute(GA_ATTRIB_DETAIL, "token"));
  ASSERT_TRUE(copied.isValid());
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(GA_ROHandleID(a).get(kDetail, c), reversed[c]) << c;
    EXPECT_EQ(copied.get(kDetail, c), reversed[c]) << c;
  }

  // A 64-bit default fills new elements exactly; a point block's ids go in and out whole.
  GA_Attribute *ids = gdp.addIntTuple(GA_ATTRIB_POINT, "id", 1, GA_Defaults(kAbove53), nullptr, nullptr, GA_STORE_INT64);
  const GA_Offset first = gdp.appendPointBlock(4);
  EXPECT_EQ(GA_ROHandleID(ids).get(first + 3), kAbove53);
  const int64 block[3] = {kMax, kAbove53 + 2, kMin};
  GA_RWHandleID(ids).setBlock(first, 3, block);
  int64 back[3] = {};
  GA_ROHandleID(ids).getBlock(first, 3, back);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back[i], block[i]) << i;
}

TEST(HdkNumeric, StoragesKeepTheirOwnTypeAndOtherTypesConvertAsTheHostDoes) {
  GU_Detail gdp;
  GA_Attribute *i32 = gdp.addIntTuple(GA_ATTRIB_DETAIL, "i32", 1, GA_Defaults(0));
  GA_Attribute *i8 = gdp.addIntTuple(GA_ATTRIB_DETAIL, "i8", 1, GA_Defaults(0), nullptr, nullptr, GA_STORE_INT8);
  GA_Attribute *f32 = gdp.addFloatTuple(GA_ATTRIB_DETAIL, "f32", 1, GA_Defaults(0.0));
  GA_Attribute *f64 = gdp.addFloatTuple(GA_ATTRIB_DETAIL, "f64", 1, GA_Defaults(0.0), nullptr, nullptr, GA_STORE_REAL64);
  ASSERT_TRUE(i32 && i8 && f32 && f64);

  // Integers written into a narrower integer wrap; reals round half away from zero.
  struct IntCase {
    GA_Attribute *attrib;
    int64 asInt;  // written through an int64 handle
    int64 wrapped;
  } intCases[] = {
      {i32, (int64(1) << 32) + 5, 5},
      {i32, int64(std::numeric_limits<int32>::max()), std::numeric_limits<int32>::max()},
      {i32, int64(std::numeric_limits<int32>::max()) + 1, std::numeric_limits<int32>::min()},
      {i8, 300, 44},
      {i8, -129, 127},
  };
  for (const IntCase &c : intCases) {
    GA_RWHandleID(c.attrib).set(kDetail, c.asInt);
    EXPECT_EQ(GA_ROHandleID(c.attrib).get(kDetail), c.wrapped) << c.asInt;
  }
  struct RealCase {
    double written;  // through a double handle
    int32 stored;
  } realCases[] = {{2.5, 3}, {-2.5, -3}, {-2.75, -3}, {2.4999, 2}, {-0.4, 0}};
  for (const RealCase &c : realCases) {
    GA_RWHandleD(i32).set(kDetail, c.written);
    EXPECT_EQ(GA_ROHandleI(i32).get(kDetail), c.stored) << c.written;
  }
  // A 32-bit real read through an integer handle rounds the same way.
  GA_RWHandleF(f32).set(kDetail, -7.5f);
  EXPECT_EQ(GA_ROHandleI(f32).get(kDetail), -8);

  // A 32-bit real keeps what a float holds, from a double or a 64-bit integer alike; a
  // 64-bit real keeps the double.
  GA_RWHandleD(f32).set(kDetail, 0.1);
  EXPECT_EQ(GA_ROHandleD(f32).get(kDetail), double(0.1f));
  const int64 big = (int64(1) << 24) + 1;
  ASSERT_TRUE(f32->getAIFTuple()->set(f32, kDetail, &big, 1));
  int64 asInt = 0;
  ASSERT_TRUE(f32->getAIFTuple()->get(f32, kDetail, &asInt, 1));
  EXPECT_EQ(asInt, int64(1) << 24);
  GA_RWHandleD(f64).set(kDetail, 0.1);
  EXPECT_EQ(GA_ROHandleD(f64).get(kDetail), 0.1);
  EXPECT_EQ(GA_ROHandleF(f64).get(kDetail), 0.1f);
  GA_RWHandleID(f64).set(kDetail, kAbove53);
  EXPECT_EQ(GA_ROHandleID(f64).get(kDetail), kAbove53 - 1);

  // Widening a recycled attribute converts its values as a write of the old type would.
  GA_RWHandleID(i32).set(kDetail, -5);
  GA_Attribute *widened = gdp.addIntTuple(GA_ATTRIB_DETAIL, "i32", 1, GA_Defaults(0), nullptr, nullptr, GA_STORE_INT64);
  ASSERT_EQ(widened, i32);
  EXPECT_EQ(GA_ROHandleID(widened).get(kDetail), -5);
}

TEST(HdkNumeric, BlocksSkipElementsThatDoNotExistAndReadThemAsZero) {
  GU_Detail gdp;
  const GA_Offset first = gdp.appendPointBlock(3);
  GA_Attribute *v = gdp.addFloatTuple(GA_ATTRIB_POINT, "v", 3, GA_Defaults(1.0));
  const UT_Vector3F in[4] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
  // Starting one before the first point: the first value is dropped, the last too.
  GA_RWHandleV3(v).setBlock(first - 1, 4, in);
  UT_Vector3F out[5];
  GA_ROHandleV3(v).getBlock(first - 1, 5, out);
  EXPECT_EQ(out[0], UT_Vector3F(0, 0, 0));
  EXPECT_EQ(out[1], in[1]);
  EXPECT_EQ(out[3], in[3]);
  EXPECT_EQ(out[4], UT_Vector3F(0, 0, 0));
  // Component 1 of each element, from every other value of the source.
  const float ys[4] = {-1.0f, 99.0f, -2.0f, 99.0f};
  GA_RWHandleF(v).setBlock(first, 2, ys, 2, 1);
  float y[3];
  GA_ROHandleF(v).getBlock(first, 3, y, 1, 1);
  EXPECT_EQ(y[0], -1.0f);
  EXPECT_EQ(y[1], -2.0f);
  EXPECT_EQ(y[2], 11.0f);
  EXPECT_EQ(GA_ROHandleV3(v).get(first), UT_Vector3F(4, -1, 6));
}

}  // namespace
