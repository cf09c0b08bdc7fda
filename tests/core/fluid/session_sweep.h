// The harness of the session failure sweeps. A scripted session (its scene) runs once without a
// failure, recording each frame's state and the allocation requests and kernel launches each of
// its calls makes. Then each case fails one of those requests (or refuses one of those
// launches) and handles the result as a caller would: a call that kept the last good frame is
// called again; a fluid that reports the reset of its simulation starts again from frame 0
// (with the consumers of its live token); a whitewater that reports its reset starts again at
// the frame it failed at. Every later frame, to the session's end, must equal the run without a
// failure (or a clean run whose whitewater starts at that frame), bit for bit; then the session
// is torn down and the device's and the host's page-locked memory must be back where the clean
// run's teardown left them.
//
// The session steps cleanly in this process; each case runs in a copy of it (a child process)
// taken where its fault comes, so that no case reruns the frames before it and a case that
// crashes is reported with its stack while the sweep goes on. Every call runs on one thread from
// an execution order set before it, the same for every launch, so that both runs execute alike.
// A launch is refused through the device layer's test control, as CUDA refuses a launch past a
// device's limits. Scenes register themselves (RegisterScene) from the files of their families.
#pragma once

#include <execinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "colliders/mesh_fixtures.h"
#include "core/api/ondrix_whitewater.h"
#include "fluid/fluid_test_support.h"

namespace cht = cuda_host::testing;

namespace cht = cuda_host::testing;

namespace ondrix_test {

// ---- Frame state ------------------------------------------------------------------------------

inline uint64_t fnv1a(const void* data, size_t bytes, uint64_t h = 1469598103934665603ull) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
// The bytes of a channel, its length mixed into the seed.
template <class T>
inline uint64_t hash_of(const std::vector<T>& v) {
  return fnv1a(v.data(), v.size() * sizeof(T), 1469598103934665603ull ^ v.size());
}

// What a session frame leaves, as named hashes of its parts: the fluid's frame books and
// particle channels, the whitewater's frame books and particle channels.
using FrameState = std::vector<std::pair<std::string, uint64_t>>;

// `label` names the fluid in a session of several.
inline void add_fluid_state(FrameState& st, OndrixFluidHandle handle, const std::string& label = "") {
  const OndrixFluid_t* fluid = record_of<OndrixFluid_t>(handle);
  const double books[] = {double(fluid->last_frame), fluid->sim_time_s, double(fluid->has_stepped)};
  st.emplace_back(label + "fluid frame books", fnv1a(books, sizeof(books)));
  std::vector<float> c[6];
  fluid->solver.download_particles(c[0], c[1], c[2], c[3], c[4], c[5]);
  static const char* const names[6] = {"liquid x", "liquid y", "liquid z", "liquid vx", "liquid vy", "liquid vz"};
  for (int i = 0; i < 6; ++i) st.emplace_back(label + names[i], hash_of(c[i]));
}

template <class T>
inline std::vector<T> device_range(const T* d, int32_t n) {
  std::vector<T> h(d != nullptr && n > 0 ? n : 0);
  if (!h.empty() && cudaMemcpy(h.data(), d, h.size() * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess)
    h.assign(1, T{});
  return h;
}

inline void add_whitewater_state(FrameState& st, OndrixWhitewaterHandle handle) {
  const OndrixWW_t* ww = record_of<OndrixWW_t>(handle);
  const WhitewaterSolver& s = ww->solver;
  const double books[] = {double(ww->frame), double(ww->last_frame), double(s.live_count), double(s.next_id)};
  st.emplace_back("whitewater books", fnv1a(books, sizeof(books)));
  std::vector<float> c[8];
  std::vector<uint8_t> state;
  std::vector<uint32_t> seed;
  s.download_particles(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], state, seed);
  static const char* const names[8] = {"ww x",  "ww y",  "ww z",         "ww vx",
                                       "ww vy", "ww vz", "ww life left", "ww life"};
  for (int i = 0; i < 8; ++i) st.emplace_back(names[i], hash_of(c[i]));
  st.emplace_back("ww state", hash_of(state));
  st.emplace_back("ww seed", hash_of(seed));
  if (s.stream != nullptr) cudaStreamSynchronize(s.stream);
  const int32_t n = s.d_px != nullptr ? s.live_count : 0;
  st.emplace_back("ww pscale", hash_of(device_range(s.d_pscale, n)));
  st.emplace_back("ww id", hash_of(device_range(s.d_id_lo, n)) ^ hash_of(device_range(s.d_id_hi, n)));
}

// Empty when equal, else the first part that differs.
inline std::string difference(const FrameState& got, const FrameState& want) {
  if (got.size() != want.size()) return "a different set of objects";
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) return got[i].first;
  return "";
}

