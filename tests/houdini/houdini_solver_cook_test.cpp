// The solver node cooked in the test host frame by frame: a dam break against the same scene
// run by hand through the C interface, which cooks rebuild, step or do nothing, interrupts,
// errors, the disabled node and the parameter hash.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include <GA/GA_Handle.h>
#include <GU/GU_Detail.h>
#include <GU/GU_PrimPoly.h>
#include <OP/OP_Context.h>
#include <OP/OP_Error.h>
#include <PRM/PRM_Parm.h>
#include <PRM/PRM_ParmList.h>
#include <SOP/SOP_Node.h>
#include <OP/OP_Operator.h>

#include "host_allocation_failure.h"
#include "houdini_solver_access.h"
#include "houdini_solver_sim_support.h"
#include "ondrix_core.h"

namespace {

using Maelo_Ondrix::SOP_OndrixSolver;
using Access = Maelo_Ondrix::SOP_OndrixSolverTestAccess;

constexpr double kFps = 24.0;

class HoudiniSolverCook : public SolverSimSession {
 protected:
  // The dam-break tank with every particle shown.
  SOP_OndrixSolver *damBreak() {
    SOP_OndrixSolver *n = damBreakTank();
    n->setFloat("vp_flip_pct", 0, 0, 100.0);
    return n;
  }
  // Cooks the node at the host frame `frame`; whether the cook ended without an error.
  static bool cookFrame(SOP_OndrixSolver &n, double frame) {
    OP_Context context((frame - 1.0) / kFps);
    return n.cook(context);
  }
  static const GU_Detail &out(SOP_OndrixSolver &n) { return Access::output(n); }
  static std::vector<int64> handWrittenRun(int frames);
  static std::vector<int64> replay(const std::vector<core_shim::Call> &calls, const std::vector<size_t> &cookStarts,
                                   const cuda_host::testing::ExecutionOrder &order);
};

// What one frame of the dam break shows.
struct FrameStats {
  int64 points = 0;
  bool finite = true, inside = true;
  double front = 0;      // 99th percentile of x
  double centroidY = 0;  // mean height
};

FrameStats statsOf(const GU_Detail &g) {
  FrameStats s;
  const std::vector<UT_Vector3F> p = pointValues<UT_Vector3F>(g, "P"), v = pointValues<UT_Vector3F>(g, "v");
  s.points = static_cast<int64>(p.size());
  std::vector<float> xs;
  for (size_t i = 0; i < p.size(); ++i) {
    for (int a = 0; a < 3; ++a) s.finite = s.finite && std::isfinite(p[i][a]) && std::isfinite(v[i][a]);
    s.inside = s.inside && p[i].x() >= 0 && p[i].x() <= 1 && p[i].y() >= 0 && p[i].y() <= 0.5f && p[i].z() >= 0 &&
               p[i].z() <= 0.2f;
    xs.push_back(p[i].x());
    s.centroidY += p[i].y();
  }
  if (!p.empty()) {
    s.centroidY /= p.size();
    const size_t k = static_cast<size_t>(0.99 * (xs.size() - 1));
    std::nth_element(xs.begin(), xs.begin() + k, xs.end());
    s.front = xs[k];
  }
  return s;
}

// The tank written by hand against the C interface: a box emitter filling the column, the
// fluid record from the core's defaults with the tank, the cell size, the node's seed and
// jitter and no reseeding, stepped frame by frame at 1/24 s; the FLIP count after each of
// frames 0..frames.
std::vector<int64> HoudiniSolverCook::handWrittenRun(int frames) {
  OndrixContextHandle ctx = nullptr;
  EXPECT_EQ(ondrix_create_context(nullptr, &ctx), ONDRIX_OK) << ondrix_get_last_error();
  OndrixSourceHandle source = nullptr;
  EXPECT_EQ(ondrix_create_source(ctx, &source), ONDRIX_OK);
  OndrixEmitterDesc column;
  ondrix_default_emitter_desc(&column);
  column.shape = ONDRIX_EMITTER_SHAPE_BOX;
  const float centre[3] = {0.125f, 0.175f, 0.1f};
  for (int i = 0; i < 3; ++i) column.center[i] = centre[i], column.half_extents[i] = centre[i];
  column.continuous = 0;
  EXPECT_EQ(ondrix_source_add_emitter(source, &column), ONDRIX_OK) << ondrix_get_last_error();
  OndrixFlipSolverDesc desc;
  ondrix_default_flip_solver_desc(&desc);
  const float hi[3] = {1.0f, 0.5f, 0.2f};
  for (int i = 0; i < 3; ++i) desc.domain_min[i] = 0.0f, desc.domain_max[i] = hi[i];
  desc.voxel_size_dx = 0.025f;
  desc.fps = 24;
  desc.reseed = 0;
  desc.jitter = 0.75f;
  desc.seed = 20261125;
  OndrixFluidHandle fluid = nullptr;
  EXPECT_EQ(ondrix_create_flip_solver(ctx, &desc, &fluid), ONDRIX_OK) << ondrix_get_last_error();
  EXPECT_EQ(ondrix_flip_set_sources(fluid, source), ONDRIX_OK);
  std::vector<int64> counts;
  for (int f = 0; f <= frames; ++f) {
    EXPECT_EQ(ondrix_flip_step_frame(fluid, f, static_cast<float>(1.0 / kFps)), ONDRIX_OK) << ondrix_get_last_error();
    counts.push_back(fluidTelemetry(fluid).flip_particle_count);
  }
  ondrix_destroy_context(ctx);
  return counts;
}

// The node's core calls replayed in a context of the test's own: every object it created, every
// record and array it sent, every frame it stepped; the FLIP count after each step. The device
// layer's execution order is set again to `order` where each of the node's cooks began (the
// index of its first call in cookStarts), as it was for the cook: a shuffled order then gives
// each replayed launch the permutation that the cook's launch had.
std::vector<int64> HoudiniSolverCook::replay(const std::vector<core_shim::Call> &calls,
                                             const std::vector<size_t> &cookStarts,
                                             const cuda_host::testing::ExecutionOrder &order) {
  OndrixContextHandle ctx = nullptr;
  EXPECT_EQ(ondrix_create_context(nullptr, &ctx), ONDRIX_OK) << ondrix_get_last_error();
  std::map<const void *, void *> mine;  // the node's handles to the replay's
  auto h = [&](const core_shim::Call &c, size_t i) { return mine[c.handles.at(i)]; };
  OndrixFluidHandle fluid = nullptr;
  std::vector<int64> counts;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (std::find(cookStarts.begin(), cookStarts.end(), i) != cookStarts.end())
      cuda_host::testing::set_execution_order(order);
    const core_shim::Call &c = calls[i];
    if (c.result < 0) continue;
    const std::string &n = c.name;
    OndrixResult r = ONDRIX_OK;
    if (n == "ondrix_create_source" || n == "ondrix_create_collider" || n == "ondrix_create_force") {
      void *out = nullptr;
      r = n == "ondrix_create_source"     ? ondrix_create_source(ctx, reinterpret_cast<OndrixSourceHandle *>(&out))
          : n == "ondrix_create_collider" ? ondrix_create_collider(ctx, reinterpret_cast<OndrixColliderHandle *>(&out))
                                          : ondrix_create_force(ctx, reinterpret_cast<OndrixForceHandle *>(&out));
      mine[c.created] = out;
    } else if (n == "ondrix_create_flip_solver") {
      const OndrixFlipSolverDesc d = core_shim::recordAs<OndrixFlipSolverDesc>(c);
      r = ondrix_create_flip_solver(ctx, &d, &fluid);
      mine[c.created] = fluid;
    } else if (n == "ondrix_source_add_emitter") {
      const OndrixEmitterDesc d = core_shim::recordAs<OndrixEmitterDesc>(c);
      r = ondrix_source_add_emitter(static_cast<OndrixSourceHandle>(h(c, 0)), &d);
    } else if (n == "ondrix_flip_set_sources") {
      r = ondrix_flip_set_sources(fluid, static_cast<OndrixSourceHandle>(h(c, 1)));
    } else if (n == "ondrix_flip_set_colliders") {
      r = ondrix_flip_set_colliders(fluid, static_cast<OndrixColliderHandle>(h(c, 1)));
    } else if (n == "ondrix_flip_set_forces") {
      r = ondrix_flip_set_forces(fluid, static_cast<OndrixForceHandle>(h(c, 1)));
    } else if (n == "ondrix_set_surface_tension") {
      r = ondrix_set_surface_tension(fluid, int(c.args[0]), int(c.args[1]), float(c.args[2]));
    } else if (n == "ondrix_set_ww_emit_control") {
      const OndrixWWEmitControlDesc d = core_shim::recordAs<OndrixWWEmitControlDesc>(c);
      r = ondrix_set_ww_emit_control(fluid, &d);
    } else if (n == "ondrix_flip_update_params") {
      const OndrixFlipSolverDesc d = core_shim::recordAs<OndrixFlipSolverDesc>(c);
      r = ondrix_flip_update_params(fluid, &d);
    } else if (n == "ondrix_set_forces_config") {
      const OndrixForcesDesc d = core_shim::recordAs<OndrixForcesDesc>(c);
      r = ondrix_set_forces_config(fluid, &d);
    } else if (n == "ondrix_set_emitter_mesh") {
      if (c.record.empty()) {
        r = ondrix_set_emitter_mesh(fluid, nullptr);
      } else {
        OndrixEmitterMeshDesc d = core_shim::recordAs<OndrixEmitterMeshDesc>(c);
        const std::vector<float> pos = core_shim::arrayAs<float>(c, 0), vel = core_shim::arrayAs<float>(c, 1);
        const std::vector<uint32_t> tris = core_shim::arrayAs<uint32_t>(c, 2);
        d.positions = pos.empty() ? nullptr : pos.data();
        d.velocities = vel.empty() ? nullptr : vel.data();
        d.indices = tris.empty() ? nullptr : tris.data();
        r = ondrix_set_emitter_mesh(fluid, &d);
      }
    } else if (n == "ondrix_set_sink_mesh") {
      EXPECT_TRUE(c.record.empty()) << "no sink in this scene";
      r = ondrix_set_sink_mesh(fluid, nullptr);
    } else if (n == "ondrix_flip_step_frame") {
      r = ondrix_flip_step_frame(fluid, static_cast<int32_t>(c.args[0]), static_cast<float>(c.args[1]));
      counts.push_back(fluidTelemetry(fluid).flip_particle_count);
    }
    EXPECT_EQ(r, ONDRIX_OK) << n << ": " << ondrix_get_last_error();
  }
  ondrix_destroy_context(ctx);
  return counts;
}

