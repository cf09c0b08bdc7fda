// Throughput of .oxc frame files: writing (layout, temporary file, rename) and the
// validating read of a FLIP frame with ages plus a 128^3 level set. The write runs twice side
// by side: durable (file and folder forced onto the disk, as the engine writes) and buffered
// (left to the page cache), so the ratio is the cost of surviving a power loss; a small FLIP
// frame without level set shows that cost where the disk's sync latency dominates.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/cache/ondrix_cache_format.h"

namespace {

struct Frame {
  std::vector<float> p[3], v[3], age, phi;
  std::vector<uint32_t> id_lo, id_hi;
  explicit Frame(size_t n, int grid) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    for (int a = 0; a < 3; ++a) {
      p[a].resize(n);
      v[a].resize(n);
      for (size_t i = 0; i < n; ++i) p[a][i] = u(rng), v[a][i] = u(rng) - 1.0f;
    }
    age.assign(n, 0.5f);
    id_lo.resize(n);
    for (size_t i = 0; i < n; ++i) id_lo[i] = uint32_t(i + 1);
    id_hi.assign(n, 0);
    phi.resize(size_t(grid) * grid * grid);
    for (size_t i = 0; i < phi.size(); ++i) phi[i] = u(rng) - 1.0f;
  }
  oxc::OxcFrameData data(int grid) {
    oxc::OxcFrameData d;
    d.dx = 0.02f;
    d.nx = d.ny = d.nz = grid;
    d.flags = oxc::OXC_HAS_FLIP | oxc::OXC_FLIP_AGE | oxc::OXC_HAS_NB_PHI;
    d.flip_count = p[0].size();
    for (int a = 0; a < 3; ++a) d.flip_p[a] = p[a].data(), d.flip_v[a] = v[a].data();
    d.flip_id_lo = id_lo.data();
    d.flip_id_hi = id_hi.data();
    d.flip_age = age.data();
    d.phi = phi.data();
    return d;
  }
};

std::string bench_path() {
  const auto dir = std::filesystem::temp_directory_path() / "ondrix_oxc_bench";
  std::filesystem::create_directories(dir);
  return (dir / "ondrix_0000.oxc").string();
}

// Arguments: FLIP particles, level-set grid edge (0: none), durable (1) or buffered (0).
void BM_OxcWrite(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const int grid = int(state.range(1));
  const bool durable = state.range(2) != 0;
  Frame frame(n, grid);
  oxc::OxcWriteScratch scratch;
  const std::string path = bench_path();
  std::string error;
  uint64_t bytes = 0;
  for (auto _ : state) {
    oxc::OxcFrameData d = frame.data(grid);  // origin 0: positions stay as they are
    oxc::OxcHeader h{};
    if (oxc::write_frame(path, d, scratch, &h, error, durable) != 0) state.SkipWithError(error.c_str());
    bytes += h.file_size;
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetLabel(durable ? "durable" : "buffered");
}

void BM_OxcRead(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  Frame frame(n, 128);
  oxc::OxcWriteScratch scratch;
  const std::string path = bench_path();
  std::string error;
  oxc::OxcFrameData d = frame.data(128);
  oxc::OxcHeader h{};
  if (oxc::write_frame(path, d, scratch, &h, error) != 0) state.SkipWithError(error.c_str());
  oxc::OxcReadBuffers buffers;
  uint64_t bytes = 0;
  for (auto _ : state) {
    oxc::OxcReadInfo info;
    if (oxc::read_file(path, buffers, info, error) != 0) state.SkipWithError(error.c_str());
    bytes += h.file_size;
  }
  state.SetBytesProcessed(int64_t(bytes));
}

}  // namespace

BENCHMARK(BM_OxcWrite)
    ->ArgNames({"particles", "grid", "durable"})
    ->ArgsProduct({{1000}, {0}, {0, 1}})
    ->ArgsProduct({{100000, 1000000}, {128}, {0, 1}})
    ->UseRealTime()  // waiting for the disk is the cost being measured
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OxcRead)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
