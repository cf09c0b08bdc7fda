// Sparse VDB field sampling onto dense cell-centred grids (see the header).
#include "solver/OndrixSparseVdbSampling.h"

#include <UT/UT_ParallelUtil.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace Maelo_Ondrix {

namespace {

// A grid value seen as its components.
template <typename V>
struct Components {
  static constexpr int kCount = 1;
  static double get(const V &v, int) { return static_cast<double>(v); }
};
// Matches both Vec3f and Vec3d, so sampleCells() can treat scalar and vector grids alike through
// kCount and get().
template <typename T>
struct Components<openvdb::math::Vec3<T>> {
  static constexpr int kCount = 3;
  static double get(const openvdb::math::Vec3<T> &v, int c) { return static_cast<double>(v[c]); }
};

// A value converts to a finite float (NaN fails both comparisons).
inline bool finiteAsFloat(double x) { return x >= -static_cast<double>(FLT_MAX) && x <= static_cast<double>(FLT_MAX); }

// One bad component rejects the whole value, because the mask mode keeps a single coverage for all
// components: (1, NaN, 2) counts as a missing corner.
template <typename V>
bool allFiniteAsFloat(const V &v) {
  for (int c = 0; c < Components<V>::kCount; ++c)
    if (!finiteAsFloat(Components<V>::get(v, c))) return false;
  return true;
}

// One step of the box sampler's interpolation: the difference in the value type, its
// product with the weight in double, the sum back in the value type.
template <typename V>
V lerp(const V &a, const V &b, double t) {
  const auto step = (b - a) * t;
  return static_cast<V>(a + V(step));
}

// Index positions whose corners fit in 32-bit coordinates.
inline bool samplable(const openvdb::Vec3d &p) {
  // Written as a negated comparison so that NaN fails as well. It has to pass before the casts to
  // int32, and 1e9 leaves room for the corner one step further.
  for (int a = 0; a < 3; ++a)
    if (!(std::fabs(p[a]) <= 1e9)) return false;
  return true;
}

// Adds one grid to the kCount arrays in out, which must each hold nx*ny*nz values; mask may be
// null when want_mask is false. Threads take separate z slices and so write separate cells.
template <typename GridT>
void sampleCells(const GridT &grid, const float origin[3], float voxel_size, int32 nx, int32 ny, int32 nz,
                 bool want_mask, float *const *out, float *mask) {
  using V = typename GridT::ValueType;
  using C = Components<V>;
  constexpr int kN = C::kCount;
  const double o[3] = {origin[0], origin[1], origin[2]};
  const double h = voxel_size;
  const openvdb::math::Transform &xform = grid.transform();

  UTparallelFor(UT_BlockedRange<int64>(0, nz), [&](const UT_BlockedRange<int64> &range) {
    // One accessor per range: it caches the tree nodes it last visited, which speeds up
    // neighbouring lookups but must not be shared between threads.
    auto acc = grid.getConstAccessor();
    for (int64 k = range.begin(); k < range.end(); ++k) {
      // Computed from k rather than by adding up steps, so the centre is the same however the
      // slices are split: origin 0, edge 0.1 and k = 2 give 0.25.
      const double wz = o[2] + (static_cast<double>(k) + 0.5) * h;
      for (int64 j = 0; j < ny; ++j) {
        const double wy = o[1] + (static_cast<double>(j) + 0.5) * h;
        // Index of the row's first cell, widened before multiplying: nx = 4, ny = 3, j = 1, k = 2
        // give 28. The loop header advances it, so a skipped cell keeps it in step.
        int64 cell = static_cast<int64>(nx) * (j + static_cast<int64>(ny) * k);
        for (int64 i = 0; i < nx; ++i, ++cell) {
          const openvdb::Vec3d p =
              xform.worldToIndex(openvdb::Vec3d(o[0] + (static_cast<double>(i) + 0.5) * h, wy, wz));
          if (!samplable(p)) continue;
          // Floor, not truncation: -0.3 has its lower corner at -1 and a fraction of 0.7, where a
          // plain cast would give corner 0 and a negative weight.
          const openvdb::Coord c0(static_cast<int32>(std::floor(p[0])), static_cast<int32>(std::floor(p[1])),
                                  static_cast<int32>(std::floor(p[2])));
          const double u = p[0] - c0[0], v = p[1] - c0[1], w = p[2] - c0[2];

          if (want_mask) {
            double sum[kN] = {};
            double coverage = 0.0;
            for (int a = 0; a < 2; ++a)
              for (int b = 0; b < 2; ++b)
                for (int c = 0; c < 2; ++c) {
                  // The eight weights sum to 1. With u = 0.25, v = 0.5, w = 0, corner (1, 0, 0)
                  // gets 0.125 and the corners at c = 1 get nothing, so they are skipped without a
                  // lookup.
                  const double weight = (a ? u : 1.0 - u) * (b ? v : 1.0 - v) * (c ? w : 1.0 - w);
                  if (!(weight > 0.0)) continue;
                  V value;
                  // probeValue() returns whether the voxel is active, which keeps background and
                  // inactive values out of the average.
                  if (!acc.probeValue(c0.offsetBy(a, b, c), value) || !allFiniteAsFloat(value)) continue;
                  for (int n = 0; n < kN; ++n) sum[n] += weight * C::get(value, n);
                  coverage += weight;
                }
            if (!(coverage > 1e-6)) continue;
            // Dividing by the coverage restores full strength at the field's edge: corners of
            // value 4 and 8 at weight 0.25 each sum to 3, and over a coverage of 0.5 the cell
            // gains 6. The partial coverage goes only into the mask.
            for (int n = 0; n < kN; ++n) out[n][cell] += static_cast<float>(sum[n] / coverage);
            // The maximum keeps a field sampled later from lowering the coverage left by an
            // earlier one; the cap at 1 absorbs rounding in the sum of weights.
            mask[cell] = std::max(mask[cell], static_cast<float>(std::min(1.0, coverage)));
          } else {
            V corner[2][2][2];
            for (int a = 0; a < 2; ++a)
              for (int b = 0; b < 2; ++b)
                for (int c = 0; c < 2; ++c) corner[a][b][c] = acc.getValue(c0.offsetBy(a, b, c));
            // Interpolates along z, then y, then x. Each step rounds to the value type, so another
            // order could change the last bits.
            const V value =
                lerp(lerp(lerp(corner[0][0][0], corner[0][0][1], w), lerp(corner[0][1][0], corner[0][1][1], w), v),
                     lerp(lerp(corner[1][0][0], corner[1][0][1], w), lerp(corner[1][1][0], corner[1][1][1], w), v), u);
            // Components are tested one by one here, so a vector with a bad x still adds its y and
            // z.
            for (int n = 0; n < kN; ++n) {
              const double x = C::get(value, n);
              if (finiteAsFloat(x)) out[n][cell] += static_cast<float>(x);
            }
          }
        }
      }
    }
  });
}

// The preconditions every sampler shares; the count of target cells, or 0 for a no-op.
template <typename GridPtr>
uint64 targetCells(const GridPtr &grid, float voxel_size, int32 nx, int32 ny, int32 nz) {
  // The cheap tests come first, since the active count below has to visit the tree.
  if (!grid || nx < 1 || ny < 1 || nz < 1 || !std::isfinite(voxel_size) || !(voxel_size > 0.0f)) return 0;
  if (grid->activeVoxelCount() == 0) return 0;
  // Widened before multiplying: 2000 cells per axis make 8e9, beyond 32 bits.
  return static_cast<uint64>(nx) * static_cast<uint64>(ny) * static_cast<uint64>(nz);
}

}  // namespace