// ---- Scene pieces ---------------------------------------------------------------------------


// Hashes of what a session's calls handed back (views, meshes, slices, frames read), by name,
// kept with its state; a particle view channel by channel, so that a difference names it.
struct Readback {
  std::map<std::string, uint64_t> parts;
  void add_floats(const std::string& name, const float* p, uint64_t n) {
    parts[name] = p != nullptr ? fnv1a(p, n * sizeof(float), n) : n;
  }
  void add_view(const std::string& name, const OndrixHostParticleView& v) {
    const uint64_t n = v.count > 0 ? uint64_t(v.count) : 0;
    parts[name + " count"] = n;
    const std::pair<const char*, const float*> vec3[] = {
        {" positions", v.pos_xyz}, {" velocities", v.vel_xyz}, {" colours", v.color_rgb}, {" vorticity", v.vorticity_xyz}};
    for (const auto& [channel, c] : vec3)
      if (c != nullptr) parts[name + channel] = fnv1a(c, 3 * n * sizeof(float));
    const std::pair<const char*, const float*> scalars[] = {
        {" ages", v.age}, {" lives", v.life}, {" pscales", v.pscale}, {" densities", v.density}};
    for (const auto& [channel, c] : scalars)
      if (c != nullptr) parts[name + channel] = fnv1a(c, n * sizeof(float));
    if (v.ids != nullptr) parts[name + " ids"] = fnv1a(v.ids, n * sizeof(uint64_t));
    if (v.state != nullptr) parts[name + " states"] = fnv1a(v.state, n);
  }
  void add_mesh(const std::string& name, const OndrixMeshHostView& m) {
    uint64_t h = fnv1a(&m.vertex_count, sizeof(m.vertex_count));
    for (const float* c : {m.positions_xyz, m.normals_xyz, m.velocities_xyz})
      if (c != nullptr) h = fnv1a(c, 3 * size_t(m.vertex_count) * sizeof(float), h);
    if (m.speeds != nullptr) h = fnv1a(m.speeds, m.vertex_count * sizeof(float), h);
    if (m.tri_indices != nullptr) h = fnv1a(m.tri_indices, 3 * size_t(m.triangle_count) * sizeof(uint32_t), h);
    parts[name] = h;
  }
  void add_frame(const std::string& name, const OndrixCacheFrameView& f) {
    uint64_t h = fnv1a(&f.flip_count, sizeof(f.flip_count));
    for (const float* c : {f.flip_px, f.flip_py, f.flip_pz, f.flip_vx, f.flip_vy, f.flip_vz})
      if (c != nullptr) h = fnv1a(c, f.flip_count * sizeof(float), h);
    h = fnv1a(&f.ww_count, sizeof(f.ww_count), h);
    for (const float* c : {f.ww_px, f.ww_py, f.ww_pz, f.ww_life_left})
      if (c != nullptr) h = fnv1a(c, f.ww_count * sizeof(float), h);
    h = fnv1a(&f.mesh_vertex_count, sizeof(f.mesh_vertex_count), h);
    if (f.mesh_positions_xyz != nullptr) h = fnv1a(f.mesh_positions_xyz, 3 * size_t(f.mesh_vertex_count) * 4, h);
    parts[name] = h;
  }
  void clear() { parts.clear(); }
  void append_to(FrameState& st) const { st.insert(st.end(), parts.begin(), parts.end()); }
};

