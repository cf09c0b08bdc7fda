// The shared geometry extraction: the VDB collider samplers checked against OpenVDB's own box
// sampler and against analytic distances, their per-cell rules, and the choice of distance and
// velocity grids from a detail's VDB primitives.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/MeshToVolume.h>
#include "openvdb_grid_instances.h"
#include "triangle_chunk_scene.h"

#include <hdk_test_host/test_host.h>
#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimNURBCurve.h>
#include <GU/GU_PrimPacked.h>
#include <GU/GU_PrimPoly.h>
#include <GU/GU_PrimPolySoup.h>
#include <GU/GU_PrimRBezCurve.h>
#include <GU/GU_PrimVDB.h>
#include <GU/GU_PrimVolume.h>

#include "common/OndrixGdpExtraction.h"

using namespace Maelo_Ondrix;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A dense target grid.
struct Target {
  // The lower corner of the grid, not the first cell centre, which lies half a cell further in on
  // each axis.
  float origin[3];
  float dx;
  int n[3];
  // The first factor is widened before multiplying, so the whole product is computed as size_t.
  size_t count() const { return size_t(n[0]) * n[1] * n[2]; }
  openvdb::Vec3d centre(int i, int j, int k) const {
    // Computed in double from the float origin and spacing, so the reference position takes no
    // extra float rounding.
    return openvdb::Vec3d(double(origin[0]) + (i + 0.5) * dx, double(origin[1]) + (j + 0.5) * dx,
                          double(origin[2]) + (k + 0.5) * dx);
  }
};

// Calls fn(index, centre) for every cell in storage order.
template <typename Fn>
void forCells(const Target &t, Fn fn) {
  // x runs fastest, then y, then z: the index is i + nx * (j + ny * k). In a 24 x 20 x 16 grid
  // cell (1, 2, 3) is 1 + 24 * (2 + 20 * 3) = 1489.
  size_t index = 0;
  for (int k = 0; k < t.n[2]; ++k)
    for (int j = 0; j < t.n[1]; ++j)
      for (int i = 0; i < t.n[0]; ++i, ++index) fn(index, t.centre(i, j, k));
}

// Offset, non-unit voxel, rotated: the transform of the box-sampler comparison.
openvdb::math::Transform::Ptr rotatedTransform() {
  // The translation comes last, so it is a plain world offset that the rotations do not turn. With
  // three rotations, a step along one target axis moves along all index axes at once.
  auto xform = openvdb::math::Transform::createLinearTransform(0.037);
  xform->postRotate(0.4, openvdb::math::X_AXIS);
  xform->postRotate(-0.7, openvdb::math::Y_AXIS);
  xform->postRotate(0.2, openvdb::math::Z_AXIS);
  xform->postTranslate(openvdb::Vec3d(0.11, -0.07, 0.05));
  return xform;
}

// Draws one grid value with components between -0.5 and 0.5, for scalar and vector types alike.
template <typename T>
T randomValue(std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  // Decided at compile time, because a scalar type cannot be built from three arguments. The three
  // draws may happen in either order; the sampler and its reference read the same grid, so that
  // does not matter.
  if constexpr (openvdb::VecTraits<T>::IsVec)
    return T(u(rng), u(rng), u(rng));
  else
    return T(u(rng));
}

// A grid of random values over index box [-12, 18]^3 (the target reaches beyond it, where
// the background is sampled), with the rotated transform.
template <typename GridT>
typename GridT::Ptr randomGrid(unsigned seed) {
  // The background 0.7 lies outside the range of the random voxels, so a sample taken wholly
  // outside the box differs clearly from one inside.
  typedef typename GridT::ValueType V;
  auto grid = GridT::create(V(0.7));
  grid->setTransform(rotatedTransform());
  // A fixed seed gives the same grid on each run, so a failing cell can be found again.
  std::mt19937 rng(seed);
  auto acc = grid->getAccessor();
  for (int i = -12; i <= 18; ++i)
    for (int j = -12; j <= 18; ++j)
      for (int k = -12; k <= 18; ++k) acc.setValue(openvdb::Coord(i, j, k), randomValue<V>(rng));
  return grid;
}

// Spans 1.2 x 1.0 x 0.8 in world units with 7680 cells, against a voxel box about 1.1 wide, so
// some cells fall inside the box and some across its border.
const Target kCompareTarget = {{-0.55f, -0.4f, -0.3f}, 0.05f, {24, 20, 16}};

// The tolerance is part relative, part absolute: for an expected 0.5 it is 1.5e-6, and near zero
// the absolute part keeps it from shrinking to nothing.
void expectClose(double expected, float actual, const char *what, size_t index) {
  EXPECT_NEAR(actual, expected, 1e-6 * std::fabs(expected) + 1e-6) << what << " cell " << index;
}

// Runs fn once with one thread and once with eight; both results must be the same bits.
template <typename Fn>
std::vector<float> sameBitsOnOneAndEightThreads(Fn fn) {
  // fn has to rebuild its arrays from the same start on each call, since the samplers may add to
  // what they find.
  hdk_test_host::setThreadCount(1);
  const std::vector<float> one = fn();
  hdk_test_host::setThreadCount(8);
  const std::vector<float> eight = fn();
  // Sets the count back to 0 so that eight threads do not carry over into the next test.
  hdk_test_host::setThreadCount(0);
  EXPECT_EQ(one.size(), eight.size());
  // Comparing bytes is stricter than comparing floats: it tells -0 from 0, and it accepts equal
  // NaN bits, which == would reject.
  EXPECT_EQ(0, std::memcmp(one.data(), eight.data(), one.size() * sizeof(float))) << "thread count changed bits";
  return one;
}

// Checks both scalar samplers on one random grid: the distance sampler, which replaces its output,
// and the component sampler, which adds to it.
template <typename GridT>
void expectScalarSamplersMatchBoxSampler() {
  const Target &t = kCompareTarget;
  const auto grid = randomGrid<GridT>(7);
  openvdb::tools::GridSampler<GridT, openvdb::tools::BoxSampler> reference(*grid);

  const std::vector<float> distances = sameBitsOnOneAndEightThreads([&] {
    // Starts with the wrong length and a foreign value, so the sampler has to resize to the cell
    // count and let none of the 3.0 through.
    std::vector<float> out(5, 3.0f);
    sampleScalarVdbToColliderGrid<GridT>(grid, t.origin[0], t.origin[1], t.origin[2], t.dx, t.n[0], t.n[1], t.n[2],
                                         false, 0.0f, false, out);
    return out;
  });
  ASSERT_EQ(distances.size(), t.count());
  forCells(t, [&](size_t index, const openvdb::Vec3d &p) {
    // The reference is narrowed to float first, because the sampler stores floats even for a
    // double grid.
    expectClose(float(reference.wsSample(p)), distances[index], "distance", index);
  });

  const std::vector<float> added = sameBitsOnOneAndEightThreads([&] {
    // A start value other than zero shows that the sampler adds: a sample of 0.4 must give 0.25 +
    // 1.5 * 0.4 = 0.85.
    std::vector<float> out(t.count(), 0.25f);
    sampleScalarCompVdbToColliderGrid<GridT>(grid, t.origin[0], t.origin[1], t.origin[2], t.dx, t.n[0], t.n[1],
                                             t.n[2], 1.5f, out);
    return out;
  });
  forCells(t, [&](size_t index, const openvdb::Vec3d &p) {
    expectClose(0.25 + 1.5 * float(reference.wsSample(p)), added[index], "component", index);
  });
}

