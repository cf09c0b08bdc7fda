// What the device layer refuses in graphs because CUDA does: a conditional handle on more than
// one conditional node or on none, conditional bodies holding nodes a body may not hold (by
// the graph calls or by capture), cudaGraphSetConditional from a kernel outside the graph that
// owns the handle, instantiation flags and device-launch graphs, and the event flags that make
// external event nodes. Each table holds the allowed forms beside the refused ones.
#include <functional>

#include "runtime_graph_support.h"

namespace {

// A graph whose only node is an if node on a handle with default 1 (so its body runs at every
// launch); `body` names that body.
struct IfGraph {
  cudaGraph_t graph = nullptr;
  cudaGraph_t body = nullptr;
  cudaGraphConditionalHandle handle = 0;

  IfGraph() {
    EXPECT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
    EXPECT_EQ(cudaGraphConditionalHandleCreate(&handle, graph, 1, cudaGraphCondAssignDefault), cudaSuccess);
    cudaGraphNode_t node = nullptr;
    body = add_conditional(graph, nullptr, 0, handle, cudaGraphCondTypeIf, 1, &node).conditional.phGraph_out[0];
  }
  ~IfGraph() { cudaGraphDestroy(graph); }
};

// Instantiates `graph`; when that succeeds, launches it once on `stream` and expects it to run.
cudaError_t instantiate_and_run(cudaGraph_t graph, cudaStream_t stream) {
  cudaGraphExec_t exec = nullptr;
  const cudaError_t err = cudaGraphInstantiate(&exec, graph, 0);
  if (err != cudaSuccess) return err;
  EXPECT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  return cudaSuccess;
}

}  // namespace