template <typename GridT>
void sampleSparseVec3VdbWithMask(const typename GridT::ConstPtr &grid, const float origin[3], float voxel_size,
                                 int32 nx, int32 ny, int32 nz, bool want_mask, std::vector<float> &vx,
                                 std::vector<float> &vy, std::vector<float> &vz, std::vector<float> &mask) {
  const uint64 n = targetCells(grid, voxel_size, nx, ny, nz);
  // Checked before anything is written, so a call either runs in full or changes nothing. Longer
  // arrays are accepted, and only their first n values are touched.
  if (n == 0 || vx.size() < n || vy.size() < n || vz.size() < n || (want_mask && mask.size() < n)) return;
  float *const out[3] = {vx.data(), vy.data(), vz.data()};
  sampleCells(*grid, origin, voxel_size, nx, ny, nz, want_mask, out, want_mask ? mask.data() : nullptr);
}

// Fills a single array, so three scalar grids can supply x, y and z in separate calls that share
// one mask.
template <typename GridT>
void sampleSparseScalarVdbWithMask(const typename GridT::ConstPtr &grid, const float origin[3], float voxel_size,
                                   int32 nx, int32 ny, int32 nz, bool want_mask, std::vector<float> &out,
                                   std::vector<float> &mask) {
  const uint64 n = targetCells(grid, voxel_size, nx, ny, nz);
  if (n == 0 || out.size() < n || (want_mask && mask.size() < n)) return;
  float *const arrays[1] = {out.data()};
  sampleCells(*grid, origin, voxel_size, nx, ny, nz, want_mask, arrays, want_mask ? mask.data() : nullptr);
}

// The template bodies live only in this file, so these instantiations are what other files link
// against. Another grid type needs one here and a matching extern declaration in the header.
template void sampleSparseVec3VdbWithMask<openvdb::Vec3fGrid>(const openvdb::Vec3fGrid::ConstPtr &, const float[3],
                                                              float, int32, int32, int32, bool, std::vector<float> &,
                                                              std::vector<float> &, std::vector<float> &,
                                                              std::vector<float> &);
template void sampleSparseVec3VdbWithMask<openvdb::Vec3dGrid>(const openvdb::Vec3dGrid::ConstPtr &, const float[3],
                                                              float, int32, int32, int32, bool, std::vector<float> &,
                                                              std::vector<float> &, std::vector<float> &,
                                                              std::vector<float> &);
template void sampleSparseScalarVdbWithMask<openvdb::FloatGrid>(const openvdb::FloatGrid::ConstPtr &, const float[3],
                                                                float, int32, int32, int32, bool, std::vector<float> &,
                                                                std::vector<float> &);
template void sampleSparseScalarVdbWithMask<openvdb::DoubleGrid>(const openvdb::DoubleGrid::ConstPtr &, const float[3],
                                                                 float, int32, int32, int32, bool, std::vector<float> &,
                                                                 std::vector<float> &);

}  // namespace Maelo_Ondrix
