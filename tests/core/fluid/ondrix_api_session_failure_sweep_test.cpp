// Failures anywhere in whole sessions, and every frame after them (the harness is in
// session_sweep.h). The scenes here: a coarse dam break whose whitewater emits hard, long
// enough for foam and for the growth of its buffers, as a fluid driving a bound whitewater,
// and standalone whitewater stepped on a dam break's points and on a fluid's live token. The
// scenes of the other families register from their own files; every registered scene is swept
// here, a coverage test asserts that the scenes' clean runs reach every kernel and every
// allocation site of the library, and another that they repeat whatever fresh memory holds.
#include "fluid/session_sweep.h"

#include <cstdlib>
#include <cstring>

#include "library_coverage.h"

namespace ondrix_test {
namespace {

// A fluid stepping its bound whitewater in its own frame step.
class BoundSession : public Session {
 public:
  BoundSession(OndrixContextHandle ctx, const Tank& tank) {
    const OndrixFlipSolverDesc d = coarse_dam_break(tank);
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &o_.fluid), ONDRIX_OK) << last_error();
    const OndrixWhitewaterDesc w = hard_emitting_whitewater();
    EXPECT_EQ(ondrix_create_whitewater(ctx, &w, &o_.ww), ONDRIX_OK) << last_error();
    EXPECT_EQ(ondrix_whitewater_bind_fluid(o_.ww, o_.fluid, nullptr), ONDRIX_OK) << last_error();
  }
  std::vector<Call> frame_calls(int frame) override {
    return {{CallKind::Fluid, [this, frame] { return ondrix_flip_step_frame(o_.fluid, frame, 0.0f); }}};
  }
  FrameState state() override {
    FrameState st;
    add_fluid_state(st, o_.fluid);
    add_whitewater_state(st, o_.ww);
    return st;
  }

 private:
  Objects o_;
};

// the origin), one substep a frame, from frame ww_first_frame on.
class ExternalPointsSession : public Session {
 public:
  ExternalPointsSession(OndrixContextHandle ctx, const Tank& tank, int ww_first_frame)
      : tank_(tank), liquid_(dam_break_liquid(ctx, tank)), first_(ww_first_frame) {
    const OndrixWhitewaterDesc w = hard_emitting_whitewater();
    EXPECT_EQ(ondrix_ww_create(ctx, &w, &o_.ww), ONDRIX_OK) << last_error();
  }
  std::vector<Call> frame_calls(int frame) override {
    if (frame < first_) return {};
    return {{CallKind::Whitewater, [this, frame] {
               const std::vector<float>& p = liquid_.pos[frame];
               return ondrix_ww_step_external_points(o_.ww, p.data(), liquid_.vel[frame].data(),
                                                     static_cast<int32_t>(p.size() / 3), nullptr, tank_.nx,
                                                     tank_.ny, tank_.nz, kDx, 0.0f, 1);
             }}};
  }
  FrameState state() override {
    FrameState st;
    add_whitewater_state(st, o_.ww);
    return st;
  }

 private:
  Tank tank_;
  const LiquidFrames& liquid_;
  int first_;
  Objects o_;
};

// A fluid and a standalone whitewater stepped on its live token after each of its frames, from
// frame ww_first_frame on, and keeping the fluid's liquid of each frame after its step.
class LiveTokenSession : public Session {
 public:
  LiveTokenSession(OndrixContextHandle ctx, const Tank& tank, int ww_first_frame) : first_(ww_first_frame) {
    const OndrixFlipSolverDesc d = coarse_dam_break(tank);
    EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &o_.fluid), ONDRIX_OK) << last_error();
    const OndrixWhitewaterDesc w = hard_emitting_whitewater();
    EXPECT_EQ(ondrix_ww_create(ctx, &w, &o_.ww), ONDRIX_OK) << last_error();
  }
  std::vector<Call> frame_calls(int frame) override {
    std::vector<Call> calls{{CallKind::Fluid, [this, frame] { return ondrix_flip_step_frame(o_.fluid, frame, 0.0f); }}};
    if (frame >= first_)
      calls.push_back({CallKind::Whitewater, [this] {
                         uint64_t token = 0;
                         const OndrixResult r = ondrix_get_live_token(o_.fluid, &token);
                         if (r != ONDRIX_OK) return r;
                         return ondrix_ww_step_from_live_token(o_.ww, token, 0.0f, nullptr, nullptr);
                       }});
    if (frame >= first_)
      calls.push_back({CallKind::Whitewater, [this, frame] {
                         uint64_t token = 0;
                         const OndrixResult r = ondrix_get_live_token(o_.fluid, &token);
                         if (r != ONDRIX_OK) return r;
                         return ondrix_ww_keep_live_liquid(o_.ww, token, frame, 0.0f, nullptr);
                       }});
    return calls;
  }
  FrameState state() override {
    FrameState st;
    add_fluid_state(st, o_.fluid);
    add_whitewater_state(st, o_.ww);
    return st;
  }
  // The whitewater of the lost simulation starts again with the new one.
  void restart_consumers() override { EXPECT_EQ(ondrix_ww_reset(o_.ww, nullptr), ONDRIX_OK) << last_error(); }

 private:
  int first_;
  Objects o_;
};

