// A failed allocation of the whitewater's foam table, made before the frame's first substep:
// the frame reports the failure and keeps the last good frame, and the simulation that steps on
// once memory is back is the one that never failed, frame after frame, bit for bit. A foam
// table whose size was recorded before its scan scratch existed was the fault: later frames
// scanned with no scratch, read offsets the fresh memory held, and crashed or lost most of the
// foam a few frames on.
//
// The scene: a coarse dam break, one substep a frame, with a bound whitewater that emits hard,
// so that foam is hashed every frame. Both runs go through the device layer on one thread and
// from the same execution order, one that is the same for every launch: with blocks spread
// over several threads, or shuffled, the order of the floating-point atomics changes from run
// to run.
#include <tbb/task_arena.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/ondrix_whitewater.h"
#include "fluid/fluid_test_support.h"

using namespace ondrix_test;
namespace cht = cuda_host::testing;

namespace {

constexpr int kLastFrame = 16;

class WhitewaterGrowFailureTest : public FluidTest {
 protected:
  struct Scene {
    OndrixFluidHandle fluid = nullptr;
    OndrixWhitewaterHandle whitewater = nullptr;
    const WhitewaterSolver& ww() const { return record_of<OndrixWW_t>(whitewater)->solver; }
    ~Scene() {
      ondrix_destroy_flip_solver(fluid);
      ondrix_destroy_whitewater(whitewater);
    }
  };
  // What a frame leaves: the fluid's frame books and the liquid and whitewater particles.
  struct FrameState {
    int32_t last_frame = 0;
    double sim_time = 0.0;
    std::vector<float> liquid[6], whitewater[8];
    std::vector<uint8_t> state;
    std::vector<uint32_t> seed;
  };

  void build(Scene& s) {
    OndrixFlipSolverDesc d = defaults();
    d.voxel_size_dx = 0.08f;
    d.max_substeps = 1;
    d.particles_per_cell = 2;
    s.fluid = create(&d);
    OndrixWhitewaterDesc w;
    ondrix_default_whitewater_desc(&w);
    w.enable = 1;
    w.max_particles = 200000;
    // Born from slow liquid too: foam from the first frames on.
    w.emit_rate *= 5.0f;
    w.potential_speed_min = w.impact_min = w.vorticity_min = w.crest_curvature_min = 0.0f;
    w.potential_speed_max = w.impact_max = w.vorticity_max = w.crest_curvature_max = 0.5f;
    ASSERT_EQ(ondrix_create_whitewater(ctx, &w, &s.whitewater), ONDRIX_OK) << last_error();
    ASSERT_EQ(ondrix_whitewater_bind_fluid(s.whitewater, s.fluid, nullptr), ONDRIX_OK) << last_error();
  }

  static FrameState state_of(const Scene& s) {
    FrameState st;
    const OndrixFluid_t* fluid = record(s.fluid);
    st.last_frame = fluid->last_frame;
    st.sim_time = fluid->sim_time_s;
    std::vector<float>* l = st.liquid;
    fluid->solver.download_particles(l[0], l[1], l[2], l[3], l[4], l[5]);
    std::vector<float>* w = st.whitewater;
    s.ww().download_particles(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], st.state, st.seed);
    return st;
  }
  // Empty when both are the same, bit for bit.
  static std::string difference(const FrameState& got, const FrameState& want) {
    if (got.last_frame != want.last_frame) return "last frame " + std::to_string(got.last_frame);
    if (got.sim_time != want.sim_time) return "simulated time";
    const auto same = [](const auto& a, const auto& b) {
      return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(a[0]) * a.size()) == 0);
    };
    for (int c = 0; c < 6; ++c)
      if (!same(got.liquid[c], want.liquid[c])) return "liquid channel " + std::to_string(c);
    for (int c = 0; c < 8; ++c)
      if (!same(got.whitewater[c], want.whitewater[c]))
        return "whitewater channel " + std::to_string(c) + " (" + std::to_string(got.whitewater[c].size()) +
               " particles, " + std::to_string(want.whitewater[c].size()) + " wanted)";
    if (!same(got.state, want.state) || !same(got.seed, want.seed)) return "whitewater states or seeds";
    return "";
  }

  OndrixResult step(const Scene& s, int frame) const {
    cht::set_execution_order(order);
    return ondrix_flip_step_frame(s.fluid, frame, 0.0f);
  }
  // A scene stepped through the frames before `frame`, then `frame` with allocation request
  // `fail` of it refused (-1: none). Returns the code of that frame.
  OndrixResult stepped_with_failure(Scene& s, int frame, long long fail) {
    build(s);
    for (int f = 0; f < frame; ++f) {
      const OndrixResult r = step(s, f);
      EXPECT_EQ(r, ONDRIX_OK) << last_error();
      if (r != ONDRIX_OK) return r;
    }
    cht::fail_allocation_after(fail);
    const OndrixResult r = step(s, frame);
    cht::fail_allocation_after(-1);
    return r;
  }

  cht::ExecutionOrder order;
};

