// Internal state of the runtime half of the CPU device layer: the virtual devices, the
// objects behind stream, event, graph and graph-node handles, the allocation table, and the
// per-thread state (current device, last error). One mutex guards all of it; a second one,
// always taken first, is held by whichever thread is running queued work.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cuda_host/detail/seam.h"
#include "cuda_host/runtime.h"
#include "cuda_host/test_api.h"

namespace cuda_host::detail {

using Work = std::function<cudaError_t()>;

// What a conditional handle stands for: made for a graph, and copied into each exec of it,
// where kernels of the exec's launches set it (cudaGraphSetConditional) and the conditional
// node that uses the handle reads it. At the start of each launch it becomes its default when
// the handle asks for that, else undefined (kUnsetCondition) until a kernel of the launch sets it.
constexpr uint64_t kUnsetCondition = uint64_t(1) << 32;
struct ConditionalValue {
  std::atomic<uint64_t> value{kUnsetCondition};
  unsigned default_value = 0;
  bool assign_default = false;
  int device = 0;  // current when the handle was made
};

// An instantiated node, runnable without the graph it was made from; a conditional node
// carries its instantiated bodies.
struct ExecNode {
  WorkKind kind;
  Work work;
  cudaGraphConditionalNodeType type = cudaGraphCondTypeIf;
  ConditionalValue* value = nullptr;  // owned by the program
  std::vector<std::vector<ExecNode>> bodies;
};

// What a graph exec runs: its nodes in order, after giving each of its conditional values its
// starting state.
struct Program {
  struct Value {
    cudaGraphConditionalHandle handle;
    std::unique_ptr<ConditionalValue> value;
  };
  std::vector<ExecNode> nodes;
  std::vector<Value> values;  // one for every handle made for the graph or its bodies

  // This exec's value behind `handle`, or nullptr when the handle is not one of the graph's.
  ConditionalValue* find(cudaGraphConditionalHandle handle) const {
    for (const Value& v : values)
      if (v.handle == handle) return v.value.get();
    return nullptr;
  }
};

// "Item `seq` of `stream` has completed."
struct Dependency {
  std::shared_ptr<CUstream_st> stream;
  uint64_t seq;
};

struct QueuedItem {
  WorkKind kind;
  Work work;
  std::vector<Dependency> deps;  // must complete before this item runs
};

struct Capture {
  cudaStreamCaptureMode mode;
  std::thread::id thread;
  bool invalidated = false;
  CUgraph_st* graph = nullptr;  // recording into
  bool own_graph = false;       // made by cudaStreamBeginCapture (else the caller's)
  unsigned long long id = 0;
  std::vector<cudaGraphNode_t> deps;          // what the next captured node depends on
  std::vector<cudaGraphEdgeData> edge_data;   // alongside deps (all plain edges)
};

struct Conditional;

}  // namespace cuda_host::detail

// The object behind a cudaStream_t.
struct CUstream_st {
  int device = 0;
  unsigned int flags = 0;  // cudaStreamNonBlocking
  bool legacy = false;     // the device's legacy default stream
  bool destroyed = false;  // handle destroyed; kept until its queued work has run
  std::deque<cuda_host::detail::QueuedItem> queue;  // front runs next
  uint64_t enqueued = 0;   // sequence number of the last queued item
  uint64_t completed = 0;  // sequence number of the last completed item
  std::unique_ptr<cuda_host::detail::Capture> capture;

  bool blocking() const { return !legacy && (flags & cudaStreamNonBlocking) == 0; }
};

// Timestamp written by one record of an event when the record runs.
struct EventStamp {
  std::chrono::steady_clock::time_point when;
};

// The object behind a cudaEvent_t.
struct CUevent_st {
  int device = 0;
  unsigned int flags = 0;
  std::shared_ptr<CUstream_st> stream;  // stream of the last record (null: never recorded)
  uint64_t seq = 0;                     // the record's item on that stream
  std::shared_ptr<EventStamp> stamp;
  CUstream_st* captured_in = nullptr;   // last recorded inside this stream's capture
};