// Checks the three-component sampler against the box sampler, each component added with scale 2 to
// a start of -0.5.
template <typename GridT>
void expectVectorSamplerMatchesBoxSampler() {
  const Target &t = kCompareTarget;
  const auto grid = randomGrid<GridT>(11);
  openvdb::tools::GridSampler<GridT, openvdb::tools::BoxSampler> reference(*grid);
  // Declared outside the lambda so that the check below can read the components separately; they
  // hold the second run, whose bits were compared with the first.
  std::vector<float> out[3];
  const std::vector<float> packed = sameBitsOnOneAndEightThreads([&] {
    // Refilled on each call: the sampler adds, so without this the second run would start from the
    // result of the first.
    for (int c = 0; c < 3; ++c) out[c].assign(t.count(), -0.5f);
    sampleVec3VdbToColliderGrid<GridT>(grid, t.origin[0], t.origin[1], t.origin[2], t.dx, t.n[0], t.n[1], t.n[2],
                                       2.0f, out[0], out[1], out[2]);
    // The three components are joined end to end so that one byte comparison covers them all.
    std::vector<float> all(out[0]);
    all.insert(all.end(), out[1].begin(), out[1].end());
    all.insert(all.end(), out[2].begin(), out[2].end());
    return all;
  });
  forCells(t, [&](size_t index, const openvdb::Vec3d &p) {
    const auto v = reference.wsSample(p);
    for (int c = 0; c < 3; ++c) expectClose(-0.5 + 2.0 * float(v[c]), out[c][index], "vector", index);
  });
  (void)packed;
}

}  // namespace

TEST(GdpExtractionSamplers, MatchOpenVdbBoxSamplerOnRotatedOffsetGrids) {
  expectScalarSamplersMatchBoxSampler<openvdb::FloatGrid>();
  expectScalarSamplersMatchBoxSampler<openvdb::DoubleGrid>();
  expectVectorSamplerMatchesBoxSampler<openvdb::Vec3fGrid>();
  expectVectorSamplerMatchesBoxSampler<openvdb::Vec3dGrid>();
}

// Resampled level sets against the analytic distance where the narrow band holds it: a sphere
// and a box from OpenVDB's mesh conversion, both at voxel 0.02 onto dx 0.05.
TEST(GdpExtractionSamplers, LevelSetsKeepTheirAnalyticDistance) {
  // The target is 2.5 times coarser than the level set, and the band of 3 voxels reaches 0.06 to
  // either side of the surface.
  const float dx = 0.05f, voxel = 0.02f;
  const openvdb::Vec3d c(0.13, 0.41, -0.22);
  const auto sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(0.3f, openvdb::Vec3f(c), voxel, 3.0f);
  // A cube of side 20 * 0.05 = 1 around the sphere's centre, which leaves 0.2 between the sphere
  // and the border.
  const Target t = {{float(c.x() - 0.5), float(c.y() - 0.5), float(c.z() - 0.5)}, dx, {20, 20, 20}};
  std::vector<float> out;
  sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(sphere, t.origin[0], t.origin[1], t.origin[2], dx, t.n[0], t.n[1],
                                                    t.n[2], false, 0.0f, false, out);
  double worst = 0;
  int checked = 0;
  forCells(t, [&](size_t index, const openvdb::Vec3d &p) {
    const double d = (p - c).length() - 0.3;
    // Outside the band the stored values stop growing with the distance, so only cells within 0.04
    // of the surface are compared, one voxel short of the band's edge.
    if (std::fabs(d) >= 2 * voxel) return;
    worst = std::max(worst, std::fabs(out[index] - d));
    ++checked;
  });
  // Guards against a check that passes because no cell was compared. The shell has area 4 * pi *
  // 0.09 and thickness 0.08, which holds about 720 cells of volume 0.05 cubed.
  EXPECT_GT(checked, 200);
  // The bound is 0.001 in world units, a twentieth of a voxel.
  EXPECT_LE(worst, 0.02 * dx) << "sphere: worst " << worst / dx << " dx";

  // Box [-0.31, 0.27] x [0.05, 0.43] x [-0.2, 0.33] as twelve triangles.
  const openvdb::Vec3d lo(-0.31, 0.05, -0.2), hi(0.27, 0.43, 0.33);
  std::vector<openvdb::Vec3s> points;
  // Bit 0 of k chooses x, bit 1 y and bit 2 z, so corner 5 is (hi.x, lo.y, hi.z). The triangle
  // list below relies on this numbering.
  for (int k = 0; k < 8; ++k)
    points.emplace_back(float(k & 1 ? hi.x() : lo.x()), float(k & 2 ? hi.y() : lo.y()), float(k & 4 ? hi.z() : lo.z()));
  // Two triangles per face, wound so that their normals point out of the box: for {0, 2, 3} the
  // cross product of the edges from corner 0 points to -z, on the low z face. A new triangle has
  // to keep that winding, as it tells inside from outside.
  const std::vector<openvdb::Vec3I> triangles = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                                                 {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
  const auto box = openvdb::tools::meshToLevelSet<openvdb::FloatGrid>(
      *openvdb::math::Transform::createLinearTransform(voxel), points, triangles, 3.0f);
  const Target tb = {{-0.5f, -0.15f, -0.4f}, dx, {18, 16, 19}};
  // out still holds the 8000 sphere distances; without the union flag they are replaced by the 18
  // * 16 * 19 = 5472 cells of the box target.
  sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(box, tb.origin[0], tb.origin[1], tb.origin[2], dx, tb.n[0],
                                                    tb.n[1], tb.n[2], false, 0.0f, false, out);
  // Both counters are shared with the sphere part and have to start again, or its results would
  // count for the box.
  worst = 0;
  checked = 0;
  forCells(tb, [&](size_t index, const openvdb::Vec3d &p) {
    openvdb::Vec3d q;
    // How far the point lies past the faces of each axis, negative between them. In x the centre
    // is -0.02 and the half width 0.29, so x = 0.3 gives 0.32 - 0.29 = 0.03.
    for (int a = 0; a < 3; ++a) q[a] = std::fabs(p[a] - 0.5 * (lo[a] + hi[a])) - 0.5 * (hi[a] - lo[a]);
    const openvdb::Vec3d outside(std::max(q.x(), 0.0), std::max(q.y(), 0.0), std::max(q.z(), 0.0));
    // Outside, the distance is the length of the positive parts, which is right at edges and
    // corners too. Inside, all parts are negative and the largest one, that of the nearest face,
    // is the signed distance.
    const double d = outside.length() + std::min(std::max(q.x(), std::max(q.y(), q.z())), 0.0);
    if (std::fabs(d) >= 2 * voxel) return;
    worst = std::max(worst, std::fabs(out[index] - d));
    ++checked;
  });
  EXPECT_GT(checked, 200);
  // Looser than for the sphere, 0.0075 in world units, because the distance has creases at the
  // box's edges and corners that linear interpolation between voxels cannot follow.
  EXPECT_LE(worst, 0.15 * dx) << "box: worst " << worst / dx << " dx";
}

namespace {

// A grid of voxel 0.1 whose every voxel inside index box [-4, 8]^3 holds value over the
// background bg; beyondGuard shifts it by 1e9 m, so that every cell centre of the rule
// targets maps to an index near 1e10.
template <typename GridT>
typename GridT::Ptr uniformGrid(typename GridT::ValueType bg, typename GridT::ValueType value,
                                bool beyondGuard = false) {
  auto grid = GridT::create(bg);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(0.1));
  if (beyondGuard) grid->transform().postTranslate(openvdb::Vec3d(-1e9));
  // The rule targets start at the origin with spacing 0.1 and at most 3 cells a side, so their
  // centres lie at indices 0.5 to 2.5. All eight voxels around a centre are inside the box, and a
  // sample gives the value itself.
  grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(-4), openvdb::Coord(8)), value, true);
  return grid;
}

