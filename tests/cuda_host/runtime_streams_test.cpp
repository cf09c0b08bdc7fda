// Streams and events of the CPU device layer: deferred in-order execution, ordering across
// streams by events and by the legacy default stream, timing events and queries.
#include <chrono>
#include <thread>

#include "runtime_test_support.h"

namespace {

void sleep_1ms(void*) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }


}  // namespace

TEST_F(RuntimeTest, OneStreamRunsInOrderWhenWaitedFor) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  std::vector<int> log;
  std::vector<LogEntry> entries;
  entries.reserve(20);
  for (int i = 0; i < 20; ++i) entries.push_back({&log, i});
  for (auto& e : entries) ASSERT_EQ(cudaLaunchHostFunc(s, append_to_log, &e), cudaSuccess);
  EXPECT_TRUE(log.empty()) << "queued work runs only when something waits for it";
  EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  ASSERT_EQ(log.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(log[i], i);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(RuntimeTest, SecondStreamSeesFirstStreamsResultsOnlyAfterWaitingOnAnEvent) {
  int* d = nullptr;
  int* host = nullptr;
  ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMallocHost(&host, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, sizeof(int)), cudaSuccess);
  cudaStream_t producer, consumer;
  ASSERT_EQ(cudaStreamCreateWithFlags(&producer, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&consumer, cudaStreamNonBlocking), cudaSuccess);
  cudaEvent_t ready;
  ASSERT_EQ(cudaEventCreateWithFlags(&ready, cudaEventDisableTiming), cudaSuccess);

  // Without the event the consumer reads the old value.
  ASSERT_EQ(cudaMemsetAsync(d, 0x11, sizeof(int), producer), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(&host[0], d, sizeof(int), cudaMemcpyDeviceToHost, consumer), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
  EXPECT_EQ(host[0], 0);

  // With it, the consumer's copy runs after the producer's memset.
  ASSERT_EQ(cudaEventRecord(ready, producer), cudaSuccess);
  ASSERT_EQ(cudaStreamWaitEvent(consumer, ready, 0), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(&host[1], d, sizeof(int), cudaMemcpyDeviceToHost, consumer), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(consumer), cudaSuccess);
  EXPECT_EQ(host[1], 0x11111111);

  // A later record does not change what the earlier wait waited for.
  ASSERT_EQ(cudaMemsetAsync(d, 0x22, sizeof(int), producer), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(ready), cudaSuccess);
  EXPECT_EQ(*d, 0x11111111) << "the event only covers work queued before its record";

  EXPECT_EQ(cudaEventDestroy(ready), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(producer), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(consumer), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(host), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(RuntimeTest, LegacyStreamOrdersAgainstBlockingStreamsOnly) {
  cudaStream_t blocking, non_blocking;
  ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking), cudaSuccess);
  unsigned int flags = 9;
  EXPECT_EQ(cudaStreamGetFlags(non_blocking, &flags), cudaSuccess);
  EXPECT_EQ(flags, cudaStreamNonBlocking);

  std::vector<int> log;
  LogEntry b1{&log, 1}, nb{&log, 2}, legacy{&log, 3}, b2{&log, 4};
  ASSERT_EQ(cudaLaunchHostFunc(blocking, append_to_log, &b1), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(non_blocking, append_to_log, &nb), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(0, append_to_log, &legacy), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(blocking, append_to_log, &b2), cudaSuccess);

  // The legacy item waits for earlier blocking-stream work, not for the non-blocking stream.
  ASSERT_EQ(cudaStreamSynchronize(cudaStreamLegacy), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
  // Later blocking-stream work came after the legacy item.
  ASSERT_EQ(cudaStreamSynchronize(blocking), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{1, 3, 4}));
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{1, 3, 4, 2}));

  // The per-thread default stream is a blocking stream too.
  log.clear();
  ASSERT_EQ(cudaLaunchHostFunc(cudaStreamPerThread, append_to_log, &b1), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(0, append_to_log, &legacy), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(0), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{1, 3}));

  EXPECT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(non_blocking), cudaSuccess);
}

