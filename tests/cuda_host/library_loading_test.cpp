// Loading device code by dlopen, as a host loads the plug-in and with it the core. A program
// that dlopens libraries has little static TLS to give them, and this one (which links neither
// the core nor the device layer) runs with glibc's reserve cut to its minimum (see
// CMakeLists.txt): the core and a kernel library with 64 KiB of static __shared__ arrays
// must still load, because only the device layer's few initial-exec variables take static
// TLS. The layer must be found beside the core, wherever the pair is copied.
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#if !defined(ONDRIX_CORE_LIBRARY_PATH) || !defined(CUDA_HOST_LIBRARY_PATH) || !defined(CUDA_HOST_KERNEL_LIBRARY_PATH)
#error "the build must name the libraries under test"
#endif

namespace {

namespace fs = std::filesystem;

bool layer_loaded() {
  void* layer = dlopen(fs::path(CUDA_HOST_LIBRARY_PATH).filename().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (layer) dlclose(layer);
  return layer != nullptr;
}

// The file the loaded layer came from.
std::string loaded_layer_path() {
  void* layer = dlopen(fs::path(CUDA_HOST_LIBRARY_PATH).filename().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!layer) return "";
  link_map* map = nullptr;
  std::string path;
  if (dlinfo(layer, RTLD_DI_LINKMAP, &map) == 0 && map) path = map->l_name;
  dlclose(layer);
  return path;
}

TEST(LibraryLoading, CoreCopiedWithTheLayerLoadsWithLittleStaticTls) {
  ASSERT_FALSE(layer_loaded()) << "the test program must not bring the device layer in itself";
  char pattern[] = "/tmp/ondrix-library-loading-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path core = dir / fs::path(ONDRIX_CORE_LIBRARY_PATH).filename();
  const fs::path layer = dir / fs::path(CUDA_HOST_LIBRARY_PATH).filename();
  fs::copy_file(ONDRIX_CORE_LIBRARY_PATH, core);
  fs::copy_file(CUDA_HOST_LIBRARY_PATH, layer);

  void* lib = dlopen(core.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* error = lib ? nullptr : dlerror();
  EXPECT_NE(lib, nullptr) << error;
  if (lib) {
    EXPECT_EQ(fs::path(loaded_layer_path()), layer) << "the core must find the layer beside itself";
    auto version = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "ondrix_get_api_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 0x01000000u);
    dlclose(lib);
  }
  fs::remove_all(dir);
}

TEST(LibraryLoading, KernelLibraryWith64KiBOfStaticSharedMemoryLoadsAndRuns) {
  ASSERT_FALSE(layer_loaded()) << "the test program must not bring the device layer in itself";
  void* lib = dlopen(CUDA_HOST_KERNEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto run = reinterpret_cast<int (*)()>(dlsym(lib, "cuda_host_test_run_large_shared_kernels"));
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run(), 0);
  // Left loaded: the layer's worker threads outlive the test.
}

}  // namespace
