// Handle values and live tokens belong to one process and one load of the library. Two
// processes making the same calls in the same order, and two loads of the library one after
// the other in one process, are handed different context and object values and different live
// tokens, and each refuses the other's: a value saved into a scene by one session (the solver
// node writes its context, fluid token and live token on its output) names nothing in another.
//
// The program links neither the core nor the device layer: it loads the core with dlopen, so
// that it can unload and load it again, and runs itself as the other process
// (`--one-run [values of another run]` makes the calls once and prints what it was handed).
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ondrix_core.h"

#if !defined(ONDRIX_CORE_LIBRARY_PATH) || !defined(CUDA_HOST_LIBRARY_PATH)
#error "the build must name the core and the device layer's library"
#endif

namespace {

// The calls used, looked up in one load of the core.
struct Core {
  void* lib = nullptr;
#define ONDRIX_CALL(name) decltype(&::name) name = nullptr;
#define ONDRIX_CALLS                                  \
  ONDRIX_CALL(ondrix_create_context)                  \
  ONDRIX_CALL(ondrix_destroy_context)                 \
  ONDRIX_CALL(ondrix_context_synchronize)             \
  ONDRIX_CALL(ondrix_create_source)                   \
  ONDRIX_CALL(ondrix_create_collider)                 \
  ONDRIX_CALL(ondrix_create_force)                    \
  ONDRIX_CALL(ondrix_create_flip_solver)              \
  ONDRIX_CALL(ondrix_create_whitewater)               \
  ONDRIX_CALL(ondrix_create_mesher)                   \
  ONDRIX_CALL(ondrix_default_cache_desc)              \
  ONDRIX_CALL(ondrix_create_cache)                    \
  ONDRIX_CALL(ondrix_export_vram_token)               \
  ONDRIX_CALL(ondrix_resolve_fluid_token)             \
  ONDRIX_CALL(ondrix_get_live_token)                  \
  ONDRIX_CALL(ondrix_is_live_token_valid)             \
  ONDRIX_CALL(ondrix_mesher_run_from_live_token)      \
  ONDRIX_CALL(ondrix_get_last_error)
  ONDRIX_CALLS
#undef ONDRIX_CALL

  // Loads the core; the text of what failed, or "".
  std::string load() {
    lib = dlopen(ONDRIX_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return dlerror();
#define ONDRIX_CALL(name)                                                    \
  name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));             \
  if (name == nullptr) return "no symbol " #name;
    ONDRIX_CALLS
#undef ONDRIX_CALL
    return "";
  }
#undef ONDRIX_CALLS
};

// What one run was handed: the context and one object of every kind, the fluid's VRAM token
// (slot, generation) and its live token.
enum Value { kContext, kSource, kCollider, kForce, kFluid, kWhitewater, kMesher, kCache, kFluidSlot,
             kFluidGeneration, kLiveToken, kValues };
const char* const kValueNames[kValues] = {"context", "source", "collider", "force", "fluid", "whitewater",
                                          "mesher", "cache", "fluid token slot", "fluid token generation",
                                          "live token"};
constexpr int kHandles = kFluidSlot;  // the first kHandles values are handles

// What a run answered to another run's values (the run's own live token first, as a control).
enum Answer { kOwnTokenValid, kForeignTokenValid, kMeshForeignToken, kSynchronizeForeignContext,
              kResolveForeignFluidToken, kLiveTokenOfForeignFluid, kExportForeignObjects, kAnswers };
const char* const kAnswerNames[kAnswers] = {
    "ondrix_is_live_token_valid(own live token)", "ondrix_is_live_token_valid(other live token)",
    "ondrix_mesher_run_from_live_token(other live token)", "ondrix_context_synchronize(other context)",
    "ondrix_resolve_fluid_token(other context, other fluid token)", "ondrix_get_live_token(other fluid)",
    "ondrix_export_vram_token of the other's objects that did not fail with -2"};

struct Handed {
  std::string error;  // what went wrong, "" for a run that made every call
  std::vector<uint64_t> values = std::vector<uint64_t>(kValues, 0);
  std::vector<int64_t> answers;  // empty without another run's values
};

