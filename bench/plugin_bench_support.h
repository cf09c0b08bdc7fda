// Shared pieces of the plug-in node benchmarks: a node in a fresh test-host session, random
// input arrays, the runs on one thread and on all (argument 0), and the plain-copy reference
// that is the floor a block write of the same bytes cannot beat.
#pragma once

#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <hdk_test_host/test_host.h>
#include <OP/OP_Node.h>
#include <SOP/SOP_Node.h>

namespace plugin_bench {

// Argument 0 of the run: a thread count, or 0 for all the arena offers.
inline int threadsOf(const benchmark::State &state) {
  return state.range(0) > 0 ? static_cast<int>(state.range(0)) : tbb::this_task_arena::max_concurrency();
}

// `n` floats uniform in [lo, hi), the same for the same seed.
inline std::vector<float> uniform(size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float &x : v) x = d(rng);
  return v;
}

// A new session with the plug-in's operators and one node of `type` in it.
template <class Node>
Node *createNode(const char *type, const char *name) {
  hdk_test_host::resetSession();
  newSopOperator(&hdk_test_host::sopTable());
  return dynamic_cast<Node *>(hdk_test_host::createNode(type, name));
}

// Times `call` once per iteration with the test host on the run's thread count, then gives
// the host its default count back and records the count used.
template <class Call>
void timeOnThreads(benchmark::State &state, Call call) {
  hdk_test_host::setThreadCount(threadsOf(state));
  for (auto _ : state) call();
  hdk_test_host::setThreadCount(0);
  state.counters["threads"] = threadsOf(state);
}

// Times one copy of every array's bytes into arrays that already exist.
template <class... Arrays>
void timeCopyOnce(benchmark::State &state, const Arrays &...arrays) {
  std::vector<std::vector<unsigned char>> dst;
  std::vector<std::pair<const void *, size_t>> src;
  auto add = [&](const auto &v) {
    dst.emplace_back(v.size() * sizeof(v[0]));
    src.emplace_back(static_cast<const void *>(v.data()), v.size() * sizeof(v[0]));
  };
  (add(arrays), ...);
  for (auto _ : state) {
    for (size_t i = 0; i < src.size(); ++i) std::memcpy(dst[i].data(), src[i].first, src[i].second);
    benchmark::ClobberMemory();
  }
}

}  // namespace plugin_bench
