// Viewport downloads of the default dam break (about 480,000 particles) through the C
// interface: the default thinned sample, a thinned sample with every channel, a full
// download, and one field slice.
#include <benchmark/benchmark.h>

#include <vector>

#include "ondrix_core.h"

namespace {

struct Scene {
  Scene() {
    ondrix_create_context(nullptr, &ctx);
    ondrix_create_flip_solver(ctx, nullptr, &fluid);
    ondrix_flip_step_frame(fluid, 0, 0.0f);
    ondrix_flip_step_frame(fluid, 1, 0.0f);
  }
  ~Scene() { ondrix_destroy_context(ctx); }
  OndrixContextHandle ctx = nullptr;
  OndrixFluidHandle fluid = nullptr;
};

Scene& scene() {
  static Scene s;
  return s;
}

void download(benchmark::State& state, float keep, uint32_t flags, int full) {
  OndrixViewportDownloadDesc r;
  ondrix_default_viewport_download_desc(&r);
  r.keep_ratio = keep;
  r.channel_flags = flags;
  r.full_download = full;
  OndrixHostParticleView v{};
  v.struct_size = sizeof(v);
  for (auto _ : state) {
    if (ondrix_download_viewport_thinned(scene().fluid, &r, &v) != ONDRIX_OK) state.SkipWithError("download failed");
    benchmark::DoNotOptimize(v.count);
  }
  state.counters["points"] = static_cast<double>(v.count);
  state.SetItemsProcessed(state.iterations() * v.source_count);
}

void BM_ThinnedDefault(benchmark::State& s) { download(s, 0.1f, 0x203u, 0); }
void BM_ThinnedAllChannels(benchmark::State& s) { download(s, 0.1f, 0x27Fu, 0); }
void BM_Full(benchmark::State& s) { download(s, 1.0f, 0x203u, 1); }

void BM_FieldSlice(benchmark::State& state) {
  std::vector<float> out(96 * 64);
  int32_t w = 0, h = 0;
  for (auto _ : state) {
    if (ondrix_download_field_slice(scene().fluid, ONDRIX_FIELD_SPEED, 2, 24, out.data(), out.size(), &w, &h) !=
        ONDRIX_OK)
      state.SkipWithError("slice failed");
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_ThinnedDefault)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThinnedAllChannels)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Full)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FieldSlice)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