// Makes the calls (context, one object of every kind, the fluid's tokens), then answers
// `other`'s values when given, then destroys the context.
Handed run_calls(const Core& core, const std::vector<uint64_t>* other) {
  Handed run;
  auto fail = [&](const char* call) {
    run.error = std::string(call) + ": " + core.ondrix_get_last_error();
    return run;
  };
  OndrixContextHandle ctx = nullptr;
  if (core.ondrix_create_context(nullptr, &ctx) != ONDRIX_OK) return fail("ondrix_create_context");
  OndrixSourceHandle source = nullptr;
  OndrixColliderHandle collider = nullptr;
  OndrixForceHandle force = nullptr;
  OndrixFluidHandle fluid = nullptr;
  OndrixWhitewaterHandle whitewater = nullptr;
  OndrixMesherHandle mesher = nullptr;
  OndrixCacheHandle cache = nullptr;
  OndrixCacheDesc cache_desc;
  core.ondrix_default_cache_desc(&cache_desc);
  OndrixVramToken fluid_token{};
  uint64_t live_token = 0;
  const char* failed = nullptr;
  if (core.ondrix_create_source(ctx, &source) != ONDRIX_OK) failed = "ondrix_create_source";
  else if (core.ondrix_create_collider(ctx, &collider) != ONDRIX_OK) failed = "ondrix_create_collider";
  else if (core.ondrix_create_force(ctx, &force) != ONDRIX_OK) failed = "ondrix_create_force";
  else if (core.ondrix_create_flip_solver(ctx, nullptr, &fluid) != ONDRIX_OK) failed = "ondrix_create_flip_solver";
  else if (core.ondrix_create_whitewater(ctx, nullptr, &whitewater) != ONDRIX_OK) failed = "ondrix_create_whitewater";
  else if (core.ondrix_create_mesher(ctx, nullptr, &mesher) != ONDRIX_OK) failed = "ondrix_create_mesher";
  else if (core.ondrix_create_cache(ctx, &cache_desc, &cache) != ONDRIX_OK) failed = "ondrix_create_cache";
  else if (core.ondrix_export_vram_token(ctx, ONDRIX_KIND_FLUID, fluid, &fluid_token) != ONDRIX_OK)
    failed = "ondrix_export_vram_token";
  else if (core.ondrix_get_live_token(fluid, &live_token) != ONDRIX_OK) failed = "ondrix_get_live_token";
  if (failed != nullptr) {
    fail(failed);
    core.ondrix_destroy_context(ctx);
    return run;
  }
  const void* handles[kHandles] = {ctx, source, collider, force, fluid, whitewater, mesher, cache};
  for (int i = 0; i < kHandles; ++i) run.values[i] = reinterpret_cast<uintptr_t>(handles[i]);
  run.values[kFluidSlot] = fluid_token.slot;
  run.values[kFluidGeneration] = fluid_token.generation;
  run.values[kLiveToken] = live_token;

  if (other != nullptr) {
    const std::vector<uint64_t>& o = *other;
    auto handle = [&](int i) { return reinterpret_cast<void*>(static_cast<uintptr_t>(o[i])); };
    run.answers.resize(kAnswers);
    run.answers[kOwnTokenValid] = core.ondrix_is_live_token_valid(live_token);
    run.answers[kForeignTokenValid] = core.ondrix_is_live_token_valid(o[kLiveToken]);
    OndrixMeshHostView view;
    std::memset(&view, 0, sizeof(view));
    view.struct_size = sizeof(view);
    run.answers[kMeshForeignToken] = core.ondrix_mesher_run_from_live_token(mesher, o[kLiveToken], nullptr, &view);
    const auto other_ctx = static_cast<OndrixContextHandle>(handle(kContext));
    run.answers[kSynchronizeForeignContext] = core.ondrix_context_synchronize(other_ctx);
    OndrixVramToken other_token{};
    other_token.slot = o[kFluidSlot];
    other_token.generation = o[kFluidGeneration];
    other_token.kind = ONDRIX_KIND_FLUID;
    OndrixFluidHandle resolved = nullptr;
    run.answers[kResolveForeignFluidToken] = core.ondrix_resolve_fluid_token(other_ctx, &other_token, &resolved);
    uint64_t token = 0;
    run.answers[kLiveTokenOfForeignFluid] =
        core.ondrix_get_live_token(static_cast<OndrixFluidHandle>(handle(kFluid)), &token);
    int64_t accepted = 0;
    for (int i = kSource; i < kHandles; ++i) {
      OndrixVramToken t{};
      if (core.ondrix_export_vram_token(ctx, 0, handle(i), &t) != ONDRIX_ERR_INVALID_HANDLE) ++accepted;
    }
    run.answers[kExportForeignObjects] = accepted;
  }
  core.ondrix_destroy_context(ctx);
  return run;
}

