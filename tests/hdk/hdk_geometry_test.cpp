// Geometry of the HDK stand-in: attributes with their storage, tuple size, defaults and
// reuse, offsets with holes, groups, data ids, polygon blocks, copies of a detail, curve
// evaluation and transform matrices.
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <GA/GA_AIFTuple.h>
#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimNURBCurve.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimRBezCurve.h>
#include <UT/UT_Matrix4.h>

namespace {

// The storage, tuple size and component-0 default a detail reports for an attribute.
struct Reported {
  GA_StorageClass storageClass;
  GA_Storage storage;  // GA_STORE_STRING for strings
  int tuple;
  // The checks compare this exactly, so the defaults in the table are values a float holds without
  // rounding, such as 1.5 and 0.25.
  double defaultValue;
};

// Strings are tried first because they take no part in the numeric path. Their storage and default
// are constants filled in here, so for a string only the class and tuple size are really tested.
// The numeric path uses the attribute and its tuple interface unchecked, so callers pass a
// non-null attribute.
Reported report(const GA_Attribute *a) {
  if (const GA_ATIString *s = GA_ATIString::cast(a)) return {s->getStorageClass(), GA_STORE_STRING, s->getTupleSize(), 0};
  const GA_AIFTuple *t = a->getAIFTuple();
  return {a->getStorageClass(), t->getStorage(a), t->getTupleSize(a), t->getDefaults(a).getF(0)};
}

TEST(HdkGeometry, AttributesReportStorageTupleAndDefaultsAndUnwrittenElementsReadTheDefault) {
  GU_Detail gdp;
  // The primitive exists before the attributes are added and gets no values of its own, which is
  // why it can later show what unwritten elements read.
  GU_PrimPoly::build(&gdp, 2, 1);
  const GA_Offset prim = gdp.primitiveOffset(0);
  // The checks after the loop pick rows by index: 0 is the single float, 1 the three floats, 2 the
  // 64 floats, 3 the integer and 4 the string. A row inserted or moved here means changing those
  // indices too.
  struct Case {
    GA_Attribute *attrib;
    Reported expected;
  } cases[] = {
      {gdp.addFloatTuple(GA_ATTRIB_PRIMITIVE, GA_SCOPE_PUBLIC, "f", 1, GA_Defaults(1.5f)),
       {GA_STORECLASS_REAL, GA_STORE_REAL32, 1, 1.5}},
      {gdp.addFloatTuple(GA_ATTRIB_PRIMITIVE, "v", 3, GA_Defaults(0.25)), {GA_STORECLASS_REAL, GA_STORE_REAL32, 3, 0.25}},
      {gdp.addFloatTuple(GA_ATTRIB_PRIMITIVE, "lut", 64, GA_Defaults(1.0f)), {GA_STORECLASS_REAL, GA_STORE_REAL32, 64, 1}},
      {gdp.addIntTuple(GA_ATTRIB_PRIMITIVE, GA_SCOPE_PUBLIC, "i", 1, GA_Defaults(2)), {GA_STORECLASS_INT, GA_STORE_INT32, 1, 2}},
      {gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, GA_SCOPE_PUBLIC, "s", 1), {GA_STORECLASS_STRING, GA_STORE_STRING, 1, 0}},
  };
  for (const Case &c : cases) {
    // This has to stop the test, since the next lines dereference the pointer.
    ASSERT_NE(c.attrib, nullptr);
    SCOPED_TRACE(c.attrib->getName().c_str());
    const Reported r = report(c.attrib);
    EXPECT_EQ(r.storageClass, c.expected.storageClass);
    EXPECT_EQ(r.storage, c.expected.storage);
    EXPECT_EQ(r.tuple, c.expected.tuple);
    EXPECT_EQ(r.defaultValue, c.expected.defaultValue);
    EXPECT_EQ(c.attrib->getOwner(), GA_ATTRIB_PRIMITIVE);
    EXPECT_EQ(gdp.findPrimitiveAttribute(c.attrib->getName()), c.attrib);
  }
  // Unwritten elements read the default in every component.
  EXPECT_EQ(GA_ROHandleF(cases[0].attrib).get(prim), 1.5f);
  EXPECT_EQ(GA_ROHandleV3(cases[1].attrib).get(prim), UT_Vector3(0.25f, 0.25f, 0.25f));
  float lut[64];
  ASSERT_TRUE(cases[2].attrib->getAIFTuple()->get(cases[2].attrib, prim, lut, 64));
  for (float v : lut) EXPECT_EQ(v, 1.0f);
  EXPECT_EQ(GA_ROHandleI(cases[3].attrib).get(prim), 2);
  EXPECT_STREQ(GA_ROHandleS(cases[4].attrib).get(prim).c_str(), "");