// ---- Scenes -----------------------------------------------------------------------------------

// One call of a session frame, by the object it steps (its failures are handled by kind).
enum class CallKind { Fluid, Whitewater };
struct Call {
  CallKind kind;
  std::function<OndrixResult()> run;
};

// A live session: its objects, the calls of each frame and the state a frame leaves.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::vector<Call> frame_calls(int frame) = 0;
  virtual FrameState state() = 0;
  // The caller's answer to a fluid that reports its reset: everything starts again.
  virtual void restart_consumers() {}
};

// A scene: its name, its session's length and the builder of its session, whose standalone
// whitewater (if it has one) first steps at ww_first_frame: 0 for the session itself, a later
// frame for the clean run that a whitewater started again at that frame is compared with.
struct SceneCase {
  const char* name;
  int frames;  // the session steps frames 0 .. frames - 1
  std::function<std::unique_ptr<Session>(int ww_first_frame)> build;
  // In CI, every ci_stride-th case of the sweep runs (from an offset the rotation seed sets).
  int ci_stride = 1;
  // The session allocates after its first two frames (its buffers grow).
  bool grows_late = true;
  // The session runs threads of its own (a cache's writers), which a forked copy lacks: each
  // case builds its session in the child and replays the clean calls before its fault.
  bool builds_per_case = false;
  // A fault of the library that is known and still open, which some cases of this scene meet:
  // given a case's kind, frame and call, the fault's description, or null for a case that must
  // pass. Such a case still runs; its failure is printed and counted, not failed, so that the
  // sweep keeps watching everything else.
  std::function<const char*(bool launch, int frame, size_t call)> open_fault;
};

// The cases of a sweep that run: every stride-th, from offset.
struct Rotation {
  int stride = 1;
  int offset = 0;
};
// Every stride-th case, from the offset ONDRIX_SWEEP_ROTATION=<n> picks (n mod stride, 0 when
// unset), so that successive values run every case in turn.
inline Rotation rotation_of(int stride) {
  const char* seed = std::getenv("ONDRIX_SWEEP_ROTATION");
  const long long n = seed != nullptr ? std::atoll(seed) : 0;
  Rotation r;
  r.stride = std::max(1, stride);
  r.offset = static_cast<int>(((n % r.stride) + r.stride) % r.stride);
  return r;
}
// The CI rotation of a scene's cases: every ci_stride-th.
inline Rotation ci_rotation(const SceneCase& scene) { return rotation_of(scene.ci_stride); }
// The full sweep split across processes: ONDRIX_SWEEP_SHARDS=<n> runs every n-th case; unset,
// every case.
inline Rotation full_rotation() {
  const char* shards = std::getenv("ONDRIX_SWEEP_SHARDS");
  return rotation_of(shards != nullptr ? std::atoi(shards) : 1);
}

// The scenes of the sweep, by a name that is a test parameter's name, each built for a context.
struct SceneEntry {
  std::string id;
  std::function<SceneCase(OndrixContextHandle)> make;
};
inline std::vector<SceneEntry>& sweep_scenes() {
  static std::vector<SceneEntry> scenes;
  return scenes;
}
struct RegisterScene {
  RegisterScene(std::string id, std::function<SceneCase(OndrixContextHandle)> make) {
    sweep_scenes().push_back({std::move(id), std::move(make)});
  }
};

// The box of a scene's dam break, in cells of 8 cm from the origin, and its session's length.
struct Tank {
  int nx, ny, nz;
  int frames;  // the session steps frames 0 .. frames - 1
};
inline constexpr float kDx = 0.08f;