// One line: the values in hexadecimal, then the answers.
std::string format(const Handed& run) {
  if (!run.error.empty()) return "error " + run.error;
  std::ostringstream s;
  s << std::hex;
  for (uint64_t v : run.values) s << v << ' ';
  s << std::dec;
  for (int64_t a : run.answers) s << a << ' ';
  return s.str();
}

Handed parse(const std::string& line, bool with_answers) {
  Handed run;
  if (line.rfind("error ", 0) == 0) {
    run.error = line.substr(6);
    return run;
  }
  std::istringstream s(line);
  s >> std::hex;
  for (uint64_t& v : run.values) s >> v;
  s >> std::dec;
  if (with_answers) {
    run.answers.resize(kAnswers);
    for (int64_t& a : run.answers) s >> a;
  }
  if (!s) run.error = "unreadable output: " + line;
  return run;
}

// This program run as another process with `args`; what it printed.
std::string run_child(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return "error pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "error no child process";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "error child exit status " + std::to_string(status);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::vector<std::string> args_of(const Handed& first) {
  std::vector<std::string> args = {"--one-run"};
  char hex[32];
  for (uint64_t v : first.values) {
    std::snprintf(hex, sizeof(hex), "%" PRIx64, v);
    args.push_back(hex);
  }
  return args;
}

// The two runs were handed values of their own, each a well-formed handle value (nonzero, top
// byte 0x4F, low four bits 0), and the second refused every value of the first.
void expect_apart(const Handed& first, const Handed& second) {
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(second.error, "");
  std::set<uint64_t> firsts;
  for (const Handed* run : {&first, &second}) {
    for (int i = 0; i < kHandles; ++i) {
      SCOPED_TRACE(kValueNames[i]);
      EXPECT_EQ(run->values[i] >> 56, 0x4Fu) << std::hex << run->values[i];
      EXPECT_EQ(run->values[i] & 0xF, 0u) << std::hex << run->values[i];
    }
  }
  for (int i = 0; i < kHandles; ++i) firsts.insert(first.values[i]);
  for (int i = 0; i < kHandles; ++i)
    EXPECT_EQ(firsts.count(second.values[i]), 0u) << kValueNames[i] << " " << std::hex << second.values[i];
  // The same calls fill the same slots: the fluid's live-token slot and VRAM token slot are
  // the same in both, so only what the load drew tells the tokens apart.
  EXPECT_EQ(first.values[kFluidSlot], second.values[kFluidSlot]);
  EXPECT_EQ(first.values[kFluidGeneration], second.values[kFluidGeneration]);
  EXPECT_EQ(first.values[kLiveToken] & 0xFFFFF, second.values[kLiveToken] & 0xFFFFF);
  EXPECT_NE(first.values[kLiveToken], second.values[kLiveToken]);
  EXPECT_GT(first.values[kLiveToken], 0xFFFFFu);
  EXPECT_GT(second.values[kLiveToken], 0xFFFFFu);

  const int64_t want[kAnswers] = {1, 0, ONDRIX_ERR_STALE_TOKEN, ONDRIX_ERR_INVALID_HANDLE, ONDRIX_ERR_INVALID_HANDLE,
                                  ONDRIX_ERR_INVALID_HANDLE, 0};
  ASSERT_EQ(second.answers.size(), size_t(kAnswers));
  for (int i = 0; i < kAnswers; ++i) EXPECT_EQ(second.answers[i], want[i]) << kAnswerNames[i];
}