// Lets the case tables below name the flag instead of showing a bare true.
const bool kBeyondGuard = true;

}  // namespace

// What a distance cell holds: far value, invert, padding, clamp, on a 3 x 2 x 2 grid of
// dx 0.1 from the origin (so 10 dx = 1).
TEST(GdpExtractionSamplers, DistanceRules) {
  struct Case {
    const char *what;
    bool dbl;
    // Held as double so that the table can carry 1e300 for the double grids; the float grids get
    // it narrowed.
    double bg, value;
    bool beyondGuard;
    bool invert;
    // A distance in world units, unlike the cell count that extractVdbColliderFromGdp takes.
    float padding;
    float expected;
  };
  // The expected values fix the order of steps: choose sample or far value, invert, subtract the
  // padding, clamp to 1000 either way. Inverting 0.25 and then padding by 0.1 gives -0.35, where
  // the other order would give -0.15. Padding 999.5 by -1 gives 1000.5, which only a clamp at the
  // end brings to 1000.
  const Case cases[] = {
      {"sampled value", false, 0.5, 0.25, false, false, 0.0f, 0.25f},
      {"far value is the background", false, 0.5, 0.25, kBeyondGuard, false, 0.0f, 0.5f},
      {"background 0: 10 dx", false, 0.0, 0.25, kBeyondGuard, false, 0.0f, 1.0f},
      {"negative background: 10 dx", false, -0.3, 0.25, kBeyondGuard, false, 0.0f, 1.0f},
      {"infinite background: 10 dx", false, kInf, 0.25, kBeyondGuard, false, 0.0f, 1.0f},
      {"NaN background: 10 dx", false, kNaN, 0.25, kBeyondGuard, false, 0.0f, 1.0f},
      {"NaN voxel: far value", false, 0.5, kNaN, false, false, 0.0f, 0.5f},
      {"invert, then padding", false, 0.5, 0.25, false, true, 0.1f, -0.35f},
      {"far value inverted and padded", false, 0.0, 0.25, kBeyondGuard, true, 0.1f, -1.1f},
      {"5000 clamped", false, 0.5, 5000.0, false, false, 0.0f, 1000.0f},
      {"-5000 clamped", false, 0.5, -5000.0, false, false, 0.0f, -1000.0f},
      {"clamp after padding", false, 0.5, 999.5, false, false, -1.0f, 1000.0f},
      {"double grid", true, 0.5, 0.25, false, false, 0.0f, 0.25f},
      {"double beyond float range: far value", true, 0.5, 1e300, false, false, 0.0f, 0.5f},
      {"double NaN background: 10 dx", true, kNaN, 0.25, kBeyondGuard, false, 0.0f, 1.0f},
  };
  for (const Case &c : cases) {
    std::vector<float> out(40, 9.0f);  // longer than the grid: replaced by exactly 12 cells
    if (c.dbl)
      sampleScalarVdbToColliderGrid<openvdb::DoubleGrid>(uniformGrid<openvdb::DoubleGrid>(c.bg, c.value, c.beyondGuard), 0,
                                                         0, 0, 0.1f, 3, 2, 2, c.invert, c.padding, false, out);
    else
      sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(
          uniformGrid<openvdb::FloatGrid>(float(c.bg), float(c.value), c.beyondGuard), 0, 0, 0, 0.1f, 3, 2, 2, c.invert,
          c.padding, false, out);
    // Stops here on a wrong size; the loop over the values would pass on an empty array.
    ASSERT_EQ(out.size(), 12u) << c.what;
    for (float v : out) EXPECT_FLOAT_EQ(v, c.expected) << c.what;
  }
}

// Covers the union mode of the distance sampler, and the arguments for which the samplers leave
// their arrays as they were.
TEST(GdpExtractionSamplers, UnionShortArraysAndBadSpacing) {
  const auto grid = uniformGrid<openvdb::FloatGrid>(0.5f, -5000.0f);
  // The union keeps the smaller of what is there and the clamped sample.
  std::vector<float> out = {3.0f, -2000.0f, 0.0f, 7.0f};
  sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(grid, 0, 0, 0, 0.1f, 2, 2, 1, false, 0.0f, true, out);
  // The sample -5000 is clamped to -1000 before the comparison, so the -2000 already there stays:
  // only the sample is clamped, not the result.
  EXPECT_EQ(out, (std::vector<float>{-1000.0f, -2000.0f, -1000.0f, -1000.0f}));
  // Too short to combine into, or to add to: untouched.
  std::vector<float> shortOut(3, 4.0f);
  // The target has 2 * 2 * 1 = 4 cells and the array only 3 entries.
  sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(grid, 0, 0, 0, 0.1f, 2, 2, 1, false, 0.0f, true, shortOut);
  sampleScalarCompVdbToColliderGrid<openvdb::FloatGrid>(grid, 0, 0, 0, 0.1f, 2, 2, 1, 1.0f, shortOut);
  std::vector<float> fine(4, 4.0f);
  // One short array among the three is enough to stop the call; the two that are long enough must
  // stay as they were as well.
  sampleVec3VdbToColliderGrid<openvdb::Vec3fGrid>(uniformGrid<openvdb::Vec3fGrid>(openvdb::Vec3f(0), openvdb::Vec3f(1)),
                                                  0, 0, 0, 0.1f, 2, 2, 1, 1.0f, fine, shortOut, fine);
  EXPECT_EQ(shortOut, std::vector<float>(3, 4.0f));
  EXPECT_EQ(fine, std::vector<float>(4, 4.0f));
  // A spacing that is not finite: nothing happens, not even the resize of a replace.
  for (float dx : {kNaN, kInf}) {
    // Five entries against four cells, so a resize would show even if no value were written.
    std::vector<float> keep(5, 4.0f);
    sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(grid, 0, 0, 0, dx, 2, 2, 1, false, 0.0f, false, keep);
    // A single cell would fit the array, which leaves the spacing as the only reason to do
    // nothing.
    sampleScalarCompVdbToColliderGrid<openvdb::FloatGrid>(grid, 0, 0, 0, dx, 1, 1, 1, 1.0f, keep);
    EXPECT_EQ(keep, std::vector<float>(5, 4.0f)) << dx;
  }
}

// A narrow band sampled far from its surface gives plus or minus its background, not the far
// value: the stored inactive values are interpolated like any other.
TEST(GdpExtractionSamplers, NarrowBandFarFromItsSurface) {
  const auto sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(0.5f, openvdb::Vec3f(0), 0.02f, 3.0f);
  // The half width of the band in world units, 3 * 0.02 = 0.06.
  const float bg = sphere->background();
  std::vector<float> out;
  // Cell 0 at the centre, cell 3 far outside (x = 1.5).
  sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(sphere, -0.25f, -0.25f, -0.25f, 0.5f, 4, 1, 1, false, 0.0f, false,
                                                    out);
  ASSERT_EQ(out.size(), 4u);
  // The sign tells the two sources apart: the far value would be the positive background, while
  // the voxels deep inside the sphere hold the negative one.
  EXPECT_FLOAT_EQ(out[0], -bg);
  EXPECT_FLOAT_EQ(out[3], bg);
}

