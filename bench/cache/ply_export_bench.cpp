// PLY export of about a million FLIP particles through the C interface, in each layout, with
// the export running inside the call (copy from the device, the file written, the slot freed):
// milliseconds per export and MB/s of file bytes. Beside them, the same fluid written as an
// .oxc frame (capture and durable write, waited for by a flush), the cache's other writer.
// Usage: ply_export_bench [repeats=7]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cache_bench_support.h"
#include "ondrix_core.h"

namespace {

using cache_bench::check;
using cache_bench::median;

// Median wall-clock milliseconds of `run` over `repeats` calls after one warm-up call.
double time_ms(int repeats, const std::function<bool()>& run) {
  std::vector<double> ms;
  for (int i = 0; i <= repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run()) return -1.0;
    const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (i > 0) ms.push_back(t);
  }
  return median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const auto folder = std::filesystem::temp_directory_path() / "ondrix_ply_export_bench";
  std::filesystem::create_directories(folder);
  const std::string dir = folder.string();

  OndrixContextHandle ctx = nullptr;
  if (!check(ondrix_create_context(nullptr, &ctx), "ondrix_create_context")) return 1;
  // The default dam break on a grid of 1.29 times the default resolution per axis: about a
  // million particles.
  OndrixFlipSolverDesc d;
  ondrix_default_flip_solver_desc(&d);
  d.voxel_size_dx /= 1.29f;
  OndrixFluidHandle fluid = nullptr;
  OndrixCacheHandle cache = nullptr;
  OndrixCacheDesc cd;
  ondrix_default_cache_desc(&cd);
  cd.async_export = 0;
  cd.mode = ONDRIX_CACHE_MODE_WRITE;
  cd.directory_utf8 = dir.c_str();
  cd.cache_mesh = 0;
  bool ok = check(ondrix_create_flip_solver(ctx, &d, &fluid), "ondrix_create_flip_solver") &&
            check(ondrix_create_cache(ctx, &cd, &cache), "ondrix_create_cache") &&
            check(ondrix_flip_step_frame(fluid, 1, 0.0f), "ondrix_flip_step_frame");
  OndrixTelemetryInfo t{};
  t.struct_size = sizeof(t);
  ok = ok && check(ondrix_flip_get_telemetry(fluid, &t), "ondrix_flip_get_telemetry");
  if (ok) std::printf("fluid: %lld particles, median of %d runs\n", (long long)t.flip_particle_count, repeats);

  OndrixCacheStatus st{};
  st.struct_size = sizeof(st);
  double ply_ms[2] = {0, 0};
  for (const uint32_t format : {ONDRIX_CACHE_FORMAT_PLY_COMPACT, ONDRIX_CACHE_FORMAT_PLY_FLOAT}) {
    if (!ok) break;
    const std::string path = dir + (format == ONDRIX_CACHE_FORMAT_PLY_FLOAT ? "/float.ply" : "/compact.ply");
    OndrixCacheWriteRequest r;
    ondrix_default_cache_write_request(&r);
    r.format = format;
    r.output_path_utf8 = path.c_str();
    r.fluid = fluid;
    std::vector<double> write_ms;  // the job's own time, copies excluded
    const double ms = time_ms(repeats, [&] {
      const bool done = check(ondrix_cache_write_async(cache, &r), "ondrix_cache_write_async") &&
                        check(ondrix_cache_flush(cache), "export") &&
                        check(ondrix_cache_poll_status(cache, &st), "ondrix_cache_poll_status");
      write_ms.push_back(st.last_write_ms);
      return done;
    });
    ok = ms >= 0.0;
    if (!ok) break;
    ply_ms[format] = ms;
    std::printf("  PLY %-7s: %7.1f ms per export, %6.1f MB, %7.1f MB/s (writing the file %.1f ms)\n",
                format == ONDRIX_CACHE_FORMAT_PLY_FLOAT ? "float" : "compact", ms, double(st.last_frame_bytes) / 1e6,
                double(st.last_frame_bytes) / 1e3 / ms, median(write_ms));
  }
  if (ok) {
    int frame = 1;
    const double ms = time_ms(repeats, [&] {
      return check(ondrix_cache_write_frame(cache, fluid, nullptr, frame++, 0.0f), "ondrix_cache_write_frame") &&
             check(ondrix_cache_flush(cache), "frame write");
    });
    ok = ms >= 0.0 && check(ondrix_cache_get_status(cache, &st), "ondrix_cache_get_status");
    if (ok) {
      std::printf("  .oxc frame: %7.1f ms per frame,  %6.1f MB, %7.1f MB/s (durable write)\n", ms,
                  double(st.last_frame_bytes) / 1e6, double(st.last_frame_bytes) / 1e3 / ms);
      std::printf("  compact / float time %.2f, compact / .oxc %.2f, float / .oxc %.2f\n",
                  ply_ms[0] / ply_ms[1], ply_ms[0] / ms, ply_ms[1] / ms);
    }
  }
  ondrix_destroy_context(ctx);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return ok ? 0 : 1;
}