// A conditional body may hold kernels, empty nodes, sets and copies of device memory or
// page-locked (device-mapped) host memory, and conditional nodes, at any depth; a host
// function, a captured graph launch, or a copy involving pageable host memory make the
// graph holding it fail to instantiate.
TEST_F(GraphTest, ConditionalBodiesHoldOnlyWhatABodyMayHold) {
  int* pinned = nullptr;
  ASSERT_EQ(cudaMallocHost(&pinned, 4 * sizeof(int)), cudaSuccess);
  int registered[4] = {};
  ASSERT_EQ(cudaHostRegister(registered, sizeof registered, cudaHostRegisterDefault), cudaSuccess);
  int pageable[4] = {};
  std::atomic<int> calls{0};
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  cudaGraphExec_t child = nullptr;  // launched into a body
  {
    IfGraph g;
    capture_into(stream, g.body, [&] { CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d, 1); });
    ASSERT_EQ(cudaGraphInstantiate(&child, g.graph, 0), cudaSuccess);
  }
  const size_t n = sizeof(int);
  // Fills a body by capture.
  auto captured = [&](std::function<void()> enqueue) {
    return [this, enqueue](cudaGraph_t body) { capture_into(stream, body, enqueue); };
  };
  // Fills a body with an if node (a handle of its own) whose body `inner` fills.
  auto nested = [&](std::function<void(cudaGraph_t)> inner) {
    return [inner](cudaGraph_t body) {
      cudaGraphConditionalHandle handle = 0;
      ASSERT_EQ(cudaGraphConditionalHandleCreate(&handle, body, 1, cudaGraphCondAssignDefault), cudaSuccess);
      cudaGraphNode_t node = nullptr;
      inner(add_conditional(body, nullptr, 0, handle, cudaGraphCondTypeIf, 1, &node).conditional.phGraph_out[0]);
    };
  };
  struct Case {
    const char* what;
    std::function<void(cudaGraph_t)> fill;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"kernel", captured([&] { CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d, 1); }), cudaSuccess},
      {"set of device memory", captured([&] { cudaMemsetAsync(d, 0, n, stream); }), cudaSuccess},
      {"set of page-locked memory", captured([&] { cudaMemsetAsync(pinned, 0, n, stream); }), cudaSuccess},
      {"copy device to device", captured([&] { cudaMemcpyAsync(d + 1, d, n, cudaMemcpyDeviceToDevice, stream); }),
       cudaSuccess},
      {"copy page-locked to device", captured([&] { cudaMemcpyAsync(d, pinned, n, cudaMemcpyHostToDevice, stream); }),
       cudaSuccess},
      {"copy device to registered",
       captured([&] { cudaMemcpyAsync(registered, d, n, cudaMemcpyDeviceToHost, stream); }), cudaSuccess},
      {"event record (a capture marker, no node)", captured([&] { cudaEventRecord(event, stream); }), cudaSuccess},
      {"empty node",
       [](cudaGraph_t body) {
         cudaGraphNodeParams params{};
         params.type = cudaGraphNodeTypeEmpty;
         cudaGraphNode_t node = nullptr;
         ASSERT_EQ(cudaGraphAddNode(&node, body, nullptr, nullptr, 0, &params), cudaSuccess);
       },
       cudaSuccess},
      {"kernel in a nested body", nested(captured([&] { CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d, 1); })),
       cudaSuccess},
      {"copy from pageable memory",
       captured([&] { cudaMemcpyAsync(d, pageable, n, cudaMemcpyHostToDevice, stream); }), cudaErrorInvalidValue},
      {"copy to pageable memory", captured([&] { cudaMemcpyAsync(pageable, d, n, cudaMemcpyDeviceToHost, stream); }),
       cudaErrorInvalidValue},
      {"copy pageable to page-locked",
       captured([&] { cudaMemcpyAsync(pinned, pageable, n, cudaMemcpyHostToHost, stream); }), cudaErrorInvalidValue},
      {"host function", captured([&] { cudaLaunchHostFunc(stream, increment, &calls); }), cudaErrorInvalidValue},
      {"graph launch", captured([&] { cudaGraphLaunch(child, stream); }), cudaErrorInvalidValue},
      {"host function in a nested body", nested(captured([&] { cudaLaunchHostFunc(stream, increment, &calls); })),
       cudaErrorInvalidValue},
  };
  for (const Case& k : cases) {
    IfGraph g;
    k.fill(g.body);
    EXPECT_EQ(instantiate_and_run(g.graph, stream), k.expected) << k.what;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(cudaGraphExecDestroy(child), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  EXPECT_EQ(cudaHostUnregister(registered), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

// The nodes of a body, its conditional node and the node's handle all belong to one device;
// copies and sets in a body must reach only memory that device can (no other device's).
TEST_F(RuntimeTest, ConditionalBodiesStayOnTheDeviceOfTheirNode) {
  cuda_host::testing::configure_devices({cuda_host::testing::DeviceConfig{}, cuda_host::testing::DeviceConfig{}});
  cudaStream_t streams[2] = {};
  int* memory[2] = {};
  for (int dev = 0; dev < 2; ++dev) {
    ASSERT_EQ(cudaSetDevice(dev), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&streams[dev]), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&memory[dev], sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(memory[dev], 0, sizeof(int)), cudaSuccess);
  }
  enum Op { kKernel, kSet, kCopyToDevice0 };
  struct Case {
    const char* what;
    int handle_device, node_device, stream_device, memory_device;
    Op op;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"everything on device 0", 0, 0, 0, 0, kKernel, cudaSuccess},
      {"everything on device 1", 1, 1, 1, 1, kSet, cudaSuccess},
      {"a kernel captured on device 1", 0, 0, 1, 1, kKernel, cudaErrorInvalidValue},
      {"a set of device 1's memory", 0, 0, 0, 1, kSet, cudaErrorInvalidValue},
      {"a copy from device 1's memory", 0, 0, 0, 1, kCopyToDevice0, cudaErrorInvalidValue},
      {"a handle made on device 1", 1, 0, 0, 0, kKernel, cudaErrorInvalidValue},
  };
  for (const Case& k : cases) {
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(k.handle_device), cudaSuccess);
    cudaGraphConditionalHandle handle = 0;
    ASSERT_EQ(cudaGraphConditionalHandleCreate(&handle, graph, 1, cudaGraphCondAssignDefault), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(k.node_device), cudaSuccess);
    cudaGraphNode_t node = nullptr;
    cudaGraph_t body =
        add_conditional(graph, nullptr, 0, handle, cudaGraphCondTypeIf, 1, &node).conditional.phGraph_out[0];
    cudaStream_t s = streams[k.stream_device];
    int* m = memory[k.memory_device];
    capture_into(s, body, [&] {
      if (k.op == kKernel) CUDA_HOST_LAUNCH(k_add, 1, 1, 0, s)(m, 1);
      if (k.op == kSet) EXPECT_EQ(cudaMemsetAsync(m, 0, sizeof(int), s), cudaSuccess);
      if (k.op == kCopyToDevice0)
        EXPECT_EQ(cudaMemcpyAsync(memory[0], m, sizeof(int), cudaMemcpyDeviceToDevice, s), cudaSuccess);
    });
    EXPECT_EQ(instantiate_and_run(graph, streams[k.node_device]), k.expected) << k.what;
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  }
}

