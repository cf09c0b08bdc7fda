// Stream capture and graphs of the CPU device layer: captured work does not run, every
// launch of an instantiated graph replays it with its captured arguments, the capture rules
// (no synchronisation, no legacy-stream use, no unsafe calls) hold, and conditional nodes
// (while, if, switch) run their bodies as the values kernels set decide.
#include <thread>

#include "runtime_graph_support.h"

TEST_F(GraphTest, CapturedWorkRunsOnlyWhenTheGraphIsLaunched) {
  std::atomic<int> calls{0};
  const int source = 7;
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  EXPECT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusActive);
  ASSERT_EQ(cudaMemsetAsync(d, 0x01, sizeof(int), stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(d + 1, &source, sizeof(int), cudaMemcpyHostToDevice, stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(d + 2, d + 1, sizeof(int), cudaMemcpyDeviceToDevice, stream), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(stream, increment, &calls), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);

  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(d[0], 0) << "capture records, it does not run";

  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphDestroy(graph), cudaSuccess) << "the exec keeps its own copy";
  ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
  EXPECT_EQ(calls.load(), 0) << "a launch is deferred like any other work";
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(d[0], 0x01010101);
  EXPECT_EQ(d[2], 7);

  d[0] = d[1] = d[2] = 0;
  ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(calls.load(), 3) << "every launch replays the sequence";
  EXPECT_EQ(d[0], 0x01010101);
  EXPECT_EQ(d[2], 7);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaErrorInvalidValue);
}

TEST_F(GraphTest, SynchronisingACapturingStreamInvalidatesTheCapture) {
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  EXPECT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaErrorIllegalState);
  ASSERT_EQ(cudaMemsetAsync(d, 1, sizeof(int), stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorStreamCaptureUnsupported);
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  EXPECT_EQ(cudaStreamIsCapturing(stream, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusInvalidated);
  EXPECT_EQ(cudaMemsetAsync(d, 1, sizeof(int), stream), cudaErrorStreamCaptureInvalidated);
  cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x1);
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated);
  EXPECT_EQ(graph, nullptr);
  // The stream is usable again.
  EXPECT_EQ(cudaMemsetAsync(d, 0, sizeof(int), stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  cudaGetLastError();
}

TEST_F(GraphTest, CaptureRules) {
  EXPECT_EQ(cudaStreamBeginCapture(0, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
  cudaGraph_t graph = nullptr;
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorIllegalState);

  // Legacy-stream work would depend on the capturing blocking stream.
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeRelaxed), cudaSuccess);
  EXPECT_EQ(cudaMemsetAsync(d, 0, sizeof(int), 0), cudaErrorStreamCaptureImplicit);
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated);

  // Unsafe calls: refused in the capturing thread (thread-local mode), allowed elsewhere.
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  std::thread([this] {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    cudaGraph_t g = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(stream, &g), cudaErrorStreamCaptureWrongThread);
  }).join();
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorStreamCaptureUnsupported);
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated);

  // A capture cannot wait on work outside it.
  cudaEvent_t outside;
  ASSERT_EQ(cudaEventCreate(&outside), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(outside, 0), cudaSuccess);
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  EXPECT_EQ(cudaStreamWaitEvent(stream, outside, 0), cudaErrorStreamCaptureIsolation);
  EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated);
  EXPECT_EQ(cudaEventDestroy(outside), cudaSuccess);
  cudaGetLastError();
}

