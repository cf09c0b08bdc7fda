// Stream capture, graph instantiation and launch. While a stream captures, the work queued
// on it (kernels, memsets, copies, host functions, graph launches) is recorded with its
// arguments as nodes of a graph instead of queued; ending the capture yields that graph. An
// instantiated graph is a program of its nodes in the order they were added; a launch queues
// the whole program as one item on the stream, so every launch replays the sequence, and
// conditional nodes run their bodies as the values that kernels set decide. Instantiation
// refuses the graphs CUDA refuses (conditional handles, conditional bodies, device launch);
// nothing is checked again when a launch replays. Only single-stream capture is supported
// (no fork/join into other streams).
#include <cstdio>
#include <unordered_map>

#include "device_counts.h"
#include "runtime_state.h"

namespace cuda_host::detail {
namespace {

cudaError_t begin_capture(cudaStream_t stream, CUgraph_st* into, const cudaGraphNode_t* deps, size_t num_deps,
                          cudaStreamCaptureMode mode) {
  if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
      mode != cudaStreamCaptureModeRelaxed) {
    return cudaErrorInvalidValue;
  }
  if (num_deps > 0 && deps == nullptr) return cudaErrorInvalidValue;
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  std::shared_ptr<CUstream_st> s;
  cudaError_t err = resolve_stream_locked(st, stream, &s);
  if (err == cudaSuccess) err = st.devices[s->device].sticky;
  if (err != cudaSuccess) return err;
  if (s->legacy) return cudaErrorStreamCaptureUnsupported;
  if (s->capture) return cudaErrorIllegalState;
  CUgraph_st* graph = nullptr;
  if (into != nullptr) {
    graph = find_graph_locked(st, into);
    if (graph == nullptr || !nodes_of_graph(*graph, deps, num_deps)) return cudaErrorInvalidValue;
  } else {
    auto made = std::make_unique<CUgraph_st>();
    graph = made.get();
    st.graphs[graph] = std::move(made);
  }
  auto c = std::make_unique<Capture>();
  c->mode = mode;
  c->thread = std::this_thread::get_id();
  c->graph = graph;
  c->own_graph = into == nullptr;
  c->id = ++st.captures_begun;
  c->deps.assign(deps, deps + num_deps);
  c->edge_data.assign(num_deps, cudaGraphEdgeData{});
  ++graph->captures;
  s->capture = std::move(c);
  return cudaSuccess;
}

// What CUDA calls an instantiation error: "The graph is validated for any structural
// constraints or intra-node constraints which were not previously validated" and the call
// returns cudaErrorInvalidValue (cudaGraphInstantiate). Says why on stderr.
cudaError_t refuse(const char* why) {
  std::fprintf(stderr, "cuda_host: cudaGraphInstantiate refused the graph: %s\n", why);
  return cudaErrorInvalidValue;
}

// Counts the conditional nodes that use each handle made for `graph` or its bodies.
void count_handle_uses(const CUgraph_st& graph, std::unordered_map<const ConditionalValue*, int>& uses) {
  for (const auto& v : graph.values) uses.emplace(v.get(), 0);
  for (const auto& node : graph.nodes) {
    if (!node->conditional) continue;
    ++uses[node->conditional->value.get()];
    for (const auto& body : node->conditional->bodies) count_handle_uses(*body, uses);
  }
}

// Why `node` may not be in the body of a conditional node running on `device`, or nullptr.
// "The graph's nodes must all reside on a single device. The graph can only contain kernel
// nodes, empty nodes, memcpy nodes, memset nodes, child graph nodes, and conditional nodes."
// "Only copies/memsets involving device memory and/or pinned device-mapped host memory are
// permitted." "Both operands must be accessible from the current device at time of
// instantiation." (Conditional Node Body Graph Requirements). Page-locked host memory is
// device-mapped under unified addressing, which every device here has ("All host memory
// allocated through all devices using cudaMallocHost() and cudaHostAlloc() is always directly
// accessible from all devices that support unified addressing"; cudaHostRegisterDefault: "On
// a system with unified virtual addressing, the memory will be both mapped and portable").
// A graph launch captured into a body is refused too: CUDA does not document it.
const char* body_refusal(const CUgraphNode_st& node, int device) {
  switch (node.kind) {
    case WorkKind::Kernel:
    case WorkKind::Memset:
    case WorkKind::Memcpy:
    case WorkKind::Empty:
    case WorkKind::Conditional:
      break;
    case WorkKind::HostFunc:
      return "a conditional body holds a host function node";
    case WorkKind::EventRecord:
    case WorkKind::EventWait:
      return "a conditional body holds an event node";
    case WorkKind::Graph:
      return "a conditional body holds a captured graph launch";
  }
  if (node.device >= 0 && node.device != device) {
    return "a conditional body holds a node of another device than its conditional node";
  }
  if (!node.device_reachable) {
    return "a copy or set in a conditional body involves pageable host memory or another device's memory";
  }
  return nullptr;
}

// Checks the conditional nodes of `graph` (a body of a conditional node on `device` when
// `in_body`) and their bodies, at any depth.
cudaError_t check_conditionals(const CUgraph_st& graph, bool in_body, int device) {
  for (const auto& node : graph.nodes) {
    if (in_body) {
      if (const char* why = body_refusal(*node, device)) return refuse(why);
    }
    if (!node->conditional) continue;
    // The node's context "Must match context used to create the handle and all body nodes."
    // (CUDA_CONDITIONAL_NODE_PARAMS::ctx)
    if (node->conditional->value->device != node->device) {
      return refuse("a conditional node runs on another device than its handle was made on");
    }
    for (const auto& body : node->conditional->bodies) {
      const cudaError_t err = check_conditionals(*body, true, node->device);
      if (err != cudaSuccess) return err;
    }
  }
  return cudaSuccess;
}

// Graphs instantiated for launch on the device: "The graph's nodes must reside on a single
// device. The graph can only contain kernel nodes, memcpy nodes, memset nodes, and child
// graph nodes. The graph cannot be empty and must contain at least one kernel, memcpy, or
// memset node." Copies: "Only copies involving device memory and/or pinned device-mapped
// host memory are permitted." (cudaGraphInstantiate)
cudaError_t check_device_launch(const CUgraph_st& graph) {
  if (graph.nodes.empty()) return refuse("a graph for device launch is empty");
  const int device = graph.nodes.front()->device;
  for (const auto& node : graph.nodes) {
    const bool allowed = node->kind == WorkKind::Kernel || node->kind == WorkKind::Memcpy ||
                         node->kind == WorkKind::Memset;
    if (!allowed) return refuse("a graph for device launch holds a node other than a kernel, copy or set");
    if (node->device != device) return refuse("a graph for device launch has nodes of several devices");
    if (node->kind == WorkKind::Memcpy && !node->device_reachable) {
      return refuse("a graph for device launch copies pageable host memory or another device's memory");
    }
  }
  return cudaSuccess;
}

// Everything instantiation checks of `graph`, a top-level graph.
cudaError_t validate(const CUgraph_st& graph, unsigned long long flags) {
  // "The handle must be associated with a single conditional node." (Conditional Handles);
  // "Handles not associated with a conditional node may cause graph instantiation to fail."
  // (cudaGraphConditionalHandleCreate)
  std::unordered_map<const ConditionalValue*, int> uses;
  count_handle_uses(graph, uses);
  for (const auto& use : uses) {
    if (use.second > 1) return refuse("a conditional handle is used by more than one conditional node");
    if (use.second == 0) return refuse("a conditional handle is used by no conditional node");
  }
  const cudaError_t err = check_conditionals(graph, false, -1);
  if (err != cudaSuccess || (flags & cudaGraphInstantiateFlagDeviceLaunch) == 0) return err;
  return check_device_launch(graph);
}

// Handles are made for `graph` or a graph holding it, so a node's is in the program when the
// node is instantiated.
std::vector<ExecNode> instantiate_nodes(const CUgraph_st& graph, Program& program) {
  for (const auto& v : graph.values) {
    auto copy = std::make_unique<ConditionalValue>();
    copy->default_value = v->default_value;
    copy->assign_default = v->assign_default;
    copy->device = v->device;
    program.values.push_back({reinterpret_cast<cudaGraphConditionalHandle>(v.get()), std::move(copy)});
  }
  std::vector<ExecNode> out;
  out.reserve(graph.nodes.size());
  for (const auto& node : graph.nodes) {
    ExecNode e{node->kind, node->work, cudaGraphCondTypeIf, nullptr, {}};
    if (node->conditional) {
      e.type = node->conditional->type;
      e.value = program.find(reinterpret_cast<cudaGraphConditionalHandle>(node->conditional->value.get()));
      for (const auto& body : node->conditional->bodies) e.bodies.push_back(instantiate_nodes(*body, program));
    }
    out.push_back(std::move(e));
  }
  return out;
}

cudaError_t run_nodes(const std::vector<ExecNode>& nodes);

// Reading a value no kernel of this launch has set, of a handle without
// cudaGraphCondAssignDefault: "the condition value is undefined at the start of each graph
// execution and code should not assume that the condition value persists across executions"
// (Conditional Handles). What a GPU would branch on is undefined; here the launch fails.
__attribute__((noinline, cold)) cudaError_t undefined_condition() {
  std::fprintf(stderr,
               "cuda_host: graph launch failed: a conditional node read the value of a handle without "
               "cudaGraphCondAssignDefault before any kernel of the launch set it\n");
  return cudaErrorLaunchFailure;
}

// Runs the bodies of a conditional node as its value decides, reading the value afresh
// after each run of a while body.
cudaError_t run_conditional(const ExecNode& node) {
  uint64_t v = node.value->value.load(std::memory_order_relaxed);
  if (v == kUnsetCondition) return undefined_condition();
  switch (node.type) {
    case cudaGraphCondTypeIf:
      if (v != 0) return run_nodes(node.bodies[0]);
      return node.bodies.size() > 1 ? run_nodes(node.bodies[1]) : cudaSuccess;
    case cudaGraphCondTypeWhile:
      while (v != 0) {
        const cudaError_t err = run_nodes(node.bodies[0]);
        if (err != cudaSuccess) return err;
        v = node.value->value.load(std::memory_order_relaxed);
      }
      return cudaSuccess;
    case cudaGraphCondTypeSwitch:
      return v < node.bodies.size() ? run_nodes(node.bodies[v]) : cudaSuccess;
  }
  return cudaSuccess;
}

// Runs nodes in order, counting the kernels, memsets and copies as they run; the first
// failure ends the run (it becomes the device's sticky error).
cudaError_t run_nodes(const std::vector<ExecNode>& nodes) {
  for (const ExecNode& node : nodes) {
    cudaError_t err = cudaSuccess;
    switch (node.kind) {
      case WorkKind::Conditional:
        err = run_conditional(node);
        break;
      case WorkKind::Empty:
        break;
      default:
        if (node.kind == WorkKind::Kernel) count(Count::GraphKernel);
        if (node.kind == WorkKind::Memset) count(Count::GraphMemset);
        if (node.kind == WorkKind::Memcpy) count(Count::GraphCopy);
        if (node.work) err = node.work();
    }
    if (err != cudaSuccess) return err;
  }
  return cudaSuccess;
}

// Whether a stream capture records into `graph` or into one of its conditional bodies.
bool capturing_into(const CUgraph_st& graph) {
  if (graph.captures > 0) return true;
  for (const auto& node : graph.nodes) {
    if (!node->conditional) continue;
    for (const auto& body : node->conditional->bodies)
      if (capturing_into(*body)) return true;
  }
  return false;
}

// Runs a launch of `program`: its values start at their defaults or undefined, and its kernels
// may set them while it runs (a launch captured into another graph runs inside that one's).
cudaError_t run_program(const Program& program) {
  for (const Program::Value& v : program.values) {
    ConditionalValue& c = *v.value;
    c.value.store(c.assign_default ? c.default_value : kUnsetCondition, std::memory_order_relaxed);
  }
  std::atomic<const Program*>& running = state().running_program;
  struct Restore {
    std::atomic<const Program*>& running;
    const Program* outer;
    ~Restore() { running.store(outer, std::memory_order_release); }
  } restore{running, running.exchange(&program, std::memory_order_acq_rel)};
  return run_nodes(program.nodes);
}

}  // namespace