  // Handles bind only to their kind with enough components.
  EXPECT_TRUE(GA_ROHandleV3(cases[0].attrib).isInvalid());
  EXPECT_TRUE(GA_ROHandleF(cases[4].attrib).isInvalid());
  EXPECT_TRUE(GA_ROHandleS(cases[0].attrib).isInvalid());
  GA_ROHandleF minsize;
  // The attribute has 64 components, so asking for at least 65 must leave the handle unbound even
  // though the kind matches.
  minsize.bind(cases[2].attrib, 65);
  EXPECT_TRUE(minsize.isInvalid());

  // Stored values keep their storage's precision: float rounding, a real stored as an
  // integer rounded half away from zero.
  GA_RWHandleF(cases[0].attrib).set(prim, 0.1f);
  // The double handle reads the stored float widened, and double(0.1f) is not equal to 0.1, so a
  // plain 0.1 here would fail.
  EXPECT_EQ(GA_ROHandleD(cases[0].attrib).get(prim), double(0.1f));
  GA_RWHandleD(cases[3].attrib).set(prim, -2.75);
  // Truncation toward zero would give -2.
  EXPECT_EQ(GA_ROHandleI(cases[3].attrib).get(prim), -3);
  const float written[3] = {4, 5, 6};
  // The last argument is the first component to write: 61 + 3 = 64 just fits the tuple, while 62 +
  // 3 = 65 runs past it and is refused.
  ASSERT_TRUE(cases[2].attrib->getAIFTuple()->set(cases[2].attrib, prim, written, 3, 61));
  EXPECT_FALSE(cases[2].attrib->getAIFTuple()->set(cases[2].attrib, prim, written, 3, 62));
  ASSERT_TRUE(cases[2].attrib->getAIFTuple()->get(cases[2].attrib, prim, lut, 64));
  EXPECT_EQ(lut[60], 1.0f);
  // Component 63 holds written[2] from the call that fitted. Had the refused call written the part
  // that fits, written[1], which is 5, would be here instead.
  EXPECT_EQ(lut[63], 6.0f);
}

TEST(HdkGeometry, AddingAnExistingNameRecyclesNumericAttributesAndReplacesOtherKinds) {
  GU_Detail gdp;
  GU_PrimPoly::build(&gdp, 2, 1);
  const GA_Offset prim = gdp.primitiveOffset(0);
  // A numeric attribute is kept: its values stay, its tuple grows, its storage widens.
  GA_Attribute *small = gdp.addIntTuple(GA_ATTRIB_PRIMITIVE, "a", 2, GA_Defaults(0));
  // Writes 7 to component 1 only, so the values read back after the growth can be told from both
  // the old default 0 and the new default 3.
  GA_RWHandleI(small).set(prim, 1, 7);
  GA_Attribute *grown = gdp.addFloatTuple(GA_ATTRIB_PRIMITIVE, "a", 4, GA_Defaults(3.0f));
  // The same object comes back after growing, which is what lets small still be used at the end of
  // the test.
  ASSERT_EQ(grown, small);
  EXPECT_EQ(report(grown).storage, GA_STORE_REAL32);
  EXPECT_EQ(report(grown).tuple, 4);
  float values[4];
  grown->getAIFTuple()->get(grown, prim, values, 4);
  // The integer 7 was carried over into float storage. Component 3 did not exist before, so it
  // takes the default of the second call, 3, and not the 0 of the first.
  EXPECT_EQ(values[1], 7.0f);
  EXPECT_EQ(values[3], 3.0f);
  // A smaller request leaves the tuple as it is.
  EXPECT_EQ(report(gdp.addFloatTuple(GA_ATTRIB_PRIMITIVE, "a", 1)).tuple, 4);
  // Another kind is replaced by the requested attribute.
  GA_RWHandleS(gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, "b", 1)).set(prim, "text");
  GA_Attribute *replaced = gdp.addFloatTuple(GA_ATTRIB_PRIMITIVE, "b", 1, GA_Defaults(0.5f));
  ASSERT_TRUE(GA_ATINumeric::isType(replaced));
  // Reads the new default, so nothing of the former string value is carried over.
  EXPECT_EQ(GA_ROHandleF(replaced).get(prim), 0.5f);
  EXPECT_TRUE(GA_ATIString::isType(gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, "b", 1)));
  // Each element kind has its own names.
  EXPECT_NE(gdp.addFloatTuple(GA_ATTRIB_POINT, "a", 1), small);
}

