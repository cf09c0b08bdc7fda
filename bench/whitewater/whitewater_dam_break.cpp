// Whitewater on the large-block dam break (128x64x64, about 0.55 M FLIP particles, 30 fps):
// the same frames with the whitewater off and on, printing per frame the FLIP and whitewater
// milliseconds per substep, the whitewater's share of the frame and its live count at frames
// 10, 20 and 30, and (ONDRIX_WW_PROFILE=1 is set here) the whitewater's six phase times per
// frame as its profile lines.
// Then, on a small dam break (32x24x16, dx 0.06), the particles emitted over two simulated
// seconds at 24 and 48 fps with 1, 2 and 4 substeps a frame forced, with the liquid's mean
// speed bound: the emission counts per second of simulated time and measures impacts over a
// fixed window, but the liquid it reads differs with the step.
// Then a growing whitewater downloaded at every frame through the C interface: a standalone
// whitewater stepped from a small dam break's live token (32x21x16, dx 0.06, emission raised so
// that it grows from none over the first frames), its particles returned once by the step's
// view and once by a full download after the step. Per frame of the whitewater's calls: the
// milliseconds and (host backend) the allocation requests, free waits, host synchronisations
// and launches, over all frames and over the second half.
// Usage: whitewater_dam_break_bench [frames=30] [emission_runs=1] [download_frames=48]
// (0 frames skips the large block, download_frames 0 the downloads).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dam_break/dam_break_cases.h"
#include "flip/flip_solver.cuh"
#include "ondrix_core.h"
#include "whitewater/whitewater_solver.cuh"

#if defined(ONDRIX_BACKEND_HOST)
#include "cuda_host/test_api.h"
#endif

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Totals {
  double frame_ms = 0.0, flip_ms = 0.0, ww_ms = 0.0;
  int substeps = 0;
};

Totals run(bool whitewater, int frames) {
  SimConfig c = large_block_config();
  if (whitewater) {
    c.ww.enabled = 1;
    c.ww.capacity = 4000000;
  }
  FlipSolver s;
  s.init(c);
  Totals t;
  std::vector<double> frame_ms;
  for (int f = 1; f <= frames; ++f) {
    StepStats st{};
    s.step_frame(1.0f / 30.0f, f, st);
    frame_ms.push_back(st.wall_ms);
    t.frame_ms += st.wall_ms;
    t.flip_ms += st.flip_ms;
    t.ww_ms += st.ww_wall_ms;
    t.substeps += st.substeps;
    if (whitewater && (f % 10 == 0 || f == frames))
      std::printf("frame %d: whitewater live %d (spray %d, foam %d, bubbles %d), emitted %d, removed %d\n", f,
                  st.ww_count, st.ww_spray, st.ww_foam, st.ww_bubble, st.ww_emitted, st.ww_removed);
  }
  std::printf("%s: %d FLIP particles, median ms/frame %.1f\n", whitewater ? "whitewater on" : "whitewater off",
              s.num_particles, median(frame_ms));
  s.destroy();
  return t;
}

void emission_per_second(int fps, int substeps) {
  SimConfig c;
  c.nx = 32, c.ny = 24, c.nz = 16;
  c.voxel_size_dx = 0.06f;
  c.ww.enabled = 1;
  c.ww.capacity = 2000000;
  c.fps = fps;
  c.min_substeps = c.max_substeps = substeps;
  FlipSolver s;
  s.init(c);
  long long emitted = 0;
  double speed = 0.0;
  for (int f = 1; f <= 2 * fps; ++f) {
    StepStats st{};
    s.step_frame(1.0f / (float)fps, f, st);
    emitted += st.ww_emitted;
    speed += st.max_speed / (2.0 * fps);
  }
  std::printf("%d fps, %d substeps: %lld emitted in 2 s (%.0f a second), mean max speed %.2f m/s\n", fps, substeps,
              emitted, 0.5 * (double)emitted, speed);
  s.destroy();
}

// What the whitewater's calls of one frame cost.
struct DownloadFrame {
  double ms = 0.0;
  long long allocations = 0;
  unsigned long long frees = 0, syncs = 0, launches = 0;
  int64_t particles = 0;
};

#if defined(ONDRIX_BACKEND_HOST)
struct Marks {
  long long allocations;
  cuda_host::testing::DeviceCounts counts;
};
Marks marks() { return {cuda_host::testing::allocation_requests(), cuda_host::testing::device_counts()}; }
void add_marks(DownloadFrame& f, const Marks& a, const Marks& b) {
  f.allocations = b.allocations - a.allocations;
  f.frees = b.counts.free_syncs - a.counts.free_syncs;
  f.syncs = b.counts.host_syncs() - a.counts.host_syncs();
  f.launches = b.counts.host_launches() - a.counts.host_launches();
}
#else
struct Marks {};
Marks marks() { return {}; }
void add_marks(DownloadFrame&, const Marks&, const Marks&) {}
#endif

