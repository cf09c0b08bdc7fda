// Values the solver node derives from its parameters: the masks, the gravity vector, the
// effective domain on worked examples, and the domain guide box.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include <GA/GA_Handle.h>
#include <GEO/GEO_PrimPoly.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimVDB.h>

#include "solver/SOP_OndrixSolver.h"
#include "houdini_solver_access.h"
#include "houdini_test_support.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

// Fixture whose tests set parameters on one solver node and call its evaluators directly,
// comparing the returned masks, vectors and boxes with literal values. Several expectations rest
// on the node's default parameters, so a changed default shows up here as a failure.
class HoudiniSolverDomain : public HoudiniSession {
 protected:
  SOP_OndrixSolver *solver() { return dynamic_cast<SOP_OndrixSolver *>(create("maelo::ondrix_solver")); }
};

// Starts from the default masks, then flips toggles one at a time. The default export mask 0x6BE
// is the sum of the eight attr_ bits in the table below, and attr_vorticity adds the missing 0x40.
TEST_F(HoudiniSolverDomain, Masks) {
  SOP_OndrixSolver *node = solver();
  EXPECT_EQ(node->evalClosedBoundariesMask(0), 63);
  EXPECT_EQ(node->evalWwStatesMask(0), 3);
  EXPECT_EQ(node->evalExportAttrMask(0), 0x6BE);
  node->setInt("attr_vorticity", 0, 0, 1);
  EXPECT_EQ(node->evalExportAttrMask(0), 0x6FE);

  // Clearing five of the six walls takes 1, 2, 4, 16 and 32 out of 63 and leaves 8, which fixes
  // the bit of the wall that is not named here.
  for (const char *wall : {"closed_neg_x", "closed_pos_x", "closed_neg_y", "closed_neg_z", "closed_pos_z"})
    node->setInt(wall, 0, 0, 0);
  EXPECT_EQ(node->evalClosedBoundariesMask(0), 8);  // only +Y

  // Each toggle sets its own bit.
  struct Bit {
    const char *token;
    // Pointer to the evaluator that owns the bit, so one loop can cover all three masks.
    int (SOP_OndrixSolver::*mask)(fpreal64) const;
    int bit;
  } bits[] = {
      {"closed_neg_x", &SOP_OndrixSolver::evalClosedBoundariesMask, 1},
      {"closed_pos_z", &SOP_OndrixSolver::evalClosedBoundariesMask, 32},
      {"ww_enable_spray", &SOP_OndrixSolver::evalWwStatesMask, 4},
      {"attr_v", &SOP_OndrixSolver::evalExportAttrMask, 0x2},
      {"attr_id", &SOP_OndrixSolver::evalExportAttrMask, 0x4},
      {"attr_age", &SOP_OndrixSolver::evalExportAttrMask, 0x8},
      {"attr_life", &SOP_OndrixSolver::evalExportAttrMask, 0x10},
      {"attr_pscale", &SOP_OndrixSolver::evalExportAttrMask, 0x20},
      {"attr_ww_state", &SOP_OndrixSolver::evalExportAttrMask, 0x80},
      {"attr_cd", &SOP_OndrixSolver::evalExportAttrMask, 0x200},
      {"attr_density", &SOP_OndrixSolver::evalExportAttrMask, 0x400},
  };
  for (const Bit &b : bits) {
    // XOR of the mask before and after isolates what changed, so the check holds whether the
    // toggle was on or off, and it also fails if a second bit moves. closed_neg_x goes from off to
    // on here, since it was cleared above, while attr_v goes from on to off. Toggles are not
    // restored; each row compares only with the state just before it.
    const int before = (node->*b.mask)(0);
    node->setInt(b.token, 0, 0, node->evalInt(b.token, 0, 0) ? 0 : 1);
    EXPECT_EQ(before ^ (node->*b.mask)(0), b.bit) << b.token;
  }
}

