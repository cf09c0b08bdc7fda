// Collider grid uploads repeated at one size through the C interface, as an animated volume
// collider sends one every frame: for the fluid's and the whitewater's collider grids (distance
// and three velocity grids) and the mesher's (distance only), the milliseconds of one upload
// after the first (the minimum over the rounds of the mean of `uploads` uploads, wall and
// process CPU time), and the device allocations and frees each one made (counted by the device
// layer). Then each channel on a device of 100 MiB: whether the grid uploaded a second time
// still fits beside everything else the object holds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cuda_host/test_api.h"
#include "ondrix_core.h"
#include "side_by_side.h"

namespace {

namespace cht = cuda_host::testing;

struct Channel {
  const char* name;
  // Makes the object, answers its handle.
  std::function<void*(OndrixContextHandle)> make;
  // Uploads the grids of n^3 cells.
  std::function<OndrixResult(void*, int n)> upload;
  std::function<void(void*)> destroy;
};

// A distance grid (a wall moving along x) and its velocity grids, refilled before each upload
// (untimed) as an artist's animated collider is.
struct Grids {
  std::vector<float> sdf, vx, vy, vz;
  void fill(int n, float shift) {
    const size_t cells = size_t(n) * n * n;
    sdf.resize(cells);
    vx.assign(cells, 0.5f + shift);
    vy.assign(cells, 0.0f);
    vz.assign(cells, 0.0f);
    for (size_t c = 0; c < cells; ++c) sdf[c] = float(c % size_t(n)) / float(n) - 0.3f - shift;
  }
};

std::vector<Channel> channels(Grids& g) {
  return {
      {"fluid collider grid with velocity",
       [](OndrixContextHandle ctx) -> void* {
         OndrixFlipSolverDesc d;
         ondrix_default_flip_solver_desc(&d);
         OndrixFluidHandle f = nullptr;
         return ondrix_create_flip_solver(ctx, &d, &f) == ONDRIX_OK ? f : nullptr;
       },
       [&g](void* h, int n) {
         return ondrix_set_collider_sdf_grid(static_cast<OndrixFluidHandle>(h), g.sdf.data(), g.vx.data(), g.vy.data(),
                                             g.vz.data(), n, n, n, 0);
       },
       [](void* h) { ondrix_destroy_flip_solver(static_cast<OndrixFluidHandle>(h)); }},
      {"whitewater collider grid with velocity",
       [](OndrixContextHandle ctx) -> void* {
         OndrixWhitewaterHandle w = nullptr;
         return ondrix_ww_create(ctx, nullptr, &w) == ONDRIX_OK ? w : nullptr;
       },
       [&g](void* h, int n) {
         return ondrix_ww_set_collider_sdf_grid(static_cast<OndrixWhitewaterHandle>(h), g.sdf.data(), g.vx.data(),
                                                g.vy.data(), g.vz.data(), n, n, n);
       },
       [](void* h) { ondrix_ww_destroy(static_cast<OndrixWhitewaterHandle>(h)); }},
      {"mesher collider grid",
       [](OndrixContextHandle ctx) -> void* {
         OndrixMesherHandle m = nullptr;
         return ondrix_create_mesher(ctx, nullptr, &m) == ONDRIX_OK ? m : nullptr;
       },
       [&g](void* h, int n) {
         const float origin[3] = {0.0f, 0.0f, 0.0f};
         return ondrix_mesher_set_collider_sdf_grid(static_cast<OndrixMesherHandle>(h), g.sdf.data(), n, n, n, origin,
                                                    1.0f / float(n));
       },
       [](void* h) { ondrix_destroy_mesher(static_cast<OndrixMesherHandle>(h)); }},
  };
}

// One round of a channel: the mean milliseconds of `uploads` uploads after the first, and the
// allocations and frees they made.
struct Round {
  double wall = 0.0, cpu = 0.0;
  long long allocations = 0;
  unsigned long long frees = 0;
  bool failed = false;
};
Round measure(const Channel& c, Grids& grids, int n, int uploads) {
  Round out;
  OndrixContextHandle ctx = nullptr;
  if (ondrix_create_context(nullptr, &ctx) != ONDRIX_OK) return Round{0, 0, 0, 0, true};
  void* h = c.make(ctx);
  grids.fill(n, 0.0f);
  out.failed = h == nullptr || c.upload(h, n) != ONDRIX_OK;
  const long long a0 = cht::allocation_requests();
  const unsigned long long f0 = cht::device_counts().free_syncs;
  for (int u = 1; u <= uploads && !out.failed; ++u) {
    grids.fill(n, 0.01f * float(u));
    bench::MinTiming one;
    one.add([&] { out.failed = c.upload(h, n) != ONDRIX_OK; });
    out.wall += one.wall / uploads;
    out.cpu += one.cpu / uploads;
  }
  out.allocations = cht::allocation_requests() - a0;
  out.frees = cht::device_counts().free_syncs - f0;
  if (h != nullptr) c.destroy(h);
  ondrix_destroy_context(ctx);
  return out;
}

// Whether the grid uploaded a second time fits a device of 100 MiB beside what the object holds.
std::string onSmallDevice(const Channel& c, Grids& grids, int n) {
  cht::DeviceConfig small;
  small.total_memory = size_t(100) << 20;
  cht::configure_devices({small});
  OndrixContextHandle ctx = nullptr;
  if (ondrix_create_context(nullptr, &ctx) != ONDRIX_OK) return "no context";
  void* h = c.make(ctx);
  grids.fill(n, 0.0f);
  const OndrixResult first = h != nullptr ? c.upload(h, n) : ONDRIX_ERR_INVALID_HANDLE;
  grids.fill(n, 0.01f);
  const OndrixResult second = first == ONDRIX_OK ? c.upload(h, n) : first;
  if (h != nullptr) c.destroy(h);
  ondrix_destroy_context(ctx);
  cht::reset();
  return std::string("first ") + ondrix_result_to_string(first) + ", second " + ondrix_result_to_string(second);
}

}  // namespace