inline OndrixFlipSolverDesc coarse_dam_break(const Tank& tank) {
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  d.domain_max[0] = tank.nx * kDx;
  d.domain_max[1] = tank.ny * kDx;
  d.domain_max[2] = tank.nz * kDx;
  d.voxel_size_dx = kDx;
  d.max_substeps = 1;
  d.particles_per_cell = 2;
  return d;
}
// Emits hard, from slow liquid too, so that foam builds up and the emission sites and the foam
// table grow within a dozen frames.
inline OndrixWhitewaterDesc hard_emitting_whitewater() {
  OndrixWhitewaterDesc w;
  ondrix_default_whitewater_desc(&w);
  w.enable = 1;
  w.max_particles = 200000;
  w.emit_rate *= 5.0f;
  w.potential_speed_min = w.impact_min = w.vorticity_min = w.crest_curvature_min = 0.0f;
  w.potential_speed_max = w.impact_max = w.vorticity_max = w.crest_curvature_max = 0.5f;
  return w;
}

struct Objects {
  OndrixFluidHandle fluid = nullptr;
  OndrixWhitewaterHandle ww = nullptr;
  ~Objects() {
    ondrix_destroy_whitewater(ww);
    ondrix_destroy_flip_solver(fluid);
  }
};

// The fluid's particles of every frame of a clean run, the liquid of the standalone steps.
struct LiquidFrames {
  std::vector<std::vector<float>> pos, vel;
};
inline const LiquidFrames& dam_break_liquid(OndrixContextHandle ctx, const Tank& tank) {
  static std::map<int, LiquidFrames> cache;
  LiquidFrames& l = cache[tank.nx];
  if (!l.pos.empty()) return l;
  Objects o;
  const OndrixFlipSolverDesc d = coarse_dam_break(tank);
  EXPECT_EQ(ondrix_create_flip_solver(ctx, &d, &o.fluid), ONDRIX_OK) << last_error();
  for (int f = 0; f < tank.frames; ++f) {
    EXPECT_EQ(ondrix_flip_step_frame(o.fluid, f, 0.0f), ONDRIX_OK) << last_error();
    std::vector<float> c[6];
    record_of<OndrixFluid_t>(o.fluid)->solver.download_particles(c[0], c[1], c[2], c[3], c[4], c[5]);
    std::vector<float> p, v;
    for (size_t i = 0; i < c[0].size(); ++i)
      for (int a = 0; a < 3; ++a) p.push_back(c[a][i]), v.push_back(c[3 + a][i]);
    l.pos.push_back(std::move(p));
    l.vel.push_back(std::move(v));
  }
  return l;
}

// A standalone whitewater stepped on the points of a recorded dam break (its domain starts at

// ---- The sweep --------------------------------------------------------------------------------

enum class Fault { Allocation, Launch };

// Runs `body` in a child process (a copy of this one, objects and all) and returns its text, so
// that a case that crashes or hangs is reported as such and the sweep goes on; a crash's text
// ends with the stack's return addresses (addr2line -e <test program> <offsets>).
inline std::string run_in_child(const std::function<std::string()>& body, int guard_seconds) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    static int out = fds[1];
    // The handler runs on a stack of its own: a crash may come from a block's small fiber stack.
    static char alt[1 << 16];
    stack_t ss{};
    ss.ss_sp = alt;
    ss.ss_size = sizeof(alt);
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_flags = SA_ONSTACK;
    sa.sa_handler = [](int sig) {
      void* frames[48];
      const int n = backtrace(frames, 48);
      const char* head = "crashed: ";
      if (write(out, head, std::strlen(head)) < 0) _exit(3);
      const char* name = strsignal(sig);
      if (write(out, name, std::strlen(name)) < 0) _exit(3);
      if (write(out, "\n", 1) < 0) _exit(3);
      backtrace_symbols_fd(frames, n, out);
      _exit(2);
    };
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGBUS, &sa, nullptr);
    sigaction(SIGFPE, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
    const int parts = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != parts)
      text += " (a check of the case failed: see its output above)";
    for (size_t done = 0; done < text.size();) {
      const ssize_t w = write(fds[1], text.data() + done, text.size() - done);
      if (w <= 0) break;
      done += size_t(w);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(guard_seconds);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return "no answer within " + std::to_string(guard_seconds) + " s: " + text;
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && text.rfind("crashed", 0) != 0))
    return "the case's process ended abnormally (status " + std::to_string(status) + "): " + text;
  return text;
}