TEST(HdkGeometry, DestroyedPrimitivesLeaveOffsetHolesThatRangesCopiesAndGroupsRespect) {
  GU_Detail gdp;
  // Each polygon gets two points of its own, so the detail starts with primitives at offsets 0 to
  // 3 and 8 points.
  for (int i = 0; i < 4; ++i) GU_PrimPoly::build(&gdp, 2, 1);
  GA_RWHandleI id(gdp.addIntTuple(GA_ATTRIB_PRIMITIVE, "id", 1));
  // The value follows from the offset, so the 13 looked for in the copy can only come from offset
  // 3.
  for (GA_Offset o = 0; o < 4; ++o) id.set(o, int(10 + o));
  GA_PrimitiveGroup *group = gdp.newPrimitiveGroup("g");
  group->addOffset(3);
  // Passing true removes the polygon's points as well: 8 points become 6. With the points kept,
  // the count below would still be 8.
  ASSERT_TRUE(gdp.destroyPrimitiveOffset(1, true));

  EXPECT_EQ(gdp.getNumPrimitives(), 3);
  // The offset size still counts the hole, so it is 4 while only 3 primitives live. Code that
  // sizes arrays by offset needs this number, not the primitive count.
  EXPECT_EQ(gdp.getPrimitiveMap().offsetSize(), 4);
  EXPECT_EQ(gdp.getNumPoints(), 6);
  EXPECT_EQ(gdp.getNumVertices(), 6);
  // primitiveOffset takes an index among the live primitives, so index 1 is now offset 2, whereas
  // getPrimitive takes an offset and finds nothing at 1.
  EXPECT_EQ(gdp.primitiveOffset(1), 2);
  EXPECT_EQ(gdp.getPrimitive(1), nullptr);
  // A new primitive takes the next offset, after the hole.
  EXPECT_EQ(GU_PrimPoly::build(&gdp, 2, 1)->getMapOffset(), 4);

  GA_Offset start, end;
  std::vector<std::pair<GA_Offset, GA_Offset>> blocks;
  // Each block is half-open and free of holes: {0, 1} is offset 0 alone, and {2, 5} covers 2, 3
  // and the new 4.
  for (GA_Iterator it(gdp.getPrimitiveRange()); it.blockAdvance(start, end);) blocks.push_back({start, end});
  EXPECT_EQ(blocks, (std::vector<std::pair<GA_Offset, GA_Offset>>{{0, 1}, {2, 5}}));

  GU_Detail copy;
  // The copy keeps the offsets rather than packing them, so offset 1 stays empty and attribute
  // values and group members are found at the same offsets as in the source.
  copy.duplicate(gdp);
  EXPECT_EQ(copy.getPrimitiveMap().offsetSize(), 5);
  EXPECT_EQ(copy.getPrimitive(1), nullptr);
  ASSERT_NE(copy.getPrimitive(3), nullptr);
  EXPECT_EQ(GA_ROHandleI(copy.findPrimitiveAttribute("id")).get(3), 13);
  EXPECT_EQ(copy.getPrimitive(3)->getPos3(1), gdp.getPrimitive(3)->getPos3(1));
  ASSERT_NE(copy.findPrimitiveGroup("g"), nullptr);
  EXPECT_TRUE(copy.findPrimitiveGroup("g")->containsOffset(3));
  EXPECT_EQ(copy.findPrimitiveGroup("g")->entries(), 1);
}