// The frame whose substep first builds the foam table: each of the table's allocations fails
// in turn. The failed frame keeps the last good frame;
// the same frame stepped again, and every frame after it up to frame 16, match the run that
// never failed.
TEST_F(WhitewaterGrowFailureTest, AFailedFoamTableAllocationLeavesTheRunThatNeverFailed) {
  // A shuffle draws each launch's permutation from the number of launches since the order was
  // set: the comparison runs blocks in reverse then, the same for every launch.
  order = cht::execution_order();
  if (order.blocks == cht::BlockOrder::Shuffle) order.blocks = cht::BlockOrder::Reverse;
  tbb::task_arena serial(1);
  serial.execute([&] {
    // The run without a failure: want[f] is the state after frame f, before[f] before it.
    std::vector<FrameState> want;
    FrameState before_table;
    int table_frame = -1;
    long long table_frame_requests = 0;
    {
      Scene clean;
      build(clean);
      for (int f = 0; f <= kLastFrame; ++f) {
        const bool had_table = clean.ww().hash_table_size > 0;
        const FrameState before = state_of(clean);
        const long long first = cht::allocation_requests();
        ASSERT_EQ(step(clean, f), ONDRIX_OK) << last_error();
        if (!had_table && clean.ww().hash_table_size > 0) {
          table_frame = f;
          table_frame_requests = cht::allocation_requests() - first;
          before_table = before;
        }
        want.push_back(state_of(clean));
      }
      ASSERT_GE(table_frame, 0) << "no frame built the foam table";
      ASSERT_LT(table_frame, kLastFrame - 8) << "too few frames after the table was built";
      ASSERT_GT(want[kLastFrame].whitewater[0].size(), 1000u) << "too little whitewater to show a loss";
    }

    // The frame's whitewater reserves its store, its emission sites, then the foam table. The
    // first request whose failure leaves the sites in place is the table's first (found by a
    // binary search: a failure leaves the sites in place exactly when it comes after them).
    long long lo = 0, hi = table_frame_requests;
    while (lo < hi) {
      const long long k = (lo + hi) / 2;
      Scene s;
      const OndrixResult r = stepped_with_failure(s, table_frame, k);
      ASSERT_EQ(r, ONDRIX_ERR_OUT_OF_VRAM) << "request " << k << ": " << last_error();
      if (s.ww().site_capacity > 0) {
        hi = k;
      } else {
        lo = k + 1;
      }
    }
    const long long table_first = lo;
    ASSERT_LT(table_first + 2, table_frame_requests) << "the foam table allocates nothing in its frame";

    // The table's three requests: its two arrays and the scratch of their scan.
    for (long long k = table_first; k < table_first + 3; ++k) {
      SCOPED_TRACE("frame " + std::to_string(table_frame) + ", request " + std::to_string(k));
      Scene s;
      const OndrixResult r = stepped_with_failure(s, table_frame, k);
      ASSERT_EQ(r, ONDRIX_ERR_OUT_OF_VRAM) << last_error();
      EXPECT_NE(last_error().find("out of memory (2)"), std::string::npos) << last_error();
      EXPECT_EQ(difference(state_of(s), before_table), "") << "after the failed frame";
      for (int f = table_frame; f <= kLastFrame; ++f) {
        ASSERT_EQ(step(s, f), ONDRIX_OK) << "frame " << f << ": " << last_error();
        const std::string diff = difference(state_of(s), want[f]);
        ASSERT_EQ(diff, "") << "after frame " << f;
      }
    }
  });
}

}  // namespace