// Index positions up to 1e9 are sampled, beyond it not: the grid maps world x to index x
// exactly (unit voxel shifted by 1e9 - 0.5), so cell 0 sits at index 1e9 and cell 1 at 1e9 + 1.
TEST(GdpExtractionSamplers, IndexGuard) {
  // Index x is world x minus this shift, so the first centre at 0.5 maps to 0.5 - (0.5 - 1e9) =
  // 1e9.
  const double shift = 0.5 - 1e9;
  auto grid = openvdb::FloatGrid::create(0.75f);
  grid->setTransform(openvdb::math::Transform::createLinearTransform(1.0));
  grid->transform().postTranslate(openvdb::Vec3d(shift, 0, 0));
  // The filled box reaches ten voxels past 1e9, so cell 1 has voxels of 2.5 around it and can get
  // 0.75 only through the guard.
  grid->tree().fill(openvdb::CoordBBox(openvdb::Coord(999999990, -2, -2), openvdb::Coord(1000000010, 2, 2)), 2.5f,
                    true);
  // The test stands on the very edge of the guard, so the mapping has to be exact in double before
  // the results mean anything.
  ASSERT_EQ(grid->transform().worldToIndex(openvdb::Vec3d(0.5, 0, 0)).x(), 1e9);

  std::vector<float> sdf;
  sampleScalarVdbToColliderGrid<openvdb::FloatGrid>(grid, 0, 0, 0, 1.0f, 2, 1, 1, false, 0.0f, false, sdf);
  EXPECT_EQ(sdf, (std::vector<float>{2.5f, 0.75f}));
  std::vector<float> vel = {1.0f, 1.0f};
  sampleScalarCompVdbToColliderGrid<openvdb::FloatGrid>(grid, 0, 0, 0, 1.0f, 2, 1, 1, 2.0f, vel);
  // Cell 0 becomes 1 + 2 * 2.5 = 6 and cell 1 keeps its 1. A velocity cell past the guard gets
  // nothing, where a distance cell gets the far value.
  EXPECT_EQ(vel, (std::vector<float>{6.0f, 1.0f}));
}

// Velocity cells add scale times the sample, 0 for a sample not finite as a float, and
// nothing where the position is not sampled; grids sampled into the same arrays sum.
TEST(GdpExtractionSamplers, VelocityRules) {
  // The arrays start at 1 and the scale is 2, so expected is 1 + 2 * value for each component that
  // counts. The scalar kinds use only the first entry of value and expected.
  struct Case {
    const char *what;
    int kind;  // 0 float, 1 double, 2 three floats, 3 three doubles
    double value[3];
    bool beyondGuard;
    float expected[3];
  };
  // A component that is not finite is dropped by itself: {NaN, 0.5, infinity} gives {1, 2, 1},
  // with the finite y still added. 1e300 is finite as a double but not as a float, and so counts
  // as not finite.
  const Case cases[] = {
      {"float component", 0, {0.25}, false, {1.5f}},
      {"beyond the index guard: untouched", 0, {0.25}, kBeyondGuard, {1.0f}},
      {"NaN voxel adds 0", 0, {kNaN}, false, {1.0f}},
      {"double beyond float range adds 0", 1, {1e300}, false, {1.0f}},
      {"double component", 1, {-0.25}, false, {0.5f}},
      {"three floats, non-finite components add 0", 2, {kNaN, 0.5, kInf}, false, {1.0f, 2.0f, 1.0f}},
      {"three doubles beyond float range add 0", 3, {1e300, 0.5, -1e300}, false, {1.0f, 2.0f, 1.0f}},
      {"three doubles beyond the guard: untouched", 3, {0.5, 0.5, 0.5}, kBeyondGuard, {1.0f, 1.0f, 1.0f}},
  };
  for (const Case &c : cases) {
    std::vector<float> out[3];
    // Six entries for the 3 x 2 x 1 cells, because the velocity samplers do not resize and ignore
    // arrays that are too short.
    for (auto &o : out) o.assign(6, 1.0f);
    switch (c.kind) {
      case 0:
        sampleScalarCompVdbToColliderGrid<openvdb::FloatGrid>(
            uniformGrid<openvdb::FloatGrid>(0.0f, float(c.value[0]), c.beyondGuard), 0, 0, 0, 0.1f, 3, 2, 1, 2.0f, out[0]);
        break;
      case 1:
        sampleScalarCompVdbToColliderGrid<openvdb::DoubleGrid>(uniformGrid<openvdb::DoubleGrid>(0.0, c.value[0], c.beyondGuard),
                                                               0, 0, 0, 0.1f, 3, 2, 1, 2.0f, out[0]);
        break;
      case 2:
        sampleVec3VdbToColliderGrid<openvdb::Vec3fGrid>(
            uniformGrid<openvdb::Vec3fGrid>(openvdb::Vec3f(0),
                                            openvdb::Vec3f(float(c.value[0]), float(c.value[1]), float(c.value[2])),
                                            c.beyondGuard),
            0, 0, 0, 0.1f, 3, 2, 1, 2.0f, out[0], out[1], out[2]);
        break;
      default:
        sampleVec3VdbToColliderGrid<openvdb::Vec3dGrid>(
            uniformGrid<openvdb::Vec3dGrid>(openvdb::Vec3d(0), openvdb::Vec3d(c.value[0], c.value[1], c.value[2]),
                                            c.beyondGuard),
            0, 0, 0, 0.1f, 3, 2, 1, 2.0f, out[0], out[1], out[2]);
    }
    // The scalar samplers write only out[0], so the other two arrays are not compared for them.
    const int comps = c.kind < 2 ? 1 : 3;
    for (int a = 0; a < comps; ++a)
      for (float v : out[a]) EXPECT_FLOAT_EQ(v, c.expected[a]) << c.what << " axis " << a;
  }

  // Two grids into the same zero arrays: the sum of their scaled samples.
  std::vector<float> sum(6, 0.0f);
  // Adds 2 * 0.25 = 0.5 to each cell, and the double grid below adds 0.5 * -1 = -0.5. Both are
  // exact in binary, so the sum can be compared exactly.
  sampleScalarCompVdbToColliderGrid<openvdb::FloatGrid>(uniformGrid<openvdb::FloatGrid>(0.0f, 0.25f), 0, 0, 0, 0.1f,
                                                        3, 2, 1, 2.0f, sum);
  sampleScalarCompVdbToColliderGrid<openvdb::DoubleGrid>(uniformGrid<openvdb::DoubleGrid>(0.0, -1.0), 0, 0, 0, 0.1f,
                                                         3, 2, 1, 0.5f, sum);
  EXPECT_EQ(sum, std::vector<float>(6, 0.0f));
}