CUgraph_st* find_graph_locked(State& st, cudaGraph_t graph) {
  if (st.graphs.count(graph) != 0 || st.bodies.count(graph) != 0) return graph;
  return nullptr;
}

bool nodes_of_graph(const CUgraph_st& graph, const cudaGraphNode_t* nodes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    bool found = false;
    for (const auto& node : graph.nodes) found = found || node.get() == nodes[i];
    if (!found) return false;
  }
  return true;
}

void forget_bodies_locked(State& st, const CUgraph_st& graph) {
  for (const auto& node : graph.nodes) {
    if (!node->conditional) continue;
    for (const auto& body : node->conditional->bodies) {
      forget_bodies_locked(st, *body);
      st.bodies.erase(body.get());
    }
  }
}

}  // namespace cuda_host::detail

using namespace cuda_host::detail;

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, cudaStreamCaptureMode mode) {
  return record(begin_capture(stream, nullptr, nullptr, 0, mode));
}

cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph, const cudaGraphNode_t* dependencies,
                                          const cudaGraphEdgeData*, size_t numDependencies,
                                          cudaStreamCaptureMode mode) {
  if (graph == nullptr) return record(cudaErrorInvalidValue);
  return record(begin_capture(stream, graph, dependencies, numDependencies, mode));
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) {
  if (pGraph == nullptr) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  std::shared_ptr<CUstream_st> s;
  const cudaError_t err = resolve_stream_locked(st, stream, &s);
  if (err != cudaSuccess) return record(err);
  if (!s->capture) return record(cudaErrorIllegalState);
  if (s->capture->mode != cudaStreamCaptureModeRelaxed && s->capture->thread != std::this_thread::get_id()) {
    return record(cudaErrorStreamCaptureWrongThread);
  }
  *pGraph = nullptr;
  if (s->capture->invalidated) {
    drop_capture_locked(st, *s);
    return record(cudaErrorStreamCaptureInvalidated);
  }
  CUgraph_st* graph = s->capture->graph;
  s->capture->own_graph = false;  // the caller's now
  drop_capture_locked(st, *s);
  *pGraph = graph;
  return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, cudaStreamCaptureStatus* pCaptureStatus) {
  return cudaStreamGetCaptureInfo(stream, pCaptureStatus);
}

