// A whitewater loaded back from a frame of its cache (ondrix_ww_load_cache_frame): 2x10^5 and
// 2x10^6 particles with every channel, read from the file, checked and uploaded into a store
// of the whitewater's capacity. The ids are in the order a whitewater's store and its files
// hold them (increasing, argument 1 = 0) or shuffled, as only a file made elsewhere has them
// (argument 1 = 1), which the load's check of the ids sorts first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cache/ondrix_cache_format.h"
#include "ondrix_core.h"

namespace {

constexpr int32_t kFrame = 10;

// A frame file of `n` whitewater particles in a 6 m box of 2 cm cells, with the ids of 640
// emission steps' blocks.
struct FrameFile {
  std::filesystem::path dir;
  FrameFile(int64_t n, bool shuffled) {
    dir = std::filesystem::temp_directory_path() /
          ("ondrix_ww_load_bench_" + std::to_string(n) + (shuffled ? "_shuffled" : ""));
    std::filesystem::create_directories(dir);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(0.1f, 5.9f), vel(-4.0f, 4.0f), life(0.5f, 3.0f);
    std::vector<float> p[3], v[3], left(n), full(n), pscale(n, 0.01f), density(n, 0.5f);
    std::vector<uint8_t> state(n);
    std::vector<uint64_t> ids(n);
    std::vector<uint32_t> lo(n), hi(n);
    for (int a = 0; a < 3; ++a) p[a].resize(n), v[a].resize(n);
    const int64_t per_block = (n + 639) / 640;
    for (int64_t i = 0; i < n; ++i) {
      for (int a = 0; a < 3; ++a) p[a][i] = pos(rng), v[a][i] = vel(rng);
      full[i] = life(rng);
      left[i] = 0.5f * full[i];
      state[i] = static_cast<uint8_t>(i % 3);
      ids[i] = 1000000000001ull + (uint64_t(i / per_block) << 25) + uint64_t(i % per_block);
    }
    if (shuffled) std::shuffle(ids.begin(), ids.end(), rng);
    for (int64_t i = 0; i < n; ++i) lo[i] = static_cast<uint32_t>(ids[i]), hi[i] = static_cast<uint32_t>(ids[i] >> 32);
    oxc::OxcFrameData f;
    f.frame_idx = kFrame;
    f.time = kFrame / 24.0f;
    f.dx = 0.02f;
    f.nx = f.ny = f.nz = 300;
    f.extent[0] = f.extent[1] = f.extent[2] = 6.0f;
    f.flags = oxc::OXC_HAS_WW | oxc::OXC_WW_EXTRA;
    f.ww_count = static_cast<uint64_t>(n);
    for (int a = 0; a < 3; ++a) f.ww_p[a] = p[a].data(), f.ww_v[a] = v[a].data();
    f.ww_state = state.data(), f.ww_life_left = left.data(), f.ww_life = full.data();
    f.ww_id_lo = lo.data(), f.ww_id_hi = hi.data(), f.ww_pscale = pscale.data(), f.ww_density = density.data();
    oxc::OxcWriteScratch scratch;
    std::string error;
    const std::string path = (dir / oxc::frame_file_name("ondrix", kFrame)).string();
    if (oxc::write_frame(path, f, scratch, nullptr, error, false) != 0) throw std::runtime_error(error);
  }
  ~FrameFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_LoadCacheFrame(benchmark::State& state) {
  const int64_t n = state.range(0);
  const FrameFile file(n, state.range(1) != 0);
  OndrixContextHandle ctx = nullptr;
  ondrix_create_context(nullptr, &ctx);
  OndrixCacheDesc cd;
  ondrix_default_cache_desc(&cd);
  cd.mode = ONDRIX_CACHE_MODE_READ;
  const std::string dir = file.dir.string();
  cd.directory_utf8 = dir.c_str();
  OndrixCacheHandle cache = nullptr;
  ondrix_create_cache(ctx, &cd, &cache);
  OndrixWhitewaterDesc d;
  ondrix_default_whitewater_desc(&d);
  d.enable = 1;
  d.max_particles = 2000000;
  OndrixWhitewaterHandle ww = nullptr;
  ondrix_ww_create(ctx, &d, &ww);
  for (auto _ : state) {
    if (ondrix_ww_load_cache_frame(ww, cache, kFrame) != ONDRIX_OK) state.SkipWithError(ondrix_get_last_error());
  }
  state.SetItemsProcessed(state.iterations() * n);
  ondrix_ww_destroy(ww);
  ondrix_destroy_cache(cache);
  ondrix_destroy_context(ctx);
}
BENCHMARK(BM_LoadCacheFrame)
    ->Args({200000, 0})
    ->Args({2000000, 0})
    ->Args({2000000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