// The object behind a cudaGraphNode_t: captured work, an empty node or a conditional node.
struct CUgraphNode_st {
  cuda_host::detail::WorkKind kind = cuda_host::detail::WorkKind::Empty;
  cuda_host::detail::Work work;
  std::unique_ptr<cuda_host::detail::Conditional> conditional;
  int device = -1;  // the device it runs on (-1: an empty node)
  // Copies and sets: every operand is memory `device` reaches (its own device memory, a
  // symbol, page-locked host memory), none pageable host memory or another device's memory.
  bool device_reachable = true;
};

// The object behind a cudaGraph_t: a top-level graph, or the body of a conditional node.
struct CUgraph_st {
  std::vector<std::unique_ptr<CUgraphNode_st>> nodes;  // in the order added: the order they run
  std::vector<std::shared_ptr<cuda_host::detail::ConditionalValue>> values;  // handles made for it
  CUgraph_st* parent = nullptr;  // a body: the graph holding its conditional node
  int captures = 0;              // stream captures recording into it
};

struct CUgraphExec_st {
  std::shared_ptr<const cuda_host::detail::Program> program;
  cuda_host::detail::Dependency last_launch{};  // the latest launch queued on a stream (none: null stream)
};

namespace cuda_host::detail {

struct Conditional {
  cudaGraphConditionalNodeType type;
  std::shared_ptr<ConditionalValue> value;
  std::vector<std::unique_ptr<CUgraph_st>> bodies;
  std::vector<cudaGraph_t> body_handles;  // what the node's parameters return
};

enum class MemKind { Device, Pinned, Registered, Symbol };

struct Allocation {
  size_t size;     // bytes the caller asked for
  size_t charged;  // bytes counted against the device (device allocations)
  int device;
  MemKind kind;
};

struct Device {
  testing::DeviceConfig config;
  cudaDeviceProp prop{};
  size_t used = 0;
  cudaError_t sticky = cudaSuccess;
  unsigned int flags = 0;
  std::shared_ptr<CUstream_st> legacy;
  // Every other stream of the device: live ones and destroyed ones with queued work.
  std::vector<std::shared_ptr<CUstream_st>> streams;
};

// The fill of fresh allocations the environment asks for (CUDA_HOST_FILL_SEED), read once.
std::optional<unsigned long long> environment_fresh_fill();

struct State {
  std::mutex mu;    // guards everything below
  std::mutex exec;  // held while queued work runs; taken before `mu`, never after

  std::vector<Device> devices;
  std::map<uintptr_t, Allocation> allocations;  // by start address
  std::unordered_map<CUstream_st*, std::shared_ptr<CUstream_st>> streams;
  std::unordered_map<CUevent_st*, std::unique_ptr<CUevent_st>> events;
  std::unordered_map<CUgraph_st*, std::unique_ptr<CUgraph_st>> graphs;  // top-level graphs
  std::unordered_set<CUgraph_st*> bodies;  // bodies of the conditional nodes of those graphs
  std::unordered_map<CUgraphExec_st*, std::unique_ptr<CUgraphExec_st>> execs;
  unsigned long long captures_begun = 0;  // ids of capture sequences
  // The graph launch running now (queued work runs one item at a time), whose kernels may set
  // its conditional values; nullptr outside graph launches.
  std::atomic<const Program*> running_program{nullptr};

  cudaError_t fail_count = cudaSuccess;
  std::map<int, cudaError_t> fail_props;  // by device; -1: every device
  cudaError_t fail_mem_info = cudaSuccess;
  long long allocations_before_failure = -1;  // negative: no injected failure
  long long allocation_requests = 0;          // requests that reached the injection since reset
  // Launch refusal injection, read by every launch without the lock.
  std::atomic<long long> launches_before_refusal{-1};  // negative: no injected refusal
  std::atomic<long long> launch_requests{0};           // launches checked since reset
  // The seed that fills fresh allocations (testing::fill_fresh_allocations), and the
  // allocations it filled since it was set.
  std::optional<unsigned long long> fresh_fill = environment_fresh_fill();
  unsigned long long fresh_fills = 0;