namespace {

// One VDB primitive of an extraction case. Every grid holds one value everywhere (its
// background), so a cell tells which grids were sampled.
enum Kind { FloatLevelSet, FloatFog, DoubleLevelSet, IntGrid, Vec3f, Vec3d, Vec3i };
struct Vdb {
  Kind kind;
  const char *gridName;
  const char *nameAttrib;  // value of the primitive attribute "name"; null: no value set
  // Scalar kinds use only the first entry; the integer kinds truncate theirs.
  double value[3];
};

// Makes the grid for one table entry and appends it to the detail as a primitive. names must
// belong to the same detail, since it is written at the new primitive's offset.
void addVdb(GU_Detail &gdp, const Vdb &v, GA_RWHandleS &names) {
  openvdb::GridBase::Ptr grid;
  switch (v.kind) {
    case FloatLevelSet:
    case FloatFog:
      grid = openvdb::FloatGrid::create(float(v.value[0]));
      break;
    case DoubleLevelSet:
      grid = openvdb::DoubleGrid::create(v.value[0]);
      break;
    case IntGrid:
      grid = openvdb::Int32Grid::create(int(v.value[0]));
      break;
    case Vec3f:
      grid = openvdb::Vec3fGrid::create(openvdb::Vec3f(float(v.value[0]), float(v.value[1]), float(v.value[2])));
      break;
    case Vec3d:
      grid = openvdb::Vec3dGrid::create(openvdb::Vec3d(v.value[0], v.value[1], v.value[2]));
      break;
    case Vec3i:
      grid = openvdb::Vec3IGrid::create(openvdb::Vec3i(int(v.value[0]), int(v.value[1]), int(v.value[2])));
      break;
  }
  // A float level set and a float fog are the same grid type and differ only in this class;
  // integer and vector grids get no class set.
  if (v.kind == FloatLevelSet || v.kind == DoubleLevelSet) grid->setGridClass(openvdb::GRID_LEVEL_SET);
  if (v.kind == FloatFog) grid->setGridClass(openvdb::GRID_FOG_VOLUME);
  grid->setName(v.gridName);
  GU_PrimVDB *prim = GU_PrimVDB::buildFromGrid(gdp, grid, nullptr, v.gridName);
  // The attribute is written only where the case gives a value, an empty string included, so the
  // cases can test it against the grid's own name.
  if (v.nameAttrib) names.set(prim->getMapOffset(), v.nameAttrib);
}

}  // namespace

// Which VDBs become the distance and the velocity: names (lower-cased, from the "name"
// attribute or the grid), class, value kind and rank; a 2 x 2 x 1 grid of dx 0.1, padding
// 1 cell only where asked.
TEST(GdpExtraction, ChoosesDistanceAndVelocityGrids) {
  // Marks an array the extraction must leave alone; the comparison below derives the expected
  // length from it as well. No case may use 42 as a real result.
  const float untouched = 42.0f;
  const float none = untouched;
  struct Case {
    const char *what;
    std::vector<Vdb> vdbs;
    bool polygon;
    bool invert;
    float paddingCells;
    bool result;
    float sdf;             // every cell; `untouched` when not written
    bool hasVelocity;
    float vel[3];          // every cell; `untouched` when not written
  };
  // The velocity scale is 2 and the start is zero, so vel (1, 2, 3) with VEL.X 0.5 gives x = 2 * 1
  // + 2 * 0.5 = 3, then 4 and 6. With v (1, 1, 1), vel.y 1 and velz -1 the result is 2, 4 and 0.
  // Inverting 0.3 with one cell of padding gives -0.3 - 0.1 = -0.4.
  const std::vector<Case> cases = {
      {"polygons only", {}, true, false, 0, false, untouched, false, {none, none, none}},
      {"fog density and integer sdf are no candidates",
       {{FloatFog, "density", nullptr, {0.3}}, {IntGrid, "sdf", nullptr, {2}}},
       false, false, 0, false, untouched, false, {none, none, none}},
      {"level set named Collision ranks 3 over another level set",
       {{FloatLevelSet, "other", nullptr, {-0.2}}, {FloatLevelSet, "Collision", nullptr, {0.3}}},
       false, false, 0, true, 0.3f, false, {none, none, none}},
      {"name attribute lower-cased too, and it wins over the grid name",
       {{FloatLevelSet, "surface", "Ocean", {-0.2}}, {FloatLevelSet, "foo", "SURFACE", {0.3}}},
       false, false, 0, true, 0.3f, false, {none, none, none}},
      {"empty name attribute falls back to the grid name",
       {{FloatLevelSet, "sdf", "", {0.3}}, {FloatLevelSet, "other", "x", {-0.2}}},
       false, false, 0, true, 0.3f, false, {none, none, none}},
      {"surface with ocean samples only surface",
       {{FloatLevelSet, "ocean", nullptr, {-0.4}}, {FloatLevelSet, "surface", nullptr, {0.3}}},
       false, false, 0, true, 0.3f, false, {none, none, none}},
      {"sdf with collision: their minimum",
       {{FloatLevelSet, "sdf", nullptr, {0.3}}, {DoubleLevelSet, "collision", nullptr, {0.2}}},
       false, false, 0, true, 0.2f, false, {none, none, none}},
      {"fog sdf alone ranks 1", {{FloatFog, "sdf", nullptr, {0.6}}}, false, false, 0, true, 0.6f, false,
       {none, none, none}},
      {"fog sdf loses to any level set",
       {{FloatFog, "sdf", nullptr, {-0.6}}, {FloatLevelSet, "rock", nullptr, {0.1}}},
       false, false, 0, true, 0.1f, false, {none, none, none}},
      {"level set vx is velocity",
       {{FloatLevelSet, "sdf", nullptr, {0.3}}, {FloatLevelSet, "vx", nullptr, {1.5}}},
       false, false, 0, true, 0.3f, true, {3.0f, 0.0f, 0.0f}},
      {"vector vel.x passed over, scalar level set vel ranks 2",
       {{Vec3f, "vel.x", nullptr, {1, 2, 3}}, {FloatLevelSet, "vel", nullptr, {0.4}}},
       false, false, 0, true, 0.4f, false, {none, none, none}},
      {"vel and vel.x sum in x",
       {{Vec3d, "vel", nullptr, {1, 2, 3}}, {FloatLevelSet, "surface", nullptr, {0.3}},
        {DoubleLevelSet, "VEL.X", nullptr, {0.5}}},
       false, false, 0, true, 0.3f, true, {3.0f, 4.0f, 6.0f}},
      {"a three-double vel beyond the float range beside a finite vel.x: the sum stays finite",
       {{FloatLevelSet, "surface", nullptr, {0.3}}, {Vec3d, "vel", nullptr, {1e300, 2, -1e300}},
        {FloatFog, "vel.x", nullptr, {0.5}}},
       false, false, 0, true, 0.3f, true, {1.0f, 4.0f, 0.0f}},
      {"v, vel.y and velz as components",
       {{FloatLevelSet, "surface", nullptr, {0.3}}, {Vec3f, "v", nullptr, {1, 1, 1}},
        {FloatFog, "vel.y", nullptr, {1}}, {FloatFog, "velz", nullptr, {-1}}},
       false, false, 0, true, 0.3f, true, {2.0f, 4.0f, 0.0f}},
      {"integer vector v leaves the velocity alone",
       {{FloatLevelSet, "sdf", nullptr, {0.3}}, {Vec3i, "v", nullptr, {1, 2, 3}}},
       false, false, 0, true, 0.3f, false, {none, none, none}},
      {"vector vel without a distance", {{Vec3f, "vel", nullptr, {1, 2, 3}}}, false, false, 0, false, untouched,
       false, {none, none, none}},
      {"invert, padding 1 cell", {{FloatLevelSet, "sdf", nullptr, {0.3}}}, false, true, 1.0f, true, -0.4f, false,
       {none, none, none}},
  };
  for (const Case &c : cases) {
    GU_Detail gdp;
    // Added before the primitives, since addVdb writes through this handle; cases without a name
    // value keep the attribute too, with its default.
    GA_RWHandleS names(gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, "name", 1));
    if (c.polygon) GU_PrimPoly::build(&gdp, 3);
    for (const Vdb &v : c.vdbs) addVdb(gdp, v, names);
    // Lengths 2 and 3 differ from the 4 cells of the target, so the size alone shows whether an
    // array was written.
    std::vector<float> sdf(2, untouched), vel[3];
    for (auto &v : vel) v.assign(3, untouched);
    // Starts true, so the extraction has to clear it where there is no velocity.
    bool hasVelocity = true;
    const bool result = extractVdbColliderFromGdp(&gdp, 0, 0, 0, 0.1f, 2, 2, 1, c.paddingCells, 2.0f, c.invert, sdf,
                                                  vel[0], vel[1], vel[2], hasVelocity);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(hasVelocity, c.hasVelocity) << c.what;
    // An untouched array keeps its 2 entries of 42; a written one has 4 entries, one per cell.
    EXPECT_EQ(sdf, std::vector<float>(c.sdf == untouched ? 2 : 4, c.sdf)) << c.what;
    for (int a = 0; a < 3; ++a)
      EXPECT_EQ(vel[a], std::vector<float>(c.vel[a] == untouched ? 3 : 4, c.vel[a])) << c.what << " axis " << a;
  }
}