// "The handle must be associated with a single conditional node", and a handle no node uses
// may fail instantiation: both do here, whether the nodes share a graph or one sits in the
// other's body. The solver once captured an if node and a while node on one handle.
TEST_F(GraphTest, EachConditionalHandleBelongsToExactlyOneNode) {
  auto handle_of = [](cudaGraph_t graph) {
    cudaGraphConditionalHandle handle = 0;
    EXPECT_EQ(cudaGraphConditionalHandleCreate(&handle, graph, 0, cudaGraphCondAssignDefault), cudaSuccess);
    return handle;
  };
  // Adds a node on `handle` to `graph` and returns its body.
  auto node_on = [](cudaGraph_t graph, cudaGraphConditionalHandle handle, cudaGraphConditionalNodeType type) {
    cudaGraphNode_t node = nullptr;
    return add_conditional(graph, nullptr, 0, handle, type, 1, &node).conditional.phGraph_out[0];
  };
  struct Case {
    const char* what;
    std::function<void(cudaGraph_t)> build;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"a handle for a node", [&](cudaGraph_t g) { node_on(g, handle_of(g), cudaGraphCondTypeIf); }, cudaSuccess},
      {"two handles, a node each",
       [&](cudaGraph_t g) {
         node_on(g, handle_of(g), cudaGraphCondTypeIf);
         node_on(g, handle_of(g), cudaGraphCondTypeWhile);
       },
       cudaSuccess},
      {"a handle made for a body, used in it",
       [&](cudaGraph_t g) {
         const cudaGraph_t body = node_on(g, handle_of(g), cudaGraphCondTypeWhile);
         node_on(body, handle_of(body), cudaGraphCondTypeIf);
       },
       cudaSuccess},
      {"one handle for an if node and a while node",
       [&](cudaGraph_t g) {
         const cudaGraphConditionalHandle h = handle_of(g);
         node_on(g, h, cudaGraphCondTypeIf);
         node_on(g, h, cudaGraphCondTypeWhile);
       },
       cudaErrorInvalidValue},
      {"one handle for a node and a node of its body",
       [&](cudaGraph_t g) {
         const cudaGraphConditionalHandle h = handle_of(g);
         node_on(node_on(g, h, cudaGraphCondTypeWhile), h, cudaGraphCondTypeIf);
       },
       cudaErrorInvalidValue},
      {"a handle no node uses",
       [&](cudaGraph_t g) {
         node_on(g, handle_of(g), cudaGraphCondTypeIf);
         handle_of(g);
       },
       cudaErrorInvalidValue},
      {"a body's handle no node uses", [&](cudaGraph_t g) { handle_of(node_on(g, handle_of(g), cudaGraphCondTypeIf)); },
       cudaErrorInvalidValue},
  };
  for (const Case& k : cases) {
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
    k.build(graph);
    EXPECT_EQ(instantiate_and_run(graph, stream), k.expected) << k.what;
    EXPECT_EQ(cudaGraphDestroy(graph), cudaSuccess);
  }
}