TEST_F(HoudiniSolverDomain, Gravity) {
  SOP_OndrixSolver *node = solver();
  // The 7s are sentinels: a component the evaluator fails to write would keep its 7 and miss the
  // expected value.
  float g[3] = {7, 7, 7};
  node->evalEffectiveGravity(0, g);
  EXPECT_EQ(g[0], 0.0f);
  EXPECT_EQ(g[1], -9.81f);
  EXPECT_EQ(g[2], 0.0f);
  node->setFloat("gravity", 0, 0, 1.5);
  node->setFloat("gravity", 1, 0, -3.25);
  node->setFloat("gravity", 2, 0, 0.1);
  node->evalEffectiveGravity(0, g);
  EXPECT_EQ(g[0], 1.5f);
  EXPECT_EQ(g[1], -3.25f);
  // The parameter is set from the double 0.1, so exact equality with 0.1f requires a plain
  // narrowing to float.
  EXPECT_EQ(g[2], 0.1f);
  // The vector parameters keep 1.5, -3.25 and 0.1, so the zeros must come from the switch, and
  // they must overwrite what g still holds from the previous call.
  node->setInt("enable_gravity", 0, 0, 0);
  node->evalEffectiveGravity(0, g);
  for (float c : g) EXPECT_EQ(c, 0.0f);
}

// Results of one domain evaluation. The flags tell which rule produced the box, not how the
// toggles are set: autofit stays false when auto-fit is on but no input contributes.
struct Domain {
  float lo[3], hi[3];
  bool autofit, custom;
};

// Runs computeEffectiveDomain at time 0 with the given inputs, where null stands for an
// unconnected one. Bounds start at -7 and both flags at true, so an output left unwritten shows up
// wherever a case expects something else.
Domain domainOf(const SOP_OndrixSolver &node, const GU_Detail *source, const GU_Detail *collider,
                const GU_Detail *sink) {
  Domain d;
  d.autofit = d.custom = true;
  std::fill(d.lo, d.lo + 3, -7.0f);
  std::fill(d.hi, d.hi + 3, -7.0f);
  node.computeEffectiveDomain(0.0, source, collider, sink, d.lo, d.hi, d.autofit, d.custom);
  return d;
}

// Compares bounds within 1e-6, because padding and widening involve float rounding, but the flags
// exactly.
void expectDomain(const Domain &d, UT_Vector3 lo, UT_Vector3 hi, bool autofit, bool custom) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(d.lo[i], lo[i], 1e-6f) << "min " << i;
    EXPECT_NEAR(d.hi[i], hi[i], 1e-6f) << "max " << i;
  }
  EXPECT_EQ(d.autofit, autofit);
  EXPECT_EQ(d.custom, custom);
}

