// Read-mode playback behind a live solver, as the mesher-node and whitewater-node benches time
// it: the dam break's solver (live, no cache of its own) feeds a node that writes its frames
// 1..24 to a cache folder while the solver steps, then plays that folder in Read mode while an
// artist scrubs the timeline 24 -> 6 -> 24 -> 12 -> 13. An iteration times the node's five
// cooks with whatever they cook upstream, from the solver as the writing left it (at frame 24).
// Argument 0: 1 with the solver on input 0, 0 with input 0 unplugged (the playback alone).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <OP/OP_Context.h>

#include "plugin_bench_support.h"
#include "side_by_side.h"
#include "solver_cook/solver_dam_break.h"

namespace plugin_bench {

// The node's cook at a frame of the 24 fps timeline, as a scrub asks for it.
inline void cookAtFrame(OP_Node &node, int frame) {
  OP_Context at((frame - 1) / 24.0);
  node.forceRecook();
  node.cook(at);
}

// The scene's solver cells: about 4x10^4 liquid particles, so that the solver's steps stay
// the size of an artist's coarse preview.
constexpr double kScrubSolverDx = 0.03;

// type: the node's operator; flushButton: the button that finishes its pending writes (null
// when switching the cache mode does); shown: what the node shows at a frame (points or
// polygons), the count reported and checked not to be empty at the scrub's last frame.
inline void timeReadScrubBehindLiveSolver(benchmark::State &state, const char *type, const char *flushButton,
                                          const std::function<double(OP_Node &, int)> &shown) {
  namespace fs = std::filesystem;
  static constexpr int kScrub[] = {24, 6, 24, 12, 13};
  const fs::path dir = fs::temp_directory_path() / ("ondrix_read_scrub_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  OP_Node *solver = solverDamBreak(kScrubSolverDx);
  OP_Node *node = hdk_test_host::createNode(type, "reader");
  node->setInput(0, solver);
  node->setString(UT_StringHolder(dir.string()), CH_STRING_LITERAL, "cache_dir", 0, 0.0);
  node->setInt("cache_mode", 0, 0, 1);
  for (int frame = 1; frame <= 24; ++frame) cookAtFrame(*node, frame);
  if (flushButton) hdk_test_host::pressButton(*node, flushButton);
  node->setInt("cache_mode", 0, 0, 2);
  const bool upstream = state.range(0) != 0;
  if (!upstream) node->setInput(0, nullptr);
  cookAtFrame(*node, 24);  // Read mode's cache opened (after the pending writes) before the timing

  hdk_test_host::clearCookCounts(*solver);
  bench::MinTiming scrub;
  int upstreamCooks = 0;
  for (auto _ : state) {
    if (upstream) {  // the solver back where the writing left it, untimed
      state.PauseTiming();
      cookAtFrame(*solver, 24);
      hdk_test_host::clearCookCounts(*solver);
      state.ResumeTiming();
    }
    scrub.add([&] {
      for (int frame : kScrub) cookAtFrame(*node, frame);
    });
    upstreamCooks = hdk_test_host::cookCount(*solver);
  }
  const double last = shown(*node, kScrub[4]);
  if (last <= 0.0) state.SkipWithError("the cached frame shown at the scrub's end is empty");
  state.counters["shown"] = last;
  state.counters["upstream_cooks"] = upstreamCooks;
  state.counters["warned"] = hdk_test_host::warnings(*node).empty() ? 0 : 1;
  state.counters["min_ms"] = scrub.wall;
  state.counters["min_cpu_ms"] = scrub.cpu;
  hdk_test_host::resetSession();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace plugin_bench