// The dam break cooked at frames 1..24: the core's count in the output, finite points in the
// tank, a count that holds (without reseeding exactly; with it, no more than 1 % below frame
// 1: the column's emitter puts the core's reseeding in its general mode, which fills the cells
// the splash thins out, about 8 % more particles by frame 24), a front never ahead of the
// ideal dam-break front and past 0.9 m by frame 13, a centroid that only falls. Without
// reseeding the tank written by hand through the C interface gives the node's count at every
// frame; with the defaults, the node's calls replayed give the node's count at every frame.
// Both runs go through the device layer on one thread, each cook and its replay from the same
// execution order: with blocks spread over several threads the order of the floating-point
// atomics changes from run to run, and the dam break amplifies a difference in the last bit
// into a few percent of the count.
class HoudiniSolverDamBreak : public HoudiniSolverCook, public ::testing::WithParamInterface<bool> {};

TEST_P(HoudiniSolverDamBreak, FrameByFrame) {
  tbb::task_arena serial(1);
  const cuda_host::testing::ExecutionOrder order = cuda_host::testing::execution_order();
  serial.execute([&] {
    const bool reseed = GetParam();
    SOP_OndrixSolver *n = damBreak();
    n->setInt("reseed", 0, 0, reseed ? 1 : 0);
    constexpr double dx = 0.025;
    std::vector<int64> counts;
    FrameStats first;
    std::vector<size_t> cookStarts;
    for (int f = 1; f <= 24; ++f) {
      SCOPED_TRACE(f);
      cookStarts.push_back(core_shim::calls().size());
      cuda_host::testing::set_execution_order(order);
      ASSERT_TRUE(cookFrame(*n, f)) << (hdk_test_host::errors(*n).empty() ? "" : hdk_test_host::errors(*n)[0]);
      const FrameStats s = statsOf(out(*n));
      if (f == 1) first = s;
      counts.push_back(s.points);
      EXPECT_EQ(s.points, fluidTelemetry(Access::fluid(*n)).flip_particle_count);
      EXPECT_TRUE(s.finite);
      EXPECT_TRUE(s.inside);
      if (reseed) {
        EXPECT_GE(s.points, first.points - first.points / 100);
        EXPECT_LE(s.points, first.points + first.points / 12);
      } else {
        EXPECT_EQ(s.points, first.points);
      }
      const double t = (f - 1) / kFps;
      EXPECT_LE(s.front, 0.25 + 2.0 * std::sqrt(9.81 * 0.35) * t + 2 * dx);
      if (f >= 13) EXPECT_GT(s.front, 0.9);
      EXPECT_LE(s.centroidY, first.centroidY + dx / 4);
      if (f == 24) EXPECT_LT(s.centroidY, 0.8 * first.centroidY);
    }
    ASSERT_GT(first.points, 5000);

    const std::vector<core_shim::Call> nodeCalls = core_shim::calls();
    const std::vector<int64> other = reseed ? replay(nodeCalls, cookStarts, order) : handWrittenRun(23);
    EXPECT_EQ(other, counts);
    RecordProperty("largest_count_over_frame_1",
                   std::to_string(double(*std::max_element(counts.begin(), counts.end())) / double(first.points)));
  });
}