// The cases build on each other: every parameter set here stays in force for the following ones,
// so reordering them changes the expected boxes.
TEST_F(HoudiniSolverDomain, EffectiveDomainWorkedExamples) {
  SOP_OndrixSolver *node = solver();
  const auto plane = pointsDetail({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}});
  const auto sink = boxDetail({3, 0, 0}, {4, 1, 1});
  const auto empty = std::make_unique<GU_Detail>();

  SCOPED_TRACE("no inputs");
  expectDomain(domainOf(*node, nullptr, nullptr, nullptr), {0, 0, 0}, {2, 1.5f, 2}, false, false);
  node->setInt("domain_autofit", 0, 0, 1);
  expectDomain(domainOf(*node, nullptr, nullptr, nullptr), {0, 0, 0}, {2, 1.5f, 2}, false, false);
  // Connected but empty details must give the same result as null ones.
  expectDomain(domainOf(*node, empty.get(), empty.get(), empty.get()), {0, 0, 0}, {2, 1.5f, 2}, false, false);

  // A flat input is widened to four cells, never below 0.1 m.
  node->setFloat("domain_fit_padding", 0, 0, 0.0);
  // The plane has no height, so y is widened about 0 to 0.12, which is four cells at the default
  // dx of 0.03.
  expectDomain(domainOf(*node, plane.get(), nullptr, nullptr), {0, -0.06f, 0}, {1, 0.06f, 1}, true, false);
  // Four cells are now only 0.04, so the 0.1 floor applies and y becomes -0.05 to 0.05.
  node->setFloat("dx", 0, 0, 0.01);
  expectDomain(domainOf(*node, plane.get(), nullptr, nullptr), {0, -0.05f, 0}, {1, 0.05f, 1}, true, false);
  node->setFloat("domain_fit_padding", 0, 0, 0.2);
  // Padding comes before the minimum extent: y is already 0.4 high after padding and is not
  // widened further. Widening first would have given -0.25 to 0.25.
  expectDomain(domainOf(*node, plane.get(), nullptr, nullptr), {-0.2f, -0.2f, -0.2f}, {1.2f, 0.2f, 1.2f}, true,
               false);

  // The sink counts only while it is enabled.
  node->setFloat("domain_fit_padding", 0, 0, 0.0);
  // The union of both boxes spans x 0 to 4 across the gap between them, and the sink's height of 1
  // means y needs no widening.
  expectDomain(domainOf(*node, plane.get(), nullptr, sink.get()), {0, 0, 0}, {4, 1, 1}, true, false);
  node->setInt("enable_sink", 0, 0, 0);
  expectDomain(domainOf(*node, plane.get(), nullptr, sink.get()), {0, -0.05f, 0}, {1, 0.05f, 1}, true, false);
  // A collider counts like the source.
  expectDomain(domainOf(*node, nullptr, sink.get(), nullptr), {3, 0, 0}, {4, 1, 1}, true, false);

  // Custom domain: the fallback of an auto-fit without inputs, beaten by one with inputs.
  node->setInt("domain_custom", 0, 0, 1);
  // The box is centre plus and minus half the size: in y, 1 - 2/2 = 0 and 1 + 2/2 = 2.
  const double size[3] = {1, 2, 3}, centre[3] = {0, 1, 0};
  for (int i = 0; i < 3; ++i) {
    node->setFloat("domain_size", i, 0, size[i]);
    node->setFloat("domain_center", i, 0, centre[i]);
  }
  expectDomain(domainOf(*node, nullptr, nullptr, nullptr), {-0.5f, 0, -1.5f}, {0.5f, 2, 1.5f}, false, true);
  // The custom flag is false although domain_custom is on, because the fitted box won.
  expectDomain(domainOf(*node, plane.get(), nullptr, nullptr), {0, -0.05f, 0}, {1, 0.05f, 1}, true, false);
  node->setInt("domain_autofit", 0, 0, 0);
  expectDomain(domainOf(*node, plane.get(), nullptr, nullptr), {-0.5f, 0, -1.5f}, {0.5f, 2, 1.5f}, false, true);
}

TEST_F(HoudiniSolverDomain, InputReachingInfinityDoesNotContribute) {
  SOP_OndrixSolver *node = solver();
  node->setInt("domain_autofit", 0, 0, 1);
  node->setFloat("domain_fit_padding", 0, 0, 0.0);
  const float inf = std::numeric_limits<float>::infinity();
  // Only one coordinate is infinite, yet the whole detail is dropped, including its finite point
  // at the origin. Otherwise the combined box below would start at x = 0 instead of 3.
  const auto wild = pointsDetail({{0, 0, 0}, {1, inf, 1}});
  const auto sink = boxDetail({3, 0, 0}, {4, 1, 1});
  // Alone it leaves the fallback rules; beside a finite input that input alone counts.
  expectDomain(domainOf(*node, wild.get(), nullptr, nullptr), {0, 0, 0}, {2, 1.5f, 2}, false, false);
  expectDomain(domainOf(*node, wild.get(), nullptr, sink.get()), {3, 0, 0}, {4, 1, 1}, true, false);
  node->setInt("domain_custom", 0, 0, 1);
  // The default custom size and centre describe the same box as the plain fallback, so only the
  // flag tells the two apart.
  expectDomain(domainOf(*node, wild.get(), nullptr, nullptr), {0, 0, 0}, {2, 1.5f, 2}, false, true);
}

// A detail whose only primitive is a volume with one active voxel at (1, 1, 1).
std::unique_ptr<GU_Detail> volumeDetail() {
  auto gdp = std::make_unique<GU_Detail>();
  openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create(0.0f);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
  // With a voxel size of 0.1, index 10 lies at 1.0 in world space. Setting the value also makes
  // the voxel active.
  grid->tree().setValue(openvdb::Coord(10, 10, 10), 1.0f);
  GU_PrimVDB::buildFromGrid(*gdp, grid);
  return gdp;
}

