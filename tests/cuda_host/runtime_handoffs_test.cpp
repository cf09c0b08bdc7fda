// Unchecked hand-offs: a kernel launch whose launch error no check read before the same
// thread launched more work or waited for the device. Each case runs a first launch, what
// comes between, and what follows, and compares the hand-offs the layer saw with those of
// the case, by the kernels' names as written at their launch.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime_test_support.h"

namespace {

namespace t = cuda_host::testing;

__global__ void k_fill(int* p) { p[threadIdx.x] = 1; }
__global__ void k_read(const int* p, int* out) { out[threadIdx.x] = p[threadIdx.x] + 1; }

class HandOffTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&a, 64 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 64 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
    t::clear_unchecked_handoffs();
  }
  void TearDown() override {
    cudaEventDestroy(event);
    cudaFree(a);
    cudaFree(b);
    cudaStreamDestroy(stream);
    RuntimeTest::TearDown();
  }
  // A graph of one k_read launch.
  cudaGraphExec_t read_graph() {
    cudaGraph_t g = nullptr;
    cudaGraphExec_t exec = nullptr;
    EXPECT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    CUDA_HOST_LAUNCH(k_read, 1, 64, 0, stream)(a, b);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaStreamEndCapture(stream, &g), cudaSuccess);
    EXPECT_EQ(cudaGraphInstantiate(&exec, g, 0), cudaSuccess);
    cudaGraphDestroy(g);
    return exec;
  }

  cudaStream_t stream = nullptr;
  int* a = nullptr;
  int* b = nullptr;
  cudaEvent_t event = nullptr;
  int host[64] = {};
};

TEST_F(HandOffTest, ALaunchNoCheckReadBeforeDependentWorkIsAHandOff) {
  std::vector<t::UncheckedHandOff> none;
  struct Case {
    const char* name;
    std::function<void()> between;  // after the k_fill launch
    std::function<void()> next;     // then
    std::vector<t::UncheckedHandOff> want;
  };
  const auto read_launch = [&] { CUDA_HOST_LAUNCH(k_read, 1, 64, 0, stream)(a, b); };
  const auto get = [] { (void)cudaGetLastError(); };
  const auto peek = [] { (void)cudaPeekAtLastError(); };
  const auto nothing = [] {};
  cudaGraphExec_t graph = read_graph();
  ASSERT_NE(graph, nullptr);
  const Case cases[] = {
      {"launch, launch", nothing, read_launch, {{"k_fill", "k_read"}}},
      {"launch, cudaGetLastError, launch", get, read_launch, none},
      {"launch, cudaPeekAtLastError, launch", peek, read_launch, none},
      {"launch, stream synchronisation", nothing,
       [&] { ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess); }, {{"k_fill", "cudaStreamSynchronize"}}},
      {"launch, event synchronisation", [&] { ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess); },
       [&] { ASSERT_EQ(cudaEventSynchronize(event), cudaSuccess); }, {{"k_fill", "cudaEventSynchronize"}}},
      {"launch, device synchronisation", nothing, [] { ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess); },
       {{"k_fill", "cudaDeviceSynchronize"}}},
      {"launch, blocking copy to the host", nothing,
       [&] { ASSERT_EQ(cudaMemcpy(host, a, sizeof(host), cudaMemcpyDeviceToHost), cudaSuccess); },
       {{"k_fill", "a copy that waits for the device"}}},
      {"launch, graph launch", nothing, [&] { ASSERT_EQ(cudaGraphLaunch(graph, stream), cudaSuccess); },
       {{"k_fill", "cudaGraphLaunch"}}},
      {"launch, check, stream synchronisation", get,
       [&] { ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess); }, none},
      // Work that reads nothing the kernel wrote before the host could: not a hand-off.
      {"launch, asynchronous copy and memset", nothing,
       [&] {
         ASSERT_EQ(cudaMemcpyAsync(b, a, sizeof(host), cudaMemcpyDeviceToDevice, stream), cudaSuccess);
         ASSERT_EQ(cudaMemsetAsync(b, 0, sizeof(host), stream), cudaSuccess);
         ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess);
         ASSERT_EQ(cudaFree(nullptr), cudaSuccess);
         ASSERT_EQ(cudaStreamQuery(stream), cudaSuccess);
       },
       none},
      // The layer refuses the launch (too many threads): still a launch whose error goes unread.
      {"refused launch, launch", [&] { CUDA_HOST_LAUNCH(k_fill, 1, 4096, 0, stream)(a); }, read_launch,
       {{"k_fill", "k_fill"}, {"k_fill", "k_read"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t::clear_unchecked_handoffs();
    CUDA_HOST_LAUNCH(k_fill, 1, 64, 0, stream)(a);
    c.between();
    c.next();
    (void)cudaGetLastError();
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    const std::vector<t::UncheckedHandOff> got = t::unchecked_handoffs();
    EXPECT_EQ(t::unchecked_handoff_count(), static_cast<long long>(c.want.size()));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kernel, c.want[i].kernel) << i;
      EXPECT_EQ(got[i].next, c.want[i].next) << i;
    }
  }
  EXPECT_EQ(cudaGraphExecDestroy(graph), cudaSuccess);
}

// A launch into a stream capture is a launch: an unchecked one before the next captured launch
// is a hand-off, as the refused kernel would be missing from the graph.
TEST_F(HandOffTest, CapturedLaunchesHandOffToo) {
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  CUDA_HOST_LAUNCH(k_fill, 1, 64, 0, stream)(a);
  CUDA_HOST_LAUNCH(k_read, 1, 64, 0, stream)(a, b);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaGraph_t g = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream, &g), cudaSuccess);
  ASSERT_EQ(cudaGraphDestroy(g), cudaSuccess);
  ASSERT_EQ(t::unchecked_handoff_count(), 1);
  EXPECT_EQ(t::unchecked_handoffs()[0].kernel, "k_fill");
  EXPECT_EQ(t::unchecked_handoffs()[0].next, "k_read");
}

// Hand-offs are the calling thread's: another thread's launches and checks neither add to
// them nor clear its pending launch; clear_unchecked_handoffs and reset start again.
TEST_F(HandOffTest, HandOffsAreCountedPerThreadUntilCleared) {
  CUDA_HOST_LAUNCH(k_fill, 1, 64, 0, stream)(a);
  long long other = -1;
  std::thread([&] {
    CUDA_HOST_LAUNCH(k_fill, 1, 64, 0, nullptr)(b);
    CUDA_HOST_LAUNCH(k_fill, 1, 64, 0, nullptr)(b);
    other = t::unchecked_handoff_count();
    (void)cudaGetLastError();
    (void)cudaDeviceSynchronize();
  }).join();
  EXPECT_EQ(other, 1);
  EXPECT_EQ(t::unchecked_handoff_count(), 0);
  CUDA_HOST_LAUNCH(k_read, 1, 64, 0, stream)(a, b);  // the pending k_fill is still this thread's
  EXPECT_EQ(t::unchecked_handoff_count(), 1);
  t::clear_unchecked_handoffs();
  EXPECT_EQ(t::unchecked_handoff_count(), 0);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);  // the pending launch was forgotten
  EXPECT_TRUE(t::unchecked_handoffs().empty());

  CUDA_HOST_LAUNCH(k_fill, 1, 64, 0, stream)(a);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(t::unchecked_handoff_count(), 1);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  stream = nullptr;
  t::reset();
  EXPECT_EQ(t::unchecked_handoff_count(), 0);
  EXPECT_TRUE(t::unchecked_handoffs().empty());
  a = b = nullptr;
  event = nullptr;
}

}  // namespace
