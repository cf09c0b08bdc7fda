// Products of counts that come from a caller or a file (grid sides, element counts, bytes per
// element), formed in checked unsigned 64-bit arithmetic before any size rule tests them: a
// negative factor or a product beyond 2^64 - 1 is reported instead of wrapping, so that a
// grid of 2^21 x 2^21 x 2^22 cells can never pass a rule as 0 cells. Grid counts add the
// three face grids of a staggered grid and the kernels' 32-bit index limit.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

// Largest cell, face or element count that the kernels index with 32-bit integers.
constexpr uint64_t kIndexLimit32 = 2147483647ull;

// Most cells a dense grid may have along y and along z. A launch takes at most 65,535 blocks
// along y and z (maxGridSize); the engines' 3-D launches cover 4 cells of those axes a block
// (16 x 4 x 4, 8 x 4 x 4 and 8 x 8 x 4 blocks) and their face launches n + 1 faces, so a grid
// can have 4 x 65,535 - 1 cells there. Along x a launch takes 2^31 - 1 blocks: the index limit
// binds first.
constexpr uint32_t kMaxGridBlocksYZ = 65535;
constexpr int32_t kLaunchCellLimitYZ = static_cast<int32_t>(4 * kMaxGridBlocksYZ - 1);

// True when a 3-D launch that puts `cells_per_block` cells of an axis in a block covers a grid
// of kLaunchCellLimitYZ cells along it, and its faces (one more), within kMaxGridBlocksYZ
// blocks. The launch shapes over grids assert it for y and z.
constexpr bool covers_launch_cell_limit(uint32_t cells_per_block) {
  return static_cast<uint64_t>(cells_per_block) * kMaxGridBlocksYZ >= static_cast<uint64_t>(kLaunchCellLimitYZ) + 1;
}

// 'y' or 'z', the first axis along which an nx x ny x nz grid has more than
// kLaunchCellLimitYZ cells; 0 when neither has.
inline char axis_beyond_launch_limit(int64_t ny, int64_t nz) {
  if (ny > kLaunchCellLimitYZ) return 'y';
  if (nz > kLaunchCellLimitYZ) return 'z';
  return 0;
}

// How far a grid placed in world space by its low corner `origin` and cell size dx may reach:
// every coordinate of both corners (origin and origin + n dx) finite and at most
// kWorldReachCells cells from the world's origin. A float x with |x| <= 2^22 dx stands within
// 2^-24 |x| <= dx / 4 of the position it rounds, so the world positions of such a grid resolve
// its cells; farther out a position may land a cell away.
constexpr double kWorldReachCells = 4194304.0;  // 2^22

// The first axis ('x', 'y' or 'z') along which a corner of the grid lies beyond that reach or
// is not finite, with that coordinate in `corner`; 0 when none does.
char axis_beyond_world_reach(const float origin[3], int64_t nx, int64_t ny, int64_t nz, double dx, double& corner);

// `out` = the product of `factors` and true, when no factor is negative and the product fits
// 64 bits; false otherwise (`out` is then left as it was). A zero factor makes the product 0
// whatever the others are.
template <class... T>
inline bool checked_product(uint64_t& out, T... factors) {
  static_assert((std::is_integral_v<T> && ...), "counts are integers");
  bool negative = false, zero = false;
  auto inspect = [&](auto f) {
    if constexpr (std::is_signed_v<decltype(f)>) negative = negative || f < 0;
    zero = zero || f == 0;
  };
  (inspect(factors), ...);
  if (negative) return false;
  if (zero) {
    out = 0;
    return true;
  }
  uint64_t p = 1;
  bool fits = true;
  auto multiply = [&](auto f) {
    const uint64_t u = static_cast<uint64_t>(f);
    if (p > std::numeric_limits<uint64_t>::max() / u) fits = false;
    p *= u;  // wraps once `fits` is false; the value is then discarded
  };
  (multiply(factors), ...);
  if (!fits) return false;
  out = p;
  return true;
}

// Cell and face counts of an nx x ny x nz staggered grid: cells, then the u, v and w faces
// ((nx + 1) x ny x nz, nx x (ny + 1) x nz, nx x ny x (nz + 1)). A count that does not fit 64
// bits, or that belongs to a grid with a side below 1, is UINT64_MAX.
struct GridCounts {
  uint64_t cells = 0;
  uint64_t faces[3] = {0, 0, 0};
  // Every side at least 1 and every count within `limit`.
  bool within(uint64_t limit) const {
    return cells >= 1 && cells <= limit && faces[0] <= limit && faces[1] <= limit && faces[2] <= limit;
  }
  // Every side at least 1 and the cells within `limit`: a grid of values at cells only.
  bool cells_within(uint64_t limit) const { return cells >= 1 && cells <= limit; }
};
GridCounts grid_counts(int64_t nx, int64_t ny, int64_t nz);

// The exact product nx * ny * nz in decimal (sides of at most 2^31 in magnitude), also where it
// does not fit 64 bits, and the same as "nx x ny x nz = product": the figures of a message
// that refuses a grid.
std::string cell_count_text(int64_t nx, int64_t ny, int64_t nz);
std::string grid_cells_text(int32_t nx, int32_t ny, int32_t nz);

// Cells per axis for a domain extent: max(8, extent / dx rounded), with a non-finite or
// huge quotient clamped before it is converted.
int32_t grid_cells_for_extent(float extent, float dx);
