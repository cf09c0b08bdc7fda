// The force node's cook: guide shapes, the cooked geometry of every force type, the
// force attribute schema, the solver's reading of the result, curve forces, and a failed
// input.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <GA/GA_AIFTuple.h>
#include <GA/GA_Handle.h>
#include <GU/GU_PrimNURBCurve.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimRBezCurve.h>

#include "common/OndrixColorRamps.h"
#include "force/OndrixForceGuides.h"
#include "common/OndrixForceStamp.h"
#include "force/SOP_OndrixForce.h"
#include "force_input_reader.h"
#include "houdini_test_support.h"

namespace {

using namespace Maelo_Ondrix;

// Unit axes and origin, named once because most expected positions below are multiples or sums of
// them, such as c + kX * 0.5f for the first point of a ring around c.
const UT_Vector3F kX(1, 0, 0), kY(0, 1, 0), kZ(0, 0, 1), kOrigin(0, 0, 0);

// Compares axis by axis, so tol bounds each coordinate and not the distance between the points. A
// tol of 0.0f demands equal values, and a NaN in any coordinate fails, since no comparison with
// NaN holds.
void expectNear(const UT_Vector3F &a, const UT_Vector3F &b, float tol, const std::string &what = "") {
  EXPECT_NEAR(a[0], b[0], tol) << what;
  EXPECT_NEAR(a[1], b[1], tol) << what;
  EXPECT_NEAR(a[2], b[2], tol) << what;
}

// ---------------------------------------------------------------------------------------
// Guide shapes

TEST(ForceGuides, MakeBasis) {
  // d.y at 0.9 takes the reference axis X, just below it Y.
  const float z9 = std::sqrt(1 - 0.81f), z89 = std::sqrt(1 - 0.7921f);
  // The expected pairs fit u = reference x d, normalised, and v = d x u. For d = Z the reference Y
  // gives Y x Z = X for u and Z x X = Y for v. For d = Y the reference X gives X x Y = Z. A zero
  // direction still has to yield a usable u, X, while v stays zero.
  struct Case {
    UT_Vector3F d, u, v;
  } cases[] = {
      {kZ, kX, kY},
      {kY, kZ, kX},
      {{0, 0.9f, z9}, {0, -z9, 0.9f}, kX},
      {{0, 0.89f, z89}, kX, {0, z89, -0.89f}},
      {kOrigin, kX, kOrigin},
  };
  for (const Case &c : cases) {
    UT_Vector3F u, v;
    makeBasis(c.d, u, v);
    expectNear(u, c.u, 1e-6f, "u");
    expectNear(v, c.v, 1e-6f, "v");
  }
  // The fixed seed repeats the same directions from run to run. Normally distributed components,
  // once normalised, spread evenly over the sphere, so both sides of the 0.9 threshold are
  // visited.
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (int i = 0; i < 1000; ++i) {
    UT_Vector3F d(normal(rng), normal(rng), normal(rng));
    d.normalize();
    UT_Vector3F u, v;
    makeBasis(d, u, v);
    // The order of the product matters: v x u would give -d. Together with the zero dot product
    // below, a unit u x v also means that the lengths of u and v multiply to one.
    expectNear(cross(u, v), d, 1e-6f, "u x v = d");
    EXPECT_NEAR(dot(u, v), 0.0f, 1e-6f);
  }
}

TEST(ForceGuides, ArrowsSegmentsCirclesAndSphereRings) {
  GuideBuffers g;
  // The arrow is 4 long, so the expected head starts a quarter of that back, at z = 3, and reaches
  // 0.12 of it to each side, 0.48. Both scale with the length.
  appendArrow(g, kOrigin, UT_Vector3F(0, 0, 4), true);
  // Seven points for five lines: the two shaft ends, the tip a second time as the head's own point
  // 2, then the four cross points. The vertex list pairs 0-1 for the shaft and 2 with each of 3 to
  // 6 for the head.
  const UT_Vector3F points[] = {{0, 0, 0}, {0, 0, 4}, {0, 0, 4}, {0.48f, 0, 3}, {-0.48f, 0, 3}, {0, 0.48f, 3},
                                {0, -0.48f, 3}};
  ASSERT_EQ(g.points.size(), 7);
  for (int i = 0; i < 7; ++i) expectNear(g.points[i], points[i], 1e-6f);
  EXPECT_EQ(std::vector<int32>(g.vertices.begin(), g.vertices.end()), (std::vector<int32>{0, 1, 2, 3, 2, 4, 2, 5, 2, 6}));
  // The polygon sizes are run-length coded: five polygons of two vertices in a row make one entry
  // of size 2 and count 5.
  ASSERT_EQ(g.counts.getArray().size(), 1);
  EXPECT_EQ(g.counts.getArray()[0].size(), 2);
  EXPECT_EQ(g.counts.getArray()[0].count(), 5);

  // An arrow whose start and end coincide has no direction to build a head from, so it must append
  // no points, vertices or polygons.
  GuideBuffers same;
  appendArrow(same, kX, kX, true);
  EXPECT_EQ(same.points.size() + same.vertices.size() + same.counts.getNumPolygons(), 0);

  // The circle goes into a buffer that already holds four points, to show that its vertex numbers
  // are offset by what came before. Two segments give 4 points and 4 vertices; the circle adds 24
  // points and 25 vertices, hence 28 and 29.
  GuideBuffers loop;
  appendSegment(loop, kOrigin, kX);
  appendSegment(loop, kOrigin, kY);
  appendCircleLoop(loop, kZ, kX, kY, 2.0f, 24);
  EXPECT_EQ(loop.points.size(), 28);
  EXPECT_EQ(loop.vertices.size(), 29);
  ASSERT_EQ(loop.counts.getArray().size(), 2);
  EXPECT_EQ(loop.counts.getArray()[0].size(), 2);
  EXPECT_EQ(loop.counts.getArray()[0].count(), 2);
  EXPECT_EQ(loop.counts.getArray()[1].size(), 25);
  EXPECT_EQ(loop.counts.getArray()[1].count(), 1);
  EXPECT_EQ(loop.vertices.last(), 4) << "the circle closes on its first point";
  expectNear(loop.points[4], UT_Vector3F(2, 0, 1), 1e-6f);
  // Point 10 is the circle's sixth step after point 4: 6 of 24 steps is 90 degrees, which lies
  // along v at radius 2 around (0, 0, 1).
  expectNear(loop.points[10], UT_Vector3F(0, 2, 1), 1e-6f, "a quarter turn later, toward v");

  // Three rings of 24 points with 25 vertices each, 72 and 75 in all. They start at points 0, 24
  // and 48; the first two start on the X side of the centre and the third on the Y side.
  GuideBuffers sphere;
  const UT_Vector3F c(1, 2, 3);
  appendSphereRings(sphere, c, 0.5f, 24);
  EXPECT_EQ(sphere.points.size(), 72);
  EXPECT_EQ(sphere.vertices.size(), 75);
  ASSERT_EQ(sphere.counts.getArray().size(), 1);
  EXPECT_EQ(sphere.counts.getArray()[0].size(), 25);
  EXPECT_EQ(sphere.counts.getArray()[0].count(), 3);
  expectNear(sphere.points[0], c + kX * 0.5f, 1e-6f);
  expectNear(sphere.points[24], c + kX * 0.5f, 1e-6f);
  expectNear(sphere.points[48], c + kY * 0.5f, 1e-6f);
}

// ---------------------------------------------------------------------------------------
// Cooks through the test host

class ForceCook : public HoudiniSession {
 protected:
  // The base session is set up first, because the node is created in it. The cast gives null if no
  // such node could be made, and a fatal failure here keeps the test's body from running.
  void SetUp() override {
    HoudiniSession::SetUp();
    force = dynamic_cast<SOP_Node *>(create("maelo::ondrix_force"));
    ASSERT_NE(force, nullptr);
  }

