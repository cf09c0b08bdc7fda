// Helpers of the cache benchmarks that drive the C interface: the median of timings and a
// check that prints a failed call with the library's last-error text.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

#include "ondrix_core.h"

namespace cache_bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

inline bool check(OndrixResult r, const char* what) {
  if (r == ONDRIX_OK) return true;
  std::fprintf(stderr, "%s failed: %s (%s)\n", what, ondrix_result_to_string(r), ondrix_get_last_error());
  return false;
}

}  // namespace cache_bench