class SessionFailureSweep : public FluidTest {
 protected:
  struct Clean {
    std::vector<FrameState> states;                // after each frame
    std::vector<std::vector<long long>> requests;  // per frame, per call
    std::vector<std::vector<long long>> launches;  // per frame, per call
  };

  cht::ExecutionOrder order_;
  bool own_order_ = false;  // order_ set by the test, whatever the environment says
  // A shuffle draws each launch's permutation from the launches since the order was set, which
  // a failed call's launches shift: blocks run in reverse order then, the same for every launch.
  void pin_order() {
    if (own_order_) return;
    order_ = cht::environment_execution_order();
    if (order_.blocks == cht::BlockOrder::Shuffle) order_.blocks = cht::BlockOrder::Reverse;
  }
  OndrixResult run_call(const Call& c) {
    cht::set_execution_order(order_);
    return c.run();
  }
  // A scene's session, built under the pinned order as its calls run, so that launches made
  // while it is built run alike in every build.
  std::unique_ptr<Session> build(const SceneCase& scene, int ww_first_frame) {
    cht::set_execution_order(order_);
    return scene.build(ww_first_frame);
  }

  Clean clean_run(const SceneCase& scene, int ww_first_frame) {
    Clean clean;
    std::unique_ptr<Session> s = build(scene, ww_first_frame);
    for (int f = 0; f < scene.frames; ++f) {
      std::vector<long long> req, lau;
      for (const Call& c : s->frame_calls(f)) {
        const long long r0 = cht::allocation_requests();
        const long long l0 = cht::launch_requests();
        EXPECT_EQ(run_call(c), ONDRIX_OK) << "clean frame " << f << ": " << last_error();
        req.push_back(cht::allocation_requests() - r0);
        lau.push_back(cht::launch_requests() - l0);
      }
      clean.requests.push_back(req);
      clean.launches.push_back(lau);
      clean.states.push_back(s->state());
    }
    return clean;
  }

  // In a copy of session `s` at the start of call `call` of frame `frame` of a clean run: that
  // call with fault `k` (its k-th request or launch), handled as a caller would, then the
  // session to its end. kPassed and how the failure was handled when every frame after it
  // equals its clean counterpart (`clean`, or `restarted` when a standalone whitewater started
  // again at this frame), else what went wrong.
  // The device memory in use and the live device and page-locked allocations.
  struct Memory {
    size_t used = 0;
    size_t allocations = 0;
    bool operator==(const Memory& o) const { return used == o.used && allocations == o.allocations; }
  };
  static Memory memory_now() {
    Memory m;
    size_t free = 0, total = 0;
    if (cudaDeviceSynchronize() == cudaSuccess && cudaMemGetInfo(&free, &total) == cudaSuccess) m.used = total - free;
    m.allocations = cht::live_allocations();
    return m;
  }
  static std::string describe(const Memory& m) {
    return std::to_string(m.used) + " bytes of device memory in use, " + std::to_string(m.allocations) +
           " live allocations";
  }
  Memory torn_down_;  // after the clean run's teardown