std::vector<DownloadFrame> growing_downloads(bool step_view, int frames) {
  std::vector<DownloadFrame> out;
  OndrixContextHandle ctx = nullptr;
  if (ondrix_create_context(nullptr, &ctx) != ONDRIX_OK) {
    std::printf("no context: %s\n", ondrix_get_last_error());
    return out;
  }
  OndrixFlipSolverDesc fd;
  ondrix_default_flip_solver_desc(&fd);
  fd.voxel_size_dx = 0.06f;
  OndrixFluidHandle fluid = nullptr;
  uint64_t token = 0;
  OndrixWhitewaterDesc d;
  ondrix_default_whitewater_desc(&d);
  d.enable = 1;
  d.manual_stepping = 1;
  d.emit_rate *= 20.0f;
  d.potential_speed_min = d.impact_min = d.vorticity_min = d.crest_curvature_min = 0.0f;
  d.potential_speed_max = d.impact_max = d.vorticity_max = d.crest_curvature_max = 0.5f;
  OndrixWhitewaterHandle ww = nullptr;
  if (ondrix_create_flip_solver(ctx, &fd, &fluid) != ONDRIX_OK || ondrix_get_live_token(fluid, &token) != ONDRIX_OK ||
      ondrix_ww_create(ctx, &d, &ww) != ONDRIX_OK) {
    std::printf("set-up failed: %s\n", ondrix_get_last_error());
    ondrix_destroy_context(ctx);
    return out;
  }
  OndrixViewportDownloadDesc request;
  ondrix_default_viewport_download_desc(&request);
  request.full_download = 1;
  for (int f = 0; f < frames; ++f) {
    if (ondrix_flip_step_frame(fluid, f, 0.0f) != ONDRIX_OK) break;
    OndrixHostParticleView view{};
    view.struct_size = sizeof(view);
    DownloadFrame r;
    const Marks a = marks();
    const auto t0 = std::chrono::steady_clock::now();
    OndrixResult res = ondrix_ww_step_from_live_token(ww, token, 0.0f, nullptr, step_view ? &view : nullptr);
    if (res == ONDRIX_OK && !step_view) res = ondrix_download_ww_viewport_thinned(ww, &request, &view);
    r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    add_marks(r, a, marks());
    if (res != ONDRIX_OK) {
      std::printf("frame %d failed: %s\n", f, ondrix_get_last_error());
      break;
    }
    r.particles = view.count;
    out.push_back(r);
  }
  ondrix_ww_destroy(ww);
  ondrix_destroy_flip_solver(fluid);
  ondrix_destroy_context(ctx);
  return out;
}

void print_downloads(const char* name, const std::vector<DownloadFrame>& frames) {
  if (frames.empty()) return;
  const auto line = [&](const char* what, size_t from) {
    const double n = double(frames.size() - from);
    double ms = 0.0, allocations = 0.0, frees = 0.0, syncs = 0.0, launches = 0.0;
    int allocating = 0;
    std::vector<double> per_frame;
    for (size_t k = from; k < frames.size(); ++k) {
      if (frames[k].allocations != 0 || frames[k].frees != 0) ++allocating;
      ms += frames[k].ms;
      per_frame.push_back(frames[k].ms);
      allocations += frames[k].allocations;
      frees += frames[k].frees;
      syncs += frames[k].syncs;
      launches += frames[k].launches;
    }
    std::printf("  %s (%zu frames, %d allocating or freeing): ms/frame mean %.2f, median %.2f; per frame: allocation "
                "requests %.2f, free waits %.2f, host syncs %.2f, host launches %.2f\n",
                what, frames.size() - from, allocating, ms / n, median(per_frame), allocations / n, frees / n,
                syncs / n, launches / n);
  };
  std::printf("%s: whitewater %lld particles at frame %zu, %lld at the last\n", name,
              (long long)frames[frames.size() / 2].particles, frames.size() / 2, (long long)frames.back().particles);
  line("all frames", 0);
  line("second half", frames.size() / 2);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(0, std::atoi(argv[1])) : 30;
  if (frames > 0) {
    setenv("ONDRIX_WW_PROFILE", "1", 1);
    const Totals off = run(false, frames);
    const Totals on = run(true, frames);
    const double subs = std::max(1, on.substeps);
    std::printf("per substep: FLIP %.2f ms, whitewater %.2f ms (%.1f %% of the FLIP time)\n", on.flip_ms / subs,
                on.ww_ms / subs, 100.0 * on.ww_ms / std::max(on.flip_ms, 1e-9));
    std::printf("whitewater share of the frame %.1f %%; frame time on / off %.2f\n",
                100.0 * on.ww_ms / std::max(on.frame_ms, 1e-9), on.frame_ms / std::max(off.frame_ms, 1e-9));
    unsetenv("ONDRIX_WW_PROFILE");
  }
  if (!(argc > 2 && std::atoi(argv[2]) == 0)) {
    const int runs[5][2] = {{24, 1}, {48, 1}, {24, 4}, {48, 2}, {48, 4}};
    for (const auto& r : runs) emission_per_second(r[0], r[1]);
  }
  const int download_frames = argc > 3 ? std::max(0, std::atoi(argv[3])) : 48;
  if (download_frames > 0) {
    print_downloads("growing whitewater, the step's view", growing_downloads(true, download_frames));
    print_downloads("growing whitewater, a download after the step", growing_downloads(false, download_frames));
  }
  return 0;
}
