// Timing of side-by-side benchmarks on a shared machine: the minimum over rounds of the wall
// time and of the process CPU time (all threads) of one call; other work inflates the CPU
// time less than the wall time, and interleaving the two sides per round lets both see the
// same load.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>

namespace bench {

inline double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Minimum wall and CPU milliseconds of one call of f over the rounds.
struct MinTiming {
  double wall = 1e300, cpu = 1e300;
  template <class F>
  void add(F f) {
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    wall = std::min(wall, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu = std::min(cpu, 1e3 * (cpu_seconds() - c0));
  }
};

}  // namespace bench
