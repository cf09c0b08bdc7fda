// Streams of the CPU device layer: creation and destruction, the legacy default stream
// (stream 0) and per-thread default streams, queueing work with CUDA's ordering rules, and
// stream synchronisation and queries. Ordering: items of one stream run in order; an item
// on the legacy stream waits for all earlier work of the device's blocking streams, and an
// item on a blocking stream waits for earlier legacy-stream work; non-blocking streams are
// ordered against others only by events.
#include <algorithm>

#include "device_counts.h"
#include "runtime_state.h"
#include "usable_device.h"

namespace cuda_host::detail {
namespace {

bool capture_forbids(const Capture& c, const ThreadState& t) {
  const bool own = c.thread == std::this_thread::get_id();
  if (own) return c.mode != cudaStreamCaptureModeRelaxed;
  return c.mode == cudaStreamCaptureModeGlobal && t.capture_mode == cudaStreamCaptureModeGlobal;
}

std::shared_ptr<CUstream_st> per_thread_stream_locked(State& st, int device) {
  ThreadState& t = thread_state();
  const uint64_t epoch = st.stream_epoch.load();
  if (t.stream_epoch != epoch) {
    t.per_thread_streams.clear();
    t.stream_epoch = epoch;
  }
  auto& s = t.per_thread_streams[device];
  if (!s) {
    s = std::make_shared<CUstream_st>();
    s->device = device;
    st.devices[device].streams.push_back(s);
  }
  return s;
}

cudaError_t create_stream(cudaStream_t* out, unsigned int flags) {
  if (out == nullptr || (flags & ~cudaStreamNonBlocking) != 0) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  int d = 0;
  cudaError_t err = usable_device_locked(st, &d);
  if (err != cudaSuccess) return record(err);
  auto s = std::make_shared<CUstream_st>();
  s->device = d;
  s->flags = flags;
  st.devices[d].streams.push_back(s);
  st.streams[s.get()] = s;
  *out = s.get();
  return cudaSuccess;
}

// Resolves the handle and checks that it may be waited on now (not capturing).
cudaError_t stream_for_wait(cudaStream_t handle, std::shared_ptr<CUstream_st>* s) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  cudaError_t err = resolve_stream_locked(st, handle, s);
  if (err != cudaSuccess) return err;
  if ((*s)->capture) return invalidate_capture_locked(**s, cudaErrorStreamCaptureUnsupported);
  if ((*s)->legacy) {
    for (auto& other : st.devices[(*s)->device].streams) {
      if (other->capture && other->blocking()) return cudaErrorStreamCaptureImplicit;
    }
  }
  return st.devices[(*s)->device].sticky;
}

// Runs a stream's work up to what is queued now.
cudaError_t run_stream(const std::shared_ptr<CUstream_st>& s) {
  uint64_t target = 0;
  {
    std::lock_guard<std::mutex> lock(state().mu);
    target = s->enqueued;
  }
  return wait_for({s, target});
}

}  // namespace

cudaError_t resolve_stream_locked(State& st, cudaStream_t handle, std::shared_ptr<CUstream_st>* out) {
  if (handle == nullptr || handle == cudaStreamLegacy || handle == cudaStreamPerThread) {
    int d = 0;
    const cudaError_t err = current_device_locked(st, &d);
    if (err != cudaSuccess) return err;
    *out = handle == cudaStreamPerThread ? per_thread_stream_locked(st, d) : st.devices[d].legacy;
    return cudaSuccess;
  }
  if (st.fail_count != cudaSuccess) return st.fail_count;
  auto it = st.streams.find(handle);
  if (it == st.streams.end()) return cudaErrorInvalidResourceHandle;
  *out = it->second;
  return cudaSuccess;
}

cudaError_t invalidate_capture_locked(CUstream_st& s, cudaError_t err) {
  if (s.capture) s.capture->invalidated = true;
  return err;
}

void drop_capture_locked(State& st, CUstream_st& s) {
  if (!s.capture) return;
  std::unique_ptr<Capture> capture = std::move(s.capture);
  for (auto& entry : st.events) {
    if (entry.second->captured_in == &s) entry.second->captured_in = nullptr;
  }
  if (find_graph_locked(st, capture->graph) == nullptr) return;  // already gone with the device's state
  --capture->graph->captures;
  if (capture->own_graph) {
    forget_bodies_locked(st, *capture->graph);
    st.graphs.erase(capture->graph);
  }
}

cudaError_t check_capture_safe_locked(State& st) {
  const ThreadState& t = thread_state();
  cudaError_t err = cudaSuccess;
  for (Device& dev : st.devices) {
    for (auto& s : dev.streams) {
      if (s->capture && capture_forbids(*s->capture, t)) {
        err = invalidate_capture_locked(*s, cudaErrorStreamCaptureUnsupported);
      }
    }
  }
  return err;
}