  // Cooks at time 0; the 1 forces the cook even if nothing changed since the last one. The result
  // is the node's own output detail, which the next cook rewrites, so a value to be compared
  // across cooks has to be copied out first.
  const GU_Detail &cook() {
    OP_Context context(0.0);
    return *force->getCookedGeo(context, 1);
  }
  // Component vi picks one entry of a vector parameter, as in set("r", 45, 1) for the second
  // angle. The value is set at time 0, the time cook() uses.
  void set(const char *parm, double v, int vi = 0) { force->setFloat(parm, vi, 0, v); }
  // Stores the text as an expression to be evaluated, not as a value. The schema test uses it to
  // feed "0/0" to the node.
  void setExpression(const char *parm, const char *expr) { force->setString(expr, CH_OLD_EXPRESSION, parm, 0, 0); }

  // A geometry node wired to the force node's input 0; the test fills its detail.
  GU_Detail &connectInput() {
    // Each call makes a new, empty geometry node and puts it on input 0 in place of what was
    // there. A test that needs several curves therefore calls this once and builds them all in the
    // one detail.
    OP_Node *geo = hdk_test_host::createGeometryNode("input");
    force->setInput(0, geo);
    return hdk_test_host::geometryOf(*geo);
  }

  SOP_Node *force = nullptr;
};

// Positions of the points of primitive number index (vertex order).
std::vector<UT_Vector3F> primPoints(const GU_Detail &gdp, GA_Index index) {
  // An index without a primitive gives an empty vector and no failure of its own, so callers that
  // index into the result check its size first. A closed guide ring yields its first point twice,
  // at the front and at the back.
  std::vector<UT_Vector3F> out;
  const GA_Primitive *prim = gdp.getPrimitiveByIndex(index);
  for (GA_Size i = 0; prim && i < prim->getVertexCount(); ++i) out.push_back(prim->getPos3(i));
  return out;
}

// Needs at least two vertices. Counting the repeated vertex would pull the mean toward it: for a
// ring of 17 vertices and radius 0.5 by 0.5 / 17, about 0.03, far more than the tolerances used on
// the centres.
UT_Vector3F centroid(const std::vector<UT_Vector3F> &ring) {
  UT_Vector3F c(0, 0, 0);
  for (size_t i = 0; i + 1 < ring.size(); ++i) c += ring[i];  // the last vertex repeats the first
  return c / float(ring.size() - 1);
}

// Every point carries the colour and every primitive is in ondrix_guides.
void expectColouredGuides(const GU_Detail &gdp, const UT_Vector3F &colour) {
  // The assertions here leave only this helper, not the calling test. The colour is compared with
  // tolerance 0, so it must arrive exactly as given.
  const GA_ROHandleV3 cd(gdp.findFloatTuple(GA_ATTRIB_POINT, "Cd", 3));
  ASSERT_TRUE(cd.isValid());
  for (GA_Index i = 0; i < gdp.getNumPoints(); ++i) expectNear(cd.get(gdp.pointOffset(i)), colour, 0.0f);
  const GA_PrimitiveGroup *group = gdp.findPrimitiveGroup("ondrix_guides");
  ASSERT_NE(group, nullptr);
  // A group holds only primitives of its own detail, so equal counts mean that each primitive is
  // in it, the primary one included.
  EXPECT_EQ(group->entries(), gdp.getNumPrimitives());
}

// Expected output per force_type with the other parameters at their defaults. The primitive counts
// follow from the parts: 1 + 4 for the wind's head, 1 + 2 circles for the vortex, 1 + 3 circles +
// 6 arrows of 5 for point gravity, and 1 + 12 box edges + 1 wave for curl noise.
TEST_F(ForceCook, CookedDefaultsOfEveryType) {
  struct Case {
    int type;
    GA_Size points, prims;
    UT_Vector3F primaryA, primaryB;
    UT_Vector3F colour;
  } cases[] = {
      {0, 7, 5, {0, 0, 0}, {0, 0, 1.25f}, {0.15f, 0.9f, 1}},
      {1, 50, 3, {0, -0.375f, 0}, {0, 0.375f, 0}, {1, 0.58f, 0.12f}},
      {2, 104, 34, {0, -0.12f, 0}, {0, 0.12f, 0}, {0.96f, 0.22f, 0.86f}},
      {3, 30, 14, {0, -0.1125f, 0}, {0, 0.1125f, 0}, {0.22f, 0.92f, 0.38f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    force->setInt("force_type", 0, 0, c.type);
    // The id is copied as a value before the second cook, since both cooks write to the same
    // detail. No parameter changes in between, so the new id comes from the forced cook alone.
    const GA_DataId before = cook().getP()->getDataId();
    const GU_Detail &gdp = cook();
    EXPECT_NE(gdp.getP()->getDataId(), before) << "each cook gives P a new data id";
    EXPECT_TRUE(hdk_test_host::messages(*force).empty());
    EXPECT_EQ(gdp.getNumPoints(), c.points);
    EXPECT_EQ(gdp.getNumPrimitives(), c.prims);
    // Primitive 0 is the segment that stands for the force; whatever follows it is decoration. Its
    // two ends are primaryA and primaryB of the case.
    const std::vector<UT_Vector3F> primary = primPoints(gdp, 0);
    ASSERT_EQ(primary.size(), 2u);
    expectNear(primary[0], c.primaryA, 1e-6f);
    expectNear(primary[1], c.primaryB, 1e-6f);
    expectColouredGuides(gdp, c.colour);
    const GA_ROHandleI isPrimary(gdp.findPrimitiveAttribute("ondrix_force_primary"));
    for (GA_Index i = 0; i < gdp.getNumPrimitives(); ++i) EXPECT_EQ(isPrimary.get(gdp.primitiveOffset(i)), i == 0);

    if (c.type == 0) {  // the head's tip at the segment's end, its cross a quarter back
      // Primitive 1 is the first line of the head and starts at the tip. Its other end lies a
      // quarter of the 1.25 length back: 1.25 - 0.3125 = 0.9375.
      const std::vector<UT_Vector3F> head = primPoints(gdp, 1);
      expectNear(head[0], UT_Vector3F(0, 0, 1.25f), 1e-6f);
      EXPECT_NEAR(head[1][2], 0.9375f, 1e-6f);
    } else if (c.type == 1) {  // two circles of the vortex radius across the axis
      // Distance from the centre and height are checked together. The distance alone would also
      // accept a tilted circle, and the height alone one of another radius.
      for (GA_Index i : {1, 2}) {
        const std::vector<UT_Vector3F> ring = primPoints(gdp, i);
        ASSERT_EQ(ring.size(), 25u);
        const UT_Vector3F centre(0, i == 1 ? -0.13125f : 0.13125f, 0);
        for (const UT_Vector3F &p : ring) {
          EXPECT_NEAR((p - centre).length(), 0.75f, 1e-6f);
          EXPECT_NEAR(p[1], centre[1], 1e-6f);
        }
      }
    } else if (c.type == 2) {  // six arrows from 0.5 in to 0.1725, shafts after the circles
      const UT_Vector3F axes[6] = {kX, -kX, kY, -kY, kZ, -kZ};
      for (int a = 0; a < 6; ++a) {
        // The shafts sit at 4 + 5 * a: primitive 0 is the primary, 1 to 3 are the circles, and
        // each arrow is a shaft followed by four head lines. The last shaft is number 29, and its
        // head ends at 33, the last of 34.
        const std::vector<UT_Vector3F> shaft = primPoints(gdp, 4 + 5 * a);
        ASSERT_EQ(shaft.size(), 2u);
        expectNear(shaft[0], axes[a] * 0.5f, 1e-6f, "tail");
        expectNear(shaft[1], axes[a] * 0.1725f, 1e-6f, "tip");
      }
    } else {  // box corners at 0.45, wavy line across x = +-0.27
      // Each of the twelve edges must have both ends where all three coordinates are 0.45 in size,
      // which only the eight corners satisfy.
      for (GA_Index e = 1; e <= 12; ++e)
        for (const UT_Vector3F &p : primPoints(gdp, e))
          for (int k = 0; k < 3; ++k) EXPECT_NEAR(std::fabs(p[k]), 0.45f, 1e-6f);
      const std::vector<UT_Vector3F> wave = primPoints(gdp, 13);
      ASSERT_EQ(wave.size(), 20u);
      EXPECT_NEAR(wave.front()[0], -0.27f, 1e-6f);
      EXPECT_NEAR(wave.back()[0], 0.27f, 1e-6f);
    }
  }
}

TEST_F(ForceCook, CurveForceDefaultsOverAPolylineWithWidth) {
  GU_Detail &in = connectInput();
  // The 1 asks for an open polyline. Both new points start at the origin, so moving the second to
  // x = 1 gives a curve of length 1, whose eighths are 0.125 apart.
  GU_PrimPoly *line = GU_PrimPoly::build(&in, 2, 1);
  in.setPos3(line->getPointOffset(1), UT_Vector3(1, 0, 0));
  GA_RWHandleF width(in.addFloatTuple(GA_ATTRIB_POINT, "width", 1));
  width.set(line->getPointOffset(0), 0.5f);
  width.set(line->getPointOffset(1), 0.5f);
  force->setInt("force_type", 0, 0, 4);

  const GU_Detail &gdp = cook();
  EXPECT_TRUE(hdk_test_host::messages(*force).empty());
  // 2 copied points plus 9 rings of 16 points make 146; the copied curve plus its 9 rings make 10
  // primitives.
  EXPECT_EQ(gdp.getNumPoints(), 146);
  EXPECT_EQ(gdp.getNumPrimitives(), 10);
  expectColouredGuides(gdp, UT_Vector3F(0.62f, 0.4f, 1));
  // Ring k is primitive 1 + k, after the copied curve. Nine rings span eight intervals, so k = 0
  // and k = 8 sit on the curve's two ends. Equal widths at both ends let one radius hold for all
  // of them.
  for (GA_Index k = 0; k <= 8; ++k) {
    const std::vector<UT_Vector3F> ring = primPoints(gdp, 1 + k);
    ASSERT_EQ(ring.size(), 17u);
    const UT_Vector3F centre(0.125f * k, 0, 0);
    expectNear(centroid(ring), centre, 1e-6f);
    for (const UT_Vector3F &p : ring) EXPECT_NEAR((p - centre).length(), 0.5f, 1e-6f) << k;
  }
  const GA_ROHandleI isPrimary(gdp.findPrimitiveAttribute("ondrix_force_primary"));
  for (GA_Index i = 0; i < 10; ++i) EXPECT_EQ(isPrimary.get(gdp.primitiveOffset(i)), i == 0);
}

// The host keeps a node's output between cooks: a curve force whose input fails to cook
// leaves no output, not the last cook's curve and rings.
TEST_F(ForceCook, AFailedInputLeavesNoOutput) {
  GU_Detail &in = connectInput();
  GU_PrimPoly::build(&in, 2, 1);
  force->setInt("force_type", 0, 0, 4);
  // The first cook has to produce points; otherwise the empty output checked below would prove
  // nothing about the failed cook clearing it.
  ASSERT_GT(cook().getNumPoints(), 0);
  force->setInput(0, hdk_test_host::createFailingNode("failing", "upstream failed"));
  const GU_Detail &gdp = cook();
  // The whole list is compared: the input's message has to come through unchanged, and the node
  // may add no error of its own.
  EXPECT_EQ(hdk_test_host::errors(*force), std::vector<std::string>{"upstream failed"});
  EXPECT_EQ(gdp.getNumPoints(), 0);
  EXPECT_EQ(gdp.getNumPrimitives(), 0);
}

TEST_F(ForceCook, WithoutGuidesOnlyThePrimaryOrTheCopiedInput) {
  set("show_guide", 0);
  // With the guides off, the colour attribute and the guide group must be absent altogether, not
  // merely empty, and the two-point primary segment is all that remains.
  for (int type = 0; type < 4; ++type) {
    force->setInt("force_type", 0, 0, type);
    const GU_Detail &gdp = cook();
    EXPECT_EQ(gdp.getNumPoints(), 2) << type;
    EXPECT_EQ(gdp.getNumPrimitives(), 1) << type;
    EXPECT_EQ(gdp.findPointAttribute("Cd"), nullptr) << type;
    EXPECT_EQ(gdp.findPrimitiveGroup("ondrix_guides"), nullptr) << type;
    EXPECT_EQ(GA_ROHandleI(gdp.findPrimitiveAttribute("ondrix_force_primary")).get(0), 1);
  }
  // The input is connected only now, so the four types above were cooked without one. The curve
  // force then has to pass on the input's three points and one curve and stamp them.
  GU_Detail &in = connectInput();
  GU_PrimPoly::build(&in, 3, 1);
  force->setInt("force_type", 0, 0, 4);
  const GU_Detail &gdp = cook();
  EXPECT_EQ(gdp.getNumPoints(), 3);
  EXPECT_EQ(gdp.getNumPrimitives(), 1);
  EXPECT_EQ(gdp.findPointAttribute("Cd"), nullptr);
  EXPECT_EQ(gdp.findPrimitiveGroup("ondrix_guides"), nullptr);
  EXPECT_STREQ(GA_ROHandleS(gdp.findPrimitiveAttribute("ondrix_force_type")).get(0).c_str(), "curve_force");
}

TEST_F(ForceCook, WindDirectionAndNegativeStrength) {
  // Rotation zero: +Z for wind, +Y for the others.
  for (int type = 0; type < 5; ++type) {
    // Only the curve force needs an input, so the curve is connected when the loop reaches type 4.
    if (type == 4) GU_PrimPoly::build(&connectInput(), 2, 1);
    force->setInt("force_type", 0, 0, type);
    const UT_Vector3F dir = GA_ROHandleV3(cook().findPrimitiveAttribute("ondrix_force_dir")).get(0);
    // An exact comparison: with no rotation the axis has to come through without any rounding.
    EXPECT_EQ(dir, type == 0 ? kZ : kY) << type;
  }
  force->setInt("force_type", 0, 0, 0);
  set("strength", -20);
  const GU_Detail &gdp = cook();
  const std::vector<UT_Vector3F> segment = primPoints(gdp, 0);
  // A negative strength leaves the primary segment pointing along +Z, the stamped direction, and
  // moves only the drawn head to the other side. Reading the segment as geometry therefore still
  // gives the unreversed direction.
  expectNear(segment[1], UT_Vector3F(0, 0, 2.5f), 1e-6f);
  expectNear(primPoints(gdp, 1)[0], UT_Vector3F(0, 0, -2.5f), 1e-6f, "the head on the other side");
}

TEST_F(ForceCook, PointGravityArrowsPointInForAttractionAndOutForRepulsionWhateverTheRadii) {
  force->setInt("force_type", 0, 0, 2);
  // Tail and tip are distances from the centre along +X. Attraction needs the tail at the larger
  // of the two radii and repulsion at the smaller. With influence 0.1 the radii are 0.1725 and
  // 0.1, so a fixed choice of which end is the tail would turn the arrow around.
  struct Case {
    double influence, strength;
    float tail, tip;
  } cases[] = {
      {0, 5, 0.5f, 0.1725f},      // defaults: in
      {0, -5, 0.1725f, 0.5f},     // repulsion: out
      {0.1, 5, 0.1725f, 0.1f},    // influence inside the offset: still in
      {0.1, -5, 0.1f, 0.1725f},   // and out
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.influence << " " << c.strength);
    set("influence_radius", c.influence);
    set("strength", c.strength);
    const GU_Detail &gdp = cook();
    const std::vector<UT_Vector3F> shaft = primPoints(gdp, 4);
    ASSERT_EQ(shaft.size(), 2u);
    expectNear(shaft[0], kX * c.tail, 1e-6f, "tail");
    expectNear(shaft[1], kX * c.tip, 1e-6f, "tip");
    // Repulsion also has a guide colour of its own, different from the one that the attracting
    // defaults show.
    if (c.strength < 0) expectColouredGuides(gdp, UT_Vector3F(1, 0.35f, 0.55f));
  }
}

// ---------------------------------------------------------------------------------------
// The schema

struct SchemaEntry {
  const char *name;
  GA_Storage storage;  // GA_STORE_STRING for the type
  int tuple;
  // The default for primitives that nothing stamped, not the value a cook writes. It is unused for
  // the string entry and is rounded to float before comparing.
  double def;
};

// Attributes expected on the output of all five types, with exact storage, tuple size and default.
const SchemaEntry kForceSchema[] = {
    {"ondrix_force_type", GA_STORE_STRING, 1, 0},
    {"ondrix_force_primary", GA_STORE_INT32, 1, 0},
    {"ondrix_force_pos", GA_STORE_REAL32, 3, 0},
    {"ondrix_force_dir", GA_STORE_REAL32, 3, 0},
    {"ondrix_force_strength", GA_STORE_REAL32, 1, 0},
    {"ondrix_force_drag", GA_STORE_REAL32, 1, 0},
    {"ondrix_force_radius", GA_STORE_REAL32, 1, 0},
    {"ondrix_force_core_radius", GA_STORE_REAL32, 1, 0.15},
    {"ondrix_force_falloff", GA_STORE_INT32, 1, 0},
    {"ondrix_force_suction", GA_STORE_REAL32, 1, 0},
    {"ondrix_force_freq", GA_STORE_REAL32, 1, 1.5},
    {"ondrix_force_speed", GA_STORE_REAL32, 1, 0.5},
    {"ondrix_force_octaves", GA_STORE_INT32, 1, 2},
    {"ondrix_force_use_bounds", GA_STORE_INT32, 1, 0},
    {"ondrix_force_bounds_radius", GA_STORE_REAL32, 1, 1.5},
    {"ondrix_force_affect_flip", GA_STORE_INT32, 1, 1},
    {"ondrix_force_affect_ww", GA_STORE_INT32, 1, 1},
    {"ondrix_force_ww_scale", GA_STORE_REAL32, 1, 1},
};

// Attributes expected for the curve force alone; the other types must not carry them at all. The
// tables hold 64 samples each and default to 1 throughout.
const SchemaEntry kCurveSchema[] = {
    {"ondrix_curve_follow", GA_STORE_REAL32, 1, 10},
    {"ondrix_curve_suction", GA_STORE_REAL32, 1, 5},
    {"ondrix_curve_orbit", GA_STORE_REAL32, 1, 0},
    {"ondrix_curve_radius", GA_STORE_REAL32, 1, 0.25},
    {"ondrix_curve_max_speed", GA_STORE_REAL32, 1, 0},
    {"ondrix_curve_treat_as_wind", GA_STORE_INT32, 1, 1},
    {"ondrix_curve_air_resistance", GA_STORE_REAL32, 1, 4},
    {"ondrix_curve_inherit_vel", GA_STORE_REAL32, 1, 0},
    {"ondrix_curve_lut_global", GA_STORE_REAL32, 64, 1},
    {"ondrix_curve_lut_follow", GA_STORE_REAL32, 64, 1},
    {"ondrix_curve_lut_suction", GA_STORE_REAL32, 64, 1},
    {"ondrix_curve_lut_orbit", GA_STORE_REAL32, 64, 1},
    {"ondrix_curve_lut_vel", GA_STORE_REAL32, 64, 1},
    {"ondrix_curve_lut_radius_along", GA_STORE_REAL32, 64, 1},
    {"ondrix_curve_lut_force_along", GA_STORE_REAL32, 64, 1},
};

// A missing attribute ends only this helper, so the caller's loop goes on and reports the
// remaining entries too. The trace adds the attribute's name to each failure.
void expectSchemaEntry(const GU_Detail &gdp, const SchemaEntry &e) {
  SCOPED_TRACE(e.name);
  const GA_Attribute *a = gdp.findPrimitiveAttribute(e.name);
  ASSERT_NE(a, nullptr);
  if (e.storage == GA_STORE_STRING) {
    ASSERT_TRUE(GA_ATIString::isType(a));
    EXPECT_EQ(GA_ATIString::cast(a)->getTupleSize(), e.tuple);
    return;
  }
  const GA_AIFTuple *tuple = a->getAIFTuple();
  ASSERT_NE(tuple, nullptr);
  EXPECT_EQ(tuple->getStorage(a), e.storage);
  EXPECT_EQ(tuple->getTupleSize(a), e.tuple);
  // Reads the default of the last component, number 63 for a table, which shows a default that
  // reached only the first ones. The expected value goes through float because 0.15 stored as a
  // float and widened again is not the double 0.15.
  EXPECT_EQ(tuple->getDefaults(a).getF(e.tuple - 1), double(float(e.def)));
}

TEST_F(ForceCook, SchemaOfEveryTypeWithTheBoundedParameterValues) {
  // One input curve stays connected for all five types, though only the last of them needs it.
  GU_PrimPoly::build(&connectInput(), 2, 1);
  // Distinct values, and NaN by expression where the cook bounds a parameter.
  set("t", 1.5, 0), set("t", -2, 1), set("t", 0.25, 2);
  set("strength", 3.5);
  // 0/0 stands for a value that no plain comparison catches. std::max(low, x) returns low when x
  // is NaN, while std::max(x, low) returns the NaN, so these parameters tell apart bounds that
  // look alike. The expected results are the lower limits, such as 0 here and 0.005 for
  // core_radius.
  setExpression("wind_drag", "0/0");
  set("vortex_radius", 2);
  set("vortex_suction", -1.5);
  setExpression("core_radius", "0/0");
  force->setInt("falloff_mode", 0, 0, 2);
  setExpression("influence_radius", "0/0");
  setExpression("curl_freq", "0/0");
  set("curl_speed", 0.75);
  force->setInt("curl_octaves", 0, 0, 3);
  force->setInt("curve_treat_as_wind", 0, 0, 0);
  setExpression("curve_air_resistance", "0/0");
  set("curve_follow_scale", 1.25), set("curve_suction_scale", 0.5), set("curve_orbit_scale", 0.75);
  set("curve_inherit_vel_scale", 0.25);
  setExpression("curve_radius", "0/0");
  set("curve_max_speed", 3);
  force->setInt("use_bounds", 0, 0, 1);
  setExpression("bounds_radius", "0/0");
  force->setInt("affect_flip", 0, 0, 0);
  setExpression("ww_scale", "0/0");

  // Indexed by force_type, and also the exact texts stamped in ondrix_force_type.
  const char *const kTypes[5] = {"wind", "vortex", "point_gravity", "curl_noise", "curve_force"};
  for (int type = 0; type < 5; ++type) {
    SCOPED_TRACE(kTypes[type]);
    force->setInt("force_type", 0, 0, type);
    const GU_Detail &gdp = cook();
    for (const SchemaEntry &e : kForceSchema) expectSchemaEntry(gdp, e);
    for (const SchemaEntry &e : kCurveSchema) {
      if (type == 4)
        expectSchemaEntry(gdp, e);
      else
        EXPECT_EQ(gdp.findPrimitiveAttribute(e.name), nullptr) << e.name;
    }
    // One table serves all types; only the radius depends on the type. The vortex takes
    // vortex_radius, 2, while the others show 0, the bound applied to the NaN in influence_radius.
    const struct {
      const char *name;
      double value;
    } expected[] = {
        {"ondrix_force_strength", 3.5},      {"ondrix_force_drag", 0},         {"ondrix_force_radius", type == 1 ? 2.0 : 0.0},
        {"ondrix_force_core_radius", 0.005}, {"ondrix_force_falloff", 2},      {"ondrix_force_suction", -1.5},
        {"ondrix_force_freq", 0.01},         {"ondrix_force_speed", 0.75},     {"ondrix_force_octaves", 3},
        {"ondrix_force_use_bounds", 1},      {"ondrix_force_bounds_radius", 0.01}, {"ondrix_force_affect_flip", 0},
        {"ondrix_force_affect_ww", 1},       {"ondrix_force_ww_scale", 0},     {"ondrix_curve_follow", 1.25},
        {"ondrix_curve_suction", 0.5},       {"ondrix_curve_orbit", 0.75},     {"ondrix_curve_radius", 0.001},
        {"ondrix_curve_max_speed", 3},       {"ondrix_curve_treat_as_wind", 0}, {"ondrix_curve_air_resistance", 0},
        {"ondrix_curve_inherit_vel", 0.25},
    };
    const GA_ROHandleS typeText(gdp.findPrimitiveAttribute("ondrix_force_type"));
    const GA_ROHandleV3 pos(gdp.findPrimitiveAttribute("ondrix_force_pos"));
    // Runs over the decorative guides as well: each primitive has to carry the same stamped
    // values, not just the primary one.
    for (GA_Index i = 0; i < gdp.getNumPrimitives(); ++i) {
      const GA_Offset o = gdp.primitiveOffset(i);
      EXPECT_STREQ(typeText.get(o).c_str(), kTypes[type]);
      EXPECT_EQ(pos.get(o), UT_Vector3F(1.5f, -2, 0.25f));
      for (const auto &x : expected) {
        // A handle of doubles reads integer and float attributes alike, so a single loop covers
        // both storages.
        const GA_ROHandleD h(gdp.findPrimitiveAttribute(x.name));
        // Curve attributes do not exist for types 0 to 3, so they are skipped before the handle is
        // asserted valid. rfind with position 0 tests whether the name starts with the prefix.
        if (type < 4 && std::string(x.name).rfind("ondrix_curve_", 0) == 0) continue;
        ASSERT_TRUE(h.isValid()) << x.name;
        EXPECT_EQ(h.get(o), static_cast<double>(static_cast<float>(x.value))) << x.name;
      }
    }
  }
}

TEST_F(ForceCook, LookupTablesOnTheCurvesAloneAndNoCurveAttributesForOtherTypeTexts) {
  GU_Detail &in = connectInput();
  // Two curves become primitives 0 and 1 of the output. What follows them are rings, which is why
  // the loop below separates at i < 2.
  GU_PrimPoly::build(&in, 2, 1);
  GU_PrimPoly::build(&in, 3, 1);
  force->setInt("force_type", 0, 0, 4);
  const GU_Detail &gdp = cook();
  float ramp[64];
  evalRampToLut64(force, "curve_global_falloff", 0.0, ramp);
  // The ramp has to fall from 1 to 0 for this test to mean anything: a constant ramp of 1 would
  // look just like the default table that the rings keep.
  ASSERT_EQ(ramp[0], 1.0f);
  ASSERT_EQ(ramp[63], 0.0f);
  const GA_Attribute *lut = gdp.findPrimitiveAttribute("ondrix_curve_lut_global");
  ASSERT_NE(lut, nullptr);
  for (GA_Index i = 0; i < gdp.getNumPrimitives(); ++i) {
    float values[64];
    ASSERT_TRUE(lut->getAIFTuple()->get(lut, gdp.primitiveOffset(i), values, 64));
    for (int s = 0; s < 64; ++s) {
      EXPECT_EQ(values[s], i < 2 ? ramp[s] : 1.0f) << i << " " << s;
      if (i < 2 && s > 0) EXPECT_LE(values[s], values[s - 1]);
    }
  }

  // A type text that differs only in letter case is not a curve force.
  GU_Detail direct;
  // Calls the stamping directly on a detail of its own, since the node itself writes only its
  // fixed type texts. The general force attributes must still appear; only the curve ones depend
  // on the exact text.
  GU_PrimPoly::build(&direct, 2, 1);
  StampValues values;
  initStampValues(values);
  values.type = "Curve_Force";
  stampPrimitiveAttributes(direct, values, 0, 1);
  for (const SchemaEntry &e : kCurveSchema) EXPECT_EQ(direct.findPrimitiveAttribute(e.name), nullptr) << e.name;
  EXPECT_NE(direct.findPrimitiveAttribute("ondrix_force_ww_scale"), nullptr);
}

// ---------------------------------------------------------------------------------------
// As the solver reads it

TEST_F(ForceCook, TheSolverReadsOneItemPerForceWithTheStampedPositionAndDirection) {
  set("t", 1.5, 0), set("t", -2, 1), set("t", 0.25, 2);
  set("r", 30, 0), set("r", 45, 1), set("r", 60, 2);
  // The three angles and the three offsets all differ, so a swapped axis or component shows up as
  // a wrong position or direction.
  for (int type = 0; type < 4; ++type) {
    SCOPED_TRACE(type);
    force->setInt("force_type", 0, 0, type);
    const GU_Detail &gdp = cook();
    const force_input_reader::ForceInput read = force_input_reader::readForceInput(gdp);
    ASSERT_EQ(read.items.size(), 1u);
    EXPECT_TRUE(read.curves.empty()) << "the decorative guides add nothing";
    const force_input_reader::ForceItem &item = read.items[0];
    EXPECT_EQ(item.type, unsigned(type));
    // item.prim leads back to the primitive the item was read from, so the stamped attributes are
    // compared with what the reader made of that same primitive.
    const UT_Vector3F pos = GA_ROHandleV3(gdp.findPrimitiveAttribute("ondrix_force_pos")).get(item.prim);
    const UT_Vector3F dir = GA_ROHandleV3(gdp.findPrimitiveAttribute("ondrix_force_dir")).get(item.prim);
    expectNear(pos, UT_Vector3F(1.5f, -2, 0.25f), 0.0f);
    EXPECT_NEAR(dir.length(), 1.0f, 1e-6f);
    // The stamped position had to match exactly above; the reader's position and direction may
    // differ from the stamped ones by rounding.
    expectNear(UT_Vector3F(item.pos), pos, 1e-6f, "pos");
    expectNear(UT_Vector3F(item.dir), dir, 1e-6f, "dir");
  }
}

TEST_F(ForceCook, TheSolverReadsTheInputCurvesAsTheCurveForceAndIgnoresTheRings) {
  GU_Detail &in = connectInput();
  // A polyline and a Bezier curve together, so that both kinds of primitive have to be read as
  // parts of one curve force.
  GU_PrimPoly::build(&in, 2, 1);
  GU_PrimRBezCurve::build(&in, 4, 4);
  force->setInt("force_type", 0, 0, 4);
  set("curve_follow_scale", 1.25);
  set("curve_radius", 0.4);
  const GU_Detail &gdp = cook();
  const force_input_reader::ForceInput read = force_input_reader::readForceInput(gdp);
  EXPECT_TRUE(read.items.empty());
  EXPECT_FALSE(read.plainCurveTaken);
  ASSERT_TRUE(read.curve.taken);
  EXPECT_EQ(read.curve.follow, 1.25f);
  EXPECT_EQ(read.curve.influence_radius, 0.4f);
  float ramp[64];
  evalRampToLut64(force, "curve_global_falloff", 0.0, ramp);
  // Seven flags for the seven lookup tables of the curve schema; table 0 is the global falloff
  // compared next.
  for (int k = 0; k < 7; ++k) EXPECT_TRUE(read.curve.lutBound[k]) << k;
  for (int s = 0; s < 64; ++s) EXPECT_EQ(read.curve.luts[0][s], ramp[s]);
  // The reader lists the rings too: two input curves plus nine rings for each of them. Only the
  // first two may be defining and accepted, or the rings would act as curves of the force.
  ASSERT_EQ(read.curves.size(), 2u + 18u);
  for (size_t i = 0; i < read.curves.size(); ++i) {
    EXPECT_EQ(read.curves[i].defining, i < 2) << i;
    EXPECT_EQ(read.curves[i].accepted, i < 2) << i;
  }
}

TEST_F(ForceCook, StoredDefaultsDifferFromTheReadersMissingAttributeDefaults) {
  // A primitive added downstream reads the stored defaults of the schema.
  GU_Detail gdp;
  // Works on a copy, so the added primitive does not touch the node's output. Nothing stamps that
  // primitive, so it shows the defaults stored with the attributes.
  gdp.duplicate(cook());
  GU_PrimPoly *added = GU_PrimPoly::build(&gdp, 2, 1);
  const GA_Offset o = added->getMapOffset();
  // The second point gives the segment a direction, +Z, which the last checks of this test expect
  // from the reader.
  gdp.setPos3(added->getPointOffset(1), UT_Vector3(0, 0, 1));
  EXPECT_STREQ(GA_ROHandleS(gdp.findPrimitiveAttribute("ondrix_force_type")).get(o).c_str(), "");
  for (const SchemaEntry &e : kForceSchema) {
    if (e.storage == GA_STORE_STRING) continue;
    const GA_ROHandleD h(gdp.findPrimitiveAttribute(e.name));
    for (int c = 0; c < e.tuple; ++c) EXPECT_EQ(h.get(o, c), double(float(e.def))) << e.name;
  }
  EXPECT_EQ(force_input_reader::readForceInput(gdp).items.size(), 1u) << "primary 0, type empty: no item";

  // Typed by hand as a defining wind, it reads strength, drag and radius 0, where a
  // detail without the attributes reads the reader's 5, 1 and 0.75.
  GA_RWHandleS(gdp.findPrimitiveAttribute("ondrix_force_type")).set(o, "wind");
  // Set only after the read above, which had to find the cooked force alone. With the type and the
  // primary flag both set, the same primitive now counts as a second item.
  GA_RWHandleI(gdp.findPrimitiveAttribute("ondrix_force_primary")).set(o, 1);
  GU_Detail bare;
  GU_PrimPoly *plain = GU_PrimPoly::build(&bare, 2, 1);
  bare.setPos3(plain->getPointOffset(1), UT_Vector3(0, 0, 1));
  // The only attribute on this detail is the type text, so everything else the reader reports for
  // it comes from its own defaults. It accepts the primitive even without a primary flag.
  GA_RWHandleS(bare.addStringTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_type", 1)).set(0, "wind");
  const force_input_reader::ForceInput handTyped = force_input_reader::readForceInput(gdp);
  const force_input_reader::ForceInput missing = force_input_reader::readForceInput(bare);
  ASSERT_EQ(handTyped.items.size(), 2u);
  ASSERT_EQ(missing.items.size(), 1u);
  // The cooked force comes first in the list, so the added primitive is item 1.
  const force_input_reader::ForceItem &a = handTyped.items[1], &b = missing.items[0];
  EXPECT_EQ(a.strength, 0.0f);
  EXPECT_EQ(a.drag, 0.0f);
  EXPECT_EQ(a.radius, 0.0f);
  EXPECT_EQ(b.strength, 5.0f);
  EXPECT_EQ(b.drag, 1.0f);
  EXPECT_EQ(b.radius, 0.75f);
  expectNear(UT_Vector3F(a.dir), kZ, 1e-6f, "both take the direction from the geometry");
  expectNear(UT_Vector3F(b.dir), kZ, 1e-6f);
}

// ---------------------------------------------------------------------------------------
// Curve forces

// Centres of the nine rings that follow the copied input's primitives.
std::vector<UT_Vector3F> ringCentres(const GU_Detail &gdp, GA_Index firstRing) {
  // Each curve has nine rings in a row, and the blocks follow one another. With two input curves
  // the first block starts at primitive 2 and the second at 2 + 9 = 11.
  std::vector<UT_Vector3F> out;
  for (GA_Index k = 0; k < 9; ++k) out.push_back(centroid(primPoints(gdp, firstRing + k)));
  return out;
}

TEST_F(ForceCook, SplineRingsAtEighthsOfTheLength) {
  GU_Detail &in = connectInput();
  force->setInt("force_type", 0, 0, 4);
  struct Case {
    const char *name;
    GA_Primitive *curve;
  } cases[] = {
      {"clamped NURBS", GU_PrimNURBCurve::build(&in, 5, 4)},
      {"Bezier", GU_PrimRBezCurve::build(&in, 4, 4)},
  };
  for (const Case &c : cases) {
    ASSERT_NE(c.curve, nullptr);
    // Control points evenly spaced on a line keep both curves on that line, from x = 0 to x = 2,
    // so the eighths are 0.25 apart. The NURBS does not run at constant speed along it, so equal
    // steps in its parameter would miss those places.
    for (GA_Size i = 0; i < c.curve->getVertexCount(); ++i)
      c.curve->setPos3(i, UT_Vector3(2.0f * i / (c.curve->getVertexCount() - 1), 1, 0));
  }
  const GU_Detail &gdp = cook();
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(cases[n].name);
    const std::vector<UT_Vector3F> centres = ringCentres(gdp, 2 + 9 * n);
    for (int k = 0; k <= 8; ++k) expectNear(centres[k], UT_Vector3F(0.25f * k, 1, 0), 1e-5f);
  }
}

// A rational curve of order k by de Boor's algorithm in double on its homogeneous control
// points (x w, y w, z w, w), at unit parameter u over knots t; the point in space.
UT_Vector3D deBoorRational(const std::vector<double> &t, const std::vector<UT_Vector4D> &cv, int k, double u) {
  // Expects as many knots as control points plus k. The unit parameter is mapped to the range
  // where the curve is defined, t[k-1] to t[m].
  const int m = static_cast<int>(cv.size());
  const double x = t[k - 1] + u * (t[m] - t[k - 1]);
  // Finds the knot span that holds x. The limit s + 1 < m keeps u = 1 in the last span: with knots
  // 0 0 0 1 1 1 and three points, s stays 2, and the control points read below stay within the
  // list.
  int s = k - 1;
  while (s + 1 < m && t[s + 1] <= x) ++s;
  std::vector<UT_Vector4D> d;
  for (int j = 0; j < k; ++j) {
    // Only the k control points that shape this span are used. Multiplying by the weight first
    // lets the plain blending below treat all four components alike; (1, 1, 0) with weight 0.7071
    // becomes (0.7071, 0.7071, 0, 0.7071).
    const UT_Vector4D &p = cv[s - k + 1 + j];
    d.emplace_back(p[0] * p[3], p[1] * p[3], p[2] * p[3], p[3]);
  }
  for (int r = 1; r < k; ++r)
    for (int j = k - 1; j >= r; --j) {
      // j runs downward because d[j] needs d[j-1] from the previous round. For the quarter circle
      // at u = 0.5 each a is 0.5: the first round gives (0.3536, 0.8536) and (0.8536, 0.3536),
      // both with weight 0.8536, and the second gives (0.6036, 0.6036) with that same weight.
      const int i = s - k + 1 + j;
      const double a = (x - t[i]) / (t[i + k - r] - t[i]);
      for (int c = 0; c < 4; ++c) d[j][c] = (1 - a) * d[j - 1][c] + a * d[j][c];
    }
  // Dividing by the blended weight returns to space: 0.6036 / 0.8536 = 0.7071, the point at 45
  // degrees.
  return UT_Vector3D(d[k - 1][0] / d[k - 1][3], d[k - 1][1] / d[k - 1][3], d[k - 1][2] / d[k - 1][3]);
}

// The rings of a rational quarter circle sit at eighths of the length of the path through
// the node's 32 samples of the curve, each sample the curve's point in space.
TEST_F(ForceCook, RationalQuarterCircleRingsFollowTheCurvesPointsInSpace) {
  GU_Detail &in = connectInput();
  GU_PrimNURBCurve *arc = GU_PrimNURBCurve::build(&in, 3, 3);
  // The middle weight of an exact quarter circle is the cosine of 45 degrees, with the middle
  // control point at the corner (1, 1). Any other weight would give another conic, and the length
  // check on the samples would fail.
  const double w = std::sqrt(0.5);
  const std::vector<UT_Vector4D> cv = {{1, 0, 0, 1}, {1, 1, 0, w}, {0, 1, 0, 1}};
  for (int i = 0; i < 3; ++i) in.setPos4(arc->getPointOffset(i), UT_Vector4(cv[i]));
  force->setInt("force_type", 0, 0, 4);

  // Clamped knots for three points of order 3. They have to describe the same curve as the
  // primitive built above, or the reference would be another path.
  const std::vector<double> knots = {0, 0, 0, 1, 1, 1};
  std::vector<UT_Vector3D> samples;
  std::vector<double> along = {0};
  // j / 31 includes both ends: 32 samples and 31 chords. along[j] is the length of the chords up
  // to sample j, slightly less than the arc's own length.
  for (int j = 0; j < 32; ++j) {
    samples.push_back(deBoorRational(knots, cv, 3, j / 31.0));
    EXPECT_NEAR(samples.back().length(), 1.0, 1e-12) << "the reference lies on the circle";
    if (j > 0) along.push_back(along.back() + (samples[j] - samples[j - 1]).length());
  }
  const std::vector<UT_Vector3F> centres = ringCentres(cook(), 1);
  ASSERT_EQ(centres.size(), 9u);
  for (int k = 0; k <= 8; ++k) {
    const double target = along.back() * k / 8.0;
    // Stops at the second to last sample at the latest, so s + 1 stays valid. For k = 8 the target
    // is the whole length, s is 30 and f is 1, which lands on the last sample.
    size_t s = 0;
    while (s + 2 < samples.size() && along[s + 1] < target) ++s;
    const double f = (target - along[s]) / (along[s + 1] - along[s]);
    // Interpolates along the chord, so an expected centre between two samples lies slightly inside
    // the circle.
    const UT_Vector3D expected = samples[s] + (samples[s + 1] - samples[s]) * f;
    expectNear(centres[k], UT_Vector3F(expected), 2e-6f, std::to_string(k).c_str());
  }
}

TEST_F(ForceCook, ClosedPolygonRingsIgnoreTheClosingEdge) {
  GU_Detail &in = connectInput();
  // The 0 closes the polygon. Without the closing edge the path is 3 long, so ring 4 sits at
  // length 1.5, which is (1, 0.5, 0). Counting that edge would make it 4 long and put ring 4 on
  // the corner (1, 1, 0) and ring 8 back at the origin.
  GU_PrimPoly *square = GU_PrimPoly::build(&in, 4, 0);
  const UT_Vector3 corners[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  for (int i = 0; i < 4; ++i) in.setPos3(square->getPointOffset(i), corners[i]);
  force->setInt("force_type", 0, 0, 4);
  const std::vector<UT_Vector3F> centres = ringCentres(cook(), 1);
  expectNear(centres[4], UT_Vector3F(1, 0.5f, 0), 1e-6f);
  expectNear(centres[8], UT_Vector3F(0, 1, 0), 1e-6f, "the path ends at the last corner");
}

TEST_F(ForceCook, CurveForceWarnings) {
  force->setInt("force_type", 0, 0, 4);
  // No input: an empty output, the first warning, no error.
  const GU_Detail &empty = cook();
  // These checks come before the next cook, because that cook writes to the same detail this
  // reference shows.
  EXPECT_EQ(empty.getNumPoints() + empty.getNumPrimitives(), 0);
  EXPECT_EQ(hdk_test_host::warnings(*force),
            std::vector<std::string>{"Curve Force requires a guide curve connected to Input 0."});
  EXPECT_TRUE(hdk_test_host::errors(*force).empty());
  EXPECT_EQ(empty.findPrimitiveAttribute("ondrix_force_type"), nullptr) << "nothing stamped";

  // Only points: the second warning, the copied points.
  connectInput().appendPointBlock(3);
  const GU_Detail &points = cook();
  EXPECT_EQ(points.getNumPoints(), 3);
  EXPECT_EQ(points.getNumPrimitives(), 0);
  // Comparing the whole list also shows that the first cook's warning is gone and not carried
  // along.
  EXPECT_EQ(hdk_test_host::warnings(*force),
            std::vector<std::string>{
                "Curve Force requires at least one polyline or spline curve primitive on Input 0."});
  EXPECT_TRUE(hdk_test_host::errors(*force).empty());
}

TEST_F(ForceCook, EveryCopiedCurveIsPrimaryWhenTheInputHasOffsetHoles) {
  GU_Detail &in = connectInput();
  for (int i = 0; i < 3; ++i) GU_PrimPoly::build(&in, 2, 1);
  // Removes the first of three polylines together with its points, so the remaining two have
  // indices 0 and 1 but offsets 1 and 2.
  in.destroyPrimitiveOffset(0, true);
  force->setInt("force_type", 0, 0, 4);
  const GU_Detail &gdp = cook();
  // Makes sure that the hole survived the copy; without it, index and offset would agree and the
  // test could not tell them apart.
  ASSERT_EQ(gdp.primitiveOffset(1), 2) << "the copy keeps the hole";
  const GA_ROHandleI isPrimary(gdp.findPrimitiveAttribute("ondrix_force_primary"));
  // Marking offsets 0 and 1 instead of indices 0 and 1 would miss the second curve, at offset 2,
  // and this loop would report it.
  for (GA_Index i = 0; i < gdp.getNumPrimitives(); ++i)
    EXPECT_EQ(isPrimary.get(gdp.primitiveOffset(i)), i < 2 ? 1 : 0) << i;
  const force_input_reader::ForceInput read = force_input_reader::readForceInput(gdp);
  ASSERT_GE(read.curves.size(), 2u);
  EXPECT_TRUE(read.curves[0].accepted && read.curves[1].accepted);
}

TEST_F(ForceCook, SameNamedInputAttributesOfAnotherKindAreReplacedByTheSchema) {
  GU_Detail &in = connectInput();
  GU_PrimPoly::build(&in, 2, 1);
  // Three kinds of clash: text where a float belongs, a table of 32 values instead of 64, and a
  // direction with one component instead of three. Each has to give way to the schema's own
  // attribute.
  GA_RWHandleS(in.addStringTuple(GA_ATTRIB_PRIMITIVE, "ondrix_curve_radius", 1)).set(0, "wide");
  in.addFloatTuple(GA_ATTRIB_PRIMITIVE, "ondrix_curve_lut_global", 32, GA_Defaults(7.0f));
  in.addFloatTuple(GA_ATTRIB_PRIMITIVE, "ondrix_force_dir", 1);
  force->setInt("force_type", 0, 0, 4);
  set("curve_radius", 0.4);
  const GU_Detail &gdp = cook();
  for (const SchemaEntry &e : kCurveSchema) expectSchemaEntry(gdp, e);
  EXPECT_EQ(GA_ROHandleV3(gdp.findPrimitiveAttribute("ondrix_force_dir")).get(0), kY);
  const force_input_reader::ForceInput read = force_input_reader::readForceInput(gdp);
  ASSERT_TRUE(read.curve.taken) << "read as the curve force, not as a plain curve";
  EXPECT_EQ(read.curve.influence_radius, 0.4f);
  EXPECT_TRUE(read.curve.lutBound[0]);
  // The table has to hold the node's ramp from 1 down to 0, not the 7 that the input's table had
  // as its default.
  EXPECT_EQ(read.curve.luts[0][0], 1.0f);
  EXPECT_EQ(read.curve.luts[0][63], 0.0f);
}

}  // namespace
