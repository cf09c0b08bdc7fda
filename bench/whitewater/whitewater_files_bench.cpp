// A whitewater stepped on a solver's frame file, side by side with another build of the core:
// the README example's fluid (the default dam break, 2 cm cells) is simulated to frame F by each
// build, which writes frames F-1 and F with a cache; then, in interleaved rounds, each build
// steps a fresh whitewater (emission scale 1) on its own frame F-1 and times its step on frame
// F (ondrix_ww_step_from_oxc, the minimum over rounds). Prints per build the frame's size, the
// particles and the step's wall time, and the ratios this build / other build.
//
// Usage: whitewater_files_bench <other build's libondrix_core.so> [F = 10] [rounds = 5]
//
// Each side runs in a child process of its own that loads only its own core library (and the
// device layer beside it), so the two builds never share a process.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ondrix_core.h"

namespace {

// The calls of the C interface the bench makes.
#define ONDRIX_BENCH_FUNCTIONS(X)                                                                              \
  X(ondrix_create_context) X(ondrix_destroy_context) X(ondrix_default_flip_solver_desc)                        \
  X(ondrix_create_flip_solver) X(ondrix_flip_step_frame) X(ondrix_flip_get_telemetry)                          \
  X(ondrix_default_cache_desc) X(ondrix_create_cache) X(ondrix_cache_write_frame) X(ondrix_cache_flush)        \
  X(ondrix_destroy_cache) X(ondrix_default_whitewater_desc) X(ondrix_ww_create) X(ondrix_ww_step_from_oxc)     \
  X(ondrix_destroy_whitewater) X(ondrix_whitewater_get_telemetry) X(ondrix_get_last_error)

// The C interface of one core library, looked up by name.
struct Core {
  void* lib = nullptr;
#define ONDRIX_BENCH_DECLARE(name) decltype(&::name) name = nullptr;
  ONDRIX_BENCH_FUNCTIONS(ONDRIX_BENCH_DECLARE)
#undef ONDRIX_BENCH_DECLARE

  explicit Core(const char* path) {
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) fail(dlerror());
#define ONDRIX_BENCH_FIND(name) name = reinterpret_cast<decltype(name)>(find(#name));
    ONDRIX_BENCH_FUNCTIONS(ONDRIX_BENCH_FIND)
#undef ONDRIX_BENCH_FIND
  }
  void* find(const char* name) {
    void* f = dlsym(lib, name);
    if (f == nullptr) fail(name);
    return f;
  }
  static void fail(const char* what) {
    std::fprintf(stderr, "whitewater_files_bench: %s\n", what);
    std::_Exit(2);
  }
  void check(OndrixResult r, const char* what) const {
    if (r == ONDRIX_OK) return;
    std::fprintf(stderr, "whitewater_files_bench: %s failed: %s\n", what, ondrix_get_last_error());
    std::_Exit(3);
  }
};

std::string frame_file(const std::string& dir, int frame) {
  char name[32];
  std::snprintf(name, sizeof(name), "ondrix_%04d.oxc", frame);
  return (std::filesystem::path(dir) / name).string();
}

// Simulates the README example's fluid to frame `last`, writing frames last-1 and last into
// `dir`. Prints "<particles> <bytes of frame last>".
void simulate(const Core& c, const std::string& dir, int last) {
  OndrixContextHandle ctx = nullptr;
  c.check(c.ondrix_create_context(nullptr, &ctx), "context");
  OndrixFlipSolverDesc d;
  c.ondrix_default_flip_solver_desc(&d);
  OndrixFluidHandle fluid = nullptr;
  c.check(c.ondrix_create_flip_solver(ctx, &d, &fluid), "fluid");
  OndrixCacheDesc cd;
  c.ondrix_default_cache_desc(&cd);
  cd.mode = ONDRIX_CACHE_MODE_WRITE;
  cd.directory_utf8 = dir.c_str();
  OndrixCacheHandle cache = nullptr;
  c.check(c.ondrix_create_cache(ctx, &cd, &cache), "cache");
  OndrixTelemetryInfo t;
  for (int f = 0; f <= last; ++f) {
    c.check(c.ondrix_flip_step_frame(fluid, f, 0.0f), "frame");
    std::memset(&t, 0, sizeof(t));
    t.struct_size = ONDRIX_TELEMETRY_INFO_SIZE;
    c.check(c.ondrix_flip_get_telemetry(fluid, &t), "telemetry");
    if (f >= last - 1) c.check(c.ondrix_cache_write_frame(cache, fluid, nullptr, f, float(t.sim_time_s)), "write");
  }
  c.check(c.ondrix_cache_flush(cache), "flush");
  std::printf("%lld %llu\n", (long long)t.flip_particle_count,
              (unsigned long long)std::filesystem::file_size(frame_file(dir, last)));
  c.ondrix_destroy_cache(cache);
  c.ondrix_destroy_context(ctx);
}