TEST_F(GraphTest, ReplaysItemsInOrderWithTheirCapturedArguments) {
  std::vector<int> log;
  LogEntry a{&log, 1}, b{&log, 2};
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeGlobal), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(stream, append_to_log, &a), cudaSuccess);
  for (int v = 10; v < 13; ++v) {
    // A closure queued through the seam, as the kernel engine queues a launch.
    ASSERT_EQ(cuda_host::detail::enqueue(stream, cuda_host::detail::WorkKind::Kernel,
                                         [&log, v]() {
                                           log.push_back(v);
                                           return cudaSuccess;
                                         }),
              cudaSuccess);
  }
  ASSERT_EQ(cudaLaunchHostFunc(stream, append_to_log, &b), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(log, (std::vector<int>{1, 10, 11, 12, 2, 1, 10, 11, 12, 2}));
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

// "Each launch is ordered behind both any previous work in stream and any previous launches
// of graphExec": waiting for a launch on one stream runs the exec's earlier launch on another.
TEST_F(GraphTest, LaunchesOfOneExecRunInOrderAcrossStreams) {
  std::vector<int> log;
  LogEntry entry{&log, 1};
  ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
  ASSERT_EQ(cudaLaunchHostFunc(stream, append_to_log, &entry), cudaSuccess);
  cudaGraph_t graph = nullptr;
  ASSERT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
  cudaGraphExec_t exec = nullptr;
  ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
  cudaStream_t second = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&second, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
  LogEntry between{&log, 2};
  ASSERT_EQ(cudaLaunchHostFunc(second, append_to_log, &between), cudaSuccess);
  ASSERT_EQ(cudaGraphLaunch(exec, second), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(second), cudaSuccess);
  // The work between the launches is ordered only behind the second one.
  const bool ordered = log == std::vector<int>{1, 2, 1} || log == std::vector<int>{2, 1, 1};
  EXPECT_TRUE(ordered) << "the first launch runs before the second: " << ::testing::PrintToString(log);
  EXPECT_EQ(cudaStreamDestroy(second), cudaSuccess);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
}

// ---- Conditional nodes ----------------------------------------------------------------------

// The capture pattern of a device-side loop: a capture adds a while node in its sequence
// (capture info, handle, node, dependency update), the body is captured into the node's
// graph, and every launch runs the body until a kernel of it clears the condition, starting
// from the handle's default.
TEST_F(GraphTest, WhileNodeRunsItsBodyUntilAKernelClearsTheCondition) {
  struct Case {
    unsigned default_value;
    int limit;
    int runs;  // body runs per launch
  };
  for (const Case k : {Case{1, 5, 5}, Case{1, 1, 1}, Case{0, 5, 0}}) {
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(d, 0, 2 * sizeof(int), stream), cudaSuccess);
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    cudaGraph_t graph = nullptr;
    const cudaGraphNode_t* deps = nullptr;
    size_t num_deps = 0;
    ASSERT_EQ(cudaStreamGetCaptureInfo(stream, &status, nullptr, &graph, &deps, nullptr, &num_deps), cudaSuccess);
    ASSERT_EQ(status, cudaStreamCaptureStatusActive);
    ASSERT_EQ(num_deps, 1u) << "the memset";
    cudaGraphConditionalHandle handle = 0;
    ASSERT_EQ(cudaGraphConditionalHandleCreate(&handle, graph, k.default_value, cudaGraphCondAssignDefault),
              cudaSuccess);
    cudaGraphNode_t node = nullptr;
    const cudaGraphNodeParams params =
        add_conditional(graph, deps, num_deps, handle, cudaGraphCondTypeWhile, 1, &node);
    ASSERT_EQ(cudaStreamUpdateCaptureDependencies(stream, &node, nullptr, 1, cudaStreamSetCaptureDependencies),
              cudaSuccess);
    CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d + 2, 100);  // after the loop
    cudaGraph_t captured = nullptr;
    ASSERT_EQ(cudaStreamEndCapture(stream, &captured), cudaSuccess);
    ASSERT_EQ(captured, graph);

    cudaGraph_t body = params.conditional.phGraph_out[0];
    capture_into(stream, body, [&] {
      CUDA_HOST_LAUNCH(k_count_to, 1, 1, 0, stream)(d, k.limit, handle);
      CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d + 1, 1);
    });
    EXPECT_EQ(cudaGraphDestroy(body), cudaErrorInvalidValue) << "a body belongs to its node";

    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    ASSERT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    d[2] = 0;
    cuda_host::testing::reset_device_counts();
    for (int launch = 0; launch < 2; ++launch) {
      ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
      ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
      EXPECT_EQ(d[0], k.runs) << "default " << k.default_value << " limit " << k.limit;
      EXPECT_EQ(d[1], k.runs);
      EXPECT_EQ(d[2], 100 * (launch + 1)) << "the node after the loop runs once";
    }
    const cuda_host::testing::DeviceCounts c = cuda_host::testing::device_counts();
    EXPECT_EQ(c.graph_launches, 2u);
    EXPECT_EQ(c.kernel_launches, 0u);
    EXPECT_EQ(c.graph_kernels, 2u * (2u * unsigned(k.runs) + 1u)) << "kernels count each time they run";
    EXPECT_EQ(c.graph_memsets, 2u);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  }
}