INSTANTIATE_TEST_SUITE_P(Reseeding, HoudiniSolverDamBreak, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Defaults" : "NoReseed"; });

// A small scene without inputs: the default block in a 0.4 x 0.8 x 0.4 m box of 5 cm cells,
// with the domain box shown so that every output holds points.
SOP_OndrixSolver *smallScene(SOP_OndrixSolver *n) {
  n->setInt("domain_custom", 0, 0, 1);
  const float size[3] = {0.4f, 0.8f, 0.4f}, centre[3] = {1.0f, 0.9f, 1.0f};
  for (int i = 0; i < 3; ++i) n->setFloat("domain_size", i, 0, size[i]), n->setFloat("domain_center", i, 0, centre[i]);
  n->setFloat("dx", 0, 0, 0.05);
  n->setInt("show_domain_box", 0, 0, 1);
  return n;
}

// The calls of one cook that show what it did, as words: "rebuild", "step <s> <dt in 1/24 s>",
// "output". The cook succeeds unless `fails`.
std::vector<std::string> cookCalls(SOP_OndrixSolver &n, double frame, bool fails = false) {
  core_shim::clear();
  OP_Context context((frame - 1.0) / kFps);
  EXPECT_EQ(n.cook(context), !fails) << (hdk_test_host::errors(n).empty() ? "" : hdk_test_host::errors(n)[0]);
  std::vector<std::string> out;
  for (const core_shim::Call &c : core_shim::calls()) {
    if (c.name == "ondrix_create_flip_solver") out.push_back("rebuild");
    if (c.name == "ondrix_download_viewport_thinned") out.push_back("output");
    if (c.name == "ondrix_flip_step_frame") {
      char text[64];
      std::snprintf(text, sizeof(text), "step %d %g", static_cast<int>(c.args[0]), c.args[1] * kFps);
      out.push_back(text);
    }
  }
  return out;
}

// Whether the last cook called nothing of the core but the cache's configuration, which
// every enabled cook sends.
bool onlyCacheConfiguration() {
  for (const core_shim::Call &c : core_shim::calls())
    if (c.name != "ondrix_set_cache_config") return false;
  return true;
}

// Which cooks rebuild, step or only rebuild the output, read on the calls of the last cook of
// each sequence.
TEST_F(HoudiniSolverCook, CookSequencesRebuildStepOrKeep) {
  struct Row {
    const char *what;
    std::vector<double> frames;
    std::function<void(SOP_OndrixSolver &)> beforeLast;
    std::vector<std::string> calls;
    int32 lastStep;
  } rows[] = {
      {"at the start frame every cook rebuilds", {1, 1}, {}, {"rebuild", "step 0 1", "output"}, 0},
      {"before the start frame too", {3, 0}, {}, {"rebuild", "step 0 1", "output"}, 0},
      {"one frame on is one step", {1, 2}, {}, {"step 1 1", "output"}, 1},
      {"five frames on, five steps", {1, 6}, {}, {"step 1 1", "step 2 1", "step 3 1", "step 4 1", "step 5 1", "output"}, 5},
      {"one frame back rebuilds and simulates again",
       {1, 3, 2},
       {},
       {"rebuild", "step 0 1", "step 1 1", "output"},
       1},
      {"time scale 0 skips the step and counts it",
       {1, 2},
       [](SOP_OndrixSolver &n) { n.setFloat("time_scale", 0, 0, 0.0); },
       {"output"},
       1},
      {"time scale 0.5 halves the frame", {1, 2}, [](SOP_OndrixSolver &n) { n.setFloat("time_scale", 0, 0, 0.5); },
       {"step 1 0.5", "output"}, 1},
      {"a new start frame rebuilds", {1, 3}, [](SOP_OndrixSolver &n) { n.setInt("start_frame", 0, 0, 2); },
       {"rebuild", "step 0 1", "step 1 1", "output"}, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    SOP_OndrixSolver *n = smallScene(solver("scene"));
    std::vector<std::string> calls;
    for (size_t i = 0; i < r.frames.size(); ++i) {
      if (i + 1 == r.frames.size() && r.beforeLast) r.beforeLast(*n);
      calls = cookCalls(*n, r.frames[i]);
    }
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(Access::lastStep(*n), r.lastStep);
    EXPECT_GT(out(*n).getNumPoints(), 8);
    hdk_test_host::destroyNode(n);
  }
}

// An unchanged cook calls nothing of the core but the cache's configuration and leaves the output and its data ids alone;
// each parameter the output depends on, changed alone at the same frame, gives a new output
// without a step or a rebuild; so do the structural parameters that do not apply.
TEST_F(HoudiniSolverCook, UnchangedCookKeepsTheOutputAndDisplayChangesRebuildIt) {
  SOP_OndrixSolver *n = smallScene(solver());
  cookCalls(*n, 1);
  cookCalls(*n, 2);
  const GA_DataId positions = out(*n).getP()->getDataId();
  EXPECT_EQ(cookCalls(*n, 2), std::vector<std::string>{});
  EXPECT_TRUE(onlyCacheConfiguration());
  EXPECT_EQ(out(*n).getP()->getDataId(), positions);

  struct Change {
    const char *token;
    int component;
    double value;
  } changes[] = {
      {"vp_flip_pct", 0, 50},          {"vp_ww_pct", 0, 20},           {"attr_age", 0, 0},
      {"attr_cd", 0, 0},               {"attr_cd", 0, 1},              {"color_mode", 0, 3},
      {"color_vort_min", 0, 1},        {"color_vort_max", 0, 9},       {"color_mode", 0, 0},
      {"color_speed_min", 0, 0.5},     {"color_speed_max", 0, 2.5},    {"ww_color_mode", 0, 1},
      {"ww_spray_color", 1, 0.3},      {"ww_foam_color", 2, 0.4},      {"ww_bubble_color", 0, 0.5},
      {"ww_speed_min", 0, 0.2},        {"ww_speed_max", 0, 4},         {"output_mode", 0, 2},
      {"voxel_scale", 0, 1.0},         {"influence_scale", 0, 2.0},    {"droplet_scale", 0, 0.5},
      {"smoothing_iters", 0, 3},       {"subtract_colliders", 0, 1},   {"collider_offset", 0, 0.02},
      {"compute_normals", 0, 0},       {"trim_domain_bounds", 0, 1},   {"trim_bounds_mode", 0, 2},
      {"vel_smooth_enable", 0, 1},     {"vel_smooth_min", 0, 0.2},     {"vel_smooth_max", 0, 2},
      {"vel_smooth_strength", 0, 2},   {"vel_smooth_invert", 0, 1},    {"vel_smooth_visualize", 0, 1},
      {"use_input_collider", 0, 0},    {"collider_padding", 0, 0.01},  {"collider_shell_thickness", 0, 0.02},
      {"collider_vel_scale", 0, 0.5},  {"collider_invert", 0, 1},      {"show_domain_box", 0, 0},
      {"closed_pos_y", 0, 0},          {"ww_enable_spray", 0, 1},      {"ww_emit_speed_min", 0, 1.5},
      {"ww_emit_speed_max", 0, 7},     {"ww_emit_curv_weight", 0, 0.3}, {"ww_emit_curv_min", 0, 0.3},
      {"ww_emit_curv_max", 0, 1.5},    {"ww_emit_noise_size", 0, 0.5}, {"ww_emit_noise_contrast", 0, 0.5},
      {"ww_visualize_emission", 0, 1}, {"ww_visualize_emission", 0, 0}, {"emit_active", 0, 0},
      {"enable_sink", 0, 0},           {"sink_kills_ww", 0, 0},        {"cache_version", 0, 2},
      {"cache_flip", 0, 0},            {"cache_ww", 0, 0},             {"cache_mesh", 0, 0},
      {"show_force_guides", 0, 0},     {"enable_input_forces", 0, 0},  {"input_force_scale", 0, 2},
      {"enable_gravity", 0, 0},        {"time_scale", 0, 0.5},         {"flip_pic_blend", 0, 0.2},
      {"show_domain_box", 0, 1},
      // Structural parameters that do not apply: bandwidth without oversampling, the box size
      // under auto-fit, the whitewater capacity without whitewater.
      {"oversampling_bandwidth", 0, 2.5}, {"domain_autofit", 0, 1},    {"domain_size", 0, 0.6},
      {"max_ww_particles", 0, 12345},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(std::string(c.token) + " " + std::to_string(c.value));
    if (std::string(c.token) == "domain_autofit") {
      // Switching auto-fit is itself structural; its rebuild is not the case under test.
      n->setInt(c.token, 0, 0, 1);
      cookCalls(*n, 2);
      continue;
    }
    const GA_DataId before = out(*n).getP()->getDataId();
    const PRM_Parm *parm = n->getParmList()->getParmPtr(c.token);
    ASSERT_NE(parm, nullptr);
    if (parm->getType().isFloatType())
      n->setFloat(c.token, c.component, 0, c.value);
    else
      n->setInt(c.token, c.component, 0, static_cast<exint>(c.value));
    const std::vector<std::string> calls = cookCalls(*n, 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "rebuild"), 0);
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(), [](const std::string &w) { return w.rfind("step", 0) == 0; }));
    // Not a display member and not hashed while whitewater is off: nothing to show anew.
    if (std::string(c.token) != "max_ww_particles") EXPECT_NE(out(*n).getP()->getDataId(), before);
    EXPECT_EQ(Access::lastStep(*n), 1);
  }
  // A colour ramp's keys.
  n->setInt("color_mode", 0, 0, 0);
  cookCalls(*n, 2);
  const GA_DataId before = out(*n).getP()->getDataId();
  hdk_test_host::setRampKeys(*n, "speed_color_ramp", {{0, {1, 0, 0, 1}}, {1, {0, 0, 1, 1}}});
  const std::vector<std::string> calls = cookCalls(*n, 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "rebuild"), 0);
  EXPECT_NE(out(*n).getP()->getDataId(), before);
}

