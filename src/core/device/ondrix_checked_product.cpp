// Grid counts, grid texts and cells per axis on top of the checked product of counts.
#include "core/device/ondrix_checked_product.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

constexpr uint64_t kNoCount = std::numeric_limits<uint64_t>::max();

uint64_t product_or_none(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t p = kNoCount;
  return checked_product(p, a, b, c) ? p : kNoCount;
}

}  // namespace

GridCounts grid_counts(int64_t nx, int64_t ny, int64_t nz) {
  GridCounts g;
  if (nx < 1 || ny < 1 || nz < 1) {
    g.cells = g.faces[0] = g.faces[1] = g.faces[2] = kNoCount;
    return g;
  }
  // Positive int64 sides: a side plus one still fits unsigned 64 bits.
  const uint64_t x = static_cast<uint64_t>(nx), y = static_cast<uint64_t>(ny), z = static_cast<uint64_t>(nz);
  g.cells = product_or_none(x, y, z);
  g.faces[0] = product_or_none(x + 1, y, z);
  g.faces[1] = product_or_none(x, y + 1, z);
  g.faces[2] = product_or_none(x, y, z + 1);
  return g;
}

std::string cell_count_text(int64_t nx, int64_t ny, int64_t nz) {
  // Three factors of at most 2^31 in magnitude give at most 2^93: exact in 128 bits.
  const __int128 v = static_cast<__int128>(nx) * ny * nz;
  unsigned __int128 m = v < 0 ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  if (v < 0) digits.insert(digits.begin(), '-');
  return digits;
}

std::string grid_cells_text(int32_t nx, int32_t ny, int32_t nz) {
  char sides[64];
  std::snprintf(sides, sizeof(sides), "%d x %d x %d = ", nx, ny, nz);
  return sides + cell_count_text(nx, ny, nz);
}

int32_t grid_cells_for_extent(float extent, float dx) {
  const float q = extent / dx;
  // Clamp before converting: NaN and values beyond int32 have no defined conversion.
  if (!(q >= 8.0f)) return 8;  // NaN, negative, or below the minimum
  if (q >= 2147483520.0f) return INT32_MAX;
  return std::max<int32_t>(8, static_cast<int32_t>(std::lroundf(q)));
}

char axis_beyond_world_reach(const float origin[3], int64_t nx, int64_t ny, int64_t nz, double dx, double& corner) {
  const double reach = kWorldReachCells * dx;
  const int64_t n[3] = {nx, ny, nz};
  for (int a = 0; a < 3; ++a) {
    const double lo = origin[a], hi = lo + static_cast<double>(n[a]) * dx;
    for (const double c : {lo, hi}) {
      if (std::fabs(c) <= reach) continue;  // false for NaN
      corner = c;
      return static_cast<char>('x' + a);
    }
  }
  return 0;
}
