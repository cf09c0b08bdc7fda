// Devices and errors of the CPU device layer: default and configured devices, injected
// failures, error texts, the per-thread last error and sticky errors.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "runtime_test_support.h"

using cuda_host::testing::DeviceConfig;

// Reads one device through the property struct, single attributes and the limits a launch is
// checked against, so a value changed in one of these views but not in the others fails here.
TEST_F(RuntimeTest, DefaultDeviceDescribesTheHostBackend) {
  // Starts at -1 so that a count the call never wrote cannot pass for the expected 1.
  int count = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_STREQ(p.name, "CPU (host backend)");
  EXPECT_EQ(p.major, 8);
  EXPECT_EQ(p.minor, 9);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(p.warpSize, 32);
  EXPECT_EQ(p.sharedMemPerBlock, 48u * 1024);
  EXPECT_EQ(p.sharedMemPerBlockOptin, 99u * 1024);
  // The processor count and memory size have no fixed expected number here, so they are only
  // required to be positive.
  EXPECT_GT(p.multiProcessorCount, 0);
  EXPECT_GT(p.totalGlobalMem, 0u);

  // Where a row takes its expected value from `p`, it ties the attribute query to the property
  // struct: the two must agree whatever the number is.
  const struct {
    cudaDeviceAttr attr;
    int expected;
  } attrs[] = {{cudaDevAttrMaxThreadsPerBlock, p.maxThreadsPerBlock},
               {cudaDevAttrWarpSize, 32},
               {cudaDevAttrComputeCapabilityMajor, 8},
               {cudaDevAttrComputeCapabilityMinor, 9},
               {cudaDevAttrMultiProcessorCount, p.multiProcessorCount},
               {cudaDevAttrMaxSharedMemoryPerBlockOptin, 99 * 1024},
               {cudaDevAttrMaxGridDimX, p.maxGridSize[0]}};
  for (const auto& a : attrs) {
    // No row expects -1, so an attribute that reports success without writing its value still
    // fails.
    int v = -1;
    EXPECT_EQ(cudaDeviceGetAttribute(&v, a.attr, 0), cudaSuccess);
    EXPECT_EQ(v, a.expected) << a.attr;
  }
  int v = 0;
  // With one device the valid ordinal is 0, which makes 1 the first one past the end.
  EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrWarpSize, 1), cudaErrorInvalidDevice);

  int driver = 0, runtime = 0;
  EXPECT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  EXPECT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  EXPECT_EQ(driver, 13000);
  EXPECT_EQ(runtime, 13000);

  // These are the limits of the calling thread's current device, in the form the launch path uses.
  // They must match the properties read above, or a launch could be refused at a size the device
  // reports as allowed.
  cuda_host::detail::LaunchLimits limits{};
  ASSERT_EQ(cuda_host::detail::current_launch_limits(&limits), cudaSuccess);
  EXPECT_EQ(limits.max_threads_per_block, 1024);
  EXPECT_EQ(limits.max_block_dim[2], 64);
  EXPECT_EQ(limits.shared_mem_per_block, 48u * 1024);
  EXPECT_EQ(limits.shared_mem_per_block_optin, 99u * 1024);
}

// The variable is gone again before the query, so the 64 MB seen there must have been taken up
// during reset(). Setting it without a reset afterwards would not exercise this path.
TEST_F(RuntimeTest, DeviceMemoryComesFromTheEnvironment) {
  setenv("ONDRIX_HOST_DEVICE_MEMORY_MB", "64", 1);
  cuda_host::testing::reset();
  // Also keeps the setting from reaching later resets in the same process.
  unsetenv("ONDRIX_HOST_DEVICE_MEMORY_MB");
  size_t free = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total, size_t(64) << 20);
  // Nothing has been allocated since the reset, so the whole 64 << 20 = 67108864 bytes are free.
  EXPECT_EQ(free, total);
}

