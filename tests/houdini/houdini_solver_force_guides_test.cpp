// The force guides of input 3 repeated in the solver node's output: copied polylines and
// polygons, sampled splines, colours, shared points, the groups, and the output's own
// content left as it was.
#include <GA/GA_Handle.h>
#include <GA/GA_Iterator.h>
#include <GU/GU_PrimNURBCurve.h>
#include <GU/GU_PrimVDB.h>

#include <vector>

#include "force_input_geometry.h"
#include "houdini_solver_access.h"
#include "houdini_test_support.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;
using force_input_geometry::polyline;

const UT_Vector3F kCopied(0.2f, 0.85f, 1.0f), kSampled(0.62f, 0.4f, 1.0f);

class HoudiniSolverForceGuides : public HoudiniSession {
 protected:
  void SetUp() override {
    HoudiniSession::SetUp();
    node = dynamic_cast<SOP_OndrixSolver *>(create("maelo::ondrix_solver"));
    ASSERT_NE(node, nullptr);
    Access::output(*node).clearAndDestroy();
  }
  GU_Detail &out() { return Access::output(*node); }
  // Adds prim to the input's guide group.
  static void guide(GU_Detail &in, GA_Offset prim) {
    GA_PrimitiveGroup *g = in.findPrimitiveGroup("ondrix_guides");
    (g ? g : in.newPrimitiveGroup("ondrix_guides"))->addOffset(prim);
  }
  // The positions of an output primitive's vertices, and their point offsets.
  std::vector<UT_Vector3F> positions(GA_Index prim) {
    std::vector<UT_Vector3F> p;
    const GA_Primitive *pr = out().getPrimitiveByIndex(prim);
    for (GA_Size v = 0; v < pr->getVertexCount(); ++v) p.push_back(pr->getPos3(v));
    return p;
  }
  UT_Vector3F colour(GA_Offset pt) { return GA_ROHandleV3(out().findFloatTuple(GA_ATTRIB_POINT, "Cd", 3)).get(pt); }

  SOP_OndrixSolver *node = nullptr;
};