// Type info: what a new attribute means by default, set and kept through a copy.
TEST(HdkGeometry, AttributeTypeInfo) {
  GU_Detail gdp;
  gdp.appendPointBlock(2);
  GA_Attribute *v = gdp.addFloatTuple(GA_ATTRIB_POINT, "v", 3);
  GA_Attribute *id = gdp.addIntTuple(GA_ATTRIB_POINT, "id", 1);
  GA_Attribute *name = gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, "name", 1);
  const struct {
    const GA_Attribute *attrib;
    GA_TypeInfo created;
  } cases[] = {
      {gdp.getP(), GA_TYPE_POINT},
      {v, GA_TYPE_VOID},
      {id, GA_TYPE_NONARITHMETIC_INTEGER},
      {name, GA_TYPE_VOID},
  };
  // The three-float v starts as void, so neither its name nor its size gives it a meaning; only P
  // is a point from the start.
  for (const auto &c : cases) EXPECT_EQ(c.attrib->getTypeInfo(), c.created) << c.attrib->getName();
  v->setTypeInfo(GA_TYPE_VECTOR);
  id->setTypeInfo(GA_TYPE_ARITHMETIC_INTEGER);
  EXPECT_EQ(v->getTypeInfo(), GA_TYPE_VECTOR);
  GU_Detail copy;
  // Copied after the types were changed, so the copy shows whether the set meaning is carried over
  // and not just the one given at creation.
  copy.duplicate(gdp);
  EXPECT_EQ(copy.findPointAttribute("v")->getTypeInfo(), GA_TYPE_VECTOR);
  EXPECT_EQ(copy.findPointAttribute("id")->getTypeInfo(), GA_TYPE_ARITHMETIC_INTEGER);
  EXPECT_EQ(copy.getP()->getTypeInfo(), GA_TYPE_POINT);
  // Adding an attribute of that name again reuses it, meaning kept.
  EXPECT_EQ(gdp.addFloatTuple(GA_ATTRIB_POINT, "v", 3), v);
  EXPECT_EQ(v->getTypeInfo(), GA_TYPE_VECTOR);
}