// Which inputs a cook four frames ahead cooks again for the frames in between: a collider
// that moves with time at each of those frames' times and at the cook time for the last;
// the source only under continuous emission; nothing when no input beside the source is
// connected. Every input ends at the cook time, so that the same cook again does nothing.
TEST_F(HoudiniSolverCook, InputsCookAgainForTheFramesInBetweenByPolicy) {
  auto timeBox = [](const char *name, UT_Vector3F lo, UT_Vector3F hi) {
    return hdk_test_host::createTimeGeometryNode(name, [lo, hi](GU_Detail &g, double t) {
      const UT_Vector3F shift(0.1f * static_cast<float>(t), 0, 0);
      addBox(g, lo + shift, hi + shift);
    });
  };
  auto framesCooked = [](const OP_Node &node, size_t from) {
    const std::vector<double> times = hdk_test_host::cookTimes(node);
    std::vector<long> frames;
    for (size_t i = from; i < times.size(); ++i) frames.push_back(std::lround(times[i] * kFps) + 1);
    return frames;
  };
  struct Row {
    const char *what;
    int emitMode;
    bool collider;
    std::vector<long> sourceFrames, colliderFrames;
  } rows[] = {
      {"a moving collider", 0, true, {5}, {5, 2, 3, 4, 5}},
      {"continuous emission", 1, true, {5, 2, 3, 4, 5}, {5, 2, 3, 4, 5}},
      {"the source alone", 0, false, {5}, {}},
      {"the source alone, emitting continuously", 1, false, {5, 2, 3, 4, 5}, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    SOP_OndrixSolver *n = smallScene(solver("scene"));
    n->setInt("emit_mode", 0, 0, r.emitMode);
    OP_Node *source = timeBox("source", {0.85f, 0.6f, 0.85f}, {1.0f, 0.8f, 1.0f});
    n->setInput(0, source);
    OP_Node *collider = nullptr;
    if (r.collider) {
      collider = timeBox("collider", {0.9f, 0.5f, 0.9f}, {1.1f, 0.55f, 1.1f});
      n->setInput(1, collider);
    }
    cookCalls(*n, 1);
    const size_t sourceBefore = hdk_test_host::cookTimes(*source).size();
    const size_t colliderBefore = collider ? hdk_test_host::cookTimes(*collider).size() : 0;
    EXPECT_EQ(cookCalls(*n, 5), (std::vector<std::string>{"step 1 1", "step 2 1", "step 3 1", "step 4 1", "output"}));
    EXPECT_EQ(framesCooked(*source, sourceBefore), r.sourceFrames);
    if (collider) EXPECT_EQ(framesCooked(*collider, colliderBefore), r.colliderFrames);
    // The inputs hold the cook time's geometry with its data ids: cooking again changes nothing.
    EXPECT_EQ(cookCalls(*n, 5), std::vector<std::string>{});
    EXPECT_TRUE(onlyCacheConfiguration());
    hdk_test_host::destroyNode(n);
    hdk_test_host::destroyNode(source);
    if (collider) hdk_test_host::destroyNode(collider);
  }
}

// Input 1 reaches the fluid again only when it changed: a still collider once, at the rebuild,
// over several cooked frames; a collider whose points move (a time-dependent node, or new
// positions by hand) at every step; every rebuild, whatever the collider, sends it again. A
// new collider setting is sent at the next cook without a rebuild; the warning about
// primitives passed over stays on every cook.
TEST_F(HoudiniSolverCook, ColliderIsSentAgainOnlyWhenItChanged) {
  // The mesh and the grid of one upload go together: the number of uploads in the last cook.
  auto uploads = [] {
    const size_t meshes = core_shim::callsOf("ondrix_set_collider_mesh").size();
    EXPECT_EQ(core_shim::callsOf("ondrix_set_collider_sdf_grid").size(), meshes);
    return meshes;
  };
  const UT_Vector3F lo(0.9f, 0.5f, 0.9f), hi(1.1f, 0.55f, 1.1f);
  enum Kind { Still, TimeDependent, MovedByHand };
  struct Row {
    const char *what;
    Kind kind;
    std::vector<size_t> uploads;  // at frames 1, 2, 3, 4, 7 (three steps), then 1 (a rebuild)
  } rows[] = {
      {"still", Still, {1, 0, 0, 0, 0, 1}},
      {"moving with time", TimeDependent, {1, 1, 1, 1, 3, 1}},
      {"moved by hand before each cook", MovedByHand, {1, 1, 1, 1, 1, 1}},
  };
  const double frames[] = {1, 2, 3, 4, 7, 1};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    SOP_OndrixSolver *n = smallScene(solver("scene"));
    OP_Node *collider = r.kind == TimeDependent
                            ? hdk_test_host::createTimeGeometryNode("collider",
                                                                    [lo, hi](GU_Detail &g, double t) {
                                                                      const UT_Vector3F shift(0.1f * float(t), 0, 0);
                                                                      addBox(g, lo + shift, hi + shift);
                                                                    })
                            : hdk_test_host::createGeometryNode("collider");
    if (r.kind != TimeDependent) addBox(hdk_test_host::geometryOf(*collider), lo, hi);
    n->setInput(1, collider);
    std::vector<size_t> sent;
    for (size_t i = 0; i < std::size(frames); ++i) {
      if (r.kind == MovedByHand && i > 0) {
        GU_Detail &g = hdk_test_host::geometryOf(*collider);
        g.setPos3(GA_Offset(0), g.getPos3(GA_Offset(0)) + UT_Vector3(0.01f, 0, 0));
        g.getP()->bumpDataId();
      }
      cookCalls(*n, frames[i]);
      sent.push_back(uploads());
    }
    EXPECT_EQ(sent, r.uploads);
    hdk_test_host::destroyNode(n);
    hdk_test_host::destroyNode(collider);
  }

  SOP_OndrixSolver *n = smallScene(solver("scene"));
  OP_Node *collider = hdk_test_host::createGeometryNode("collider");
  GU_Detail &g = hdk_test_host::geometryOf(*collider);
  addBox(g, lo, hi);
  GU_PrimPoly *open = GU_PrimPoly::build(&g, 2, true, false);
  open->setPointOffset(1, GA_Offset(1));
  n->setInput(1, collider);
  const std::vector<std::string> warning{"Input 1: 1 primitive that is not a closed polygon ignored."};
  cookCalls(*n, 1);
  EXPECT_EQ(hdk_test_host::warnings(*n), warning);
  cookCalls(*n, 2);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(hdk_test_host::warnings(*n), warning);
  n->setFloat("collider_padding", 0, 0, 0.5);
  EXPECT_EQ(cookCalls(*n, 3), (std::vector<std::string>{"step 2 1", "output"}));
  ASSERT_EQ(uploads(), 1u);
  core_shim::Call mesh;
  ASSERT_TRUE(core_shim::lastCall("ondrix_set_collider_mesh", mesh));
  EXPECT_EQ(core_shim::recordAs<OndrixColliderMeshDesc>(mesh).padding, 0.5f);
  EXPECT_EQ(hdk_test_host::warnings(*n), warning);
  cookCalls(*n, 4);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(hdk_test_host::warnings(*n), warning);
  hdk_test_host::destroyNode(n);
  hdk_test_host::destroyNode(collider);
}