TEST_F(HoudiniSolverDomain, ColliderWithoutPointsTakesPartSourceWithoutPointsDoesNot) {
  SOP_OndrixSolver *node = solver();
  node->setInt("domain_autofit", 0, 0, 1);
  node->setFloat("domain_fit_padding", 0, 0, 0.0);
  const auto volume = volumeDetail();
  ASSERT_EQ(volume->getNumPoints(), 1) << "a volume's own point, as on the host";
  // The voxel spans 0.95..1.05 (the volume's own point at the origin is not part of the
  // box); the minimum extent 0.12 widens it about its centre.
  expectDomain(domainOf(*node, nullptr, volume.get(), nullptr), {0.94f, 0.94f, 0.94f}, {1.06f, 1.06f, 1.06f}, true,
               false);
  GU_Detail pointless;
  // Builds a three-vertex polygon without appending points, giving a detail that has a primitive
  // but nothing to measure. Passed as source and sink, it must leave the fallback in place.
  GU_PrimPoly::build(&pointless, 3, 0, 0);
  ASSERT_EQ(pointless.getNumPoints(), 0);
  expectDomain(domainOf(*node, &pointless, nullptr, &pointless), {0, 0, 0}, {2, 1.5f, 2}, false, false);
}

// Adds helpers that draw the guide box without a cook: bounds are written straight into the node
// and the result is read from its output detail.
class HoudiniDomainBox : public HoudiniSolverDomain {
 protected:
  // The box (lo, hi) appended to the node's output.
  GU_Detail &drawBox(SOP_OndrixSolver &node, UT_Vector3 lo, UT_Vector3 hi) {
    // appendDomainGuideBox takes no arguments, so the bounds have to be stored in the node before
    // it is called.
    for (int i = 0; i < 3; ++i) Access::domainMin(node)[i] = lo[i], Access::domainMax(node)[i] = hi[i];
    node.appendDomainGuideBox();
    return Access::output(node);
  }
  // Checks the 8 corners from point pointBase and the 12 edges from primitive primBase.
  void expectBox(const GU_Detail &gdp, GA_Index pointBase, GA_Index primBase, UT_Vector3 lo, UT_Vector3 hi) {
    // Corners 0 to 3 go round the bottom at lo y and 4 to 7 round the top in the same order, so
    // corner i + 4 sits directly above corner i.
    const UT_Vector3 corners[8] = {{lo[0], lo[1], lo[2]}, {hi[0], lo[1], lo[2]}, {hi[0], lo[1], hi[2]},
                                   {lo[0], lo[1], hi[2]}, {lo[0], hi[1], lo[2]}, {hi[0], hi[1], lo[2]},
                                   {hi[0], hi[1], hi[2]}, {lo[0], hi[1], hi[2]}};
    // Totals are compared, so stray points or primitives after the box fail as well. These asserts
    // also guard the index lookups below.
    ASSERT_EQ(gdp.getNumPoints(), pointBase + 8);
    ASSERT_EQ(gdp.getNumPrimitives(), primBase + 12);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(gdp.getPos3(gdp.pointOffset(pointBase + i)), corners[i]) << "corner " << i;
    // Four bottom edges, four top edges, then the four uprights. Order and direction are both
    // checked.
    const int edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                              {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (int e = 0; e < 12; ++e) {
      const auto *poly = dynamic_cast<const GEO_PrimPoly *>(gdp.getPrimitiveByIndex(primBase + e));
      ASSERT_NE(poly, nullptr) << "edge " << e;
      EXPECT_FALSE(poly->isClosed());
      ASSERT_EQ(poly->getVertexCount(), 2);
      EXPECT_EQ(poly->getPointIndex(0), pointBase + edges[e][0]) << "edge " << e;
      EXPECT_EQ(poly->getPointIndex(1), pointBase + edges[e][1]) << "edge " << e;
    }
  }
};

TEST_F(HoudiniDomainBox, CornersEdgesAndGroupOnAnEmptyOutput) {
  SOP_OndrixSolver *node = solver();
  GU_Detail &gdp = Access::output(*node);
  // Taken before drawing, since the new corners must change the data id of P; readers that cache
  // by id would otherwise keep stale positions.
  const GA_DataId pBefore = gdp.getP()->getDataId();
  drawBox(*node, {0, 0, 0}, {2, 1.5f, 2});
  expectBox(gdp, 0, 0, {0, 0, 0}, {2, 1.5f, 2});
  EXPECT_EQ(gdp.findPointAttribute("Cd"), nullptr);
  const GA_PrimitiveGroup *group = gdp.findPrimitiveGroup("ondrix_domain_box");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->entries(), 12);
  EXPECT_NE(gdp.getP()->getDataId(), pBefore);
}

