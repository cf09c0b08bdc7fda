// The shared library's exported interface: every frame call is reachable under the symbol
// version ONDRIX_1.0, and nothing but ondrix_ calls is exported (the CUDA runtime linked
// into the library and C++ internals stay local; on the host backend the device layer is a
// library of its own that the core imports from).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#ifndef ONDRIX_CORE_LIBRARY_PATH
#error "ONDRIX_CORE_LIBRARY_PATH must name the shared library"
#endif

namespace {

// Used twice, for the versioned lookup and against the nm listing below. A call left out of the
// list passes unnoticed as long as its export is well formed, so new frame calls must be added by
// hand.
const char* const kFrameCalls[] = {
    "ondrix_result_to_string",     "ondrix_get_last_error",      "ondrix_clear_last_error",
    "ondrix_get_api_version",      "ondrix_get_version_string",  "ondrix_default_context_desc",
    "ondrix_create_context",       "ondrix_destroy_context",     "ondrix_context_synchronize",
    "ondrix_query_gpu_summary",    "ondrix_compute_vram_safe_flip_cap", "ondrix_context_get_telemetry",
};

const char* const kCacheCalls[] = {
    "ondrix_default_cache_desc",     "ondrix_create_cache",          "ondrix_set_cache_config",
    "ondrix_destroy_cache",          "ondrix_cache_write_frame",     "ondrix_cache_write_mesh_frame",
    "ondrix_cache_get_status",       "ondrix_cache_poll_status",     "ondrix_cache_flush",
    "ondrix_cache_frame_exists",     "ondrix_cache_read_frame",      "ondrix_cache_read_file",
    "ondrix_cache_get_last_mesh_smooth_mask", "ondrix_default_cache_write_request", "ondrix_cache_write_async",
    "ondrix_cache_read_ply_frame",   "ondrix_cache_write_frame_signed", "ondrix_cache_frame_signature",
    "ondrix_cache_write_mesh_frame_signed",
};

TEST(Symbols, CacheCallsCarryTheInterfaceVersion) {
  // RTLD_NOW resolves every undefined function at load, so a missing dependency shows up here with
  // the dlerror text instead of at a later call.
  void* lib = dlopen(ONDRIX_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // dlvsym matches name and version together, where plain dlsym would accept the default version
  // under another label. EXPECT lets one run list every missing name.
  for (const char* name : kCacheCalls) EXPECT_NE(dlvsym(lib, name, "ONDRIX_1.0"), nullptr) << name;
  dlclose(lib);
}

TEST(Symbols, FrameCallsCarryTheInterfaceVersion) {
  void* lib = dlopen(ONDRIX_CORE_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : kFrameCalls) {
    EXPECT_NE(dlvsym(lib, name, "ONDRIX_1.0"), nullptr) << name;
  }
  using VersionFn = uint32_t (*)();
  auto version = reinterpret_cast<VersionFn>(dlvsym(lib, "ondrix_get_api_version", "ONDRIX_1.0"));
  // Must stop the test here, because the next line calls through the pointer.
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 0x01000000u);
  dlclose(lib);
}

TEST(Symbols, OnlyOndrixCallsAreExported) {
  // -D reads the dynamic symbol table and --defined-only drops imports. With 2>&1 the tool's own
  // error text lands in the pipe and is reported as unexpected output.
  const std::string cmd = std::string("nm -D --defined-only '") + ONDRIX_CORE_LIBRARY_PATH + "' 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    char address[64], type[8], name[900];
    // Each width is one below its buffer, leaving room for the terminating zero.
    if (std::sscanf(line, "%63s %7s %899s", address, type, name) != 3) {
      ADD_FAILURE() << "unexpected nm output: " << line;
      continue;
    }
    const std::string symbol = name;
    if (symbol == "ONDRIX_1.0") continue;  // the version definition itself
    const std::string suffix = "@@ONDRIX_1.0";
    // The strict size test keeps the subtraction from wrapping and demands a name before the
    // 12-character suffix. "@@" marks the default version, so a symbol listed with a single "@"
    // fails.
    const bool versioned = symbol.size() > suffix.size() &&
                           symbol.compare(symbol.size() - suffix.size(), suffix.size(), suffix) == 0;
    EXPECT_TRUE(symbol.rfind("ondrix_", 0) == 0 && versioned) << "exported: " << symbol;
    EXPECT_STREQ(type, "T") << symbol;
    exported.insert(symbol.substr(0, symbol.size() - (versioned ? suffix.size() : 0)));
  }
  // The exit status is known only after the pipe is drained and closed.
  ASSERT_EQ(pclose(pipe), 0) << "nm failed";
  for (const char* name : kFrameCalls) EXPECT_EQ(exported.count(name), 1u) << name;
}

}  // namespace