// The scenes' tank. The standalone whitewater on points steps only itself, on the points of a
// 24 x 16 x 12 box's fourteen frames, in whose last frames its emission sites and foam table
// grow. The scenes that step a fluid: in CI a 16 x 12 x 8 box of ten frames, whose whitewater
// grows its foam table at frame 8; in full (the program labelled slow) the larger box.
constexpr Tank kLargeTank{24, 16, 12, 14};
#if defined(ONDRIX_SWEEP_FULL)
constexpr Tank kTank = kLargeTank;
#define ONDRIX_SWEEP_SUITE FullSessionFailureSweepTest
#define ONDRIX_FRESH_MEMORY_SUITE FullFreshMemoryTest
#else
constexpr Tank kTank{16, 12, 8, 10};
#define ONDRIX_SWEEP_SUITE SessionFailureSweepTest
#define ONDRIX_FRESH_MEMORY_SUITE FreshMemoryTest
#endif
// The two programs name their suites apart: ctest knows a test by its name, and a name both
// programs gave would take the slow label for the one CI runs too.

// In CI each scene runs every ci_stride-th of its cases (the rotation, ci_rotation), so that
// the sweep and the coverage check fit CI's budget on two cores; the slow program runs all.
const RegisterScene kBound("BoundWhitewater", [](OndrixContextHandle ctx) {
  SceneCase c{"fluid with a bound whitewater", kTank.frames,
              [ctx](int) { return std::unique_ptr<Session>(new BoundSession(ctx, kTank)); }};
  c.ci_stride = 3;
  return c;
});
const RegisterScene kExternalPoints("ExternalPoints", [](OndrixContextHandle ctx) {
  SceneCase c{"standalone whitewater on external points", kLargeTank.frames, [ctx](int first) {
                return std::unique_ptr<Session>(new ExternalPointsSession(ctx, kLargeTank, first));
              }};
  c.ci_stride = 2;
  return c;
});
const RegisterScene kLiveToken("LiveToken", [](OndrixContextHandle ctx) {
  SceneCase c{"standalone whitewater on a live token", kTank.frames,
              [ctx](int first) { return std::unique_ptr<Session>(new LiveTokenSession(ctx, kTank, first)); }};
  c.ci_stride = 4;
  return c;
});

using SweepCase = std::tuple<std::string, Fault>;
const char* fault_name(Fault f) { return f == Fault::Allocation ? "AllocationRequests" : "LaunchRefusals"; }
std::string sweep_case_name(const ::testing::TestParamInfo<SweepCase>& info) {
  return std::get<0>(info.param) + "_" + fault_name(std::get<1>(info.param));
}
void PrintTo(Fault f, std::ostream* os) { *os << fault_name(f); }
std::vector<std::string> scene_ids() {
  std::vector<std::string> ids;
  for (const SceneEntry& e : sweep_scenes()) ids.push_back(e.id);
  return ids;
}
SceneCase scene_case(const std::string& id, OndrixContextHandle ctx) {
  for (const SceneEntry& e : sweep_scenes())
    if (e.id == id) return e.make(ctx);
  ADD_FAILURE() << "no scene " << id;
  return {};
}

class ONDRIX_SWEEP_SUITE : public SessionFailureSweep, public ::testing::WithParamInterface<SweepCase> {};

// Every allocation request of every frame. Every launch of the first two frames; of the later
// ones, in CI, those at a stride of the session's length, each frame from its own offset, and in
// full every launch. In CI, of those, the scene's rotation (ci_rotation).
TEST_P(ONDRIX_SWEEP_SUITE, EveryLaterFrameEqualsACleanRun) {
  const auto& [id, fault] = GetParam();
  const SceneCase c = scene_case(id, ctx);
  ASSERT_TRUE(c.build);
#if defined(ONDRIX_SWEEP_FULL)
  sweep(c, fault, 1, full_rotation());
#else
  sweep(c, fault, c.frames, ci_rotation(c));
#endif
}

INSTANTIATE_TEST_SUITE_P(Scenes, ONDRIX_SWEEP_SUITE,
                         ::testing::Combine(::testing::ValuesIn(scene_ids()),
                                            ::testing::Values(Fault::Allocation, Fault::Launch)),
                         sweep_case_name);