TEST(HandleValues, DifferBetweenProcessesAndAreRefusedByTheOther) {
  const Handed first = parse(run_child({"--one-run"}), false);
  ASSERT_EQ(first.error, "");
  const Handed second = parse(run_child(args_of(first)), true);
  expect_apart(first, second);
}

TEST(HandleValues, DifferBetweenLoadsAndAreRefusedByTheNext) {
  // The device layer stands in for the GPU driver, which outlives the library in a host
  // process: it stays loaded (its state is never freed, by design) while the core comes and
  // goes.
  ASSERT_NE(dlopen(CUDA_HOST_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
  Handed runs[2];
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load == 0 ? "first load" : "second load");
    Core core;
    ASSERT_EQ(core.load(), "");
    // The calls run on a thread of their own: a thread that has met a failure holds the
    // core's thread-local last-error text, which keeps the library loaded until it exits.
    std::thread calls([&] { runs[load] = run_calls(core, load == 0 ? nullptr : &runs[0].values); });
    calls.join();
    ASSERT_EQ(runs[load].error, "");
    ASSERT_EQ(dlclose(core.lib), 0) << dlerror();
    void* still = dlopen(ONDRIX_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) dlclose(still);
    ASSERT_EQ(still, nullptr) << "the core stayed loaded: a second load would keep the first one's state";
  }
  expect_apart(runs[0], runs[1]);
}

// A pipeline that loads the library and then forks its workers (Python's multiprocessing on
// Linux, fork-based farm wrappers) gets values of its own in each process: a child forked
// after the load, before or after the parent's own calls, is handed a context, objects and a
// live token other than its parent's, and each process refuses the other's. No call here
// launches a kernel, so the parent starts none of the device's worker threads and a forked
// child can use the device layer.
TEST(HandleValues, DifferBetweenAForkedChildAndItsParent) {
  ASSERT_NE(dlopen(CUDA_HOST_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL), nullptr) << dlerror();
  Core core;
  ASSERT_EQ(core.load(), "");
  // The calls made in a child forked now, answering `other` when given.
  const auto in_child = [&](const std::vector<uint64_t>* other) {
    int out[2];
    if (pipe(out) != 0) return Handed{"pipe"};
    const pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      const std::string line = format(run_calls(core, other)) + "\n";
      const ssize_t written = write(out[1], line.data(), line.size());
      _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return Handed{"no child process"};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Handed{"child exit status " + std::to_string(status)};
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return parse(text, other != nullptr);
  };
  Handed first_child, parent, second_child;
  // On a thread of its own, as a thread that met a failure keeps the library loaded.
  std::thread calls([&] {
    first_child = in_child(nullptr);
    if (!first_child.error.empty()) return;
    parent = run_calls(core, &first_child.values);
    if (!parent.error.empty()) return;
    second_child = in_child(&parent.values);
  });
  calls.join();
  ASSERT_EQ(dlclose(core.lib), 0) << dlerror();
  {
    SCOPED_TRACE("a child forked before the parent's calls, and the parent");
    expect_apart(first_child, parent);
  }
  {
    SCOPED_TRACE("the parent, and a child forked after its calls");
    expect_apart(parent, second_child);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--one-run") == 0) {
    std::vector<uint64_t> other;
    for (int i = 2; i < argc; ++i) other.push_back(std::strtoull(argv[i], nullptr, 16));
    if (!other.empty() && other.size() != size_t(kValues)) {
      std::printf("error expected %d values of another run\n", kValues);
      return 0;
    }
    Core core;
    const std::string loaded = core.load();
    const Handed run = loaded.empty() ? run_calls(core, other.empty() ? nullptr : &other) : Handed{"loading: " + loaded};
    std::printf("%s\n", format(run).c_str());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