// If and switch nodes built with the graph calls: the handle's default (applied at launch)
// picks the body, a second if body runs on zero, a switch value past its bodies runs none.
TEST_F(GraphTest, IfAndSwitchNodesRunTheBodyTheValueSelects) {
  struct Case {
    cudaGraphConditionalNodeType type;
    unsigned size, value;
    int body;  // the body that runs, -1 none
  };
  const Case cases[] = {
      {cudaGraphCondTypeIf, 1, 0, -1}, {cudaGraphCondTypeIf, 1, 3, 0},       {cudaGraphCondTypeIf, 2, 0, 1},
      {cudaGraphCondTypeIf, 2, 1, 0},  {cudaGraphCondTypeSwitch, 3, 2, 2}, {cudaGraphCondTypeSwitch, 3, 5, -1},
  };
  for (const Case& k : cases) {
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
    cudaGraphConditionalHandle handle = 0;
    ASSERT_EQ(cudaGraphConditionalHandleCreate(&handle, graph, k.value, cudaGraphCondAssignDefault), cudaSuccess);
    cudaGraphNode_t node = nullptr;
    const cudaGraphNodeParams params = add_conditional(graph, nullptr, 0, handle, k.type, k.size, &node);
    for (unsigned b = 0; b < k.size; ++b)
      capture_into(stream, params.conditional.phGraph_out[b],
                   [&] { CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d, int(b) + 1); });
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    d[0] = 0;
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(d[0], k.body + 1) << "type " << k.type << " size " << k.size << " value " << k.value;
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  }
}

namespace {
// Sets `handle` to 0 in the first launch only (while *done is 0).
__global__ void k_clear_once(int* done, cudaGraphConditionalHandle handle) {
  if (*done == 0) cudaGraphSetConditional(handle, 0);
  *done = 1;
}
}  // namespace

// With cudaGraphCondAssignDefault every launch starts from the default. Without it "the
// condition value is undefined at the start of each graph execution": a kernel of the launch
// must set it before a conditional node reads it, and what the last launch left does not
// count; a node that reads it unset fails the launch.
TEST_F(GraphTest, AHandleStartsEachLaunchAtItsDefaultOrUndefined) {
  // Captures `upstream(handle)` and a node on `handle` after it, whose body is `body(handle)`.
  auto build = [&](unsigned flags, cudaGraphConditionalNodeType type, auto upstream, auto body) {
    cudaGraph_t graph = nullptr;
    EXPECT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
    cudaGraphConditionalHandle handle = 0;
    EXPECT_EQ(cudaGraphConditionalHandleCreate(&handle, graph, 1, flags), cudaSuccess);
    cudaGraphNodeParams params{};
    capture_into(stream, graph, [&] {
      upstream(handle);
      cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
      const cudaGraphNode_t* deps = nullptr;
      size_t num_deps = 0;
      EXPECT_EQ(cudaStreamGetCaptureInfo(stream, &status, nullptr, nullptr, &deps, nullptr, &num_deps), cudaSuccess);
      cudaGraphNode_t node = nullptr;
      params = add_conditional(graph, deps, num_deps, handle, type, 1, &node);
    });
    capture_into(stream, params.conditional.phGraph_out[0], [&] { body(handle); });
    cudaGraphExec_t exec = nullptr;
    EXPECT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
    return exec;
  };
  auto launch_twice = [&](cudaGraphExec_t exec) {
    d[0] = d[1] = 0;
    EXPECT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    EXPECT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    const cudaError_t err = cudaStreamSynchronize(stream);
    EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
    return err;
  };
  auto nothing = [](cudaGraphConditionalHandle) {};
  auto count_to_3 = [&](cudaGraphConditionalHandle h) { CUDA_HOST_LAUNCH(k_count_to, 1, 1, 0, stream)(d, 3, h); };
  auto add_one = [&](cudaGraphConditionalHandle) { CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d, 1); };

  // Default 1 at each launch: the loop counts to 3, then once more in the second launch.
  EXPECT_EQ(launch_twice(build(cudaGraphCondAssignDefault, cudaGraphCondTypeWhile, nothing, count_to_3)),
            cudaSuccess);
  EXPECT_EQ(d[0], 4);
  // No default, set by a kernel ahead of the node in every launch.
  auto set_one = [&](cudaGraphConditionalHandle h) { CUDA_HOST_LAUNCH(k_set, 1, 1, 0, stream)(h, 1u); };
  EXPECT_EQ(launch_twice(build(0, cudaGraphCondTypeIf, set_one, add_one)), cudaSuccess);
  EXPECT_EQ(d[0], 2);
  // No default, set in the first launch only: the second launch's node reads it undefined.
  auto clear_once = [&](cudaGraphConditionalHandle h) { CUDA_HOST_LAUNCH(k_clear_once, 1, 1, 0, stream)(d + 1, h); };
  EXPECT_EQ(launch_twice(build(0, cudaGraphCondTypeIf, clear_once, add_one)), cudaErrorLaunchFailure);
  EXPECT_EQ(d[1], 1) << "the first launch ran";
  EXPECT_EQ(d[0], 0) << "its node found 0";
}