// The value of a handle lives in the launch of the graph that owns it: a kernel of that graph
// sets it; a kernel launched on a stream, or a node of another graph, fails (its launch
// reports cudaErrorLaunchFailure, as a faulting kernel does) and the value stays as it was.
TEST_F(RuntimeTest, SettingAConditionalFromAKernelOutsideItsGraphFailsThatKernel) {
  enum Setter { kOwnGraph, kStream, kOtherGraph };
  for (const Setter setter : {kOwnGraph, kStream, kOtherGraph}) {
    cuda_host::testing::reset();  // a failed kernel leaves its device's error sticky
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, 0, sizeof(int)), cudaSuccess);
    // The owning graph: [k_set(handle, 1) when it is the setter] -> if (handle) { d += 1 }.
    cudaGraph_t graph = nullptr;
    ASSERT_EQ(cudaGraphCreate(&graph, 0), cudaSuccess);
    cudaGraphConditionalHandle handle = 0;
    ASSERT_EQ(cudaGraphConditionalHandleCreate(&handle, graph, 0, cudaGraphCondAssignDefault), cudaSuccess);
    cudaGraphNodeParams params{};
    capture_into(stream, graph, [&] {
      if (setter == kOwnGraph) CUDA_HOST_LAUNCH(k_set, 1, 1, 0, stream)(handle, 1u);
      cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
      const cudaGraphNode_t* deps = nullptr;
      size_t num_deps = 0;
      ASSERT_EQ(cudaStreamGetCaptureInfo(stream, &status, nullptr, nullptr, &deps, nullptr, &num_deps), cudaSuccess);
      cudaGraphNode_t node = nullptr;
      params = add_conditional(graph, deps, num_deps, handle, cudaGraphCondTypeIf, 1, &node);
    });
    capture_into(stream, params.conditional.phGraph_out[0], [&] { CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d, 1); });
    cudaGraphExec_t exec = nullptr;
    ASSERT_EQ(cudaGraphInstantiate(&exec, graph, 0), cudaSuccess);

    if (setter == kStream) CUDA_HOST_LAUNCH(k_set, 1, 1, 0, stream)(handle, 1u);
    if (setter == kOtherGraph) {
      cudaGraph_t other = nullptr;
      ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
      CUDA_HOST_LAUNCH(k_set, 1, 1, 0, stream)(handle, 1u);
      ASSERT_EQ(cudaStreamEndCapture(stream, &other), cudaSuccess);
      cudaGraphExec_t other_exec = nullptr;
      ASSERT_EQ(cudaGraphInstantiate(&other_exec, other, 0), cudaSuccess);
      ASSERT_EQ(cudaGraphLaunch(other_exec, stream), cudaSuccess);
    }
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << "nothing is refused at launch";
    ASSERT_EQ(cudaGraphLaunch(exec, stream), cudaSuccess);
    if (setter == kOwnGraph) {
      EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
      EXPECT_EQ(*d, 1) << "the value the graph's own kernel set";
    } else {
      EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorLaunchFailure) << "setter " << setter;
      EXPECT_EQ(*d, 0) << "the graph did not run after the failed kernel";
    }
  }
}