class ONDRIX_FRESH_MEMORY_SUITE : public SessionFailureSweep {};

// Every scene's clean run, each under its own fill of fresh device and page-locked memory (what
// a GPU's earlier users leave in it), repeats bit for bit: no frame reads memory that nothing
// wrote. Each run has a context of its own, so that everything it reads was allocated under its
// fill.
TEST_F(ONDRIX_FRESH_MEMORY_SUITE, CleanRunsDoNotDependOnWhatFreshMemoryHolds) {
  pin_order();
  const auto checks_failed = [] {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  for (const SceneEntry& e : sweep_scenes()) {
    std::vector<FrameState> runs[2];
    for (int i = 0; i < 2; ++i) {
      const int failed_before = checks_failed();
      cht::fill_fresh_allocations(0x5eed0000ull + i);
      OndrixContextHandle c = nullptr;
      ASSERT_EQ(ondrix_create_context(nullptr, &c), ONDRIX_OK) << last_error();
      const SceneCase scene = e.make(c);
      tbb::task_arena serial(1);
      serial.execute([&] { runs[i] = clean_run(scene, 0).states; });
      ondrix_destroy_context(c);
      cht::fill_fresh_allocations(std::nullopt);
      ASSERT_EQ(checks_failed(), failed_before) << e.id << ": a clean run failed";
    }
    ASSERT_FALSE(runs[0].empty()) << e.id;
    ASSERT_EQ(runs[1].size(), runs[0].size()) << e.id;
    for (size_t f = 0; f < runs[0].size(); ++f) {
      ASSERT_FALSE(runs[0][f].empty()) << e.id;
      EXPECT_EQ(difference(runs[1][f], runs[0][f]), "") << e.id << ", frame " << f;
    }
  }
}

#if !defined(ONDRIX_SWEEP_FULL)
class SweepOrderTest : public SessionFailureSweep {};

// The sweep of a scene whose fluid starts again from frame 0 under a whitewater on its live
// token, with blocks and threads run last to first whatever the environment says: the fluid's
// new start reads faces that its buffers' earlier contents must not decide, so every case and
// the clean run repeat their frames.
TEST_F(SweepOrderTest, ARestartedFluidRepeatsInReverseOrder) {
  order_.blocks = cht::BlockOrder::Reverse;
  order_.threads = cht::ThreadOrder::Reverse;
  own_order_ = true;
  cht::set_execution_order(order_);  // the scene's recorded liquid too
  const SceneCase c = scene_case("StandaloneLiveTokenView", ctx);
  ASSERT_TRUE(c.build);
  sweep(c, Fault::Launch, c.frames, ci_rotation(c));
}

// What no scene of the sweep reaches, each with the reason: a kernel by a part of its name;
// an allocation site by its file, a part of its call's text and, where that text is not
// enough, a part of its function's name, all in one of the site's lines (library_coverage.h
// names sites so). Each exception names one kernel or one site.
struct Unreached {
  const char* name;
  const char* why;
  const char* text = "";
  const char* in = "";
  bool matches(const std::string& n) const {
    for (const std::string& line : coverage::site_lines(n))
      if (line.find(name) != std::string::npos && line.find(text) != std::string::npos &&
          line.find(in) != std::string::npos)
        return true;
    return false;
  }
};
const Unreached kUnreachedKernels[] = {
    {"k_check_finite_and_bounds(", "FlipSolver::verify_finite_and_bounds: a check the solver's tests call, no interface call"},
    {"k_ww_check_finite_and_bounds(", "WhitewaterSolver::verify_finite_and_bounds: likewise only the solver's tests call it"},
    {"k_msh_init_ordered_phi(", "the mesher's splat without a particle offset table; every scene's mesh has particles to splat"},
    {"k_ww_emit_thin_sites(", "emission thinned beyond the free capacity; the scenes' small grids never emit past it"},
};
// A surface from a field of nodes: only the mesher's tests ask for one.
constexpr const char* kNodeField = "run_node_field (OndrixGpuMesher::extract_node_field): no caller in the library";
const Unreached kUnreachedSites[] = {
    {"src/core/mesher/ondrix_mesher.cu:", kNodeField, "m.host_counts.ensure_growing(4096, false);", "run_node_field"},
    {"src/core/mesher/ondrix_mesher.cu:", kNodeField, "m.ensure<float>(kFieldA,", "run_node_field"},
    {"src/core/mesher/ondrix_mesher.cu:", kNodeField, "m.ensure_grid<int>(kGridBlockIndex,", "run_node_field"},
    {"src/core/mesher/ondrix_mesher.cu:", kNodeField, "m.ensure<int>(kSurfaceCoords,", "run_node_field"},
    {"src/core/mesher/ondrix_mesher.cu:", kNodeField, "m.ensure_grid<uint8_t>(kGridMcClass,", "run_node_field"},
    {"src/core/mesher/ondrix_mesher.cu:", kNodeField, "m.ensure_grid<int>(kGridMcIndex,", "run_node_field"},
    {"src/core/mesher/ondrix_mesher.cu:", kNodeField, "m.ensure_grid<int>(kGridMcScan,", "run_node_field"},
    {"src/flip/flip_solver_sinks.cu:", "FlipSolver::build_sink_sdf: both callers allocate the drain's grid before they build it",
     "cudaMalloc(&d, sizeof(float) * (size_t)num_cells)", "FlipSolver::build_sink_sdf"},
    {"src/flip/flip_solver_projection.cu:", "the frame reserves the curvature buffer before its substeps",
     "ensure_curvature_buffer();"},
    {"src/flip/flip_solver.cu:", "the pressure workspace grows only when a change needs more than creation reserved",
     "device_alloc(d_workspace, (size_t)required);"},
    {"src/flip/flip_solver.cu:", "a drain sink that first appears in a parameter update",
     "device_alloc(d_sink_sdf, (size_t)num_cells);", "FlipSolver::update_runtime_config"},
    {"src/flip/flip_solver_upload.cu:", "particles uploaded with their ids into a fluid that keeps ids",
     "cudaMalloc(&p, sizeof(uint64_t) * (size_t)n)"},
    {"src/core/colliders/ondrix_collider_raster.cu:", "the open-key grid of a mesh the rasteriser cannot close",
     "grow_device(m.d_open_keys,"},
};

// Names of `have` that `seen` lacks and no exception explains, the exceptions that explain
// nothing (a scene reaches them now, or the code is gone) and those that name more than one
// (each name the library lacks is named by its own).
template <size_t N>
std::string unexplained(const std::set<std::string>& have, const std::set<std::string>& seen,
                        const Unreached (&exceptions)[N]) {
  std::string text;
  for (const std::string& name : have) {
    if (seen.count(name) != 0) continue;
    bool why = false;
    for (const Unreached& u : exceptions) why |= u.matches(name);
    if (!why) text += "\n  not reached: " + name;
  }
  for (const Unreached& u : exceptions) {
    int named = 0;
    bool reached = false;
    for (const std::string& name : have)
      if (u.matches(name)) ++named, reached |= seen.count(name) != 0;
    const std::string what = u.name + std::string(u.text) + (*u.in != 0 ? std::string(" in ") + u.in : "");
    if (named == 0) text += "\n  an exception for what the library lacks: " + what;
    else if (named > 1) text += "\n  an exception that names " + std::to_string(named) + ": " + what;
    else if (reached) text += "\n  an exception for what is reached: " + what;
  }
  return text;
}

class SweepCoverageTest : public SessionFailureSweep {};

// The clean runs of every scene of the sweep launch every kernel the library has and make
// every allocation request it has (by call site), but for the named exceptions.
TEST_F(SweepCoverageTest, CleanRunsReachEveryKernelAndAllocationSite) {
  const coverage::Inventory library = coverage::inventory_of(ONDRIX_CORE_LIBRARY);
  ASSERT_FALSE(library.kernels.empty());
  ASSERT_FALSE(library.allocation_sites.empty());
  for (const std::string& helper : library.inlined_helpers) ADD_FAILURE() << "a grow helper was inlined: " << helper;
  pin_order();
  cht::record_coverage(true);
  for (const SceneEntry& e : sweep_scenes()) {
    const SceneCase scene = e.make(ctx);
    tbb::task_arena serial(1);
    serial.execute([&] { clean_run(scene, 0); });
    ASSERT_FALSE(HasFailure()) << e.id;
  }
  cudaDeviceSynchronize();
  cht::record_coverage(false);
  const coverage::Inventory seen = coverage::names_of(cht::recorded_coverage());
  for (const std::string& name : seen.allocation_sites)
    EXPECT_EQ(name.rfind("unresolved", 0), std::string::npos) << name;
  for (const std::string& name : seen.kernels)
    EXPECT_EQ(name.rfind("unresolved", 0), std::string::npos) << name;
  std::printf("kernels: %zu of %zu reached; allocation sites: %zu of %zu reached\n", seen.kernels.size(),
              library.kernels.size(), seen.allocation_sites.size(), library.allocation_sites.size());
  EXPECT_EQ(unexplained(library.kernels, seen.kernels, kUnreachedKernels), "");
  EXPECT_EQ(unexplained(library.allocation_sites, seen.allocation_sites, kUnreachedSites), "");
}
#endif

}  // namespace
}  // namespace ondrix_test
