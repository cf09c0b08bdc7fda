// The sparse VDB samplers against OpenVDB's own box sampler (plain mode), against analytic
// coverage and averages (mask mode), on their edge cases, and for identical results on one
// and on eight threads.
#include <gtest/gtest.h>
#include <hdk_test_host/test_host.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Interpolation.h>
#include "openvdb_grid_instances.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "solver/OndrixSparseVdbSampling.h"

namespace {

using namespace Maelo_Ondrix;
using openvdb::Coord;
using openvdb::Vec3d;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A target grid with its arrays; count cells of zeros (or `fill`).
struct Target {
  float origin[3];
  float h;
  int32 nx, ny, nz;
  std::vector<float> a[3], mask;
  Target(const float o[3], float voxel, int32 x, int32 y, int32 z, float fill = 0.0f)
      : origin{o[0], o[1], o[2]}, h(voxel), nx(x), ny(y), nz(z) {
    const size_t n = size_t(x) * size_t(y) * size_t(z);
    for (auto &c : a) c.assign(n, fill);
    mask.assign(n, 0.0f);
  }
  // One cell whose centre is p.
  static Target at(const Vec3d &p, float voxel = 1.0f) {
    const float o[3] = {float(p[0] - 0.5 * voxel), float(p[1] - 0.5 * voxel), float(p[2] - 0.5 * voxel)};
    return Target(o, voxel, 1, 1, 1);
  }
  Vec3d centre(int64 i, int64 j, int64 k) const {
    return Vec3d(origin[0] + (i + 0.5) * double(h), origin[1] + (j + 0.5) * double(h),
                 origin[2] + (k + 0.5) * double(h));
  }
};

// Runs the sampler that fits the grid's type.
template <typename GridT>
void sample(const typename GridT::Ptr &grid, Target &t, bool want_mask) {
  if constexpr (openvdb::VecTraits<typename GridT::ValueType>::IsVec)
    sampleSparseVec3VdbWithMask<GridT>(grid, t.origin, t.h, t.nx, t.ny, t.nz, want_mask, t.a[0], t.a[1], t.a[2],
                                       t.mask);
  else
    sampleSparseScalarVdbWithMask<GridT>(grid, t.origin, t.h, t.nx, t.ny, t.nz, want_mask, t.a[0], t.mask);
}

// Scalar or vector values, component by component.
template <typename V>
double comp(const V &v, int c) {
  if constexpr (openvdb::VecTraits<V>::IsVec)
    return double(v[c]);
  else
    return c == 0 ? double(v) : 0.0;
}
template <typename V>
V splat(double x, double y, double z) {
  if constexpr (openvdb::VecTraits<V>::IsVec)
    return V(typename V::value_type(x), typename V::value_type(y), typename V::value_type(z));
  else
    return V(x);
}

template <typename GridT>
typename GridT::Ptr makeGrid(double background) {
  using V = typename GridT::ValueType;
  auto grid = GridT::create(splat<V>(background, -background, 2 * background));
  return grid;
}

// A grid with an offset, a voxel of 0.13 and a rotation about a skew axis, holding random
// values on a sparse set of voxels (active) and a few inactive ones, and a non-zero
// background.
template <typename GridT>
typename GridT::Ptr randomRotatedGrid() {
  using V = typename GridT::ValueType;
  auto grid = makeGrid<GridT>(0.75);
  auto xform = openvdb::math::Transform::createLinearTransform(0.13);
  xform->postRotate(0.4, openvdb::math::X_AXIS);
  xform->postRotate(-0.7, openvdb::math::Z_AXIS);
  xform->postTranslate(Vec3d(0.31, -0.2, 0.45));
  grid->setTransform(xform);
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> value(-3, 3);
  std::uniform_int_distribution<int> coin(0, 9);
  auto acc = grid->getAccessor();
  for (int i = -6; i <= 6; ++i)
    for (int j = -6; j <= 6; ++j)
      for (int k = -6; k <= 6; ++k) {
        const int c = coin(rng);
        if (c < 6) acc.setValueOn(Coord(i, j, k), splat<V>(value(rng), value(rng), value(rng)));
        if (c == 6) acc.setValueOff(Coord(i, j, k), splat<V>(value(rng), value(rng), value(rng)));
      }
  return grid;
}

template <typename GridT>
class SparseVdbSampling : public ::testing::Test {};
using GridTypes = ::testing::Types<openvdb::FloatGrid, openvdb::DoubleGrid, openvdb::Vec3fGrid, openvdb::Vec3dGrid>;
TYPED_TEST_SUITE(SparseVdbSampling, GridTypes);

TYPED_TEST(SparseVdbSampling, PlainModeEqualsBoxSampler) {
  using GridT = TypeParam;
  auto grid = randomRotatedGrid<GridT>();
  const float origin[3] = {-1.3f, -1.1f, -0.9f};
  Target t(origin, 0.071f, 37, 33, 31, 0.5f);
  sample<GridT>(grid, t, false);

  openvdb::tools::GridSampler<GridT, openvdb::tools::BoxSampler> reference(*grid);
  constexpr int kN = openvdb::VecTraits<typename GridT::ValueType>::Size;
  int64 cell = 0, differing = 0;
  for (int k = 0; k < t.nz; ++k)
    for (int j = 0; j < t.ny; ++j)
      for (int i = 0; i < t.nx; ++i, ++cell) {
        const auto expected = reference.wsSample(t.centre(i, j, k));
        for (int c = 0; c < kN; ++c) {
          const double want = 0.5 + double(float(comp(expected, c)));
          const double got = t.a[c][size_t(cell)];
          if (std::fabs(got - want) > 1e-6 * std::fabs(want) + 1e-6 && ++differing < 5)
            ADD_FAILURE() << "cell " << i << "," << j << "," << k << " component " << c << ": " << got << " vs "
                          << want;
        }
      }
  EXPECT_EQ(differing, 0);
  for (float m : t.mask) ASSERT_EQ(m, 0.0f);  // plain mode leaves the mask alone
}

// Mask mode reproduces a linear field active everywhere around the target (trilinear
// interpolation is exact for it), with coverage 1.
TYPED_TEST(SparseVdbSampling, MaskModeReproducesALinearField) {
  using GridT = TypeParam;
  using V = typename GridT::ValueType;
  auto grid = makeGrid<GridT>(100.0);
  auto xform = openvdb::math::Transform::createLinearTransform(0.2);
  xform->postRotate(0.3, openvdb::math::Y_AXIS);
  xform->postTranslate(Vec3d(0.05, 0.1, -0.02));
  grid->setTransform(xform);
  auto f = [](const Vec3d &p) { return 0.3 * p[0] - 0.2 * p[1] + 0.1 * p[2] + 2.0; };
  auto acc = grid->getAccessor();
  for (int i = -12; i <= 12; ++i)
    for (int j = -12; j <= 12; ++j)
      for (int k = -12; k <= 12; ++k) {
        const double x = f(xform->indexToWorld(Coord(i, j, k)));
        acc.setValueOn(Coord(i, j, k), splat<V>(x, -x, 2 * x));
      }
  const float origin[3] = {-1.0f, -1.0f, -1.0f};
  Target t(origin, 0.17f, 12, 12, 12);
  sample<GridT>(grid, t, true);
  constexpr int kN = openvdb::VecTraits<V>::Size;
  int64 cell = 0;
  for (int k = 0; k < t.nz; ++k)
    for (int j = 0; j < t.ny; ++j)
      for (int i = 0; i < t.nx; ++i, ++cell) {
        const double x = f(t.centre(i, j, k));
        const double want[3] = {x, -x, 2 * x};
        for (int c = 0; c < kN; ++c) ASSERT_NEAR(t.a[c][size_t(cell)], want[c], 1e-6 * std::fabs(want[c]) + 1e-6);
        ASSERT_EQ(t.mask[size_t(cell)], 1.0f);
      }
}

// Identical bits on one and on eight threads, in both modes.
TYPED_TEST(SparseVdbSampling, SameBitsOnOneAndEightThreads) {
  using GridT = TypeParam;
  auto grid = randomRotatedGrid<GridT>();
  const float origin[3] = {-1.0f, -1.0f, -1.0f};
  for (bool want_mask : {false, true}) {
    Target one(origin, 0.05f, 40, 40, 40), eight(origin, 0.05f, 40, 40, 40);
    hdk_test_host::setThreadCount(1);
    sample<GridT>(grid, one, want_mask);
    hdk_test_host::setThreadCount(8);
    sample<GridT>(grid, eight, want_mask);
    hdk_test_host::setThreadCount(0);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(0, std::memcmp(one.a[c].data(), eight.a[c].data(), one.a[c].size() * 4));
    EXPECT_EQ(0, std::memcmp(one.mask.data(), eight.mask.data(), one.mask.size() * 4));
  }
}

// A constant 4 on the active voxels 0..9 of every axis (voxel 1, index = world): a cell
// reaching a quarter voxel past the last active voxel keeps the value 4 and loses a quarter
// of its coverage per axis; a full voxel past it gains nothing.
TEST(SparseVdbSamplingMask, CoverageAtTheEdgeOfTheActiveRegion) {
  auto grid = openvdb::FloatGrid::create(10.0f);
  grid->fill(openvdb::CoordBBox(Coord(0), Coord(9)), 4.0f, true);
  struct Case {
    Vec3d centre;
    float value, mask;
  } cases[] = {
      {{4.5, 4.5, 4.5}, 4.0f, 1.0f},         {{9.25, 4.0, 4.0}, 4.0f, 0.75f},  {{9.25, 9.25, 4.0}, 4.0f, 0.5625f},
      {{9.25, 9.25, 9.25}, 4.0f, 0.421875f}, {{-0.25, 4.0, 4.0}, 4.0f, 0.75f}, {{10.0, 4.0, 4.0}, 0.0f, 0.0f},
      {{4.0, 4.0, -1.0}, 0.0f, 0.0f},
  };
  for (const Case &c : cases) {
    Target t = Target::at(c.centre);
    sample<openvdb::FloatGrid>(grid, t, true);
    EXPECT_FLOAT_EQ(t.a[0][0], c.value) << c.centre;
    EXPECT_FLOAT_EQ(t.mask[0], c.mask) << c.centre;
  }
}

// The edge cases, one grid or pair of grids each, on one target cell.
TEST(SparseVdbSamplingMask, EdgeCases) {
  const Vec3d quarter(0.5, 0.5, 0.0);  // weight 0.25 on each of the corners (0|1, 0|1, 0)

  // One active corner of weight 0.25 holding 4: value 4, mask 0.25 (kept when higher).
  auto single = openvdb::FloatGrid::create(10.0f);
  single->tree().setValueOn(Coord(0, 0, 0), 4.0f);
  Target t = Target::at(quarter);
  sample<openvdb::FloatGrid>(single, t, true);
  EXPECT_FLOAT_EQ(t.a[0][0], 4.0f);
  EXPECT_FLOAT_EQ(t.mask[0], 0.25f);
  t.mask[0] = 0.6f;
  sample<openvdb::FloatGrid>(single, t, true);
  EXPECT_FLOAT_EQ(t.a[0][0], 8.0f);
  EXPECT_FLOAT_EQ(t.mask[0], 0.6f);

  // Outside the active region over a background of 10: nothing masked, 10 in plain mode.
  Target outside = Target::at(Vec3d(5, 5, 5));
  sample<openvdb::FloatGrid>(single, outside, true);
  EXPECT_EQ(outside.a[0][0], 0.0f);
  EXPECT_EQ(outside.mask[0], 0.0f);
  sample<openvdb::FloatGrid>(single, outside, false);
  EXPECT_FLOAT_EQ(outside.a[0][0], 10.0f);

  // A corner with NaN in one component is left out entirely: the other corner's vector
  // with its own weight.
  auto vec = openvdb::Vec3fGrid::create(openvdb::Vec3f(0));
  vec->tree().setValueOn(Coord(0, 0, 0), openvdb::Vec3f(1, 2, 3));
  vec->tree().setValueOn(Coord(1, 0, 0), openvdb::Vec3f(5, kNaN, 5));
  Target nan = Target::at(quarter);
  sample<openvdb::Vec3fGrid>(vec, nan, true);
  EXPECT_FLOAT_EQ(nan.a[0][0], 1.0f);
  EXPECT_FLOAT_EQ(nan.a[1][0], 2.0f);
  EXPECT_FLOAT_EQ(nan.a[2][0], 3.0f);
  EXPECT_FLOAT_EQ(nan.mask[0], 0.25f);

  // Coverage at or below 1e-6 adds nothing; just above, the corner's value.
  auto far = openvdb::FloatGrid::create(0.0f);
  far->tree().setValueOn(Coord(1, 0, 0), 4.0f);
  const float zero[3] = {0, 0, 0};
  Target tiny(zero, 1.8e-6f, 1, 1, 1), small(zero, 6e-6f, 1, 1, 1);  // centres at 0.9e-6 and 3e-6
  sample<openvdb::FloatGrid>(far, tiny, true);
  sample<openvdb::FloatGrid>(far, small, true);
  EXPECT_EQ(tiny.a[0][0], 0.0f);
  EXPECT_EQ(tiny.mask[0], 0.0f);
  EXPECT_FLOAT_EQ(small.a[0][0], 4.0f);
  EXPECT_NEAR(small.mask[0], 3e-6f, 1e-10f);

  // Two fields into the same arrays: their averages sum, the larger coverage stays.
  auto other = openvdb::FloatGrid::create(0.0f);
  other->fill(openvdb::CoordBBox(Coord(0, 0, 0), Coord(1, 0, 0)), -1.0f, true);  // coverage 0.5
  Target both = Target::at(quarter);
  sample<openvdb::FloatGrid>(single, both, true);
  sample<openvdb::FloatGrid>(other, both, true);
  EXPECT_FLOAT_EQ(both.a[0][0], 3.0f);
  EXPECT_FLOAT_EQ(both.mask[0], 0.5f);

  // A double beyond the float range: no corner in mask mode, nothing in plain mode.
  auto huge = openvdb::DoubleGrid::create(0.0);
  huge->fill(openvdb::CoordBBox(Coord(-1), Coord(2)), 1e300, true);
  Target hm = Target::at(quarter), hp = Target::at(quarter);
  sample<openvdb::DoubleGrid>(huge, hm, true);
  sample<openvdb::DoubleGrid>(huge, hp, false);
  EXPECT_EQ(hm.a[0][0], 0.0f);
  EXPECT_EQ(hm.mask[0], 0.0f);
  EXPECT_EQ(hp.a[0][0], 0.0f);
}

// Index positions beyond 1e9 are skipped (1e9 itself is sampled); calls whose
// preconditions fail change nothing.
TEST(SparseVdbSamplingPlain, GuardAndNoOpCalls) {
  auto grid = openvdb::FloatGrid::create(10.0f);
  grid->tree().setValueOn(Coord(0), 1.0f);
  const float edge[3] = {1e9f - 64.0f, 0.0f, 0.0f};  // one cell centred on x = 1e9, the next on 1e9 + 128
  Target guard(edge, 128.0f, 2, 1, 1);
  sample<openvdb::FloatGrid>(grid, guard, false);
  EXPECT_FLOAT_EQ(guard.a[0][0], 10.0f);
  EXPECT_EQ(guard.a[0][1], 0.0f);

  auto empty = openvdb::FloatGrid::create(10.0f);
  empty->tree().setValueOff(Coord(0), 3.0f);
  const float origin[3] = {0, 0, 0};
  struct Case {
    const char *what;
    openvdb::FloatGrid::Ptr grid;
    float h;
    int32 nz;
    size_t arrayCells, maskCells;
    bool want_mask;
  } cases[] = {
      {"no active voxel", empty, 1.0f, 2, 8, 8, false}, {"nz 0", grid, 1.0f, 0, 8, 8, false},
      {"voxel 0", grid, 0.0f, 2, 8, 8, false},          {"voxel NaN", grid, kNaN, 2, 8, 8, true},
      {"short array", grid, 1.0f, 2, 7, 8, false},      {"short mask", grid, 1.0f, 2, 8, 7, true},
      {"null grid", nullptr, 1.0f, 2, 8, 8, false},
  };
  for (const Case &c : cases) {
    std::vector<float> out(c.arrayCells, 0.0f), mask(c.maskCells, 0.0f);
    sampleSparseScalarVdbWithMask<openvdb::FloatGrid>(c.grid, origin, c.h, 2, 2, c.nz, c.want_mask, out, mask);
    for (float v : out) EXPECT_EQ(v, 0.0f) << c.what;
    for (float v : mask) EXPECT_EQ(v, 0.0f) << c.what;
  }
  // Plain mode neither reads nor needs the mask.
  std::vector<float> out(8, 0.0f), noMask;
  sampleSparseScalarVdbWithMask<openvdb::FloatGrid>(grid, origin, 1.0f, 2, 2, 2, false, out, noMask);
  EXPECT_FLOAT_EQ(out[0], 8.875f);  // 1 on one corner of eight, the background 10 on the others
}

}  // namespace