// A fresh whitewater stepped on frame last-1, then timed on frame last. Prints "<ms> <count>
// <device bytes>".
void step(const Core& c, const std::string& dir, int last) {
  OndrixContextHandle ctx = nullptr;
  c.check(c.ondrix_create_context(nullptr, &ctx), "context");
  OndrixWhitewaterDesc wd;
  c.ondrix_default_whitewater_desc(&wd);
  wd.enable = 1;
  wd.manual_stepping = 1;
  wd.emission_scale = 1.0f;
  OndrixWhitewaterHandle ww = nullptr;
  c.check(c.ondrix_ww_create(ctx, &wd, &ww), "whitewater");
  const float dt = 1.0f / 24.0f;
  c.check(c.ondrix_ww_step_from_oxc(ww, frame_file(dir, last - 1).c_str(), dt, nullptr, nullptr), "warm step");
  const auto t0 = std::chrono::steady_clock::now();
  c.check(c.ondrix_ww_step_from_oxc(ww, frame_file(dir, last).c_str(), dt, nullptr, nullptr), "step");
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  OndrixTelemetryInfo t;
  std::memset(&t, 0, sizeof(t));
  t.struct_size = ONDRIX_TELEMETRY_INFO_SIZE;
  c.check(c.ondrix_whitewater_get_telemetry(ww, &t), "telemetry");
  std::printf("%.3f %lld %llu\n", ms, (long long)t.ww_particle_count, (unsigned long long)t.ww_vram_bytes);
  c.ondrix_destroy_whitewater(ww);
  c.ondrix_destroy_context(ctx);
}

// Runs `body` with the core at `lib` in a child process; returns what it printed.
template <class Body>
std::string in_child(const char* lib, Body&& body) {
  int fds[2];
  if (pipe(fds) != 0) Core::fail("pipe");
  const pid_t pid = fork();
  if (pid < 0) Core::fail("fork");
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    const Core c(lib);
    body(c);
    std::fflush(stdout);
    std::_Exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Core::fail("a side failed");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <other build's libondrix_core.so> [frame = 10] [rounds = 5]\n", argv[0]);
    return 2;
  }
  const int last = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const char* libs[2] = {ONDRIX_BENCH_CORE_LIBRARY, argv[1]};
  const char* names[2] = {"this build", "other build"};
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "ondrix_ww_files_bench";
  std::filesystem::remove_all(root);
  std::string dirs[2];
  long long particles[2] = {0, 0};
  unsigned long long bytes[2] = {0, 0};
  for (int s = 0; s < 2; ++s) {
    dirs[s] = (root / std::to_string(s)).string();
    std::filesystem::create_directories(dirs[s]);
    const std::string out = in_child(libs[s], [&](const Core& c) { simulate(c, dirs[s], last); });
    std::sscanf(out.c_str(), "%lld %llu", &particles[s], &bytes[s]);
  }
  double best[2] = {1e300, 1e300};
  long long counts[2] = {0, 0};
  unsigned long long vram[2] = {0, 0};
  for (int r = 0; r < rounds; ++r) {
    for (int s = 0; s < 2; ++s) {
      const std::string out = in_child(libs[s], [&](const Core& c) { step(c, dirs[s], last); });
      double ms = 0.0;
      std::sscanf(out.c_str(), "%lf %lld %llu", &ms, &counts[s], &vram[s]);
      best[s] = std::min(best[s], ms);
    }
  }
  for (int s = 0; s < 2; ++s) {
    std::printf("%-12s frame %d: %lld particles, %llu bytes; step from the file %.1f ms, %lld whitewater particles, "
                "%llu whitewater device bytes\n",
                names[s], last, particles[s], bytes[s], best[s], counts[s], vram[s]);
  }
  std::printf("ratio this/other: step %.3f, frame bytes %.3f (bytes per particle %.2f / %.2f)\n", best[0] / best[1],
              double(bytes[0]) / double(bytes[1]), double(bytes[0]) / double(particles[0]),
              double(bytes[1]) / double(particles[1]));
  std::filesystem::remove_all(root);
  return 0;
}