  std::string run_case(std::unique_ptr<Session>& session, const SceneCase& scene, const std::vector<FrameState>& clean,
                       const std::vector<FrameState>* restarted, Fault fault, int frame, size_t call, long long k,
                       const Memory& baseline) {
    Session& s = *session;
    const std::vector<FrameState>* want = &clean;
    const std::vector<Call> calls = s.frame_calls(frame);
    const Call& c = calls[call];
    if (fault == Fault::Allocation) cht::fail_allocation_after(k);
    if (fault == Fault::Launch) cht::refuse_launch_after(k);
    const OndrixResult r = run_call(c);
    cht::fail_allocation_after(-1);
    cht::refuse_launch_after(-1);
    const std::string text = last_error();
    // Where the fault surfaced (the check's file and line), for the report.
    const size_t at = text.find("CUDA error at ");
    const std::string site =
        at == std::string::npos ? "" : " (" + text.substr(at + 14, text.find(' ', at + 14) - at - 14) + ")";
    std::string handling;
    size_t next_call = call;  // the call to run next in this frame
    bool restart = false;     // the session starts again from frame 0
    const auto whitewater_reset = [&](const std::string& how) {
      if (last_error().find("The whitewater was reset") == std::string::npos) return false;
      handling = how + site;
      if (restarted == nullptr) return false;
      want = restarted;
      return true;
    };
    if (r == ONDRIX_OK) {
      handling = "reported OK";  // the fault went unreported: the frame must still be right
      next_call = call + 1;
    } else if (r == ONDRIX_ERR_NOT_INITIALIZED && c.kind == CallKind::Whitewater) {
      // The whitewater was reset by the failing call: it starts again at this frame.
      if (!whitewater_reset("whitewater reset")) return "a reset without its report or restart: " + text;
    } else {
      const bool expected = fault == Fault::Allocation
                                ? (r == ONDRIX_ERR_OUT_OF_VRAM || r == ONDRIX_ERR_OUT_OF_HOST_MEM) &&
                                      text.find("out of memory (2)") != std::string::npos
                                : r == ONDRIX_ERR_CUDA_FAILURE &&
                                      text.find(cudaGetErrorString(cudaErrorInvalidConfiguration)) != std::string::npos;
      if (!expected) return std::string("answered ") + ondrix_result_to_string(r) + ": " + text;
      // Called again: it continues from the last good frame or reports a reset.
      const OndrixResult again = run_call(c);
      if (again == ONDRIX_OK) {
        handling = "retried" + site;
        next_call = call + 1;
      } else if (again == ONDRIX_ERR_NOT_INITIALIZED && c.kind == CallKind::Fluid) {
        if (last_error().find("The fluid was reset to its initial state") == std::string::npos)
          return "a fluid reset without its report: " + last_error();
        handling = "fluid reset" + site;
        s.restart_consumers();
        restart = true;
      } else if (again == ONDRIX_ERR_NOT_INITIALIZED) {
        if (!whitewater_reset("whitewater reset on the retry")) return "a reset without its report: " + last_error();
      } else {
        return "failed" + site + ", and the retry answered " + ondrix_result_to_string(again) + ": " + last_error();
      }
    }
    int f = frame;
    if (restart) {
      f = 0;
    } else {
      for (size_t i = next_call; i < calls.size(); ++i)
        if (run_call(calls[i]) != ONDRIX_OK)
          return handling + ", then frame " + std::to_string(frame) + " failed: " + last_error();
      const std::string d = difference(s.state(), (*want)[frame]);
      if (!d.empty()) return handling + ", then frame " + std::to_string(frame) + " differs in " + d;
      ++f;
    }
    for (; f < scene.frames; ++f) {
      for (const Call& next : s.frame_calls(f))
        if (run_call(next) != ONDRIX_OK)
          return handling + ", then frame " + std::to_string(f) + " failed: " + last_error();
      const std::string d = difference(s.state(), (*want)[f]);
      if (!d.empty()) return handling + ", then frame " + std::to_string(f) + " differs in " + d;
    }
    // Torn down after the failure: nothing the failed call made is left.
    session.reset();
    const Memory after = memory_now();
    if (!(after == baseline))
      return handling + ", then after teardown " + describe(after) + " against " + describe(baseline);
    return kPassed + handling;
  }
  static constexpr const char* kPassed = "passed: ";