// A render cook with full resolution on shows every particle whatever the viewport share; the
// viewport cook after it thins again, and a render without the toggle thins too.
TEST_F(HoudiniSolverCook, RenderCookWithFullResolutionKeepsEveryParticle) {
  SOP_OndrixSolver *n = smallScene(solver());
  n->setFloat("vp_flip_pct", 0, 0, 10.0);
  n->setInt("show_domain_box", 0, 0, 0);
  cookCalls(*n, 1);
  cookCalls(*n, 2);
  const int64 all = fluidTelemetry(Access::fluid(*n)).flip_particle_count;
  const GA_Size thinned = out(*n).getNumPoints();
  ASSERT_GT(all, 1000);
  EXPECT_LT(thinned, all / 5);
  n->setInt("full_res_render", 0, 0, 1);
  ASSERT_TRUE(hdk_test_host::cookForRender(*n, 1.0 / kFps));
  EXPECT_EQ(out(*n).getNumPoints(), all);
  EXPECT_EQ(cookCalls(*n, 2), std::vector<std::string>{"output"});
  EXPECT_EQ(out(*n).getNumPoints(), thinned);
  n->setInt("full_res_render", 0, 0, 0);
  ASSERT_TRUE(hdk_test_host::cookForRender(*n, 1.0 / kFps));
  EXPECT_EQ(out(*n).getNumPoints(), thinned);
  EXPECT_EQ(Access::lastStep(*n), 1);
}

// An interrupt during a long catch-up ends the cook in the host's interrupt error with nothing
// shown as the frame and no long operation open; the simulation keeps the last completed step,
// and cooking the frame again goes on from there.
TEST_F(HoudiniSolverCook, InterruptShowsNothingAndTheNextCookContinues) {
  SOP_OndrixSolver *n = smallScene(solver());
  cookCalls(*n, 1);
  ASSERT_GT(out(*n).getNumPoints(), 0);
  hdk_test_host::interruptAtPoll(4);
  const std::vector<std::string> first = cookCalls(*n, 30, true);
  EXPECT_EQ(first, (std::vector<std::string>{"step 1 1", "step 2 1", "step 3 1"}));
  EXPECT_EQ(hdk_test_host::errors(*n),
            std::vector<std::string>{"Interrupted at frame 30: the simulation holds frame 4, and cooking frame 30 again "
                                     "goes on from there."});
  for (const hdk_test_host::Message &m : hdk_test_host::messages(*n))
    if (m.severity >= UT_ERROR_ABORT) EXPECT_EQ(m.code, OP_ERR_INTERRUPTED);
  EXPECT_EQ(Access::lastStep(*n), 3);
  EXPECT_EQ(out(*n).getNumPoints(), 0) << "frame 4 shown as frame 30";
  EXPECT_EQ(hdk_test_host::openLongOperations(), 0);

  hdk_test_host::interruptAtPoll(-1);
  const std::vector<std::string> again = cookCalls(*n, 30);
  ASSERT_EQ(again.size(), 27u);
  EXPECT_EQ(again.front(), "step 4 1");
  EXPECT_EQ(again[again.size() - 2], "step 29 1");
  EXPECT_EQ(Access::lastStep(*n), 29);
  EXPECT_EQ(hdk_test_host::openLongOperations(), 0);
  EXPECT_EQ(hdk_test_host::longOpTexts(), std::vector<std::string>{});

  // A host without an interrupt object: the frames are stepped all the same.
  hdk_test_host::setInterruptAvailable(false);
  EXPECT_EQ(cookCalls(*n, 32), (std::vector<std::string>{"step 30 1", "step 31 1", "output"}));
  hdk_test_host::setInterruptAvailable(true);
}