// Usage: collider_upload_bench [n=160] [uploads=8] [rounds=5] [other build's collider_upload_bench]
// With another build's program (the same source built at another commit), each round runs one
// round of each, interleaved, and the table gives their ratio (other / this: above 1, this is
// faster). "--round" runs one round and prints it as tab-separated lines, for that use.
int main(int argc, char** argv) {
  const bool oneRound = argc > 1 && std::string(argv[1]) == "--round";
  const int a = oneRound ? 2 : 1;
  const int n = argc > a ? std::atoi(argv[a]) : 160;
  const int uploads = argc > a + 1 ? std::atoi(argv[a + 1]) : 8;
  const int rounds = oneRound ? 1 : argc > a + 2 ? std::atoi(argv[a + 2]) : 5;
  const std::string other = !oneRound && argc > a + 3 ? argv[a + 3] : "";
  Grids grids;
  const std::vector<Channel> all = channels(grids);
  if (oneRound) {
    for (const Channel& c : all) {
      const Round r = measure(c, grids, n, uploads);
      std::printf("%s\t%.4f\t%.4f\t%lld\t%llu\t%d\n", c.name, r.wall, r.cpu, r.allocations, r.frees, r.failed ? 1 : 0);
    }
    for (const Channel& c : all) std::printf("%s\t%s\n", c.name, onSmallDevice(c, grids, n).c_str());
    return 0;
  }
  std::vector<Round> best(all.size()), otherBest(all.size());
  for (Round& b : best) b.wall = b.cpu = 1e300;
  for (Round& b : otherBest) b.wall = b.cpu = 1e300;
  std::vector<std::string> otherSmall(all.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < all.size(); ++i) {
      const Round m = measure(all[i], grids, n, uploads);
      best[i].wall = std::min(best[i].wall, m.wall);
      best[i].cpu = std::min(best[i].cpu, m.cpu);
      best[i].allocations = m.allocations;
      best[i].frees = m.frees;
      best[i].failed = best[i].failed || m.failed;
    }
    if (other.empty()) continue;
    const std::string command = other + " --round " + std::to_string(n) + " " + std::to_string(uploads);
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return 1;
    char line[512];
    for (size_t i = 0; i < all.size() && std::fgets(line, sizeof line, p) != nullptr; ++i) {
      Round m;
      char name[128];
      int failed = 0;
      if (std::sscanf(line, "%127[^\t]\t%lf\t%lf\t%lld\t%llu\t%d", name, &m.wall, &m.cpu, &m.allocations, &m.frees,
                      &failed) != 6)
        return 1;
      otherBest[i].wall = std::min(otherBest[i].wall, m.wall);
      otherBest[i].cpu = std::min(otherBest[i].cpu, m.cpu);
      otherBest[i].allocations = m.allocations;
      otherBest[i].frees = m.frees;
      otherBest[i].failed = otherBest[i].failed || failed != 0;
    }
    for (size_t i = 0; i < all.size() && std::fgets(line, sizeof line, p) != nullptr; ++i) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      otherSmall[i] = text.substr(text.find('\t') + 1);
    }
    pclose(p);
  }
  std::printf("collider grid uploads of %d^3 cells after the first (%d a round, minimum of %d rounds)\n", n, uploads,
              rounds);
  for (size_t i = 0; i < all.size(); ++i) {
    const Round& b = best[i];
    std::printf("%-40s this: %8.2f ms wall %8.2f ms cpu, %.2f allocations and %.2f frees an upload%s\n", all[i].name,
                b.wall, b.cpu, double(b.allocations) / uploads, double(b.frees) / uploads, b.failed ? " (failed)" : "");
    if (other.empty()) continue;
    const Round& o = otherBest[i];
    std::printf("%-40s other: %7.2f ms wall %8.2f ms cpu, %.2f allocations and %.2f frees an upload%s; ratio other / "
                "this %.2f wall, %.2f cpu\n",
                "", o.wall, o.cpu, double(o.allocations) / uploads, double(o.frees) / uploads,
                o.failed ? " (failed)" : "", o.wall / b.wall, o.cpu / b.cpu);
  }
  std::printf("a second upload on a device of 100 MiB\n");
  for (size_t i = 0; i < all.size(); ++i) {
    std::printf("%-40s this: %s\n", all[i].name, onSmallDevice(all[i], grids, n).c_str());
    if (!other.empty()) std::printf("%-40s other: %s\n", "", otherSmall[i].c_str());
  }
  return 0;
}
