// Several host threads using the CPU device layer at once: each with its own stream, and a
// producer/consumer pair ordered by events, as a cache worker copies frames on its own
// stream while another thread steps a simulation. Meant to run under ThreadSanitizer too.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime_test_support.h"

TEST_F(RuntimeTest, IndependentThreadsOnTheirOwnStreams) {
  constexpr int kThreads = 4;
  constexpr int kIterations = 200;
  constexpr int n = 256;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      cudaStream_t s;
      unsigned char* d = nullptr;
      unsigned char* h = nullptr;
      if (cudaStreamCreateWithFlags(&s, t % 2 ? cudaStreamNonBlocking : cudaStreamDefault) != cudaSuccess ||
          cudaMalloc(&d, n) != cudaSuccess || cudaMallocHost(&h, n) != cudaSuccess) {
        ++failures;
        return;
      }
      for (int i = 0; i < kIterations; ++i) {
        const int value = (t * 31 + i) & 0xFF;
        cudaMemsetAsync(d, value, n, s);
        cudaMemcpyAsync(h, d, n, cudaMemcpyDeviceToHost, s);
        if (cudaStreamSynchronize(s) != cudaSuccess || h[0] != value || h[n - 1] != value) ++failures;
      }
      cudaFreeHost(h);
      cudaFree(d);
      cudaStreamDestroy(s);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every thread's work is counted, none lost to the others'.
  const cuda_host::testing::DeviceCounts c = cuda_host::testing::device_counts();
  EXPECT_EQ(c.memsets, unsigned(kThreads * kIterations));
  EXPECT_EQ(c.copies[cudaMemcpyDeviceToHost], unsigned(kThreads * kIterations));
  EXPECT_EQ(c.copy_bytes[cudaMemcpyDeviceToHost], unsigned(kThreads * kIterations * n));
  EXPECT_EQ(c.stream_syncs, unsigned(kThreads * kIterations));
  EXPECT_EQ(c.free_syncs, unsigned(2 * kThreads));
}

TEST_F(RuntimeTest, WorkerThreadCopiesFramesProducedOnAnotherThread) {
  constexpr int kFrames = 100;
  constexpr int n = 1024;
  int* frame = nullptr;
  ASSERT_EQ(cudaMalloc(&frame, n * sizeof(int)), cudaSuccess);
  cudaStream_t sim, copy;
  ASSERT_EQ(cudaStreamCreateWithFlags(&sim, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&copy, cudaStreamNonBlocking), cudaSuccess);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<cudaEvent_t> ready;  // one event per produced frame
  std::atomic<int> bad{0};

  std::thread worker([&] {
    int* h = nullptr;
    if (cudaMallocHost(&h, n * sizeof(int)) != cudaSuccess) {
      ++bad;
      return;
    }
    for (int f = 0; f < kFrames; ++f) {
      cudaEvent_t e;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return static_cast<int>(ready.size()) > f; });
        e = ready[f];
      }
      cudaStreamWaitEvent(copy, e, 0);
      cudaMemcpyAsync(h, frame, n * sizeof(int), cudaMemcpyDeviceToHost, copy);
      cudaStreamSynchronize(copy);
      if (h[0] != (f & 0xFF) * 0x01010101) ++bad;
      // Let the simulation overwrite the frame only after it was copied.
      std::lock_guard<std::mutex> lock(mu);
      ready[f] = nullptr;
      cudaEventDestroy(e);
      cv.notify_all();
    }
    cudaFreeHost(h);
  });

  for (int f = 0; f < kFrames; ++f) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return f == 0 || ready[f - 1] == nullptr; });
    }
    cudaEvent_t e;
    ASSERT_EQ(cudaEventCreateWithFlags(&e, cudaEventDisableTiming), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(frame, f & 0xFF, n * sizeof(int), sim), cudaSuccess);
    ASSERT_EQ(cudaEventRecord(e, sim), cudaSuccess);
    std::lock_guard<std::mutex> lock(mu);
    ready.push_back(e);
    cv.notify_all();
  }
  worker.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cudaStreamDestroy(sim), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(copy), cudaSuccess);
  EXPECT_EQ(cudaFree(frame), cudaSuccess);
}

// At a program's exit the main thread's thread-local objects go before the static objects,
// and a static object that owns device memory frees it in its destructor: the layer still
// answers that call (the CUDA runtime does) and touches nothing already freed. The child
// process exits with 0 only when the free succeeded.
TEST_F(RuntimeTest, StaticObjectsFreeDeviceMemoryAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct DeviceBlock {
          void* p = nullptr;
          ~DeviceBlock() { std::_Exit(cudaFree(p) == cudaSuccess && cudaGetLastError() == cudaSuccess ? 0 : 3); }
        };
        static DeviceBlock block;
        if (cudaMalloc(&block.p, 256) != cudaSuccess) std::_Exit(2);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}