// Failures end the cook with the core's text as the node's error: a step that fails keeps the
// steps before it and the next cook goes on from there; no device; device memory exhausted at
// the rebuild; an input that cannot cook stops the cook with its own error only.
TEST_F(HoudiniSolverCook, FailuresReportTheCoreAndKeepWhatWasDone) {
  SOP_OndrixSolver *n = smallScene(solver());
  cookCalls(*n, 1);
  const GA_DataId shown = out(*n).getP()->getDataId();
  core_shim::clear();
  core_shim::failNextAfter("ondrix_flip_step_frame", 2);
  OP_Context at10(9.0 / kFps);
  EXPECT_FALSE(n->cook(at10));
  ASSERT_EQ(hdk_test_host::errors(*n).size(), 1u);
  EXPECT_EQ(hdk_test_host::errors(*n)[0], ondrix_get_last_error());
  EXPECT_EQ(Access::lastStep(*n), 2);
  EXPECT_EQ(out(*n).getP()->getDataId(), shown) << "no output from the failed cook";
  EXPECT_EQ(cookCalls(*n, 10).front(), "step 3 1");
  EXPECT_EQ(Access::lastStep(*n), 9);

  struct Case {
    const char *what;
    std::function<void()> arrange;
  } cases[] = {
      {"no device", [] { cuda_host::testing::configure_devices({}); }},
      {"device memory exhausted",
       [] {
         cuda_host::testing::DeviceConfig small;
         small.total_memory = 256 << 10;
         cuda_host::testing::configure_devices({small});
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    SOP_OndrixSolver *fresh = smallScene(solver("fresh"));
    OP_Context start(0);
    EXPECT_FALSE(fresh->cook(start));
    const std::vector<std::string> errors = hdk_test_host::errors(*fresh);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], ondrix_get_last_error());
    EXPECT_FALSE(errors[0].empty());
    EXPECT_EQ(Access::fluid(*fresh), nullptr);
    hdk_test_host::destroyNode(fresh);
    cuda_host::testing::reset();
  }

  // An upstream solver whose fluid cannot be created, on input 3.
  SOP_OndrixSolver *upstream = smallScene(solver("upstream"));
  SOP_OndrixSolver *down = smallScene(solver("down"));
  down->setInput(3, upstream);
  core_shim::failNext("ondrix_create_flip_solver");
  OP_Context start(0);
  EXPECT_FALSE(down->cook(start));
  const std::vector<std::string> upstreamErrors = hdk_test_host::errors(*upstream);
  ASSERT_EQ(upstreamErrors.size(), 1u);
  EXPECT_EQ(hdk_test_host::errors(*down), upstreamErrors);
  EXPECT_EQ(Access::fluid(*down), nullptr);
}

// A step that fails part way loses the fluid's simulation: the core renews its live token at
// once, and the cook fails saying so, with the core's text after it. The next cook builds the simulation anew from
// the start frame and steps it to its frame, so that no frame it shows or caches is of the
// restarted simulation under a later frame number: also a cook back at the last good frame
// whose output changed, which steps nothing and would otherwise show the initial state.
TEST_F(HoudiniSolverCook, ASimulationTheCoreResetIsBuiltAgain) {
  const struct {
    const char *what;
    double frame;
    std::function<void(SOP_OndrixSolver &)> arrange;
  } nextCooks[] = {
      {"the failed frame again", 6, nullptr},
      {"the last good frame with another display",
       5, [](SOP_OndrixSolver &n) { n.setFloat("vp_flip_pct", 0, 0, 50.0); }},
  };
  for (const auto &next : nextCooks) {
    SCOPED_TRACE(next.what);
    SOP_OndrixSolver *n = smallScene(solver("scene"));
    for (double frame = 1; frame <= 5; ++frame) cookCalls(*n, frame);
    // Grids of one block in y: the cell kernels of a substep are refused.
    const cuda_host::testing::DeviceLimits defaults = cuda_host::testing::device_limits(0);
    cuda_host::testing::DeviceLimits flat = defaults;
    flat.max_grid_size[1] = 1;
    cuda_host::testing::set_device_limits(0, flat);
    OP_Context at6(5.0 / kFps);
    EXPECT_FALSE(n->cook(at6));
    cuda_host::testing::set_device_limits(0, defaults);
    ASSERT_EQ(hdk_test_host::errors(*n).size(), 1u);
    EXPECT_NE(hdk_test_host::errors(*n)[0].find("invalid configuration argument"), std::string::npos)
        << hdk_test_host::errors(*n)[0];
    // What the artist reads first: the simulation is gone, and where it starts again.
    EXPECT_EQ(hdk_test_host::errors(*n)[0].rfind("Ondrix solver: the simulation was lost at frame 6; the next cook "
                                                 "simulates again from the start frame 1. ",
                                                 0),
              0u)
        << hdk_test_host::errors(*n)[0];

    if (next.arrange) next.arrange(*n);
    std::vector<std::string> expected{"rebuild"};
    for (int step = 0; step < next.frame; ++step) expected.push_back("step " + std::to_string(step) + " 1");
    expected.push_back("output");
    EXPECT_EQ(cookCalls(*n, next.frame), expected);
    const OndrixTelemetryInfo info = fluidTelemetry(Access::fluid(*n));
    EXPECT_EQ(info.sim_frame, next.frame - 1);
    EXPECT_NEAR(info.sim_time_s, (next.frame - 1) / kFps, 1e-6);
    hdk_test_host::destroyNode(n);
  }
}

// A time-dependent collider that fails to cook at one frame and is a small box far from the
// liquid at the others.
class ColliderFailingAtOneFrame : public SOP_Node {
 public:
  static constexpr long kFailingFrame = 3;
  ColliderFailingAtOneFrame(OP_Network *net, const char *name, OP_Operator *op) : SOP_Node(net, name, op) {}
  static OP_Node *construct(OP_Network *net, const char *name, OP_Operator *op) {
    return new ColliderFailingAtOneFrame(net, name, op);
  }