TEST(HdkGeometry, GroupsAndDataIds) {
  GU_Detail gdp;
  GU_PrimPoly::build(&gdp, 3, 0);
  GA_PrimitiveGroup *all = gdp.newPrimitiveGroup("all");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(gdp.newPrimitiveGroup("all"), nullptr) << "a taken name gives no group";
  // The table gives groups untyped; the detail's finders give them typed, const from a
  // const detail.
  GA_Group *untyped = gdp.primitiveGroups().newGroup("other");
  ASSERT_NE(untyped, nullptr);
  EXPECT_EQ(gdp.primitiveGroups().find("other"), untyped);
  EXPECT_EQ(gdp.primitiveGroups().newGroup(""), nullptr);
  const GU_Detail &constant = gdp;
  // The calls inside decltype are never run; only their return types are checked, at compile time.
  static_assert(std::is_same<decltype(constant.findPrimitiveGroup("all")), const GA_PrimitiveGroup *>::value,
                "a const detail gives const groups");
  static_assert(std::is_same<decltype(gdp.findPointGroup("all")), GA_PointGroup *>::value, "");
  EXPECT_EQ(constant.findPrimitiveGroup("all"), all);
  // The first polygon was built before and never added by hand, so the count of 2 below needs this
  // call to take in existing primitives as well as later ones.
  all->makeConstant(true);
  GU_PrimPoly::build(&gdp, 3, 0);
  EXPECT_EQ(all->entries(), 2) << "a constant group holds later primitives too";

  // Both ids are read before the bump, which must change them although no position or membership
  // has changed.
  const GA_DataId p = gdp.getP()->getDataId();
  const GA_DataId g = all->getDataId();
  gdp.bumpDataIdsForAddOrRemove(true, true, true);
  EXPECT_NE(gdp.getP()->getDataId(), p);
  EXPECT_NE(all->getDataId(), g);

  // clearAndDestroy keeps only P.
  gdp.addFloatTuple(GA_ATTRIB_POINT, "Cd", 3, GA_Defaults(1.0));
  // The group behind all is gone after this, so the checks below look things up by name and do not
  // touch the old pointer.
  gdp.clearAndDestroy();
  EXPECT_EQ(gdp.getNumPoints() + gdp.getNumPrimitives() + gdp.getNumVertices(), 0);
  EXPECT_EQ(gdp.findPointAttribute("Cd"), nullptr);
  EXPECT_EQ(gdp.findPrimitiveGroup("all"), nullptr);
  EXPECT_NE(gdp.findPointAttribute("P"), nullptr);

  // A range of an offset interval adds exactly those elements; the detail's element is at 0.
  const GA_Offset first = gdp.appendPointBlock(10);
  GA_PointGroup *some = gdp.newPointGroup("some");
  // The end of the interval is excluded: first + 3 to first + 7 adds the four points 3, 4, 5 and 6
  // counted from first.
  some->addRange(GA_Range(gdp.getPointMap(), first + 3, first + 7));
  EXPECT_EQ(some->entries(), 4);
  EXPECT_FALSE(some->containsOffset(first + 2));
  EXPECT_TRUE(some->containsOffset(first + 3));
  EXPECT_TRUE(some->containsOffset(first + 6));
  EXPECT_FALSE(some->containsOffset(first + 7));
  GA_RWHandleI(gdp.addIntTuple(GA_ATTRIB_DETAIL, "n", 1)).set(GA_DETAIL_OFFSET, 5);
  EXPECT_EQ(GA_ROHandleI(&gdp, GA_ATTRIB_DETAIL, "n").get(GA_Offset(0)), 5);
}

