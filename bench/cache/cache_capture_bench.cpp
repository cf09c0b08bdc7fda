// Cost of an .oxc frame write on each side of the cache: the caller's milliseconds per
// capture (ondrix_cache_write_frame: a ring slot, the staging buffers and the asynchronous
// copies) beside the worker's milliseconds per write (waiting for the copies, laying the frame
// out, writing it durably and renaming it), for the default dam-break fluid (96 x 64 x 48 cells)
// stepped through the C interface, in its plain and narrow-band forms. Each capture is flushed
// before the next frame is stepped, so the two sides are timed apart.
// Usage: cache_capture_bench [frames=12]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cache_bench_support.h"
#include "ondrix_core.h"

namespace {

using cache_bench::check;
using cache_bench::median;

void run_case(const char* name, bool narrow_band, int frames, const std::string& folder) {
  OndrixContextHandle ctx = nullptr;
  if (!check(ondrix_create_context(nullptr, &ctx), "ondrix_create_context")) return;
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  d.narrow_band = narrow_band ? 1 : 0;
  OndrixFluidHandle fluid = nullptr;
  OndrixCacheHandle cache = nullptr;
  OndrixCacheDesc cd;
  ondrix_default_cache_desc(&cd);
  cd.mode = ONDRIX_CACHE_MODE_WRITE;
  cd.directory_utf8 = folder.c_str();
  if (check(ondrix_create_flip_solver(ctx, &d, &fluid), "ondrix_create_flip_solver") &&
      check(ondrix_create_cache(ctx, &cd, &cache), "ondrix_create_cache")) {
    std::vector<double> capture_ms, write_ms;
    OndrixCacheStatus st{};
    st.struct_size = sizeof(st);
    for (int frame = 1; frame <= frames; ++frame) {
      if (!check(ondrix_flip_step_frame(fluid, frame, 0.0f), "ondrix_flip_step_frame")) break;
      const auto t0 = std::chrono::steady_clock::now();
      if (!check(ondrix_cache_write_frame(cache, fluid, nullptr, frame, float(frame) / 24.0f), "write")) break;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!check(ondrix_cache_flush(cache), "ondrix_cache_flush")) break;
      ondrix_cache_get_status(cache, &st);
      if (frame > 1) {  // the first capture also creates the ring and its staging buffers
        capture_ms.push_back(ms);
        write_ms.push_back(st.last_write_ms);
      }
    }
    OndrixTelemetryInfo t{};
    t.struct_size = sizeof(t);
    ondrix_flip_get_telemetry(fluid, &t);
    const double caller = median(capture_ms), worker = median(write_ms);
    std::printf("%s: %lld particles, %.1f MB per frame, %zu frames\n", name, (long long)t.flip_particle_count,
                double(st.last_frame_bytes) / 1e6, capture_ms.size());
    std::printf("  median ms per capture (caller) %.3f, per write (worker) %.2f, worker / caller %.0fx\n", caller,
                worker, caller > 0.0 ? worker / caller : 0.0);
  }
  ondrix_destroy_context(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 12;
  const auto folder = std::filesystem::temp_directory_path() / "ondrix_cache_capture_bench";
  std::filesystem::create_directories(folder);
  run_case("default dam break", false, frames, folder.string());
  run_case("default dam break, narrow band", true, frames, folder.string());
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