TEST_F(HoudiniDomainBox, AppendsAfterExistingGeometryAndColoursOnlyAColouredOutput) {
  SOP_OndrixSolver *node = solver();
  GU_Detail &gdp = Access::output(*node);
  GA_Offset first = gdp.appendPointBlock(3);
  GA_RWHandleV3 cd(gdp.addFloatTuple(GA_ATTRIB_POINT, "Cd", 3));
  for (int i = 0; i < 3; ++i) cd.set(first + i, UT_Vector3(1, 0, 0));
  // Built without points of its own and then wired to the block above, so the detail holds exactly
  // 3 points and 1 primitive. Those are the bases passed to expectBox.
  GEO_PrimPoly::build(&gdp, 3, false, false);
  for (int i = 0; i < 3; ++i) static_cast<GEO_PrimPoly *>(gdp.getPrimitiveByIndex(0))->setPointOffset(i, first + i);
  GA_PrimitiveGroup *group = gdp.newPrimitiveGroup("mine");
  group->addOffset(gdp.primitiveOffset(0));
  // The two ids must behave differently: Cd gains values for the corners and has to change, while
  // the membership of "mine" stays the same and its id must too.
  const GA_DataId cdBefore = cd->getDataId(), groupBefore = group->getDataId();

  drawBox(*node, {-1, 2, -3}, {1, 4, 3});
  expectBox(gdp, 3, 1, {-1, 2, -3}, {1, 4, 3});
  GA_ROHandleV3 colours(gdp.findPointAttribute("Cd"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(colours.get(gdp.pointOffset(i)), UT_Vector3(1, 0, 0));
  for (int i = 3; i < 11; ++i) EXPECT_EQ(colours.get(gdp.pointOffset(i)), UT_Vector3(0.35f, 0.75f, 0.95f));
  EXPECT_NE(cd->getDataId(), cdBefore);
  EXPECT_EQ(group->entries(), 1);
  EXPECT_EQ(group->getDataId(), groupBefore);
  const GA_PrimitiveGroup *box = gdp.findPrimitiveGroup("ondrix_domain_box");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->entries(), 12);
  EXPECT_FALSE(box->containsOffset(gdp.primitiveOffset(0)));
  // The corners, and only they, are guide points that particle readers pass over.
  const GA_PointGroup *guides = gdp.findPointGroup("ondrix_guides");
  ASSERT_NE(guides, nullptr);
  EXPECT_EQ(guides->entries(), 8);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(guides->containsOffset(gdp.pointOffset(i)), i >= 3) << i;
}

TEST_F(HoudiniDomainBox, ExistingGroupLeavesTheEdgesUngroupedAndAFlatBoxStillHasTwelveEdges) {
  SOP_OndrixSolver *node = solver();
  GU_Detail &gdp = Access::output(*node);
  // An existing group of this name must survive untouched: same object, no members added and an
  // unchanged data id.
  GA_PrimitiveGroup *existing = gdp.newPrimitiveGroup("ondrix_domain_box");
  const GA_DataId before = existing->getDataId();
  // With lo equal to hi all eight corners coincide, yet they must stay separate points joined by
  // twelve zero-length edges.
  drawBox(*node, {1, 1, 1}, {1, 1, 1});
  expectBox(gdp, 0, 0, {1, 1, 1}, {1, 1, 1});
  EXPECT_EQ(gdp.findPrimitiveGroup("ondrix_domain_box"), existing);
  EXPECT_EQ(existing->entries(), 0);
  EXPECT_EQ(existing->getDataId(), before);
}

}  // namespace