TEST(HdkGeometry, AttributeDictionariesListEachKindsAttributes) {
  GU_Detail gdp;
  gdp.addFloatTuple(GA_ATTRIB_POINT, "v", 3);
  gdp.addIntTuple(GA_ATTRIB_PRIMITIVE, "id", 1);
  gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, "name", 1);
  gdp.addFloatTuple(GA_ATTRIB_DETAIL, "t", 1);
  // Names are collected in the order they are visited, so the comparisons below fix that order
  // too, with P ahead of the added v.
  auto names = [](const GA_AttributeDict &dict) {
    std::vector<std::string> out;
    dict.forEachAttribute([&](GA_Attribute *a) { out.push_back(a->getName().toStdString()); });
    return out;
  };
  EXPECT_EQ(names(gdp.pointAttribs()), (std::vector<std::string>{"P", "v"}));
  EXPECT_EQ(names(gdp.primitiveAttribs()), (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(names(gdp.attribs()), std::vector<std::string>{"t"});
  EXPECT_TRUE(gdp.vertexAttribs().empty());
  EXPECT_EQ(gdp.primitiveAttribs().find(GA_SCOPE_PUBLIC, "name"), gdp.findPrimitiveAttribute("name"));
  int privateScope = 0;
  // Visiting by scope filters the attributes: P and v are both public, so the callback must not
  // run at all.
  gdp.pointAttribs().forEachAttribute(GA_SCOPE_PRIVATE, [&](GA_Attribute *) { ++privateScope; });
  EXPECT_EQ(privateScope, 0);
}

TEST(HdkGeometry, PolygonBlocksFollowTheCountsAndPointNumbers) {
  GU_Detail gdp;
  const GA_Offset start = gdp.appendPointBlock(5);
  GA_PolyCounts counts;
  counts.append(2);
  counts.append(2);
  counts.append(3);
  // Equal neighbouring counts are merged into runs: 2, 2, 3 is stored as two runs, the first
  // covering two polygons. The vertex total still adds up every polygon, 2 + 2 + 3 = 7.
  ASSERT_EQ(counts.getArray().size(), 2);
  EXPECT_EQ(counts.getArray()[0].count(), 2);
  EXPECT_EQ(counts.getNumVertices(), 7);
  // Numbers count from start and are split by the counts into 0 1, then 1 2, then 4 3 4. Point 1
  // is shared by two polygons and point 4 appears twice in one, so points and vertices do not
  // match one to one.
  const int points[] = {0, 1, 1, 2, 4, 3, 4};
  const GA_Offset first = GEO_PrimPoly::buildBlock(&gdp, start, 5, counts, points, false);
  ASSERT_EQ(gdp.getNumPrimitives(), 3);
  EXPECT_EQ(first, 0);
  // Runs on across polygons without a reset, as the point list is one flat array: the second
  // polygon reads entries 2 and 3, the third entries 4 to 6.
  int next = 0;
  for (GA_Offset o = 0; o < 3; ++o) {
    const auto *poly = dynamic_cast<const GEO_PrimPoly *>(gdp.getPrimitive(o));
    ASSERT_NE(poly, nullptr);
    EXPECT_FALSE(poly->isClosed());
    EXPECT_EQ(poly->getVertexCount(), counts.getSize(o));
    for (GA_Size v = 0; v < poly->getVertexCount(); ++v) EXPECT_EQ(poly->getPointOffset(v), start + points[next++]);
  }
}

// The point at unit parameter u.
UT_Vector3D evalAt(const GEO_Primitive &prim, double u) {
  UT_Vector4 p;
  EXPECT_EQ(prim.evaluatePoint(p, u), 0);
  EXPECT_EQ(p[3], 1.0f) << "the point in space, its weight divided out";
  return UT_Vector3D(p[0], p[1], p[2]);
}

TEST(HdkGeometry, CurvesEvaluateOverTheirWholeDomain) {
  GU_Detail gdp;
  // A rational quadratic arc with weights 1, sqrt(1/2), 1 is a quarter of the unit circle.
  GU_PrimNURBCurve *arc = GU_PrimNURBCurve::build(&gdp, 3, 3);
  ASSERT_NE(arc, nullptr);
  // Positions are given as they lie in space, not multiplied by their weight. At u = 0.5 the basis
  // is 1/4, 1/2, 1/4, so x = (0.25 + 0.5 * 0.7071) / (0.5 + 0.5 * 0.7071) = 0.7071, which is on
  // the circle.
  const UT_Vector4 cv[3] = {{1, 0, 0, 1}, {1, 1, 0, float(std::sqrt(0.5))}, {0, 1, 0, 1}};
  for (int i = 0; i < 3; ++i) gdp.setPos4(arc->getPointOffset(i), cv[i]);
  // The step is 1/16, which a double holds exactly, so the sum reaches 1.0 without drift and the
  // end of the domain is sampled too.
  for (double u = 0; u <= 1.0; u += 0.0625) {
    const UT_Vector3D p = evalAt(*arc, u);
    EXPECT_NEAR(std::hypot(p[0], p[1]), 1.0, 1e-6) << u;
  }
  EXPECT_NEAR(evalAt(*arc, 0.5)[0], std::sqrt(0.5), 1e-6);
  // A polygon is not evaluated: -1, the point untouched.
  GU_PrimPoly *poly = GU_PrimPoly::build(&gdp, 3, 0);
  UT_Vector4 untouched(7, 7, 7, 7);
  EXPECT_EQ(poly->evaluatePoint(untouched, 0.5), -1);
  EXPECT_EQ(untouched, UT_Vector4(7, 7, 7, 7));
  EXPECT_EQ(gdp.getGEOPrimitive(poly->getMapOffset()), poly);

  // A cubic Bezier of two spans and an end-clamped cubic NURBS interpolate their ends;
  // an order-2 NURBS is the polyline through its points.
  GU_PrimRBezCurve *bez = GU_PrimRBezCurve::build(&gdp, 7, 4);
  GU_PrimNURBCurve *nurbs = GU_PrimNURBCurve::build(&gdp, 6, 4);
  GU_PrimNURBCurve *linear = GU_PrimNURBCurve::build(&gdp, 5, 2);
  ASSERT_TRUE(bez && nurbs && linear);
  EXPECT_EQ(GU_PrimRBezCurve::build(&gdp, 6, 4), nullptr) << "5 segments do not make cubic spans";
  // The casts give the three curve types one common pointer type, which the braced list needs.
  // Point i is then put at (i * i, i, 0), so every expected value below can be worked out from an
  // index.
  for (GEO_Primitive *c : {static_cast<GEO_Primitive *>(bez), static_cast<GEO_Primitive *>(nurbs),
                           static_cast<GEO_Primitive *>(linear)})
    for (GA_Size i = 0; i < c->getVertexCount(); ++i) c->setPos3(i, UT_Vector3(float(i * i), float(i), 0));
  EXPECT_EQ(evalAt(*bez, 0), UT_Vector3D(0, 0, 0));
  // Halfway through two spans is the end of the first, control point 3, at (9, 3, 0).
  EXPECT_EQ(evalAt(*bez, 0.5), UT_Vector3D(9, 3, 0)) << "the span joint lies on its control point";
  EXPECT_EQ(evalAt(*bez, 1), UT_Vector3D(36, 6, 0));
  EXPECT_EQ(evalAt(*nurbs, 1), UT_Vector3D(25, 5, 0));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(evalAt(*linear, i / 4.0), UT_Vector3D(i * i, i, 0)) << i;
  // Five points make four segments, so 0.375 * 4 = 1.5 lies midway between point 1 at (1, 1) and
  // point 2 at (4, 2).
  EXPECT_EQ(evalAt(*linear, 0.375), UT_Vector3D(2.5, 1.5, 0));

  // A closed linear NURBS runs through its points and back to the first.
  GU_PrimNURBCurve *loop = GU_PrimNURBCurve::build(&gdp, 4, 2, 1);
  const UT_Vector3 square[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  for (int i = 0; i < 4; ++i) loop->setPos3(i, square[i]);
  // Five samples cover four segments: i = 4 is u = 1, and i % 4 brings it back to the first
  // corner.
  for (int i = 0; i <= 4; ++i) EXPECT_EQ(evalAt(*loop, i / 4.0), UT_Vector3D(square[i % 4])) << i;
}

TEST(HdkGeometry, TransformRotationsComposeInTheirOrder) {
  struct Case {
    UT_XformOrder::xyzOrder order;
    double rx, ry, rz;
    // Points are row vectors here, so row 0, 1 or 2 of the matrix is where the X, Y or Z axis ends
    // up, and image is the expected content of that row.
    int row;
    UT_Vector3D image;
  } cases[] = {
      {UT_XformOrder::XYZ, 90, 0, 0, 1, {0, 0, 1}},   // +Y about X toward +Z
      {UT_XformOrder::XYZ, 0, 90, 0, 2, {1, 0, 0}},   // +Z about Y toward +X
      {UT_XformOrder::XYZ, 0, 0, 90, 0, {0, 1, 0}},   // +X about Z toward +Y
      {UT_XformOrder::XYZ, 90, 90, 0, 1, {1, 0, 0}},  // X first: +Y -> +Z -> +X
      {UT_XformOrder::YXZ, 90, 90, 0, 1, {0, 0, 1}},  // Y first leaves +Y, then X: -> +Z
  };
  for (const Case &c : cases) {
    UT_Matrix4D m;
    // xform builds on what the matrix already holds, so it has to start from the identity.
    m.identity();
    // Zero translation, unit scale and a zero pivot leave only the rotations, given in degrees, to
    // affect the result.
    m.xform(UT_XformOrder(UT_XformOrder::SRT, c.order), 0, 0, 0, c.rx, c.ry, c.rz, 1, 1, 1, 0, 0, 0);
    // Compared with a tolerance because the cosine of 90 degrees, computed in radians, does not
    // come out as exactly zero.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(m(c.row, k), c.image[k], 1e-12) << c.rx << " " << c.ry << " " << k;
  }
}

}  // namespace