  // Bumped by testing::reset(): threads then drop their current device and last error.
  std::atomic<uint64_t> epoch{1};
  // Bumped whenever per-thread default streams must be recreated (device reset).
  std::atomic<uint64_t> stream_epoch{1};
};

State& state();

// Per host thread, as in CUDA.
struct ThreadState {
  uint64_t epoch = 0;
  uint64_t stream_epoch = 0;
  int device = 0;
  cudaError_t last_error = cudaSuccess;
  cudaStreamCaptureMode capture_mode = cudaStreamCaptureModeGlobal;
  bool running_work = false;  // inside a queued host function or kernel
  std::map<int, std::shared_ptr<CUstream_st>> per_thread_streams;
  // The latest kernel launch whose launch error no check has read yet, if `unchecked`; and the
  // hand-offs from such a launch to later work seen on this thread (testing::unchecked_handoffs):
  // all of them counted, the first kKeptHandOffs kept as (kernel, what followed).
  bool unchecked = false;
  LaunchRecord unchecked_launch;
  long long handoff_count = 0;
  std::vector<std::pair<const char*, const char*>> handoffs;
  static constexpr size_t kKeptHandOffs = 64;
  ~ThreadState();
};
ThreadState& thread_state();

// Notes a call of the calling thread that works on what earlier launches wrote without being a
// check of their launch errors: a graph launch, or a call that waits for the device (`call`
// names it). After a kernel launch whose error no check read, it is an unchecked hand-off.
void note_dependent_call(const char* call);

// Stores `err` as the calling thread's last error (unless success or not-ready) and returns it.
cudaError_t record(cudaError_t err);

// ---- Devices (devices.cpp); callers hold state().mu --------------------------------------
std::vector<Device> default_devices();
Device make_device(const testing::DeviceConfig& config, int index);
// The calling thread's current device index, or the error that every device call reports.
cudaError_t current_device_locked(State& st, int* device);

// ---- Streams (streams.cpp); callers hold state().mu --------------------------------------
// Resolves a handle (0, cudaStreamLegacy, cudaStreamPerThread or a created stream).
cudaError_t resolve_stream_locked(State& st, cudaStream_t handle, std::shared_ptr<CUstream_st>* out);
// Queues or captures work on a resolved stream; `*seq` receives the item's number (0 when captured).
// `device_reachable` is recorded on a captured copy or set (see CUgraphNode_st).
cudaError_t enqueue_locked(State& st, const std::shared_ptr<CUstream_st>& s, WorkKind kind, Work work,
                           std::vector<Dependency> extra_deps = {}, uint64_t* seq = nullptr,
                           bool device_reachable = true);
// Drops the queued work and user streams of a device (device reset, reconfiguration).
void discard_device_work_locked(State& st, int device);
// Fails a capture-unsafe call made by this thread while a capture forbids it; invalidates
// the captures concerned.
cudaError_t check_capture_safe_locked(State& st);
// A capture-time error: invalidates the capture on `s` and returns `err`.
cudaError_t invalidate_capture_locked(CUstream_st& s, cudaError_t err);
// Ends the capture on `s` without a graph for the caller: a graph the capture made is dropped.
void drop_capture_locked(State& st, CUstream_st& s);

// ---- Graphs (graphs.cpp, graph_nodes.cpp); callers hold state().mu -----------------------
// A top-level graph or a conditional body, or nullptr.
CUgraph_st* find_graph_locked(State& st, cudaGraph_t graph);
// Whether every one of `n` nodes is a node of `graph`.
bool nodes_of_graph(const CUgraph_st& graph, const cudaGraphNode_t* nodes, size_t n);
// Forgets the conditional bodies of `graph`, at any depth, as graphs the caller can name.
void forget_bodies_locked(State& st, const CUgraph_st& graph);

// ---- Scheduler (scheduler.cpp); callers hold state().exec, not mu ------------------------
// Runs queued work until `target` has completed (following dependencies into other
// streams). Returns the device's sticky error, if any.
void run_until(State& st, const Dependency& target);
// Runs every stream of `device` (-1: every device) up to what is queued now.
void run_device(State& st, int device);

// Waits for `target` from an API call: takes the exec lock unless already complete.
// Returns cudaErrorNotPermitted when called from inside queued work.
cudaError_t wait_for(const Dependency& target);
cudaError_t wait_device(int device);

// ---- Memory (memory.cpp) -----------------------------------------------------------------
void free_device_allocations_locked(State& st, int device);  // -1: every device, pinned too
// The allocation containing [p, p+size), or nullptr.
const Allocation* find_allocation_locked(State& st, const void* p, size_t size, uintptr_t* base = nullptr);

}  // namespace cuda_host::detail
