// Grid execution: spreads the blocks of a launch over oneTBB's workers, each worker running
// one block at a time to completion through its own BlockScheduler, in the execution order in
// force (blocks in index, reverse or shuffled order; threads in index or reverse order), and
// defines the thread-local built-in variables (threadIdx, blockIdx, blockDim, gridDim).
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "block_scheduler.h"
#include "coverage.h"
#include "cuda_host/device.h"
#include "execution_order.h"

CUDA_HOST_TLS uint3 threadIdx;
CUDA_HOST_TLS uint3 blockIdx;
CUDA_HOST_TLS dim3 blockDim;
CUDA_HOST_TLS dim3 gridDim;

namespace cuda_host::detail {

CUDA_HOST_TLS void* tls_dynamic_shared;
CUDA_HOST_TLS std::size_t tls_dynamic_shared_bytes;
CUDA_HOST_TLS bool tls_fiber_mode;

namespace {

// What a worker thread keeps between blocks and launches.
struct Worker {
  BlockScheduler scheduler;
  void* shared = nullptr;
  std::size_t shared_capacity = 0;

  ~Worker() { std::free(shared); }

  // Dynamic shared memory of at least `bytes`, reused across blocks.
  void* shared_memory(std::size_t bytes) {
    const std::size_t need = (bytes < 256 ? 256 : bytes + 255) / 256 * 256;
    if (need > shared_capacity) {
      void* p = std::aligned_alloc(256, need);
      if (!p) throw std::bad_alloc();
      std::free(shared);
      shared = p;
      shared_capacity = need;
    }
    return shared;
  }
};

Worker& this_worker() {
  // Held through a pointer: the layer's thread-local block takes static TLS in every program
  // that loads the layer, so it holds only small variables. Like the state inside it, the
  // worker comes from malloc (DeviceStateAllocator).
  struct Release {
    void operator()(Worker* w) const {
      w->~Worker();
      std::free(w);
    }
  };
  thread_local std::unique_ptr<Worker, Release> worker;
  if (__builtin_expect(!worker, false)) {
    DeviceStateAllocator<Worker> allocator;
    Worker* w = allocator.allocate(1);
    try {
      new (w) Worker();
    } catch (...) {
      allocator.deallocate(w, 1);
      throw;
    }
    worker.reset(w);
  }
  return *worker;
}

#if defined(ONDRIX_SANITIZE_THREAD)
// ThreadSanitizer cannot see the synchronisation inside oneTBB (the library is not
// instrumented) and would report its hand-offs as races, so that build runs blocks on a
// small pool of plain threads instead (even for grids small enough to run on the calling
// thread otherwise, so that races between their blocks show). One grid at a time; the workers
// persist so that their fibers are reused as with oneTBB. A launch inside a one-thread task
// arena runs its blocks on the calling thread, one after another in the chosen order, as
// oneTBB would.
class SanitizerThreadPool {
 public:
  SanitizerThreadPool() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency()) - 1;
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
  }
  ~SanitizerThreadPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void run(const std::function<void()>& job) {
    std::lock_guard<std::mutex> one_grid(run_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      busy_ = threads_.size();
      ++generation_;
    }
    wake_.notify_all();
    job();
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void work() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const std::function<void()>* job = job_;
      lock.unlock();
      (*job)();
      lock.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex run_mutex_, mutex_;
  std::condition_variable wake_, idle_;
  std::vector<std::thread> threads_;
  const std::function<void()>* job_ = nullptr;
  std::size_t busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};
#endif

// Grids of at most this many threads run on the calling thread.
constexpr std::uint64_t kSerialThreads = 4096;

// Calls body(begin, end) over ranges of run positions that together cover [0, n), in
// parallel; ranges hold at least `grain` blocks.
template <class Body>
void parallel_blocks(std::uint64_t n, std::uint64_t grain, const Body& body) {
#if defined(ONDRIX_SANITIZE_THREAD)
  (void)grain;
  if (tbb::this_task_arena::max_concurrency() == 1) {  // a one-thread arena: in order, on this thread
    body(0, n);
    return;
  }
  static SanitizerThreadPool pool;
  std::atomic<std::uint64_t> next{0};
  pool.run([&] {
    for (std::uint64_t i; (i = next.fetch_add(1)) < n;) body(i, i + 1);
  });
#else
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
#endif
}

}  // namespace

cudaError_t execute_grid(const GridLaunch& launch) {
  const dim3 grid = launch.grid;
  const std::uint64_t gx = grid.x, gxy = gx * grid.y;
  const std::uint64_t nblocks = gxy * grid.z;
  if (nblocks == 0) return cudaSuccess;
  note_kernel_run(launch.kernel);
  const ExecutionOrder order = current_execution_order();
  const BlockSequence sequence(order, nblocks);
  const bool reverse_threads = order.threads == ThreadOrder::Reverse;

  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::string error;
  auto record = [&](const uint3& block, const std::string& why) {
    if (failed.exchange(true)) return;
    std::lock_guard<std::mutex> lock(error_mutex);
    error = "block (" + std::to_string(block.x) + "," + std::to_string(block.y) + "," + std::to_string(block.z) +
            "): " + why;
  };

  try {
    // Small grids stay on the calling thread: waking workers costs more than the work.
    const std::uint64_t threads = std::uint64_t(launch.block.x) * launch.block.y * launch.block.z;
    const std::uint64_t grain = nblocks <= kSerialThreads / threads ? nblocks : 1;
    parallel_blocks(nblocks, grain, [&](std::uint64_t begin, std::uint64_t end) {
      Worker& worker = this_worker();
      BlockScheduler* outer = tls_scheduler;  // restored for a nested grid on this thread
      tls_scheduler = &worker.scheduler;
      blockDim = launch.block;
      gridDim = grid;
      tls_dynamic_shared = worker.shared_memory(launch.dynamic_shared_bytes);
      tls_dynamic_shared_bytes = worker.shared_capacity;
      for (std::uint64_t position = begin; position != end; ++position) {
        if (failed.load(std::memory_order_relaxed)) break;
        const std::uint64_t i = sequence[position];
        blockIdx = uint3{unsigned(i % gx), unsigned((i / gx) % grid.y), unsigned(i / gxy)};
        if (!worker.scheduler.run_block(launch, reverse_threads)) {
          record(blockIdx, worker.scheduler.error());
          break;
        }
      }
      tls_scheduler = outer;
    });
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "cuda_host: kernel launch failed: out of memory\n");
    return cudaErrorLaunchOutOfResources;
  }
  if (failed.load()) {
    std::fprintf(stderr, "cuda_host: kernel launch failed: %s\n", error.c_str());
    return cudaErrorLaunchFailure;
  }
  return cudaSuccess;
}

}  // namespace cuda_host::detail