// cudaGraphInstantiate takes AutoFreeOnLaunch, DeviceLaunch and UseNodePriority, DeviceLaunch
// not with AutoFreeOnLaunch; a graph for device launch holds at least one node, and only
// kernels, copies and sets of one device, its copies of device-reachable memory.
TEST_F(GraphTest, InstantiateChecksItsFlagsAndWhatADeviceLaunchGraphHolds) {
  int pageable[1] = {};
  std::atomic<int> calls{0};
  auto capture = [&](std::function<void()> enqueue) {
    cudaGraph_t graph = nullptr;
    EXPECT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    enqueue();
    EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaSuccess);
    return graph;
  };
  const cudaGraph_t kernels = capture([&] {
    CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d, 1);
    cudaMemsetAsync(d + 1, 0, sizeof(int), stream);
    cudaMemcpyAsync(d + 2, d, sizeof(int), cudaMemcpyDeviceToDevice, stream);
  });
  const cudaGraph_t host = capture([&] {
    CUDA_HOST_LAUNCH(k_add, 1, 1, 0, stream)(d, 1);
    cudaLaunchHostFunc(stream, increment, &calls);
  });
  const cudaGraph_t from_pageable =
      capture([&] { cudaMemcpyAsync(d, pageable, sizeof(int), cudaMemcpyHostToDevice, stream); });
  cudaGraph_t empty = nullptr;
  ASSERT_EQ(cudaGraphCreate(&empty, 0), cudaSuccess);
  cudaGraph_t conditional = nullptr;
  ASSERT_EQ(cudaGraphCreate(&conditional, 0), cudaSuccess);
  cudaGraphConditionalHandle handle = 0;
  ASSERT_EQ(cudaGraphConditionalHandleCreate(&handle, conditional, 0, cudaGraphCondAssignDefault), cudaSuccess);
  cudaGraphNode_t node = nullptr;
  add_conditional(conditional, nullptr, 0, handle, cudaGraphCondTypeIf, 1, &node);

  const unsigned long long device = cudaGraphInstantiateFlagDeviceLaunch;
  struct Case {
    const char* what;
    cudaGraph_t graph;
    unsigned long long flags;
    cudaError_t expected;
  };
  const Case cases[] = {
      {"kernels", kernels, 0, cudaSuccess},
      {"kernels", kernels, cudaGraphInstantiateFlagAutoFreeOnLaunch, cudaSuccess},
      {"kernels", kernels, cudaGraphInstantiateFlagUseNodePriority, cudaSuccess},
      {"kernels", kernels, device | cudaGraphInstantiateFlagUseNodePriority, cudaSuccess},
      {"kernels", kernels, cudaGraphInstantiateFlagUpload, cudaErrorInvalidValue},
      {"kernels", kernels, 0x10, cudaErrorInvalidValue},
      {"kernels", kernels, device | cudaGraphInstantiateFlagAutoFreeOnLaunch, cudaErrorInvalidValue},
      {"host function", host, 0, cudaSuccess},
      {"host function", host, device, cudaErrorInvalidValue},
      {"copy from pageable memory", from_pageable, 0, cudaSuccess},
      {"copy from pageable memory", from_pageable, device, cudaErrorInvalidValue},
      {"empty graph", empty, 0, cudaSuccess},
      {"empty graph", empty, device, cudaErrorInvalidValue},
      {"conditional node", conditional, 0, cudaSuccess},
      {"conditional node", conditional, device, cudaErrorInvalidValue},
  };
  for (const Case& k : cases) {
    cudaGraphExec_t exec = nullptr;
    EXPECT_EQ(cudaGraphInstantiate(&exec, k.graph, k.flags), k.expected) << k.what << " flags " << k.flags;
    if (exec != nullptr) EXPECT_EQ(cudaGraphExecDestroy(exec), cudaSuccess);
  }
  for (cudaGraph_t g : {kernels, host, from_pageable, empty, conditional}) EXPECT_EQ(cudaGraphDestroy(g), cudaSuccess);
  cudaGetLastError();
}

// cudaEventRecordExternal and cudaEventWaitExternal are "invalid outside of stream capture";
// inside one they would make event nodes, which the layer does not model: the capture fails.
TEST_F(GraphTest, ExternalEventFlagsAreRefusedOutsideACaptureAndFailOne) {
  cudaEvent_t event = nullptr;
  ASSERT_EQ(cudaEventCreate(&event), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(event, stream), cudaSuccess);
  EXPECT_EQ(cudaEventRecordWithFlags(event, stream, cudaEventRecordExternal), cudaErrorInvalidValue);
  EXPECT_EQ(cudaStreamWaitEvent(stream, event, cudaEventWaitExternal), cudaErrorInvalidValue);
  const std::function<cudaError_t()> calls[] = {
      [&] { return cudaEventRecordWithFlags(event, stream, cudaEventRecordExternal); },
      [&] { return cudaStreamWaitEvent(stream, event, cudaEventWaitExternal); },
  };
  for (const auto& call : calls) {
    ASSERT_EQ(cudaStreamBeginCapture(stream, cudaStreamCaptureModeThreadLocal), cudaSuccess);
    EXPECT_EQ(call(), cudaErrorStreamCaptureUnsupported);
    cudaGraph_t graph = nullptr;
    EXPECT_EQ(cudaStreamEndCapture(stream, &graph), cudaErrorStreamCaptureInvalidated);
    EXPECT_EQ(graph, nullptr);
  }
  EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  cudaGetLastError();
}