cudaError_t enqueue_locked(State& st, const std::shared_ptr<CUstream_st>& s, WorkKind kind, Work work,
                           std::vector<Dependency> extra_deps, uint64_t* seq, bool device_reachable) {
  if (seq) *seq = 0;
  Device& dev = st.devices[s->device];
  if (dev.sticky != cudaSuccess) return dev.sticky;
  if (s->capture) {
    Capture& c = *s->capture;
    if (c.invalidated) return cudaErrorStreamCaptureInvalidated;
    auto node = std::make_unique<CUgraphNode_st>();
    node->kind = kind;
    node->work = std::move(work);
    node->device = s->device;
    node->device_reachable = device_reachable;
    c.graph->nodes.push_back(std::move(node));
    c.deps.assign(1, c.graph->nodes.back().get());
    c.edge_data.assign(1, cudaGraphEdgeData{});
    return cudaSuccess;
  }
  std::vector<Dependency> deps = std::move(extra_deps);
  if (s->legacy) {
    for (auto& other : dev.streams) {
      if (!other->blocking()) continue;
      if (other->capture) {
        invalidate_capture_locked(*other, cudaErrorStreamCaptureImplicit);
        return cudaErrorStreamCaptureImplicit;
      }
      if (other->completed < other->enqueued) deps.push_back({other, other->enqueued});
    }
  } else if (s->blocking() && dev.legacy->completed < dev.legacy->enqueued) {
    deps.push_back({dev.legacy, dev.legacy->enqueued});
  }
  s->queue.push_back({kind, std::move(work), std::move(deps)});
  ++s->enqueued;
  if (seq) *seq = s->enqueued;
  return cudaSuccess;
}

cudaError_t enqueue(cudaStream_t stream, WorkKind kind, std::function<cudaError_t()> work) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  std::shared_ptr<CUstream_st> s;
  cudaError_t err = resolve_stream_locked(st, stream, &s);
  if (err == cudaSuccess) err = enqueue_locked(st, s, kind, std::move(work));
  if (err == cudaSuccess && kind == WorkKind::Kernel && !s->capture) count(Count::KernelLaunch);
  return err;
}

void discard_device_work_locked(State& st, int device) {
  Device& dev = st.devices[device];
  auto drop = [&st](CUstream_st& s) {
    s.queue.clear();
    s.completed = s.enqueued;
    drop_capture_locked(st, s);
  };
  drop(*dev.legacy);
  for (auto& s : dev.streams) {
    drop(*s);
    s->destroyed = true;
    st.streams.erase(s.get());
  }
  dev.streams.clear();
  for (auto it = st.events.begin(); it != st.events.end();) {
    it = it->second->device == device ? st.events.erase(it) : std::next(it);
  }
  st.stream_epoch.fetch_add(1);
}

}  // namespace cuda_host::detail

using namespace cuda_host::detail;

cudaError_t cudaStreamCreate(cudaStream_t* pStream) { return create_stream(pStream, cudaStreamDefault); }
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* pStream, unsigned int flags) {
  return create_stream(pStream, flags);
}
cudaError_t cudaStreamCreateWithPriority(cudaStream_t* pStream, unsigned int flags, int) {
  return create_stream(pStream, flags);
}

cudaError_t cudaStreamGetFlags(cudaStream_t hStream, unsigned int* flags) {
  if (flags == nullptr) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  std::shared_ptr<CUstream_st> s;
  const cudaError_t err = resolve_stream_locked(st, hStream, &s);
  if (err != cudaSuccess) return record(err);
  *flags = s->flags;
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.streams.find(stream);
  if (it == st.streams.end()) return record(cudaErrorInvalidResourceHandle);
  // Queued work still runs (when the device is next synchronised or something depends on it).
  it->second->destroyed = true;
  drop_capture_locked(st, *it->second);
  st.streams.erase(it);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  std::shared_ptr<CUstream_st> s;
  cudaError_t err = stream_for_wait(stream, &s);
  if (err != cudaSuccess) return record(err);
  count(Count::StreamSync);
  note_dependent_call("cudaStreamSynchronize");
  return record(run_stream(s));
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  // Queries run the stream's work, so a polling loop always makes progress; on a GPU a query
  // does not wait, so it is not counted as a synchronisation.
  std::shared_ptr<CUstream_st> s;
  cudaError_t err = stream_for_wait(stream, &s);
  if (err != cudaSuccess) return record(err);
  return record(run_stream(s));
}

cudaError_t cudaLaunchHostFunc(cudaStream_t stream, cudaHostFn_t fn, void* userData) {
  if (fn == nullptr) return record(cudaErrorInvalidValue);
  return record(enqueue(stream, WorkKind::HostFunc, [fn, userData]() {
    fn(userData);
    return cudaSuccess;
  }));
}

cudaError_t cudaStreamAddCallback(cudaStream_t stream, cudaStreamCallback_t callback, void* userData,
                                  unsigned int flags) {
  if (callback == nullptr || flags != 0) return record(cudaErrorInvalidValue);
  return record(enqueue(stream, WorkKind::HostFunc, [stream, callback, userData]() {
    callback(stream, cudaSuccess, userData);
    return cudaSuccess;
  }));
}