  // Every case of `fault` in the frames of the scene: every allocation request; every launch of
  // the first two frames (initialisation and the first step, which set up buffers on first
  // use), and of the later frames those whose index modulo `launch_stride` is the frame's own
  // residue, so that over the frames every position in a frame's launch sequence is refused in
  // turn. The session steps cleanly in this process; each case runs in a copy of it taken where
  // its fault comes.
  void sweep(const SceneCase& scene, Fault fault, int launch_stride, const Rotation& rotation) {
    pin_order();
    tbb::task_arena serial(1);
    serial.execute([&] {
      const Clean clean = clean_run(scene, 0);
      if (HasFailure()) return;
      torn_down_ = memory_now();
      std::map<int, std::vector<FrameState>> restarted;  // clean runs of a whitewater from a frame on
      std::unique_ptr<Session> s = build(scene, 0);
      int cases = 0, failed = 0;
      long long index = 0;  // of the cases the rotation picks from
      std::map<std::string, int> handled;  // passed cases by how their failure was handled
      bool grows = false;  // a frame after the first two allocates
      for (int frame = 0; frame < scene.frames; ++frame) {
        const std::vector<long long>& counts =
            fault == Fault::Allocation ? clean.requests[frame] : clean.launches[frame];
        const std::vector<Call> calls = s->frame_calls(frame);
        bool allocates = false;
        for (long long r : clean.requests[frame]) allocates |= r > 0;
        grows |= frame > 1 && allocates;
        const auto swept = [&](long long k) {
          return fault == Fault::Allocation || frame < 2 || k % launch_stride == frame % launch_stride;
        };
        for (size_t call = 0; call < calls.size(); ++call) {
          std::vector<long long> picked;  // the faults of this call that run
          for (long long k = 0; k < counts[call]; ++k)
            if (swept(k) && index++ % rotation.stride == rotation.offset) picked.push_back(k);
          const std::vector<FrameState>* from_here = nullptr;
          if (!picked.empty() && calls[call].kind == CallKind::Whitewater) {
            auto it = restarted.find(frame);
            if (it == restarted.end()) it = restarted.emplace(frame, clean_run(scene, frame).states).first;
            from_here = &it->second;
          }
          for (long long k : picked) {
            ++cases;
            const std::string text = run_in_child(
                [&] {
                  if (!scene.builds_per_case) return run_case(s, scene, clean.states, from_here, fault, frame, call, k, torn_down_);
                  // The parent's session stays as it is here (its threads are not in this copy).
                  const Memory before = memory_now();
                  std::unique_ptr<Session> fresh = build(scene, 0);
                  for (int f = 0; f <= frame; ++f) {
                    const std::vector<Call> before_fault = fresh->frame_calls(f);
                    for (size_t c = 0; c < (f < frame ? before_fault.size() : call); ++c)
                      if (run_call(before_fault[c]) != ONDRIX_OK) return "the replay failed: " + last_error();
                  }
                  return run_case(fresh, scene, clean.states, from_here, fault, frame, call, k, before);
                },
                300);
            if (text.rfind(kPassed, 0) == 0) {
              const std::string how = text.substr(std::strlen(kPassed));
              ++handled[how.substr(0, how.find(" ("))];
              continue;
            }
            const char* open =
                scene.open_fault ? scene.open_fault(fault == Fault::Launch, frame, call) : nullptr;
            if (open != nullptr) {
              ++handled[std::string("open fault, ") + open];
              std::printf("open fault (%s): %s\n  frame %d, call %zu, %s %lld\n", open, text.c_str(), frame, call,
                          fault == Fault::Allocation ? "request" : "launch", k);
              continue;
            }
            ++failed;
            ADD_FAILURE() << text << "\n  " << scene.name << ": frame " << frame << ", call " << call << ", "
                          << (fault == Fault::Allocation ? "request " : "launch ") << k << " of " << counts[call];
          }
          ASSERT_EQ(run_call(calls[call]), ONDRIX_OK) << last_error();
        }
        ASSERT_EQ(difference(s->state(), clean.states[frame]), "") << "the clean run did not repeat at frame " << frame;
      }
      EXPECT_GT(cases, 0);
      std::printf("%s: %d cases (every %d. from %d);", scene.name, cases, rotation.stride, rotation.offset);
      for (const auto& [how, n] : handled) std::printf(" %s: %d;", how.c_str(), n);
      std::printf(" failed: %d\n", failed);
      if (fault == Fault::Allocation && scene.grows_late) EXPECT_TRUE(grows) << "the session grows nothing after frame 1";
    });
  }
};

}  // namespace ondrix_test
