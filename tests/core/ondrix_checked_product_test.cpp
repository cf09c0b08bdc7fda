// The checked product of counts and the grid counts and texts built on it: exact products up
// to 2^64 - 1, refusal past it and of negative factors, zero factors, and the face counts of a
// grid whose cells fit the 32-bit index limit while a face grid does not.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>

#include "core/device/ondrix_checked_product.h"

namespace {

TEST(CheckedProduct, ExactProductsAndRefusals) {
  struct Case {
    const char* what;
    bool fits;
    uint64_t product;
    std::function<bool(uint64_t&)> call;
  };
  const uint64_t kMax = UINT64_MAX;
  const Case cases[] = {
      {"int32 sides", true, 2147483647ull * 2 * 3, [](uint64_t& p) { return checked_product(p, INT32_MAX, 2, 3); }},
      {"2^64 - 1 exactly", true, kMax,
       [](uint64_t& p) { return checked_product(p, 3ull, 5ull, 17ull, 257ull, 641ull, 65537ull, 6700417ull); }},
      {"2^21 x 2^21 x 2^22 wraps to 0", false, 0,
       [](uint64_t& p) { return checked_product(p, 1 << 21, 1 << 21, 1 << 22); }},
      {"INT32_MAX^3", false, 0, [](uint64_t& p) { return checked_product(p, INT32_MAX, INT32_MAX, INT32_MAX); }},
      {"uint64 count times 12 bytes", false, 0, [](uint64_t& p) { return checked_product(p, kMax / 11, 12); }},
      {"negative side", false, 0, [](uint64_t& p) { return checked_product(p, 4, -1, 4); }},
      {"INT64_MIN", false, 0, [](uint64_t& p) { return checked_product(p, INT64_MIN, 0); }},
      {"zero after an overflowing pair", true, 0,
       [](uint64_t& p) { return checked_product(p, uint64_t(1) << 40, uint64_t(1) << 40, 0); }},
      {"no factor", true, 1, [](uint64_t& p) { return checked_product(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t p = 12345;
    EXPECT_EQ(c.call(p), c.fits);
    EXPECT_EQ(p, c.fits ? c.product : 12345u);  // left as it was on refusal
  }
}

TEST(CheckedProduct, GridCountsAgainstTheIndexLimit) {
  // Cells 2^31 - 4 fit; the w faces (2 x 2 x 2^29 = 2^31) and the u faces do not.
  const GridCounts g = grid_counts(2, 2, (1 << 29) - 1);
  EXPECT_EQ(g.cells, 2147483644u);
  EXPECT_EQ(g.faces[0], 3ull * 2 * ((1 << 29) - 1));
  EXPECT_EQ(g.faces[2], 2147483648u);
  EXPECT_FALSE(g.within(kIndexLimit32));
  EXPECT_TRUE(grid_counts(2048, 2048, 510).within(kIndexLimit32));
  EXPECT_FALSE(grid_counts(2048, 2048, 511).within(kIndexLimit32));
  EXPECT_EQ(grid_counts(INT32_MAX, INT32_MAX, INT32_MAX).cells, UINT64_MAX);
  EXPECT_EQ(grid_counts(1 << 21, 1 << 21, 1 << 22).cells, UINT64_MAX);
  EXPECT_FALSE(grid_counts(0, 8, 8).within(kIndexLimit32));
  EXPECT_FALSE(grid_counts(8, -8, 8).within(kIndexLimit32));

  EXPECT_EQ(grid_cells_text(1 << 21, 1 << 21, 1 << 22), "2097152 x 2097152 x 4194304 = 18446744073709551616");
  EXPECT_EQ(grid_cells_text(INT32_MAX, INT32_MAX, INT32_MAX),
            "2147483647 x 2147483647 x 2147483647 = 9903520300447984150353281023");
  EXPECT_EQ(cell_count_text(INT32_MIN, INT32_MAX, 1), "-4611686016279904256");
  EXPECT_EQ(cell_count_text(0, 5, 7), "0");
}

}  // namespace