 protected:
  OP_ERROR cookMySop(OP_Context &context) override {
    flags().setTimeDep(true);
    if (std::lround(context.getTime() * kFps) + 1 == kFailingFrame) {
      addError(SOP_MESSAGE, "no collider at this frame");
      return error();
    }
    addBox(*gdp, {0.85f, 1.2f, 0.85f}, {0.9f, 1.25f, 0.9f});
    return error();
  }
};

// A collider that fails to cook at a frame in between fails the cook there with its error,
// keeping the frames stepped before it, rather than simulating that frame without the
// collider; the rebuild at the start frame fails the same way.
TEST_F(HoudiniSolverCook, AnInputFailingAtAFrameInBetweenFailsTheCook) {
  hdk_test_host::sopTable().addOperator(new OP_Operator("test_collider_failing_at_one_frame", "Failing Collider",
                                                        &ColliderFailingAtOneFrame::construct, nullptr, 0, 0));
  SOP_OndrixSolver *n = smallScene(solver());
  OP_Node *collider = hdk_test_host::createNode("test_collider_failing_at_one_frame", "collider");
  n->setInput(1, collider);
  cookCalls(*n, 1);
  core_shim::clear();
  OP_Context at5(4.0 / kFps);
  EXPECT_FALSE(n->cook(at5));
  EXPECT_EQ(hdk_test_host::errors(*n), std::vector<std::string>{"no collider at this frame"});
  EXPECT_EQ(Access::lastStep(*n), ColliderFailingAtOneFrame::kFailingFrame - 2);

  // Starting at the failing frame, a cook further on cannot build the simulation.
  n->setInt("start_frame", 0, 0, ColliderFailingAtOneFrame::kFailingFrame);
  EXPECT_FALSE(n->cook(at5));
  EXPECT_EQ(hdk_test_host::errors(*n), std::vector<std::string>{"no collider at this frame"});
}

// Host memory running out at any allocation above a size, through a cook that reads a source,
// steps and builds the output: the cook fails with an error and nothing leaves it; once
// memory is back the node cooks on.
TEST_F(HoudiniSolverCook, HostMemoryRunningOutFailsTheCook) {
  for (size_t limit : {size_t(1) << 12, size_t(1) << 14, size_t(1) << 16, size_t(1) << 18}) {
    SCOPED_TRACE(limit);
    SOP_OndrixSolver *n = smallScene(solver("scene"));
    OP_Node *source = hdk_test_host::createGeometryNode("source");
    addBox(hdk_test_host::geometryOf(*source), {0.85f, 0.6f, 0.85f}, {1.1f, 0.8f, 1.1f});
    n->setInput(0, source);
    cookCalls(*n, 1);
    host_allocation::failAbove(limit);
    bool cooked = true;
    OP_Context at3(2.0 / kFps);
    EXPECT_NO_THROW(cooked = n->cook(at3));
    host_allocation::failAbove(0);
    if (!cooked) EXPECT_FALSE(hdk_test_host::errors(*n).empty());
    EXPECT_EQ(hdk_test_host::openLongOperations(), 0);
    EXPECT_TRUE(cookFrame(*n, 4)) << hdk_test_host::errors(*n).front();
    hdk_test_host::destroyNode(n);
    hdk_test_host::destroyNode(source);
  }
}

// A particle cap below the column's fill: the core's capacity in the warning.
TEST_F(HoudiniSolverCook, ParticleCapWarning) {
  SOP_OndrixSolver *n = smallScene(solver());
  n->setInt("max_flip_particles", 0, 0, 500);
  cookCalls(*n, 1);
  cookCalls(*n, 2);
  const OndrixTelemetryInfo info = fluidTelemetry(Access::fluid(*n));
  ASSERT_TRUE(info.particle_cap_reached);
  const std::vector<std::string> warnings = hdk_test_host::warnings(*n);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "FLIP particle cap reached (" + std::to_string(info.flip_particle_capacity) +
                             "). Increase Max Particles or enable Narrow Band.");
}

// Disabled, the node shows only its guides and keeps its simulation; enabled again at the same
// frame it shows the particles without a step or a rebuild, one frame on it takes one step. A
// node that never cooked creates its context when cooked disabled.
TEST_F(HoudiniSolverCook, DisabledNodeKeepsItsSimulation) {
  SOP_OndrixSolver *n = smallScene(solver());
  cookCalls(*n, 1);
  cookCalls(*n, 3);
  const GA_Size particles = out(*n).getNumPoints();
  n->setInt("enable", 0, 0, 0);
  EXPECT_EQ(cookCalls(*n, 3), std::vector<std::string>{});
  for (const core_shim::Call &c : core_shim::calls()) EXPECT_EQ(c.name.rfind("ondrix_destroy", 0), std::string::npos);
  EXPECT_EQ(out(*n).getNumPoints(), 8) << "the domain box only";
  EXPECT_NE(Access::fluid(*n), nullptr);
  n->setInt("enable", 0, 0, 1);
  EXPECT_EQ(cookCalls(*n, 3), std::vector<std::string>{"output"});
  EXPECT_EQ(out(*n).getNumPoints(), particles);
  EXPECT_EQ(cookCalls(*n, 4), (std::vector<std::string>{"step 3 1", "output"}));

  SOP_OndrixSolver *never = smallScene(solver("never"));
  never->setInt("enable", 0, 0, 0);
  OP_Context start(0);
  EXPECT_TRUE(never->cook(start));
  EXPECT_NE(never->contextHandle(), nullptr);
  EXPECT_EQ(Access::fluid(*never), nullptr);
}

uint64 paramHash(SOP_OndrixSolver &n, const GU_Detail *in0 = nullptr, const GU_Detail *in1 = nullptr,
                 const GU_Detail *in2 = nullptr, const GU_Detail *in3 = nullptr) {
  return n.computeSimParamHash(0, in0, in1, in2, in3);
}

// Sets component `comp` of a parameter, a real one or not, to another value it accepts; false
// when none was found.
bool changeParm(SOP_OndrixSolver &n, const std::string &token, int comp, bool real) {
  EXPECT_NE(n.getParmList()->getParmPtr(token.c_str()), nullptr) << token;
  if (real) {
    const double old = n.evalFloat(token.c_str(), comp, 0);
    for (double v : {old + 0.25, old - 0.25, old * 0.5, 0.5, 1.0}) {
      n.setFloat(token.c_str(), comp, 0, v);
      if (n.evalFloat(token.c_str(), comp, 0) != old) return true;
    }
    return false;
  }
  const exint old = n.evalInt(token.c_str(), comp, 0);
  for (exint v : {old == 0 ? exint(1) : exint(0), old + 1, old - 1}) {  // toggles first
    n.setInt(token.c_str(), comp, 0, v);
    if (n.evalInt(token.c_str(), comp, 0) != old) return true;
  }
  return false;
}