TEST_F(RuntimeTest, TimingEventsAreOrderedAndNonNegative) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  cudaEvent_t e[3], untimed, unrecorded;
  for (auto& ev : e) ASSERT_EQ(cudaEventCreate(&ev), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming | cudaEventBlockingSync), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&unrecorded), cudaSuccess);

  ASSERT_EQ(cudaEventRecord(e[0], s), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, sleep_1ms, nullptr), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e[1], s), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed, s), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s, sleep_1ms, nullptr), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(e[2], s), cudaSuccess);

  float ms = -1;
  EXPECT_EQ(cudaEventElapsedTime(&ms, e[0], e[2]), cudaErrorNotReady) << "not run yet";
  ASSERT_EQ(cudaEventQuery(e[1]), cudaSuccess);  // a query runs the work up to the event
  float first = -1, whole = -1, same = -1;
  EXPECT_EQ(cudaEventElapsedTime(&first, e[0], e[1]), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, e[0], e[2]), cudaErrorNotReady);
  ASSERT_EQ(cudaEventSynchronize(e[2]), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&whole, e[0], e[2]), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&same, e[1], e[1]), cudaSuccess);
  EXPECT_GE(first, 0.9f);
  EXPECT_GE(whole, first + 0.9f);
  EXPECT_EQ(same, 0.0f);

  EXPECT_EQ(cudaEventElapsedTime(&ms, e[0], untimed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventElapsedTime(&ms, unrecorded, e[0]), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventQuery(unrecorded), cudaSuccess);
  EXPECT_EQ(cudaEventSynchronize(untimed), cudaSuccess);

  for (auto& ev : e) EXPECT_EQ(cudaEventDestroy(ev), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(untimed), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(unrecorded), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(unrecorded), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(RuntimeTest, QueriesRunTheWorkAndDestroyedStreamsStillFinish) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  std::atomic<int> ran{0};
  ASSERT_EQ(cudaLaunchHostFunc(s, increment, &ran), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  EXPECT_EQ(ran.load(), 1);

  ASSERT_EQ(cudaLaunchHostFunc(s, increment, &ran), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaLaunchHostFunc(s, increment, &ran), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(ran.load(), 2) << "work queued before the destroy still runs";
}

TEST_F(RuntimeTest, HostFunctionsMayNotWait) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  static cudaError_t seen;
  seen = cudaSuccess;
  ASSERT_EQ(cudaLaunchHostFunc(
                s, [](void*) { seen = cudaDeviceSynchronize(); }, nullptr),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(seen, cudaErrorNotPermitted);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST_F(RuntimeTest, BlockingCopyWaitsForBlockingStreamsButNotForNonBlockingOnes) {
  int* d = nullptr;
  ASSERT_EQ(cudaMalloc(&d, 2 * sizeof(int)), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 2 * sizeof(int)), cudaSuccess);
  cudaStream_t blocking, non_blocking;
  ASSERT_EQ(cudaStreamCreate(&blocking), cudaSuccess);
  ASSERT_EQ(cudaStreamCreateWithFlags(&non_blocking, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(d, 0x01, sizeof(int), blocking), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(d + 1, 0x02, sizeof(int), non_blocking), cudaSuccess);
  int back[2] = {-1, -1};
  ASSERT_EQ(cudaMemcpy(back, d, sizeof(back), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[0], 0x01010101) << "the legacy stream waits for blocking streams";
  EXPECT_EQ(back[1], 0) << "but not for non-blocking ones";
  ASSERT_EQ(cudaStreamSynchronize(non_blocking), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(back, d, sizeof(back), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back[1], 0x02020202);
  EXPECT_EQ(cudaStreamDestroy(blocking), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(non_blocking), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(RuntimeTest, StreamsBelongToTheirDevice) {
  cuda_host::testing::configure_devices({cuda_host::testing::DeviceConfig{}, cuda_host::testing::DeviceConfig{}});
  std::vector<int> log;
  LogEntry on0{&log, 0}, on1{&log, 1};
  cudaStream_t s1;
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(s1, append_to_log, &on1), cudaSuccess);
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(0, append_to_log, &on0), cudaSuccess);
  // Device 0's legacy stream does not wait for device 1's streams.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{0}));
  // A stream keeps its device whatever the current device is.
  cudaEvent_t e0;
  ASSERT_EQ(cudaEventCreate(&e0), cudaSuccess);
  EXPECT_EQ(cudaEventRecord(e0, s1), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaStreamSynchronize(s1), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{0, 1}));
  EXPECT_EQ(cudaEventDestroy(e0), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s1), cudaSuccess);
  cudaGetLastError();
}