// Bad arguments: false, and nothing touched.
TEST(GdpExtraction, RefusesBadGridsAndEmptyGeometry) {
  GU_Detail gdp;
  GA_RWHandleS names(gdp.addStringTuple(GA_ATTRIB_PRIMITIVE, "name", 1));
  // The detail holds a usable distance and velocity, so a refusal can only come from the arguments
  // of the case.
  addVdb(gdp, {FloatLevelSet, "sdf", nullptr, {0.3}}, names);
  addVdb(gdp, {Vec3f, "vel", nullptr, {1, 2, 3}}, names);
  GU_Detail empty;
  struct Case {
    const char *what;
    const GU_Detail *gdp;
    float dx;
    int n[3];
  };
  const Case cases[] = {
      {"null geometry", nullptr, 0.1f, {2, 2, 1}}, {"no primitives", &empty, 0.1f, {2, 2, 1}},
      {"nx 0", &gdp, 0.1f, {0, 2, 1}},             {"nz -1", &gdp, 0.1f, {2, 2, -1}},
      {"dx 0", &gdp, 0.0f, {2, 2, 1}},             {"dx negative", &gdp, -0.1f, {2, 2, 1}},
      {"dx infinite", &gdp, kInf, {2, 2, 1}},      {"dx NaN", &gdp, kNaN, {2, 2, 1}},
  };
  for (const Case &c : cases) {
    // Three entries fit none of the grids in the table, so both a resize and a write would show.
    std::vector<float> sdf(3, 5.0f), vx(3, 5.0f), vy(3, 5.0f), vz(3, 5.0f);
    bool hasVelocity = true;
    EXPECT_FALSE(extractVdbColliderFromGdp(c.gdp, 0, 0, 0, c.dx, c.n[0], c.n[1], c.n[2], 0, 1, false, sdf, vx, vy,
                                           vz, hasVelocity))
        << c.what;
    EXPECT_FALSE(hasVelocity) << c.what;
    for (const auto *a : {&sdf, &vx, &vy, &vz}) EXPECT_EQ(*a, std::vector<float>(3, 5.0f)) << c.what;
  }
  std::vector<float> sdf, vx, vy, vz;
  bool hasVelocity = false;
  // The same detail with good arguments succeeds, which shows that the refusals above were not
  // caused by the geometry. Its vz is 3 at scale 1.
  ASSERT_TRUE(extractVdbColliderFromGdp(&gdp, 0, 0, 0, 0.1f, 2, 2, 1, 0, 1, false, sdf, vx, vy, vz, hasVelocity));
  EXPECT_TRUE(hasVelocity);
  EXPECT_EQ(vz, std::vector<float>(4, 3.0f));
}

namespace {

// A closed polygon (or, open, a polyline) over new points at ps.
GU_PrimPoly *addPoly(GU_Detail &g, const std::vector<UT_Vector3F> &ps, bool open = false) {
  // The last argument makes the polygon append its own points, so polygons built one after another
  // share none.
  GU_PrimPoly *poly = GU_PrimPoly::build(&g, static_cast<int>(ps.size()), open ? 1 : 0, 1);
  for (size_t i = 0; i < ps.size(); ++i) g.setPos3(poly->getPointOffset(static_cast<GA_Size>(i)), ps[i]);
  return poly;
}

// n points evenly round the unit circle in the xy plane, counter-clockwise from (1, 0, 0): ring(4)
// gives (1, 0), (0, 1), (-1, 0), (0, -1), and ring(2) the two ends of a line.
std::vector<UT_Vector3F> ring(int n) {
  std::vector<UT_Vector3F> ps;
  for (int i = 0; i < n; ++i)
    ps.emplace_back(float(std::cos(2 * M_PI * i / n)), float(std::sin(2 * M_PI * i / n)), 0.0f);
  return ps;
}

}  // namespace