TEST_F(GraphTest, GraphNodeCallsCheckTheirArguments) {
  cudaGraph_t graph = nullptr, other = nullptr;
  ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphCreate(&other, 0), cudaSuccess);
  EXPECT_EQ(cudaGraphCreate(&graph, 1), cudaErrorInvalidValue);
  cudaGraphConditionalHandle mine = 0, foreign = 0;
  ASSERT_EQ(cudaGraphConditionalHandleCreate(&mine, graph, 0, 0), cudaSuccess);
  ASSERT_EQ(cudaGraphConditionalHandleCreate(&foreign, other, 0, 0), cudaSuccess);
  EXPECT_EQ(cudaGraphConditionalHandleCreate(&mine, graph, 0, 2), cudaErrorInvalidValue);

  // Bytes of the parameters a node type does not use must be zero; a conditional node's
  // execution context can only be the current device's (null).
  enum Stray { kNone, kReserved0, kUnionTail, kReserved2, kContext };
  struct Case {
    cudaGraphNodeType node_type;
    bool own_handle;
    cudaGraphConditionalNodeType type;
    unsigned size;
    Stray stray;
    cudaError_t expected;
  };
  const Case cases[] = {
      {cudaGraphNodeTypeConditional, true, cudaGraphCondTypeWhile, 1, kNone, cudaSuccess},
      {cudaGraphNodeTypeConditional, false, cudaGraphCondTypeWhile, 1, kNone, cudaErrorInvalidValue},
      {cudaGraphNodeTypeConditional, true, cudaGraphCondTypeWhile, 2, kNone, cudaErrorInvalidValue},
      {cudaGraphNodeTypeConditional, true, cudaGraphCondTypeIf, 3, kNone, cudaErrorInvalidValue},
      {cudaGraphNodeTypeConditional, true, cudaGraphCondTypeSwitch, 0, kNone, cudaErrorInvalidValue},
      {cudaGraphNodeTypeConditional, true, cudaGraphCondTypeIf, 1, kReserved0, cudaErrorInvalidValue},
      {cudaGraphNodeTypeConditional, true, cudaGraphCondTypeIf, 1, kUnionTail, cudaErrorInvalidValue},
      {cudaGraphNodeTypeConditional, true, cudaGraphCondTypeIf, 1, kReserved2, cudaErrorInvalidValue},
      {cudaGraphNodeTypeConditional, true, cudaGraphCondTypeIf, 1, kContext, cudaErrorInvalidValue},
      {cudaGraphNodeTypeEmpty, true, cudaGraphCondTypeIf, 0, kNone, cudaSuccess},
      {cudaGraphNodeTypeEmpty, true, cudaGraphCondTypeIf, 0, kUnionTail, cudaErrorInvalidValue},
      {cudaGraphNodeTypeKernel, true, cudaGraphCondTypeIf, 0, kNone, cudaErrorNotSupported},
  };
  cudaGraphNode_t first = nullptr;
  for (const Case& k : cases) {
    cudaGraphNodeParams params{};
    params.type = k.node_type;
    if (k.node_type == cudaGraphNodeTypeConditional) {
      params.conditional.handle = k.own_handle ? mine : foreign;
      params.conditional.type = k.type;
      params.conditional.size = k.size;
    }
    if (k.stray == kReserved0) params.reserved0[2] = 1;
    if (k.stray == kUnionTail) params.reserved1[28] = 1;
    if (k.stray == kReserved2) params.reserved2 = 1;
    if (k.stray == kContext) params.conditional.ctx = reinterpret_cast<cudaExecutionContext_t>(0x10);
    cudaGraphNode_t node = nullptr;
    EXPECT_EQ(cudaGraphAddNode(&node, graph, first ? &first : nullptr, nullptr, first ? 1 : 0, &params), k.expected)
        << "node type " << k.node_type << " conditional type " << k.type << " size " << k.size << " stray "
        << k.stray;
    if (k.expected == cudaSuccess && first == nullptr) first = node;
  }
  // A dependency must be a node of the graph, named once; a body may use the handle of the
  // graph holding it.
  cudaGraphNodeParams params{};
  params.type = cudaGraphNodeTypeEmpty;
  cudaGraphNode_t node = nullptr;
  EXPECT_EQ(cudaGraphAddNode(&node, other, &first, nullptr, 1, &params), cudaErrorInvalidValue);
  const cudaGraphNode_t twice[] = {first, first};
  EXPECT_EQ(cudaGraphAddNode(&node, graph, twice, nullptr, 2, &params), cudaErrorInvalidValue);
  params.type = cudaGraphNodeTypeConditional;
  params.conditional.handle = mine;
  params.conditional.type = cudaGraphCondTypeIf;
  params.conditional.size = 1;
  ASSERT_EQ(cudaGraphAddNode(&node, graph, nullptr, nullptr, 0, &params), cudaSuccess);
  cudaGraph_t body = params.conditional.phGraph_out[0];
  EXPECT_EQ(cudaGraphAddNode(&node, body, nullptr, nullptr, 0, &params), cudaSuccess) << "nested";

  // Capture calls on a stream that does not capture.
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
  EXPECT_EQ(cudaStreamGetCaptureInfo(stream, &status), cudaSuccess);
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  EXPECT_EQ(cudaStreamUpdateCaptureDependencies(stream, nullptr, nullptr, 0, 0), cudaErrorIllegalState);
  EXPECT_EQ(cudaStreamBeginCaptureToGraph(stream, graph, &first, nullptr, 1, cudaStreamCaptureModeThreadLocal),
            cudaSuccess);
  const cudaGraphNode_t* deps = nullptr;
  size_t num_deps = 0;
  EXPECT_EQ(cudaStreamGetCaptureInfo(stream, &status, nullptr, nullptr, &deps, nullptr, &num_deps), cudaSuccess);
  ASSERT_EQ(num_deps, 1u);
  EXPECT_EQ(deps[0], first);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaErrorInvalidValue) << "captured into";
  cudaGraphExec_t exec = nullptr;
  EXPECT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaErrorInvalidValue) << "captured into";
  EXPECT_EQ(cudaStreamUpdateCaptureDependencies(stream, &node, nullptr, 1, 0), cudaErrorInvalidValue)
      << "a node of another graph";
  cudaGraph_t out = nullptr;
  EXPECT_EQ(cudaStreamEndCapture(stream, &out), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  EXPECT_EQ(cudaGraphDestroy(other), cudaSuccess);
  cudaGetLastError();
}