// Checks the number as well as the name and text, since code that prints or stores an error as an
// integer depends on the numeric value.
TEST_F(RuntimeTest, ErrorNamesAndTextsAreCudas) {
  const struct {
    cudaError_t code;
    int value;
    const char* name;
    const char* text;
  } cases[] = {
      {cudaSuccess, 0, "cudaSuccess", "no error"},
      {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
      {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
      {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
      {cudaErrorInsufficientDriver, 35, "cudaErrorInsufficientDriver",
       "CUDA driver version is insufficient for CUDA runtime version"},
      {cudaErrorNoDevice, 100, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
      {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
      {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
      {cudaErrorNotReady, 600, "cudaErrorNotReady", "device not ready"},
      {cudaErrorLaunchFailure, 719, "cudaErrorLaunchFailure", "unspecified launch failure"},
      {cudaErrorStreamCaptureUnsupported, 900, "cudaErrorStreamCaptureUnsupported",
       "operation not permitted when stream is capturing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.code), c.value);
    EXPECT_STREQ(cudaGetErrorName(c.code), c.name);
    EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
  }
  // 12345 matches no row of the table; an unknown code must still give a readable text.
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST_F(RuntimeTest, NoDeviceIsReportedEverywhere) {
  // An empty list leaves the layer with zero devices.
  cuda_host::testing::configure_devices({});
  // A nonzero start shows that the failing call still writes 0 to the count.
  int count = 7;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_EQ(count, 0);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorNoDevice);
  // Ordinal 0 is refused with the no-device error, not as an invalid ordinal: the missing device
  // is reported first.
  EXPECT_EQ(cudaSetDevice(0), cudaErrorNoDevice);
  cudaStream_t s = nullptr;
  EXPECT_EQ(cudaStreamCreate(&s), cudaErrorNoDevice);
  // The last error is per thread and cleared by reading it.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorNoDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(RuntimeTest, InjectedQueryFailures) {
  // An injected count error is not confined to the count query: the allocation below returns it
  // too. It stays in force until cudaSuccess is injected in its place.
  cuda_host::testing::fail_device_count(cudaErrorInsufficientDriver);
  int count = 7;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
  EXPECT_EQ(count, 0);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorInsufficientDriver);
  cuda_host::testing::fail_device_count(cudaSuccess);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);

  // Three devices let the middle one show that a failure injected for one ordinal leaves its
  // neighbours alone.
  cuda_host::testing::configure_devices({DeviceConfig{}, DeviceConfig{}, DeviceConfig{}});
  cuda_host::testing::fail_device_properties(0, cudaErrorUnknown);
  cuda_host::testing::fail_device_properties(2, cudaErrorInitializationError);
  cudaDeviceProp prop;
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaErrorUnknown);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 2), cudaErrorInitializationError);
  cuda_host::testing::fail_device_properties(0, cudaSuccess);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  // Ordinal -1 applies to every device, so device 1, which had no failure of its own, now fails.
  cuda_host::testing::fail_device_properties(-1, cudaErrorInitializationError);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInitializationError);
  // Clearing through -1 also drops the failure set earlier for device 2 alone, which was never
  // cleared by its own ordinal; the next query relies on that.
  cuda_host::testing::fail_device_properties(-1, cudaSuccess);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 2), cudaSuccess);

  size_t free = 0, total = 0;
  cuda_host::testing::fail_memory_info(cudaErrorUnknown);
  EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaErrorUnknown);
  cuda_host::testing::fail_memory_info(cudaSuccess);
  EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
}

// Gives the two devices different names, memory sizes and versions, so that an answer taken from
// the wrong device cannot match.
TEST_F(RuntimeTest, SeveralDevicesReportTheirOwnProperties) {
  DeviceConfig a;
  a.name = "first";
  a.total_memory = size_t(1) << 20;
  DeviceConfig b;
  b.name = "second";
  b.major = 7;
  b.minor = 5;
  b.total_memory = size_t(2) << 20;
  b.multiprocessor_count = 3;
  cuda_host::testing::configure_devices({a, b});

  int count = 0;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 2);
  cudaDeviceProp p0, p1;
  ASSERT_EQ(cudaGetDeviceProperties(&p0, 0), cudaSuccess);
  ASSERT_EQ(cudaGetDeviceProperties(&p1, 1), cudaSuccess);
  EXPECT_STREQ(p0.name, "first");
  EXPECT_STREQ(p1.name, "second");
  EXPECT_EQ(p0.totalGlobalMem, size_t(1) << 20);
  EXPECT_EQ(p1.totalGlobalMem, size_t(2) << 20);
  // Packs the version into one number: major 7 and minor 5 give 7 * 10 + 5 = 75.
  EXPECT_EQ(p1.major * 10 + p1.minor, 75);
  EXPECT_EQ(p1.multiProcessorCount, 3);
  EXPECT_EQ(cudaGetDeviceProperties(&p1, 2), cudaErrorInvalidDevice);

  // The current device is per host thread.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  int dev = -1;
  EXPECT_EQ(cudaGetDevice(&dev), cudaSuccess);
  EXPECT_EQ(dev, 1);
  // The memory query takes no ordinal and follows the current device; a total of 2 MiB can only be
  // device 1's, as device 0 has 1 MiB.
  size_t free = 0, total = 0;
  EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  EXPECT_EQ(total, size_t(2) << 20);
  // A new thread starts on device 0 even though the thread that created it has selected device 1.
  std::thread([] {
    int other = -1;
    EXPECT_EQ(cudaGetDevice(&other), cudaSuccess);
    EXPECT_EQ(other, 0);
  }).join();
  EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
}