// Closed polygons as fans over every point of the detail in point order; the rest counted.
TEST(GdpExtractionTriangles, ClosedPolygonsFanOverEveryPoint) {
  struct Case {
    const char *what;
    std::function<void(GU_Detail &)> build;
    bool wantVelocity;
    bool result;
    std::vector<uint32_t> tris;
    // Points expected in the position array, three floats each; 0 leaves the positions unchecked.
    size_t points;
    GA_Size skipped;         // other primitives passed over
    std::vector<float> vel;  // empty: has_velocity false
    // Last and with a default, so only the case with packed primitives has to state it.
    GA_Size packed = 0;      // packed primitives passed over
  };
  // The primitive brings one point of its own, which the cases count: a VDB alone gives 1 point,
  // and a triangle added after it gets the indices 1, 2, 3.
  auto vdb = [](GU_Detail &g) { GU_PrimVDB::buildFromGrid(g, openvdb::FloatGrid::create(1.0f), nullptr, "sdf"); };
  // A polygon of k corners gives k - 2 triangles that share its first corner: the pentagon gives
  // (0, 1, 2), (0, 2, 3), (0, 3, 4). The result is true only if there is at least one triangle,
  // while the points are delivered either way.
  const std::vector<Case> cases = {
      {"quad", [](GU_Detail &g) { addPoly(g, ring(4)); }, false, true, {0, 1, 2, 0, 2, 3}, 4, 0, {}},
      {"pentagon", [](GU_Detail &g) { addPoly(g, ring(5)); }, false, true, {0, 1, 2, 0, 2, 3, 0, 3, 4}, 5, 0, {}},
      {"triangle", [](GU_Detail &g) { addPoly(g, ring(3)); }, false, true, {0, 1, 2}, 3, 0, {}},
      {"points only", [](GU_Detail &g) { g.appendPointBlock(4); }, false, false, {}, 0, 0, {}},
      {"VDB only", vdb, false, false, {}, 1, 0, {}},
      {"volume only",
       [](GU_Detail &g) {
         GU_PrimVolume::buildFromFunction(
             &g, [](const UT_Vector3 &, void *) { return 1.0f; }, nullptr, UT_BoundingBox(0, 0, 0, 1, 1, 1), 2, 2, 2);
       },
       false, false, {}, 1, 0, {}},
      {"VDB beside a triangle: its point is a point of the detail",
       [&](GU_Detail &g) {
         vdb(g);
         addPoly(g, ring(3));
       },
       false, true, {1, 2, 3}, 4, 0, {}},
      {"unused points kept",
       [](GU_Detail &g) {
         // Two loose points before the triangle shift its corners to 2, 3, 4, and one after it
         // brings the total to 2 + 3 + 1 = 6.
         g.appendPointBlock(2);
         addPoly(g, ring(3));
         g.appendPointBlock(1);
       },
       false, true, {2, 3, 4}, 6, 0, {}},
      {"holes of deleted points: indices by visit order",
       [](GU_Detail &g) {
         GU_PrimPoly *first = addPoly(g, ring(4));
         addPoly(g, ring(3));
         // With true the quad's four points go as well. The triangle's points keep the offsets 4
         // to 6 but now have the indices 0 to 2, and it is the indices that the result must use.
         g.destroyPrimitive(*first, true);
       },
       false, true, {0, 1, 2}, 3, 0, {}},
      {"open polyline: not fanned",
       [](GU_Detail &g) {
         // The polyline gives no triangle and counts as skipped, yet its five points still appear:
         // 3 + 5 = 8.
         addPoly(g, ring(3));
         addPoly(g, ring(5), true);
       },
       false, true, {0, 1, 2}, 8, 1, {}},
      {"two-point line", [](GU_Detail &g) { addPoly(g, ring(2), true); }, false, false, {}, 2, 1, {}},
      {"NURBS curve: not fanned", [](GU_Detail &g) { GU_PrimNURBCurve::build(&g, 6, 4, 0); }, false, false, {}, 6, 1,
       {}},
      {"polygon soup: each polygon fanned over the soup's shared vertices",
       [](GU_Detail &g) {
         const GA_Offset first = g.appendPointBlock(5);
         GU_PrimPolySoup *soup = GU_PrimPolySoup::build(&g);
         GA_Offset vertex[5];
         // appendVertex returns the vertex's place within the soup, while the polygon lists need
         // its offset in the detail, so each one is converted.
         for (int i = 0; i < 5; ++i) vertex[i] = soup->getVertexOffset(soup->appendVertex(first + i));
         UT_Array<GA_Offset> quad, triangle;
         for (int i : {0, 1, 2, 3}) quad.append(vertex[i]);
         // Uses vertices 2 and 3 of the quad again, so seven corners are made from five vertices.
         for (int i : {2, 4, 3}) triangle.append(vertex[i]);
         soup->appendPolygon(quad);
         soup->appendPolygon(triangle);
       },
       false, true, {0, 1, 2, 0, 2, 3, 2, 4, 3}, 5, 0, {}},
      {"packed primitives: counted apart",
       [](GU_Detail &g) {
         // The points add up to 3 for the triangle, 1 for each packed primitive and 4 for the
         // curve, 9 in all. The curve counts among the other primitives, not the packed ones.
         addPoly(g, ring(3));
         GU_PrimPacked::build(g, "PackedGeometry");
         GU_PrimPacked::build(g, "PackedDisk");
         GU_PrimRBezCurve::build(&g, 4);
       },
       false, true, {0, 1, 2}, 9, 1, {}, 2},
      {"v of three floats",
       [](GU_Detail &g) {
         addPoly(g, ring(3));
         GA_RWHandleV3 v(g.addFloatTuple(GA_ATTRIB_POINT, "v", 3));
         // In a new detail the offsets start at 0 without gaps, so offset and point index agree
         // here.
         for (GA_Offset p = 0; p < 3; ++p) v.set(p, UT_Vector3F(float(p), 1.0f, -2.0f));
       },
       true, true, {0, 1, 2}, 3, 0, {0, 1, -2, 1, 1, -2, 2, 1, -2}},
      {"v not asked for",
       [](GU_Detail &g) {
         addPoly(g, ring(3));
         g.addFloatTuple(GA_ATTRIB_POINT, "v", 3);
       },
       false, true, {0, 1, 2}, 3, 0, {}},
      {"v of two components: ignored",
       [](GU_Detail &g) {
         addPoly(g, ring(3));
         g.addFloatTuple(GA_ATTRIB_POINT, "v", 2);
       },
       true, true, {0, 1, 2}, 3, 0, {}},
      {"integer v: converted",
       [](GU_Detail &g) {
         addPoly(g, ring(3));
         GA_RWHandleI v(g.addIntTuple(GA_ATTRIB_POINT, "v", 3));
         // Point 1 gets 10, 11, 12: a different number for each point and component, so swapped
         // entries would show.
         for (GA_Offset p = 0; p < 3; ++p)
           for (int c = 0; c < 3; ++c) v.set(p, c, int(p) * 10 + c);
       },
       true, true, {0, 1, 2}, 3, 0, {0, 1, 2, 10, 11, 12, 20, 21, 22}},
  };
  for (const Case &c : cases) {
    GU_Detail g;
    c.build(g);
    // All outputs start with leftover entries, so the extraction has to replace or clear them,
    // also when it returns false.
    std::vector<float> pos(7, 1.0f), vel(5, 1.0f);
    std::vector<uint32_t> tris(4, 9u);
    // Starts as the opposite of the request: it has to be cleared where no velocity is wanted and
    // set where one is found.
    bool hasVelocity = !c.wantVelocity;
    // Starts at -1, which no count can be, so both counts have to be written even when they are
    // zero.
    SkippedPrimitives skipped{-1, -1};
    EXPECT_EQ(extractTriangleMeshFromGdp(&g, c.wantVelocity, pos, vel, tris, hasVelocity, &skipped), c.result)
        << c.what;
    EXPECT_EQ(tris, c.tris) << c.what;
    if (c.points) EXPECT_EQ(pos.size(), 3 * c.points) << c.what;
    EXPECT_EQ(skipped.other, c.skipped) << c.what;
    EXPECT_EQ(skipped.packed, c.packed) << c.what;
    EXPECT_EQ(hasVelocity, !c.vel.empty()) << c.what;
    EXPECT_EQ(vel, c.vel) << c.what;
  }
  std::vector<float> pos, vel;
  std::vector<uint32_t> tris;
  bool hasVelocity = true;
  EXPECT_FALSE(extractTriangleMeshFromGdp(nullptr, true, pos, vel, tris, hasVelocity));
  EXPECT_FALSE(hasVelocity);
}

