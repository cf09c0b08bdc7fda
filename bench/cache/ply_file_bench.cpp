// Throughput of PLY files of 1 M particles: the float writer (32 bytes per vertex) and the
// compact writer (22 bytes, quantised) side by side, and the reader of each. Milliseconds per
// file and MB/s of file bytes; the page cache takes the writes (neither writer forces the disk).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/cache/ondrix_ply.h"

namespace {

// The generator's seed is fixed, so the write and read benchmarks, in both layouts, work on the
// same particles for a given count and their times stay comparable.
struct Cloud {
  std::vector<float> p[3], v[3], age;
  explicit Cloud(size_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 2.0f);
    for (int a = 0; a < 3; ++a) {
      p[a].resize(n);
      v[a].resize(n);
      // Positions fall in 0 to 2 and velocities in -4 to 4: a draw of 0.5 gives 4 * (0.5 - 1) =
      // -2. Position and velocity draws alternate, so reordering them changes the data.
      for (size_t i = 0; i < n; ++i) p[a][i] = u(rng), v[a][i] = 4.0f * (u(rng) - 1.0f);
    }
    age.resize(n);
    for (size_t i = 0; i < n; ++i) age[i] = 5.0f * u(rng);
  }
  // The result holds pointers into this object's vectors, so the Cloud has to outlive it and must
  // not be resized meanwhile.
  ply::PlyVertexArrays arrays() const {
    ply::PlyVertexArrays a;
    a.x = p[0].data();
    a.y = p[1].data();
    a.z = p[2].data();
    a.vx = v[0].data();
    a.vy = v[1].data();
    a.vz = v[2].data();
    a.age = age.data();
    a.default_pscale = 0.01f;
    a.count = age.size();
    return a;
  }
};

// Each layout has its own fixed file name, shared by the write and read benchmarks, so repeated
// runs replace one file instead of filling the folder.
std::string bench_path(ply::PlyLayout layout) {
  const auto dir = std::filesystem::temp_directory_path() / "ondrix_ply_bench";
  std::filesystem::create_directories(dir);
  return (dir / (layout == ply::PlyLayout::kFloat ? "float.ply" : "compact.ply")).string();
}

const char* layout_name(ply::PlyLayout layout) { return layout == ply::PlyLayout::kFloat ? "float" : "compact"; }

// Arguments: particles, layout (0 compact, 1 float).
void BM_PlyWrite(benchmark::State& state) {
  const ply::PlyLayout layout = static_cast<ply::PlyLayout>(state.range(1));
  const Cloud cloud(size_t(state.range(0)));
  // Declared outside the loop so that its storage can be reused from one iteration to the next.
  std::vector<ply::CompactPlyVertex> scratch;
  const std::string path = bench_path(layout);
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (!ply::write_ply_file(path, layout, cloud.arrays(), ply::PlyQuanta{}, scratch, bytes)) {
      state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetLabel(layout_name(layout));
}

void BM_PlyRead(benchmark::State& state) {
  const ply::PlyLayout layout = static_cast<ply::PlyLayout>(state.range(1));
  const Cloud cloud(size_t(state.range(0)));
  std::vector<ply::CompactPlyVertex> scratch;
  const std::string path = bench_path(layout);
  uint64_t size = 0;
  // Written before the timed loop, so the read needs no earlier benchmark to have run and its time
  // excludes the write. After a failure here SkipWithError keeps the loop from running.
  if (!ply::write_ply_file(path, layout, cloud.arrays(), ply::PlyQuanta{}, scratch, size)) {
    state.SkipWithError("write failed");
  }
  ply::PlyParticles particles;
  std::string error;
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (ply::read_ply_file(path, ply::PlyQuanta{}, particles, error) != 0) state.SkipWithError(error.c_str());
    // The size reported by the one setup write counts once per read: 10 reads of a 22 MB file add
    // up to 220 MB.
    bytes += size;
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.SetLabel(layout_name(layout));
}

}  // namespace

// Wall time is the basis of the rates, since time blocked on file calls does not show up as CPU
// time.
BENCHMARK(BM_PlyWrite)
    ->ArgNames({"particles", "float"})
    ->ArgsProduct({{1000000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlyRead)
    ->ArgNames({"particles", "float"})
    ->ArgsProduct({{1000000}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