namespace {
// Adds one per block, not per thread: in the one-dimensional blocks launched here a single thread
// has x == 0. Four blocks of 128 threads therefore add 4. The add is atomic because blocks of a
// grid share the counter.
__global__ void k_count_blocks(int* count) {
  if (threadIdx.x == 0) atomicAdd(count, 1);
}
}  // namespace

// A device given lower launch limits reports them and refuses, as CUDA does, the launches past
// them: through the launching thread's last error alone, not sticky, with nothing run. The
// device keeps its memory and queued work, and its defaults come back.
TEST_F(RuntimeTest, LoweredLaunchLimitsAreReportedAndEnforced) {
  namespace t = cuda_host::testing;
  // Kept to restore the limits later and to compare with what a reset brings back.
  const t::DeviceLimits defaults = t::device_limits(0);
  EXPECT_EQ(defaults.max_grid_size[0], 2147483647);
  EXPECT_EQ(defaults.max_grid_size[1], 65535);
  EXPECT_EQ(defaults.max_threads_dim[2], 64);
  EXPECT_EQ(defaults.max_threads_per_block, 1024);
  EXPECT_EQ(defaults.shared_mem_per_block, 48u * 1024);

  int* count = nullptr;
  ASSERT_EQ(cudaMalloc(&count, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(count, 0, sizeof(int)), cudaSuccess);
  std::atomic<int> queued{0};
  ASSERT_EQ(cudaLaunchHostFunc(0, increment, &queued), cudaSuccess);  // runs at the next wait

  // Copies the defaults first, so the limits not named below stay as they were.
  t::DeviceLimits low = defaults;
  low.max_grid_size[0] = 4;
  low.max_threads_per_block = 128;
  low.shared_mem_per_block = 1024;
  t::set_device_limits(0, low);
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.maxGridSize[0], 4);
  EXPECT_EQ(p.maxThreadsPerBlock, 128);
  EXPECT_EQ(p.sharedMemPerBlock, 1024u);
  int v = 0;
  ASSERT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMaxGridDimX, 0), cudaSuccess);
  EXPECT_EQ(v, 4);

  // Each refused row breaks one limit: 5 blocks against 4, 256 threads against 128, 1025 bytes
  // against 1024. Too much shared memory gives a different error from a bad grid or block size.
  const struct {
    const char* name;
    unsigned blocks, threads;
    size_t shared;
    cudaError_t expected;
  } cases[] = {{"at the limits", 4, 128, 1024, cudaSuccess},
               {"grid x past the limit", 5, 32, 0, cudaErrorInvalidConfiguration},
               {"block past the limit", 1, 256, 0, cudaErrorInvalidConfiguration},
               {"shared memory past the limit", 1, 32, 1025, cudaErrorInvalidValue}};
  // Running total of blocks that should have executed. The first row brings it to 4, and it must
  // still read 4 after the three refusals.
  int ran = 0;
  for (const auto& c : cases) {
    CUDA_HOST_LAUNCH(k_count_blocks, c.blocks, c.threads, c.shared, 0)(count);
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.name;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": not sticky";
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;
    if (c.expected == cudaSuccess) ran += int(c.blocks);
    int got = -1;
    ASSERT_EQ(cudaMemcpy(&got, count, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(got, ran) << c.name << ": a refused launch runs nothing";
  }
  EXPECT_EQ(queued.load(), 1) << "work queued before the change still runs";

  // The last error is the launching thread's own.
  CUDA_HOST_LAUNCH(k_count_blocks, 5, 32, 0, 0)(count);
  std::thread([count] {
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    CUDA_HOST_LAUNCH(k_count_blocks, 1, 256, 0, 0)(count);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }).join();
  // Still pending from the 5-block launch: reading the error on the other thread cleared that
  // thread's error and left this one.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);

  t::set_device_limits(0, defaults);
  // Both sizes are past the lowered limits, 5 over 4 and 256 over 128, so acceptance shows that
  // both defaults are back.
  CUDA_HOST_LAUNCH(k_count_blocks, 5, 256, 0, 0)(count);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // Lowers the limits again so that the reset has something to undo.
  t::set_device_limits(0, low);
  t::reset();
  EXPECT_EQ(t::device_limits(0).max_grid_size[0], defaults.max_grid_size[0]);
  // With one device, 1 and -1 lie just past either end. These test controls throw where the CUDA
  // calls return an error code.
  EXPECT_THROW(t::device_limits(1), std::out_of_range);
  EXPECT_THROW(t::set_device_limits(-1, low), std::out_of_range);
}

// An injected launch refusal answers as a launch past the device's limits: only the launch
// after the given number is refused, through the launching thread's last error alone, with
// nothing run; every launch that reaches the check is counted, the refused one too.
TEST_F(RuntimeTest, InjectedLaunchRefusal) {
  namespace t = cuda_host::testing;
  int* count = nullptr;
  ASSERT_EQ(cudaMalloc(&count, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(count, 0, sizeof(int)), cudaSuccess);
  // The counter runs on from earlier launches, so the check below uses the difference.
  const long long before = t::launch_requests();
  t::refuse_launch_after(2);
  // The block counts are distinct powers of two, so the total tells which launches ran: 1 + 2 + 8
  // = 11 means the third row's 4 is missing.
  const struct {
    const char* name;
    unsigned blocks, threads;
    cudaError_t expected;
  } cases[] = {{"first", 1, 32, cudaSuccess},
               {"second", 2, 32, cudaSuccess},
               {"third: refused", 4, 32, cudaErrorInvalidConfiguration},
               {"fourth: only one is refused", 8, 32, cudaSuccess},
               {"past the limits, as ever", 1, 4096, cudaErrorInvalidConfiguration}};
  int ran = 0;
  for (const auto& c : cases) {
    CUDA_HOST_LAUNCH(k_count_blocks, c.blocks, c.threads, 0, 0)(count);
    EXPECT_EQ(cudaGetLastError(), c.expected) << c.name;
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << c.name << ": not sticky";
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << c.name;
    if (c.expected == cudaSuccess) ran += int(c.blocks);
    int got = -1;
    ASSERT_EQ(cudaMemcpy(&got, count, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(got, ran) << c.name << ": a refused launch runs nothing";
  }
  // All five rows count, including the injected refusal and the launch that was past the real
  // limits.
  EXPECT_EQ(t::launch_requests() - before, 5);

  // The refusal reaches the thread that makes the launch; a negative value clears it.
  t::refuse_launch_after(0);
  std::thread([count] {
    CUDA_HOST_LAUNCH(k_count_blocks, 1, 32, 0, 0)(count);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }).join();
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  t::refuse_launch_after(0);
  t::refuse_launch_after(-1);
  CUDA_HOST_LAUNCH(k_count_blocks, 1, 32, 0, 0)(count);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);

  // Reset clears the count and a pending refusal.
  t::refuse_launch_after(0);
  t::reset();
  EXPECT_EQ(t::launch_requests(), 0);
  // Allocates again after the reset instead of launching on the pointer obtained before it.
  ASSERT_EQ(cudaMalloc(&count, sizeof(int)), cudaSuccess);
  CUDA_HOST_LAUNCH(k_count_blocks, 1, 32, 0, 0)(count);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(t::launch_requests(), 1);
  EXPECT_EQ(cudaFree(count), cudaSuccess);
}

// Records a launch error directly, without launching anything. One read clears it, and the device
// still synchronizes successfully.
TEST_F(RuntimeTest, LaunchErrorsAreNotSticky) {
  cuda_host::detail::set_launch_error(cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

// Contrast with a refused launch: work that fails while running poisons the device, and later
// calls return the same error until cudaDeviceReset.
TEST_F(RuntimeTest, ExecutionFailureIsStickyUntilDeviceReset) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 1024), cudaSuccess);
  std::atomic<int> later{0};
  // Enqueuing succeeds, as does the host function queued behind it on the same stream; the failure
  // first shows at the synchronize below.
  ASSERT_EQ(enqueue_failure(0, cudaErrorLaunchFailure), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(0, increment, &later), cudaSuccess);

  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(later.load(), 0) << "work after a failed kernel must not run";
  void* q = nullptr;
  // The arguments of these calls are valid; they fail because of the device's stored error.
  EXPECT_EQ(cudaMalloc(&q, 16), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaMemset(p, 0, 16), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaLaunchHostFunc(0, increment, &later), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "reading a sticky error does not clear it";

  size_t free = 0, total = 0;
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
  // The 1024 bytes at `p` were never freed by hand, so equality shows the reset released them. `p`
  // is dangling from here on and must not be freed.
  EXPECT_EQ(free, total) << "reset frees the device's memory";
  EXPECT_EQ(cudaMalloc(&q, 16), cudaSuccess);
  EXPECT_EQ(cudaFree(q), cudaSuccess);
}