TEST_F(HoudiniSolverForceGuides, PolygonsSplinesSharedPointsAndColours) {
  GU_Detail in;
  std::vector<UT_Vector3F> ring;
  for (int i = 0; i < 24; ++i) ring.emplace_back(float(i), 1.0f, 0.0f);
  guide(in, polyline(in, ring, true));
  // Two polylines sharing their middle point.
  const GA_Offset a = polyline(in, {{0, 5, 0}, {1, 5, 0}});
  GU_PrimPoly *b = GU_PrimPoly::build(&in, 2, 1, 0);
  b->setPointOffset(0, in.getPrimitive(a)->getPointOffset(1));
  const GA_Offset end = in.appendPoint();
  in.setPos3(end, UT_Vector3F(2, 6, 0));
  b->setPointOffset(1, end);
  guide(in, a);
  guide(in, b->getMapOffset());
  GU_PrimNURBCurve *open = GU_PrimNURBCurve::build(&in, 4, 4);
  GU_PrimNURBCurve *closed = GU_PrimNURBCurve::build(&in, 4, 4, 1);
  for (int i = 0; i < 4; ++i) {
    in.setPos3(open->getPointOffset(i), UT_Vector3F(float(i), 0, 2));
    in.setPos3(closed->getPointOffset(i), UT_Vector3F(i == 1 || i == 2 ? 1.0f : 0.0f, i >= 2 ? 1.0f : 0.0f, 3));
  }
  guide(in, open->getMapOffset());
  guide(in, closed->getMapOffset());
  polyline(in, {{9, 9, 9}, {8, 8, 8}});  // not a guide

  node->appendInputForceGuides(&in);
  ASSERT_EQ(out().getNumPrimitives(), 5);
  // The closed ring: 25 vertices, the last on the first point.
  const std::vector<UT_Vector3F> r = positions(0);
  ASSERT_EQ(r.size(), 25u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(r[i], ring[i]);
  const GA_Primitive *ringPrim = out().getPrimitiveByIndex(0);
  EXPECT_EQ(ringPrim->getPointOffset(24), ringPrim->getPointOffset(0));
  EXPECT_FALSE(static_cast<const GEO_Face *>(ringPrim)->isClosed());
  // The shared point once.
  EXPECT_EQ(out().getPrimitiveByIndex(1)->getPointOffset(1), out().getPrimitiveByIndex(2)->getPointOffset(0));
  // Splines: 24 samples from the first control point to the last; closed, 25 vertices
  // over 24 samples.
  const std::vector<UT_Vector3F> o = positions(3), c = positions(4);
  ASSERT_EQ(o.size(), 24u);
  EXPECT_EQ(o.front(), UT_Vector3F(0, 0, 2));
  EXPECT_EQ(o.back(), UT_Vector3F(3, 0, 2));
  ASSERT_EQ(c.size(), 25u);
  EXPECT_EQ(out().getPrimitiveByIndex(4)->getPointOffset(24), out().getPrimitiveByIndex(4)->getPointOffset(0));
  // 24 + 3 copied points and 24 + 24 samples; colours without Cd on the input.
  EXPECT_EQ(out().getNumPoints(), 24 + 3 + 48);
  EXPECT_EQ(colour(out().getPrimitiveByIndex(0)->getPointOffset(3)), kCopied);
  EXPECT_EQ(colour(out().getPrimitiveByIndex(3)->getPointOffset(3)), kSampled);
  const GA_PrimitiveGroup *prims = out().findPrimitiveGroup("ondrix_guides");
  ASSERT_NE(prims, nullptr);
  EXPECT_EQ(prims->entries(), 5);

  // With Cd: copied points keep theirs, samples take the curve's first point's.
  GA_RWHandleV3 cd(in.addFloatTuple(GA_ATTRIB_POINT, "Cd", 3));
  for (GA_Iterator it(in.getPointRange()); !it.atEnd(); ++it) cd.set(*it, UT_Vector3F(float(*it), 0.5f, 0.25f));
  out().clearAndDestroy();
  node->appendInputForceGuides(&in);
  EXPECT_EQ(colour(out().getPrimitiveByIndex(0)->getPointOffset(3)), UT_Vector3F(3, 0.5f, 0.25f));
  const float first = float(open->getPointOffset(0));
  EXPECT_EQ(colour(out().getPrimitiveByIndex(3)->getPointOffset(10)), UT_Vector3F(first, 0.5f, 0.25f));
}

// The new points form the point group ondrix_guides, beside particles that keep their
// positions and groups; an input with holes in its point offsets copies its own points.
TEST_F(HoudiniSolverForceGuides, ParticlesStayAndTheGuidePointsAreGrouped) {
  GU_Detail &o = out();
  const GA_Offset particles = o.appendPointBlock(10);
  GA_PointGroup *flip = o.newPointGroup("flip");
  for (int i = 0; i < 10; ++i) {
    o.setPos3(particles + i, UT_Vector3F(float(i), -1, -1));
    flip->addOffset(particles + i);
  }

  GU_Detail in;
  const GA_Offset gone = polyline(in, {{7, 7, 7}, {8, 8, 8}, {9, 9, 9}});
  const GA_Offset kept = polyline(in, {{1, 2, 3}, {4, 5, 6}});
  in.destroyPrimitiveOffset(gone, true);
  guide(in, kept);
  node->appendInputForceGuides(&in);

  ASSERT_EQ(o.getNumPoints(), 12);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(o.getPos3(particles + i), UT_Vector3F(float(i), -1, -1));
  EXPECT_EQ(flip->entries(), 10);
  EXPECT_EQ(positions(0), (std::vector<UT_Vector3F>{{1, 2, 3}, {4, 5, 6}}));
  const GA_PointGroup *guidePoints = o.findPointGroup("ondrix_guides");
  ASSERT_NE(guidePoints, nullptr);
  EXPECT_EQ(guidePoints->entries(), 2);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(guidePoints->containsOffset(particles + i));
  for (GA_Size v = 0; v < 2; ++v) EXPECT_TRUE(guidePoints->containsOffset(o.getPrimitiveByIndex(0)->getPointOffset(v)));
}

TEST_F(HoudiniSolverForceGuides, NothingToCopy) {
  GU_Detail &o = out();
  o.appendPointBlock(3);
  // No input, no group, an empty group: the output stays as it was.
  GU_Detail plain;
  polyline(plain, {{0, 0, 0}, {1, 0, 0}});
  GU_Detail emptyGroup;
  polyline(emptyGroup, {{0, 0, 0}, {1, 0, 0}});
  emptyGroup.newPrimitiveGroup("ondrix_guides");
  const GU_Detail *inputs[] = {nullptr, &plain, &emptyGroup};
  for (const GU_Detail *in : inputs) {
    node->appendInputForceGuides(in);
    EXPECT_EQ(o.getNumPoints(), 3);
    EXPECT_EQ(o.getNumPrimitives(), 0);
    EXPECT_EQ(o.findPointAttribute("Cd"), nullptr);
    EXPECT_EQ(o.findPrimitiveGroup("ondrix_guides"), nullptr);
  }
  // A group of other kinds only: Cd and the empty groups, nothing else.
  GU_Detail others;
  openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
  guide(others, GU_PrimVDB::buildFromGrid(others, grid)->getMapOffset());
  guide(others, polyline(others, {{0, 0, 0}}));
  node->appendInputForceGuides(&others);
  EXPECT_EQ(o.getNumPoints(), 3);
  EXPECT_EQ(o.getNumPrimitives(), 0);
  ASSERT_NE(o.findFloatTuple(GA_ATTRIB_POINT, "Cd", 3), nullptr);
  ASSERT_NE(o.findPrimitiveGroup("ondrix_guides"), nullptr);
  EXPECT_EQ(o.findPrimitiveGroup("ondrix_guides")->entries(), 0);
  EXPECT_EQ(colour(o.pointOffset(0)), UT_Vector3F(1, 1, 1));
}

// A force node's guides copied: its polylines point for point, in their colour.
TEST_F(HoudiniSolverForceGuides, ForceNodeGuidesPointForPoint) {
  for (int type = 0; type < 4; ++type) {
    SCOPED_TRACE(type);
    auto *force = dynamic_cast<SOP_Node *>(hdk_test_host::createNode("maelo::ondrix_force", "force"));
    force->setInt("force_type", 0, 0, type);
    force->setFloat("r", 1, 0, 30);
    OP_Context context(0.0);
    const GU_Detail &in = *force->getCookedGeo(context, 1);
    out().clearAndDestroy();
    node->appendInputForceGuides(&in);
    ASSERT_EQ(out().getNumPrimitives(), in.getNumPrimitives());
    const GA_ROHandleV3 cdIn(in.findFloatTuple(GA_ATTRIB_POINT, "Cd", 3));
    for (GA_Index p = 0; p < in.getNumPrimitives(); ++p) {
      const GA_Primitive &src = *in.getPrimitiveByIndex(p);
      const GA_Primitive &dst = *out().getPrimitiveByIndex(p);
      ASSERT_EQ(dst.getVertexCount(), src.getVertexCount());
      for (GA_Size v = 0; v < src.getVertexCount(); ++v) {
        EXPECT_EQ(dst.getPos3(v), src.getPos3(v));
        EXPECT_EQ(colour(dst.getPointOffset(v)), cdIn.get(src.getPointOffset(v)));
      }
    }
    EXPECT_EQ(out().getNumPoints(), in.getNumPoints());
    hdk_test_host::destroyNode(force);
  }
}

}  // namespace
