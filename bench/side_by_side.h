// Timing of side-by-side benchmarks on a shared machine: the minimum over rounds of the wall
// time and of the process CPU time (all threads) of one call; other work inflates the CPU
// time less than the wall time, and interleaving the two sides per round lets both see the
// same load.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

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

// The command line of a benchmark that runs beside the same program built at another commit:
// `program [rounds [other]]`, or `program --round`, which runs one round and prints its figures
// on one line for the other side to read.
struct SideBySideArgs {
  bool round = false;
  int rounds = 3;
  std::string other;
};

inline SideBySideArgs side_by_side_args(int argc, char **argv) {
  SideBySideArgs a;
  a.round = argc > 1 && std::string(argv[1]) == "--round";
  a.rounds = a.round ? 1 : argc > 1 ? std::atoi(argv[1]) : 3;
  a.other = !a.round && argc > 2 ? argv[2] : "";
  return a;
}

// Runs the rounds, each one of this build (one()) and then, with another build named, one of
// that build, whose printed round read(FILE *, Round &) parses (false: it did not); keep(best,
// round) folds each into its side's best. False when the other build's round could not be read.
template <class Round, class One, class Read, class Keep>
bool interleaved_rounds(const SideBySideArgs &a, One one, Read read, Keep keep, Round &best, Round &otherBest) {
  for (int k = 0; k < a.rounds; ++k) {
    keep(best, one());
    if (a.other.empty()) continue;
    FILE *p = popen((a.other + " --round").c_str(), "r");
    Round m;
    const bool ok = p != nullptr && read(p, m);
    if (p != nullptr) pclose(p);
    if (!ok) return false;
    keep(otherBest, m);
  }
  return true;
}

}  // namespace bench