cudaError_t cudaThreadExchangeStreamCaptureMode(cudaStreamCaptureMode* mode) {
  if (mode == nullptr) return record(cudaErrorInvalidValue);
  ThreadState& t = thread_state();
  const cudaStreamCaptureMode previous = t.capture_mode;
  t.capture_mode = *mode;
  *mode = previous;
  return cudaSuccess;
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
  if (pGraphExec == nullptr) return record(cudaErrorInvalidValue);
  // The valid flags are AutoFreeOnLaunch, DeviceLaunch and UseNodePriority (Upload needs the
  // upload stream of cudaGraphInstantiateWithParams); DeviceLaunch "cannot be used in
  // conjunction with cudaGraphInstantiateFlagAutoFreeOnLaunch." (cudaGraphInstantiate)
  constexpr unsigned long long valid = cudaGraphInstantiateFlagAutoFreeOnLaunch |
                                       cudaGraphInstantiateFlagDeviceLaunch | cudaGraphInstantiateFlagUseNodePriority;
  constexpr unsigned long long exclusive = cudaGraphInstantiateFlagAutoFreeOnLaunch | cudaGraphInstantiateFlagDeviceLaunch;
  if ((flags & ~valid) != 0 || (flags & exclusive) == exclusive) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.graphs.find(graph);
  // A graph captured into "will not be instantiable until the user calls cuStreamEndCapture"
  // (cuStreamBeginCaptureToGraph); so neither is a graph holding it as a body.
  if (it == st.graphs.end() || capturing_into(*it->second)) return record(cudaErrorInvalidValue);
  const cudaError_t err = validate(*it->second, flags);
  if (err != cudaSuccess) return record(err);
  auto program = std::make_shared<Program>();
  program->nodes = instantiate_nodes(*it->second, *program);
  auto exec = std::make_unique<CUgraphExec_st>();
  exec->program = std::move(program);
  *pGraphExec = exec.get();
  st.execs[exec.get()] = std::move(exec);
  return cudaSuccess;
}

cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
  return cudaGraphInstantiate(pGraphExec, graph, flags);
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t graphExec, cudaStream_t stream) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.execs.find(graphExec);
  if (it == st.execs.end()) return record(cudaErrorInvalidValue);
  std::shared_ptr<CUstream_st> s;
  cudaError_t err = resolve_stream_locked(st, stream, &s);
  if (err != cudaSuccess) return record(err);
  CUgraphExec_st& exec = *it->second;
  std::shared_ptr<const Program> program = exec.program;
  // "Each launch is ordered behind both any previous work in stream and any previous launches
  // of graphExec." (cudaGraphLaunch)
  std::vector<Dependency> after;
  if (!s->capture && exec.last_launch.stream && exec.last_launch.stream != s) after.push_back(exec.last_launch);
  uint64_t seq = 0;
  err = enqueue_locked(st, s, WorkKind::Graph, [program]() { return run_program(*program); }, std::move(after), &seq);
  if (err != cudaSuccess) return record(err);
  note_dependent_call("cudaGraphLaunch");
  if (!s->capture) {
    exec.last_launch = {s, seq};
    count(Count::GraphLaunch);
  }
  return cudaSuccess;
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.execs.erase(graphExec) == 0) return record(cudaErrorInvalidValue);
  return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.graphs.find(graph);
  // A conditional body belongs to its node, and a graph being captured into to the capture.
  if (it == st.graphs.end() || capturing_into(*it->second)) return record(cudaErrorInvalidValue);
  forget_bodies_locked(st, *it->second);
  st.graphs.erase(it);
  return cudaSuccess;
}