// Each folded parameter, changed alone, moves the hash while its section is on and leaves it
// alone while the section is off.
TEST_F(HoudiniSolverCook, HashFoldsEachItemUnderItsCondition) {
  const auto rows = readDataRows("solver_hash_items.tsv", 4);
  ASSERT_EQ(rows.size(), 61u);
  for (const auto &row : rows) {
    const std::vector<std::string> tokens = split(row[1], ','), shapes = split(row[2], ',');
    const std::vector<std::string> conditions = row[3].empty() ? std::vector<std::string>{} : split(row[3], ',');
    for (const bool on : {true, false}) {
      if (!on && conditions.empty()) continue;
      SCOPED_TRACE("item " + row[0] + (on ? " on" : " off"));
      SOP_OndrixSolver *n = solver("hashed");
      for (const std::string &c : conditions) {
        if (c == tokens[0])
          n->setInt(c.c_str(), 0, 0, on ? 100 : 0);  // folded only above 0
        else
          n->setInt(c.c_str(), 0, 0, on ? 1 : 0);
      }
      for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string &t = tokens[i];
        const bool real = shapes[std::min(i, shapes.size() - 1)] == "float";
        const size_t dot = t.find('.');
        const std::string token = t.substr(0, dot);
        const int comp = dot == std::string::npos ? 0 : std::stoi(t.substr(dot + 1));
        const uint64 before = paramHash(*n);
        if (token == "max_flip_particles" && !on) {
          n->setInt(token.c_str(), 0, 0, -5);
        } else {
          ASSERT_TRUE(changeParm(*n, token, comp, real)) << t;
        }
        if (on)
          EXPECT_NE(paramHash(*n), before) << t;
        else
          EXPECT_EQ(paramHash(*n), before) << t;
      }
      hdk_test_host::destroyNode(n);
    }
  }
}

// Values that fold alike (time scale -1 and 0, dx 0 and -0, no particle cap as 0 or -5); the
// forces input counts only while input forces are on; a NaN in the display key rebuilds the
// output at every cook, without stepping.
TEST_F(HoudiniSolverCook, HashEdgeCasesAndANaNKey) {
  SOP_OndrixSolver *n = solver();
  n->setFloat("time_scale", 0, 0, -1.0);
  const uint64 negativeScale = paramHash(*n);
  n->setFloat("time_scale", 0, 0, 0.0);
  EXPECT_EQ(paramHash(*n), negativeScale);
  n->setFloat("dx", 0, 0, 0.0);
  const uint64 zeroDx = paramHash(*n);
  n->setFloat("dx", 0, 0, -0.0);
  EXPECT_EQ(paramHash(*n), zeroDx);
  n->setInt("max_flip_particles", 0, 0, 0);
  const uint64 none = paramHash(*n);
  n->setInt("max_flip_particles", 0, 0, -5);
  EXPECT_EQ(paramHash(*n), none);
  n->setInt("max_flip_particles", 0, 0, 1);
  EXPECT_NE(paramHash(*n), none);

  GU_Detail forces;
  forces.appendPointBlock(3);
  n->setInt("enable_input_forces", 0, 0, 0);
  const uint64 forcesOff = paramHash(*n, nullptr, nullptr, nullptr, &forces);
  forces.appendPoint();
  EXPECT_EQ(paramHash(*n, nullptr, nullptr, nullptr, &forces), forcesOff);
  n->setInt("enable_input_forces", 0, 0, 1);
  uint64 previous = paramHash(*n, nullptr, nullptr, nullptr, &forces);
  for (const std::function<void()> &edit : std::vector<std::function<void()>>{
           [&] { forces.appendPoint(); },
           [&] {
             forces.setPos3(GA_Offset(0), UT_Vector3F(0.1f, 0, 0));
             forces.getP()->bumpDataId();
           },
           [&] { GU_PrimPoly::build(&forces, 2, true, false)->setPointOffset(0, GA_Offset(1)); }}) {
    edit();
    const uint64 now = paramHash(*n, nullptr, nullptr, nullptr, &forces);
    EXPECT_NE(now, previous);
    previous = now;
  }

  SOP_OndrixSolver *scene = smallScene(solver("scene"));
  cookCalls(*scene, 1);
  cookCalls(*scene, 2);
  scene->setFloat("collider_offset", 0, 0, std::numeric_limits<double>::quiet_NaN());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(cookCalls(*scene, 2), std::vector<std::string>{"output"});
}

// The hash of one scene is the same in every session, whatever the host's data ids; moving
// the source box by 1 cm, one collider point or a force's strength changes it.
TEST_F(HoudiniSolverCook, HashFollowsTheInputsContentAcrossSessions) {
  struct Scene {
    SOP_OndrixSolver *node;
    GU_Detail *box, *collider;
    OP_Node *force;
  };
  auto build = [&]() {
    Scene s;
    s.node = solver("hashed");
    s.node->setInt("enable_input_forces", 0, 0, 1);
    OP_Node *in0 = hdk_test_host::createGeometryNode("box");
    OP_Node *in1 = hdk_test_host::createGeometryNode("collider");
    s.force = hdk_test_host::createNode("maelo::ondrix_force", "wind");
    s.box = addBox(hdk_test_host::geometryOf(*in0), {0, 0, 0}, {0.25f, 0.35f, 0.2f});
    s.collider = addBox(hdk_test_host::geometryOf(*in1), {0.5f, 0, 0}, {0.6f, 0.1f, 0.2f});
    s.node->setInput(0, in0);
    s.node->setInput(1, in1);
    s.node->setInput(3, s.force);
    return s;
  };
  auto hashOf = [&](Scene &s) {
    OP_Context context(0);
    const GU_Detail *forces = dynamic_cast<SOP_Node *>(s.force)->getCookedGeo(context, 1);
    EXPECT_NE(forces, nullptr);
    EXPECT_GT(forces->getNumPrimitives(), 0);
    return paramHash(*s.node, s.box, s.collider, nullptr, forces);
  };
  Scene first = build();
  const uint64 h1 = hashOf(first);
  ASSERT_NE(h1, 0u);
  hdk_test_host::resetSession();
  newSopOperator(&hdk_test_host::sopTable());
  Scene second = build();
  EXPECT_EQ(hashOf(second), h1);

  second.box->setPos3(GA_Offset(1), second.box->getPos3(GA_Offset(1)) + UT_Vector3F(0.01f, 0, 0));
  second.box->getP()->bumpDataId();
  const uint64 moved = hashOf(second);
  EXPECT_NE(moved, h1);
  second.collider->setPos3(GA_Offset(7), UT_Vector3F(0.61f, 0.1f, 0.2f));
  second.collider->getP()->bumpDataId();
  const uint64 colliderMoved = hashOf(second);
  EXPECT_NE(colliderMoved, moved);
  second.force->setFloat("strength", 0, 0, second.force->evalFloat("strength", 0, 0) + 1.0);
  EXPECT_NE(hashOf(second), colliderMoved);
}

}  // namespace
