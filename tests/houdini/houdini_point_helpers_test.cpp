// The shared point helpers: extraction of positions, velocities and radii in index order,
// which attributes count, and the nearest-point magnitude transfer against a brute-force
// search in double precision on one and on eight threads.
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <GA/GA_ElementGroup.h>
#include <GU/GU_PrimPoly.h>

#include "common/OndrixPointHelpers.h"
#include "houdini_test_support.h"

namespace {

using namespace Maelo_Ondrix;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies into a std::vector, which gtest can compare and print as a whole.
std::vector<float> toVector(const UT_Array<float> &a) { return std::vector<float>(a.data(), a.data() + a.size()); }

// Points at (i, 2i, 3i) for i < n.
void addPoints(GU_Detail &gdp, int n) {
  // A single block gives consecutive offsets, so first + i is point i. The tests that write
  // attributes at offsets 0 to 4 rely on a new detail starting at 0.
  const GA_Offset first = gdp.appendPointBlock(n);
  for (int i = 0; i < n; ++i) gdp.setPos3(first + i, UT_Vector3(float(i), float(2 * i), float(3 * i)));
}

// Runs the extraction on outputs that are wrong beforehand: a stale position and both flags true.
// The helper therefore has to set every output itself, also when it has nothing to read.
struct Extracted {
  UT_Array<float> pos, vel, pscale;
  bool hasVel = true, hasPscale = true;
  explicit Extracted(const GU_Detail *gdp) {
    pos.append(9.0f);  // stale content is dropped
    extractGenericPointsParallel(gdp, pos, vel, pscale, hasVel, hasPscale);
  }
};

class HoudiniPointHelpers : public HoudiniSession {
 protected:
  void TearDown() override {
    // The thread count belongs to the host and not to a test, and the brute-force test leaves it
    // at 8. Putting it back here keeps it from reaching the tests that follow.
    hdk_test_host::setThreadCount(0);
    HoudiniSession::TearDown();
  }
};

// The cases fix the rule for shapes: v counts from three components on and pscale from one.
// Surplus components are ignored, and the storage type does not matter.
TEST_F(HoudiniPointHelpers, ExtractionTakesOnlyAttributesOfTheRightShape) {
  struct Case {
    const char *name;
    int vComponents;  // 0: no v
    GA_Storage vStorage;
    int pscaleComponents;
    GA_Storage pscaleStorage;
    bool wantVel, wantPscale;
  };
  const Case cases[] = {
      {"no attributes", 0, GA_STORE_REAL32, 0, GA_STORE_REAL32, false, false},
      {"v of three floats and pscale", 3, GA_STORE_REAL32, 1, GA_STORE_REAL32, true, true},
      {"v of two components is absent", 2, GA_STORE_REAL32, 0, GA_STORE_REAL32, false, false},
      {"v of four doubles gives its first three", 4, GA_STORE_REAL64, 0, GA_STORE_REAL32, true, false},
      {"integer v and pscale are read as floats", 3, GA_STORE_INT32, 1, GA_STORE_INT32, true, true},
      {"pscale of two components gives its first", 0, GA_STORE_REAL32, 2, GA_STORE_REAL32, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GU_Detail gdp;
    addPoints(gdp, 5);
    auto add = [&](const char *name, int components, GA_Storage storage) {
      GA_Attribute *a = storage == GA_STORE_INT32 ? gdp.addIntTuple(GA_ATTRIB_POINT, name, components)
                                                  : gdp.addFloatTuple(GA_ATTRIB_POINT, name, components,
                                                                      GA_Defaults(0.0), nullptr, nullptr, storage);
      // A double handle writes to integer, float and double storage alike, so one loop fills every
      // case. Component k of point i gets 10i + k + 1, which makes point 2 of v 21, 22, 23.
      GA_RWHandleD h(a);
      for (GA_Offset off = 0; off < 5; ++off)
        for (int k = 0; k < components; ++k) h.set(off, k, 10.0 * double(off) + k + 1);
    };
    if (c.vComponents) add("v", c.vComponents, c.vStorage);
    if (c.pscaleComponents) add("pscale", c.pscaleComponents, c.pscaleStorage);

    const Extracted e(&gdp);
    ASSERT_EQ(e.pos.size(), 15);
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(e.pos[3 * i + k], float((k + 1) * i));
    EXPECT_EQ(e.hasVel, c.wantVel);
    EXPECT_EQ(e.hasPscale, c.wantPscale);
    // An attribute that does not count must leave its array empty, not filled with zeros.
    ASSERT_EQ(e.vel.size(), c.wantVel ? 15 : 0);
    ASSERT_EQ(e.pscale.size(), c.wantPscale ? 5 : 0);
    // Element 7 belongs to point 2, component 1, and must be 20 + 1 + 1 = 22. With the
    // four-component v a wrong stride would bring in each point's fourth value, such as 24, and
    // shift all that follow.
    for (int i = 0; i < e.vel.size(); ++i) EXPECT_EQ(e.vel[i], 10.0f * float(i / 3) + float(i % 3) + 1.0f);
    for (int i = 0; i < e.pscale.size(); ++i) EXPECT_EQ(e.pscale[i], 10.0f * float(i) + 1.0f);
  }

  // Without geometry or points: nothing, both flags false.
  GU_Detail empty;
  for (const GU_Detail *gdp : {static_cast<const GU_Detail *>(nullptr), static_cast<const GU_Detail *>(&empty)}) {
    const Extracted e(gdp);
    // The sum also covers the stale position, which has to be dropped even when there is no
    // geometry.
    EXPECT_EQ(e.pos.size() + e.vel.size() + e.pscale.size(), 0);
    EXPECT_FALSE(e.hasVel);
    EXPECT_FALSE(e.hasPscale);
  }
}

// Point i of the arrays is the point of index i, also when destroyed points left holes in
// the offsets.
TEST_F(HoudiniPointHelpers, ExtractionFollowsPointIndicesNotOffsets) {
  GU_Detail gdp;
  GU_PrimPoly *first = GU_PrimPoly::build(&gdp, 3, 0, 1);
  GU_PrimPoly::build(&gdp, 3, 0, 1);
  GA_RWHandleF pscale(gdp.addFloatTuple(GA_ATTRIB_POINT, "pscale", 1));
  for (GA_Offset off = 0; off < 6; ++off) {
    gdp.setPos3(off, UT_Vector3(float(off), 0.0f, 0.0f));
    pscale.set(off, float(off) * 0.5f);
  }
  // The two triangles share no points. Destroying the first with its points leaves offsets 0 to 2
  // unused, so index 0 is now offset 3.
  ASSERT_TRUE(gdp.destroyPrimitive(*first, true));
  ASSERT_EQ(gdp.getNumPoints(), 3);
  ASSERT_EQ(gdp.pointOffset(0), 3);
  const Extracted e(&gdp);
  // The arrays are packed by index. Writing by offset would put the first point at element 9 of an
  // array that has only 9.
  EXPECT_EQ(toVector(e.pos), (std::vector<float>{3, 0, 0, 4, 0, 0, 5, 0, 0}));
  EXPECT_EQ(toVector(e.pscale), (std::vector<float>{1.5f, 2.0f, 2.5f}));
}

// The solver node's guide points (the point group ondrix_guides) are no particles: both
// helpers pass over them.
TEST_F(HoudiniPointHelpers, GuidePointsAreNotRead) {
  GU_Detail gdp;
  addPoints(gdp, 5);
  GA_RWHandleF speed(gdp.addFloatTuple(GA_ATTRIB_POINT, "speed", 1));
  for (GA_Offset off = 0; off < 5; ++off) speed.set(off, 10.0f * off);
  GA_PointGroup *guides = gdp.newPointGroup("ondrix_guides");
  guides->addOffset(1);
  guides->addOffset(3);
  const Extracted e(&gdp);
  EXPECT_EQ(toVector(e.pos), (std::vector<float>{0, 0, 0, 2, 4, 6, 4, 8, 12}));
  // The query at point 1 finds point 0 or 2 (equally near), never the guide itself.
  const float query[3] = {1, 2, 3};
  UT_Array<float> out;
  ASSERT_TRUE(transferNearestAttrMagnitudeFromGdp(1, query, &gdp, "speed", out));
  // Both neighbours are at squared distance 14, so either may win. A result of 10 would be the
  // guide's own speed, at distance 0.
  EXPECT_TRUE(out[0] == 0.0f || out[0] == 20.0f) << out[0];
  // Only guides: nothing to read.
  guides->addOffset(0);
  guides->addOffset(2);
  guides->addOffset(4);
  const Extracted none(&gdp);
  EXPECT_EQ(none.pos.size(), 0);
  // With all five points in the group the transfer must refuse, just as it does for a detail
  // without points.
  EXPECT_FALSE(transferNearestAttrMagnitudeFromGdp(1, query, &gdp, "speed", out));
}

TEST_F(HoudiniPointHelpers, TransferCasesGiveTheNearestPointsMagnitude) {
  // Sources at x = 0, 10, 20, 30 with v, a two-component attribute and a scalar.
  GU_Detail gdp;
  const GA_Offset first = gdp.appendPointBlock(4);
  GA_RWHandleV3 v(gdp.addFloatTuple(GA_ATTRIB_POINT, "v", 3));
  GA_RWHandleF pair(gdp.addFloatTuple(GA_ATTRIB_POINT, "pair", 2));
  GA_RWHandleF scalar(gdp.addFloatTuple(GA_ATTRIB_POINT, "scalar", 1));
  // The lengths are 5, 0, infinity and 2. The infinite one must come out as 0, so that it cannot
  // spread into the result.
  const UT_Vector3 vectors[] = {UT_Vector3(3, 4, 0), UT_Vector3(0, 0, 0), UT_Vector3(kInf, 0, 0),
                                UT_Vector3(0, 0, -2)};
  const float pairs[] = {-7.0f, 2.0f, kNaN, 1.0f};
  for (int i = 0; i < 4; ++i) {
    gdp.setPos3(first + i, UT_Vector3(10.0f * i, 0, 0));
    v.set(first + i, vectors[i]);
    pair.set(first + i, 0, pairs[i]);
    // The second component is large on purpose: if the length of the pair were taken, the first
    // result would be about 100 and not 7.
    pair.set(first + i, 1, 100.0f);
    scalar.set(first + i, -float(i));
  }
  // Queries near each source, then one at a non-finite position.
  const std::vector<float> queries = {1, 0, 0, 9, 1, 0, 21, 0, -1, 29, 0, 0, kNaN, 0, 0};
  // The number of queries, not of floats; the array holds three floats for each. The fifth query
  // has a NaN coordinate and gets 0 in every case.
  const int64 n = 5;

  struct Case {
    const char *attr;
    std::vector<float> want;  // per query
    bool ran;
  };
  const Case cases[] = {
      {"v", {5, 0, 0, 2, 0}, true},          // zero and infinite vectors give 0
      {"pair", {7, 2, 0, 1, 0}, true},       // two components: the first, as a scalar
      {"scalar", {0, 1, 2, 3, 0}, true},     // absolute value
      {"missing", {0, 0, 0, 0, 0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.attr);
    UT_Array<float> out;
    // The output is compared even when the call returns false, because a missing attribute must
    // still give one zero per query.
    EXPECT_EQ(transferNearestAttrMagnitudeFromGdp(n, queries.data(), &gdp, c.attr, out), c.ran);
    EXPECT_EQ(toVector(out), c.want);
  }

  // Refusals: zeros for count queries, nothing for a count below 1.
  GU_Detail noPoints;
  UT_Array<float> out;
  // Each refusal lacks one thing: the queries, the detail, the attribute name or the points. None
  // may leave the output at another size than the count, so a caller can index it without looking
  // at the result.
  EXPECT_FALSE(transferNearestAttrMagnitudeFromGdp(n, nullptr, &gdp, "v", out));
  EXPECT_EQ(toVector(out), std::vector<float>(5, 0.0f));
  EXPECT_FALSE(transferNearestAttrMagnitudeFromGdp(n, queries.data(), nullptr, "v", out));
  EXPECT_FALSE(transferNearestAttrMagnitudeFromGdp(n, queries.data(), &gdp, nullptr, out));
  EXPECT_FALSE(transferNearestAttrMagnitudeFromGdp(n, queries.data(), &noPoints, "v", out));
  EXPECT_EQ(out.size(), 5);
  EXPECT_FALSE(transferNearestAttrMagnitudeFromGdp(0, queries.data(), &gdp, "v", out));
  // A count of 0 must also clear the five zeros left by the calls before.
  EXPECT_EQ(out.size(), 0);

  // A point at a non-finite position is never the nearest; without finite points nothing runs.
  gdp.setPos3(first, UT_Vector3(kNaN, 0, 0));
  // The query at x = 1 was nearest to the source at 0. With that one at NaN the next is x = 10,
  // whose scalar -1 gives 1.
  ASSERT_TRUE(transferNearestAttrMagnitudeFromGdp(1, queries.data(), &gdp, "scalar", out));
  EXPECT_EQ(out[0], 1.0f);
  for (int i = 1; i < 4; ++i) gdp.setPos3(first + i, UT_Vector3(0, kInf, 0));
  EXPECT_FALSE(transferNearestAttrMagnitudeFromGdp(1, queries.data(), &gdp, "scalar", out));
  // The output held 1 from the successful call, so this shows that a refusal overwrites old
  // results.
  EXPECT_EQ(out[0], 0.0f);
}

TEST_F(HoudiniPointHelpers, TransferAgreesWithBruteForceOnOneAndEightThreads) {
  // A fixed seed gives the same cloud and queries on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> coord(-5.0f, 5.0f), comp(-3.0f, 3.0f);
  const int sources = 20000, queryCount = 3000;
  GU_Detail gdp;
  const GA_Offset first = gdp.appendPointBlock(sources);
  GA_RWHandleV3 vort(gdp.addFloatTuple(GA_ATTRIB_POINT, "vorticity", 3));
  std::vector<UT_Vector3D> pos(sources);
  std::vector<double> mag(sources);
  for (int i = 0; i < sources; ++i) {
    const UT_Vector3 p(coord(rng), coord(rng), coord(rng)), w(comp(rng), comp(rng), comp(rng));
    gdp.setPos3(first + i, p);
    vort.set(first + i, w);
    pos[i] = UT_Vector3D(p.x(), p.y(), p.z());
    // Computed in double from the same floats the detail stores, so the reference adds almost no
    // rounding of its own.
    mag[i] = std::sqrt(double(w.x()) * w.x() + double(w.y()) * w.y() + double(w.z()) * w.z());
  }
  std::vector<float> queries(3 * queryCount);
  // The factor stretches the range from -5..5 to -6..6.
  for (float &q : queries) q = 1.2f * coord(rng);  // some queries lie outside the cloud
  std::vector<double> want(queryCount);
  for (int q = 0; q < queryCount; ++q) {
    double best = 1e300;
    // 20000 sources times 3000 queries are 60 million distances. They are computed once, ahead of
    // the loop over the thread counts, and serve both runs.
    for (int i = 0; i < sources; ++i) {
      const double dx = pos[i].x() - queries[3 * q], dy = pos[i].y() - queries[3 * q + 1],
                   dz = pos[i].z() - queries[3 * q + 2];
      const double d = dx * dx + dy * dy + dz * dz;
      if (d < best) {
        best = d;
        want[q] = mag[i];
      }
    }
  }
  // Both runs are held against the same reference, so a result that depends on how the queries are
  // divided among threads shows at 8.
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    hdk_test_host::setThreadCount(threads);
    UT_Array<float> out;
    ASSERT_TRUE(transferNearestAttrMagnitudeFromGdp(queryCount, queries.data(), &gdp, "vorticity", out));
    ASSERT_EQ(out.size(), queryCount);
    // The tolerance is relative, to allow for single precision in the helper. The longest vector
    // is about 5.2, so at most about 0.00005 is allowed, far less than two random sources usually
    // differ by.
    for (int q = 0; q < queryCount; ++q) ASSERT_NEAR(out[q], want[q], 1e-5 * want[q]) << "query " << q;
  }
}

}  // namespace
