// Dam-break benchmark: steps a FlipSolver through whole frames, once with the phase timers off
// (the frame time a user sees: median and mean milliseconds per frame, and the process CPU
// milliseconds per frame summed over threads, steadier than wall time on a shared machine)
// and once with them on
// (median milliseconds per frame and substep phase; each timed phase waits for the device, so
// this run is slower). It prints the particle count at the first and the last frame, the
// liquid-cell count at the middle and the last frame, substeps and pressure iterations per
// frame, and (host backend) what each substep of the untimed run would cost on a GPU beside
// its milliseconds: the launches the host makes, the kernels graphs run, the copies and the
// host synchronisations, as the device layer counts them, and per frame the allocation
// requests and the free waits.
// Cases: the default 96x64x48 dam break at 24 fps, the same in narrow-band mode (band of 4
// cells), and the "large block": a 128x64x64 grid (dx 1/64) with a 0.4 x 0.6 x 1.0 m block at
// 30 fps.
// Usage: dam_break_bench [frames_default=48] [frames_large=48] [frames_narrow_band=48] [profile=1]
//                        [large_scale=1]
// (a frame count of 0 skips the case; profile=0 skips the timed-phase runs; large_scale=2 runs
// the large block on a grid twice as fine along each axis). The counts of the large block
// alone, quickly: dam_break_bench 0 4 0 0; at the finer grid: dam_break_bench 0 2 0 0 2.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <vector>

#include "dam_break_cases.h"
#include "flip/flip_solver.cuh"

#if defined(ONDRIX_BACKEND_HOST)
#include "cuda_host/test_api.h"
#endif