// Over many chunks of primitives walked on all threads: the triangles of the primitives taken
// one after the other by index, each corner numbered by its point's index, and the same arrays
// and counts on one thread and on eight; the chunks' starts cut the triangles where each
// chunk's primitives begin.
TEST(GdpExtractionTriangles, ChunkedWalkIsTheSerialFanOnAnyThreadCount) {
  for (const bool holes : {false, true}) {
    GU_Detail g;
    // Asks for more than three chunks' worth, so chunk borders fall between primitives and the
    // last chunk differs from the rest.
    ondrix_test::chunkedPolygons(g, 3 * int(TriangleWalk::kPrimsPerChunk) + 1000, holes);
    // Confirms that the scene is what the loop asked for. A trivial map means that index and
    // offset are equal; with holes they differ, and mixing them up would show in the triangles.
    ASSERT_EQ(!g.getPointMap().isTrivialMap(), holes);
    ASSERT_EQ(!g.getPrimitiveMap().isTrivialMap(), holes);
    std::vector<uint32_t> expected;
    std::vector<size_t> expectedStarts;
    GA_Size packed = 0, other = 0;
    // The serial reference: point(c) gives the offset of corner c, which is turned into the
    // point's index. It starts at corner 2, so a primitive with fewer than three corners adds
    // nothing.
    auto fan = [&](GA_Size k, const auto &point) {
      for (GA_Size i = 2; i < k; ++i)
        for (GA_Offset p : {point(0), point(i - 1), point(i)}) expected.push_back(uint32_t(g.pointIndex(p)));
    };
    for (GA_Index i = 0; i < g.getNumPrimitives(); ++i) {
      // Noted before the chunk's first primitive adds anything. The starts count entries of the
      // index array, three for each triangle, not triangles.
      if (i % GA_Index(TriangleWalk::kPrimsPerChunk) == 0) expectedStarts.push_back(expected.size());
      const GA_Primitive *prim = g.getPrimitiveByIndex(i);
      // Soups and packed primitives have to be sorted out first, because the last test casts
      // whatever remains to a polygon. A new kind of primitive in the scene needs its own branch
      // before that cast.
      if (prim->getTypeId() == GEO_PRIMPOLYSOUP) {
        for (GEO_PrimPolySoup::PolygonIterator q(*static_cast<const GEO_PrimPolySoup *>(prim)); !q.atEnd(); ++q)
          fan(q.getVertexCount(), [&q](GA_Size c) { return q.getPointOffset(c); });
      } else if (GU_PrimPacked::isPackedPrimitive(*prim)) {
        ++packed;
      } else if (static_cast<const GEO_PrimPoly *>(prim)->isClosed()) {
        fan(prim->getVertexCount(), [prim](GA_Size c) { return prim->getPointOffset(c); });
      } else {
        ++other;
      }
    }
    // One closing entry with the total, so chunk c covers the entries from starts[c] up to
    // starts[c + 1], the last chunk too.
    expectedStarts.push_back(expected.size());
    // Without a packed and an open primitive in the scene, comparing the skipped counts would
    // prove nothing.
    ASSERT_GT(packed, 0);
    ASSERT_GT(other, 0);
    for (const int threads : {1, 8}) {
      hdk_test_host::setThreadCount(threads);
      std::vector<float> pos, vel;
      std::vector<uint32_t> tris;
      std::vector<size_t> starts;
      bool hasVelocity = false;
      SkippedPrimitives skipped;
      // The starts are compared for both thread counts, as the chunks must depend on the
      // primitives alone and not on how many threads walk them.
      EXPECT_TRUE(extractTriangleMeshFromGdp(&g, false, pos, vel, tris, hasVelocity, &skipped, &starts));
      EXPECT_EQ(tris, expected) << threads << " threads, holes " << holes;
      EXPECT_EQ(starts, expectedStarts) << threads << " threads, holes " << holes;
      EXPECT_EQ(pos.size(), size_t(3 * g.getNumPoints()));
      EXPECT_EQ(skipped.packed, packed);
      EXPECT_EQ(skipped.other, other);
    }
    hdk_test_host::setThreadCount(0);
  }
}

// Independent truth: the fan of a convex planar polygon covers it exactly (triangle areas sum
// to the shoelace area of the polygon in its plane) and every triangle faces the way the
// polygon's Newell normal does.
TEST(GdpExtractionTriangles, FansCoverConvexPolygonsWithTheirWinding) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0), angle(0.0, 2 * M_PI), radius(0.2, 3.0);
  for (int trial = 0; trial < 200; ++trial) {
    // From 3 to 12 corners, each number tried twenty times.
    const int k = 3 + trial % 10;
    // A plane through o spanned by orthonormal e1, e2.
    const openvdb::Vec3d o(u(rng), u(rng), u(rng));
    openvdb::Vec3d e1(u(rng), u(rng), u(rng)), e2(u(rng), u(rng), u(rng));
    e1.normalize();
    // Removes the part of e2 along e1, which has unit length by now, and then normalizes the rest,
    // so that lengths and areas in (e1, e2) are true ones.
    e2 = e2 - e1 * e2.dot(e1);
    e2.normalize();
    // Corners on an ellipse at increasing angles: convex, wound counter-clockwise in (e1, e2).
    std::vector<double> angles(k);
    for (double &a : angles) a = angle(rng);
    // The sorting makes the polygon convex and gives it its direction; in the order drawn its
    // edges would cross.
    std::sort(angles.begin(), angles.end());
    const double ra = radius(rng), rb = radius(rng);
    std::vector<openvdb::Vec2d> flat;
    std::vector<UT_Vector3F> corners;
    for (double a : angles) {
      flat.emplace_back(ra * std::cos(a), rb * std::sin(a));
      const openvdb::Vec3d p = o + e1 * flat.back()[0] + e2 * flat.back()[1];
      corners.emplace_back(float(p.x()), float(p.y()), float(p.z()));
    }
    // The signed area from the flat corners, positive because they run counter-clockwise.
    double shoelace = 0;
    for (int i = 0; i < k; ++i) {
      const openvdb::Vec2d &a = flat[i], &b = flat[(i + 1) % k];
      shoelace += 0.5 * (a[0] * b[1] - b[0] * a[1]);
    }
    // Sums a term for each edge, so the normal does not hang on any three corners, which may lie
    // almost in a line. It is taken from the float corners that the polygon is built from.
    openvdb::Vec3d newell(0.0);
    for (int i = 0; i < k; ++i) {
      const UT_Vector3F &a = corners[i], &b = corners[(i + 1) % k];
      newell += openvdb::Vec3d((a.y() - b.y()) * (a.z() + b.z()), (a.z() - b.z()) * (a.x() + b.x()),
                               (a.x() - b.x()) * (a.y() + b.y()));
    }

    GU_Detail g;
    addPoly(g, corners);
    std::vector<float> pos, vel;
    std::vector<uint32_t> tris;
    bool hasVelocity = false;
    ASSERT_TRUE(extractTriangleMeshFromGdp(&g, false, pos, vel, tris, hasVelocity));
    ASSERT_EQ(tris.size(), size_t(3 * (k - 2)));
    double area = 0;
    for (size_t t = 0; t < tris.size(); t += 3) {
      openvdb::Vec3d p[3];
      // Each entry of tris is a point index, and its position is three floats starting at three
      // times that index.
      for (int c = 0; c < 3; ++c) p[c] = openvdb::Vec3d(pos[3 * tris[t + c]], pos[3 * tris[t + c] + 1], pos[3 * tris[t + c] + 2]);
      // The cross product has twice the triangle's area as its length and points to the side from
      // which the triangle runs counter-clockwise.
      const openvdb::Vec3d n = (p[1] - p[0]).cross(p[2] - p[0]);
      area += 0.5 * n.length();
      // The area sum takes lengths and cannot see a flipped triangle, so the direction is checked
      // for each one.
      EXPECT_GT(n.dot(newell), 0.0) << "trial " << trial << " triangle " << t / 3;
    }
    // Relative to the area, because the corners were rounded to float while the shoelace sum was
    // computed in double.
    EXPECT_NEAR(area, shoelace, 1e-6 * shoelace) << "trial " << trial << ", " << k << " corners";
  }
}