namespace {

constexpr int kPhases = 15;
const char* kPhaseNames[kPhases] = {"emission", "forces",     "binning",   "transfer", "level_set",
                                    "rhs_setup", "precond",   "pcg_update", "projection", "g2p",
                                    "smoothing", "reseed",    "advection", "sinks",     "narrow_band"};

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

#if defined(ONDRIX_BACKEND_HOST)
using DeviceCounts = cuda_host::testing::DeviceCounts;
DeviceCounts device_counts() { return cuda_host::testing::device_counts(); }
long long allocation_requests() { return cuda_host::testing::allocation_requests(); }
// Adds to `sum` the counts of `after` minus those of `before`.
void add_counts_between(DeviceCounts& sum, const DeviceCounts& before, const DeviceCounts& after) {
  sum.kernel_launches += after.kernel_launches - before.kernel_launches;
  sum.graph_launches += after.graph_launches - before.graph_launches;
  sum.memsets += after.memsets - before.memsets;
  sum.graph_kernels += after.graph_kernels - before.graph_kernels;
  sum.graph_memsets += after.graph_memsets - before.graph_memsets;
  sum.graph_copies += after.graph_copies - before.graph_copies;
  for (int k = 0; k < 4; ++k) {
    sum.copies[k] += after.copies[k] - before.copies[k];
    sum.copy_bytes[k] += after.copy_bytes[k] - before.copy_bytes[k];
  }
  sum.stream_syncs += after.stream_syncs - before.stream_syncs;
  sum.event_syncs += after.event_syncs - before.event_syncs;
  sum.device_syncs += after.device_syncs - before.device_syncs;
  sum.copy_syncs += after.copy_syncs - before.copy_syncs;
  sum.free_syncs += after.free_syncs - before.free_syncs;
}
// Per substep: the launches, graph work, copies and synchronisations of `c` over `substeps`.
void print_counts(const DeviceCounts& c, int substeps, double ms_per_substep) {
  const double n = substeps > 0 ? double(substeps) : 1.0;
  std::printf("  per substep: %.2f ms; host launches %.2f (kernels %.2f, graphs %.2f, memsets %.2f); graphs ran "
              "%.2f kernels, %.2f memsets, %.2f copies\n",
              ms_per_substep, c.host_launches() / n, c.kernel_launches / n, c.graph_launches / n, c.memsets / n,
              c.graph_kernels / n, c.graph_memsets / n, c.graph_copies / n);
  std::printf("  per substep: copies H2D %.2f (%.0f bytes), D2H %.2f (%.0f bytes), D2D %.2f (%.0f bytes), H2H %.2f; "
              "host syncs %.2f (stream %.2f, event %.2f, device %.2f, copy %.2f, free %.2f)\n",
              c.copies[cudaMemcpyHostToDevice] / n, c.copy_bytes[cudaMemcpyHostToDevice] / n,
              c.copies[cudaMemcpyDeviceToHost] / n, c.copy_bytes[cudaMemcpyDeviceToHost] / n,
              c.copies[cudaMemcpyDeviceToDevice] / n, c.copy_bytes[cudaMemcpyDeviceToDevice] / n,
              c.copies[cudaMemcpyHostToHost] / n, c.host_syncs() / n, c.stream_syncs / n, c.event_syncs / n,
              c.device_syncs / n, c.copy_syncs / n, c.free_syncs / n);
}
// Per frame: the allocation requests and the free waits.
void print_frame_counts(const DeviceCounts& c, long long allocations, int frames) {
  const double n = frames > 0 ? double(frames) : 1.0;
  std::printf("  per frame: allocation requests %.2f, free waits %.2f\n", allocations / n, c.free_syncs / n);
}
#else
struct DeviceCounts {};
DeviceCounts device_counts() { return {}; }
long long allocation_requests() { return 0; }
void print_frame_counts(const DeviceCounts&, long long, int) {}
void add_counts_between(DeviceCounts&, const DeviceCounts&, const DeviceCounts&) {}
void print_counts(const DeviceCounts&, int, double ms_per_substep) {
  std::printf("  per substep: %.2f ms (launch and synchronisation counts: host backend only)\n", ms_per_substep);
}
#endif

struct Run {
  std::vector<double> frame_ms, cpu_ms, substeps, iters, phase[kPhases];
  int first_particles = 0, last_particles = 0;
  int mid_liquid = 0, last_liquid = 0;
  int64_t cap_hits = 0, floor_stops = 0;
  int total_substeps = 0, bad_frames = 0;
  DeviceCounts counts;  // of the solver's frames (the benchmark's own checks left out)
  long long allocations = 0;
};

Run run_frames(SimConfig c, int frames, bool profile) {
  c.profile_phases = profile ? 1 : 0;
  FlipSolver s;
  s.init(c);
  const float dt_frame = 1.0f / (float)std::max(1, c.fps);
  Run r;
  const int64_t cap0 = s.pcg_cap_hits, floor0 = s.pcg_floor_stops;
  for (int f = 1; f <= frames; ++f) {
    double before[kPhases];
    for (int p = 0; p < kPhases; ++p) before[p] = s.phase_ms[p];
    StepStats st{};
    const DeviceCounts counts0 = device_counts();
    const long long allocations0 = allocation_requests();
    const double cpu0 = cpu_ms();
    s.step_frame(dt_frame, f, st);
    r.cpu_ms.push_back(cpu_ms() - cpu0);
    add_counts_between(r.counts, counts0, device_counts());
    r.allocations += allocation_requests() - allocations0;
    r.frame_ms.push_back(st.wall_ms);
    r.substeps.push_back(st.substeps);
    r.iters.push_back(st.pcg_iters_total);
    r.total_substeps += st.substeps;
    for (int p = 0; p < kPhases; ++p) r.phase[p].push_back(s.phase_ms[p] - before[p]);
    if (f == 1) r.first_particles = st.particle_count;
    if (f == (frames + 1) / 2) r.mid_liquid = st.liquid_cells;
    r.last_particles = st.particle_count;
    r.last_liquid = st.liquid_cells;
    int bad = 0;
    if (!s.verify_finite_and_bounds(bad)) ++r.bad_frames;
  }
  r.cap_hits = s.pcg_cap_hits - cap0;
  r.floor_stops = s.pcg_floor_stops - floor0;
  return r;
}

void run_case(const char* name, const SimConfig& c, int frames, bool profile) {
  std::printf("%s: %dx%dx%d dx %.5f, %d frames at %d fps\n", name, c.nx, c.ny, c.nz, c.voxel_size_dx, frames, c.fps);
  const Run plain = run_frames(c, frames, false);
  const double mean = std::accumulate(plain.frame_ms.begin(), plain.frame_ms.end(), 0.0) / frames;
  std::printf("  particles %d at frame 1, %d at frame %d; liquid cells %d at frame %d, %d at frame %d\n",
              plain.first_particles, plain.last_particles, frames, plain.mid_liquid, (frames + 1) / 2,
              plain.last_liquid, frames);
  std::printf("  phase timers off: ms/frame median %.1f, mean %.1f; cpu ms/frame median %.1f; substeps/frame %.0f, "
              "pcg iterations/frame %.0f\n",
              median(plain.frame_ms), mean, median(plain.cpu_ms), median(plain.substeps), median(plain.iters));
  std::printf("  solves at the iteration cap: %lld, at float's floor: %lld, of %d; frames with bad particles: %d\n",
              (long long)plain.cap_hits, (long long)plain.floor_stops, plain.total_substeps, plain.bad_frames);
  const double total_ms = std::accumulate(plain.frame_ms.begin(), plain.frame_ms.end(), 0.0);
  print_counts(plain.counts, plain.total_substeps, total_ms / std::max(1, plain.total_substeps));
  print_frame_counts(plain.counts, plain.allocations, frames);
  if (!profile) return;
  const Run timed = run_frames(c, frames, true);
  std::printf("  phase timers on: ms/frame median %.1f; per phase (median ms/frame):", median(timed.frame_ms));
  for (int p = 0; p < kPhases; ++p)
    if (median(timed.phase[p]) > 0.0) std::printf(" %s %.1f", kPhaseNames[p], median(timed.phase[p]));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int frames_default = argc > 1 ? std::atoi(argv[1]) : 48;
  const int frames_large = argc > 2 ? std::atoi(argv[2]) : 48;
  const int frames_nb = argc > 3 ? std::atoi(argv[3]) : 48;
  const bool profile = argc > 4 ? std::atoi(argv[4]) != 0 : true;
  const int large_scale = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
  if (frames_default > 0) {
    SimConfig c;
    run_case("default dam break", c, frames_default, profile);
  }
  if (frames_nb > 0) {
    SimConfig c;
    c.narrow_band = 1;  // the band fields of a band width of 4 cells
    c.nb_band_width = 4.0f;
    c.nb_keep_width = 3.5f;
    c.nb_outer_width = 5.5f;
    run_case("default dam break, narrow band", c, frames_nb, profile);
  }
  if (frames_large > 0) run_case("large block", large_block_config(large_scale), frames_large, profile);
  return 0;
}
