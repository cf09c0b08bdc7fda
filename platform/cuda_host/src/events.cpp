// Events of the CPU device layer. Recording an event queues a marker on the stream; the
// marker takes its timestamp when it runs, so elapsed times between events of one stream
// are non-negative and ordered. Waiting on an event runs the stream up to its marker;
// cudaStreamWaitEvent makes later work on another stream depend on that marker.
#include "device_counts.h"
#include "runtime_state.h"
#include "usable_device.h"

namespace cuda_host::detail {
namespace {

cudaError_t find_event_locked(State& st, cudaEvent_t handle, CUevent_st** out) {
  auto it = st.events.find(handle);
  if (it == st.events.end()) return cudaErrorInvalidResourceHandle;
  *out = it->second.get();
  return cudaSuccess;
}

cudaError_t create_event(cudaEvent_t* out, unsigned int flags) {
  if (out == nullptr) return record(cudaErrorInvalidValue);
  if (flags & ~(cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess)) {
    return record(cudaErrorInvalidValue);
  }
  // Interprocess events must disable timing, as in CUDA.
  if ((flags & cudaEventInterprocess) && !(flags & cudaEventDisableTiming)) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  int d = 0;
  cudaError_t err = usable_device_locked(st, &d);
  if (err != cudaSuccess) return record(err);
  auto e = std::make_unique<CUevent_st>();
  e->device = d;
  e->flags = flags;
  *out = e.get();
  st.events[e.get()] = std::move(e);
  return cudaSuccess;
}

// Runs `body(st, e, s)` under the state lock on the event and the stream of a call that ties
// one to the other (record, wait); a failure of the lookup or of the body is recorded.
template <class Body>
cudaError_t on_event_and_stream(cudaEvent_t event, cudaStream_t stream, Body body) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  CUevent_st* e = nullptr;
  std::shared_ptr<CUstream_st> s;
  cudaError_t err = find_event_locked(st, event, &e);
  if (err == cudaSuccess) err = resolve_stream_locked(st, stream, &s);
  return record(err == cudaSuccess ? body(st, e, s) : err);
}

// A record or wait with the external flag: "This flag is invalid outside of stream capture"
// (cuEventRecordWithFlags, cuStreamWaitEvent); in a capture it would make an event node of
// the graph, which this layer does not model, so the capture fails instead.
cudaError_t external_event_node(CUstream_st& s) {
  if (!s.capture) return cudaErrorInvalidValue;
  return invalidate_capture_locked(s, cudaErrorStreamCaptureUnsupported);
}

// Resolves an event for waiting on it: its last record, or no stream when never recorded.
cudaError_t event_target(cudaEvent_t event, Dependency* target) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  CUevent_st* e = nullptr;
  cudaError_t err = find_event_locked(st, event, &e);
  if (err != cudaSuccess) return err;
  if (e->captured_in != nullptr) return cudaErrorCapturedEvent;
  if (st.devices[e->device].sticky != cudaSuccess) return st.devices[e->device].sticky;
  *target = {e->stream, e->seq};
  return cudaSuccess;
}

}  // namespace
}  // namespace cuda_host::detail

using namespace cuda_host::detail;

cudaError_t cudaEventCreate(cudaEvent_t* event) { return create_event(event, cudaEventDefault); }
cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) { return create_event(event, flags); }

cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  if (flags & ~cudaEventRecordExternal) return record(cudaErrorInvalidValue);
  return on_event_and_stream(event, stream, [flags](State& st, CUevent_st* e, const std::shared_ptr<CUstream_st>& s) {
    if (s->device != e->device) return cudaErrorInvalidResourceHandle;
    if (flags & cudaEventRecordExternal) return external_event_node(*s);
    if (s->capture) {
      // Inside a capture the event marks a point of the capture sequence, not of the stream.
      if (s->capture->invalidated) return cudaErrorStreamCaptureInvalidated;
      e->captured_in = s.get();
      return cudaSuccess;
    }
    auto stamp = std::make_shared<EventStamp>();
    const bool timing = (e->flags & cudaEventDisableTiming) == 0;
    uint64_t seq = 0;
    const cudaError_t err = enqueue_locked(
        st, s, WorkKind::EventRecord,
        [stamp, timing]() {
          if (timing) stamp->when = std::chrono::steady_clock::now();
          return cudaSuccess;
        },
        {}, &seq);
    if (err != cudaSuccess) return err;
    e->stream = s;
    e->seq = seq;
    e->stamp = stamp;
    e->captured_in = nullptr;
    return cudaSuccess;
  });
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  return cudaEventRecordWithFlags(event, stream, cudaEventRecordDefault);
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  Dependency target;
  const cudaError_t err = event_target(event, &target);
  if (err != cudaSuccess) return record(err);
  count(Count::EventSync);
  note_dependent_call("cudaEventSynchronize");
  if (!target.stream) return cudaSuccess;  // never recorded: nothing to wait for
  return record(wait_for(target));
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  // Queries run the recorded work, so a polling loop always makes progress; on a GPU a query
  // does not wait, so it is not counted as a synchronisation.
  Dependency target;
  const cudaError_t err = event_target(event, &target);
  if (err != cudaSuccess) return record(err);
  if (!target.stream) return cudaSuccess;
  return record(wait_for(target));
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return record(cudaErrorInvalidValue);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  CUevent_st* a = nullptr;
  CUevent_st* b = nullptr;
  cudaError_t err = find_event_locked(st, start, &a);
  if (err == cudaSuccess) err = find_event_locked(st, end, &b);
  if (err != cudaSuccess) return record(err);
  if ((a->flags | b->flags) & cudaEventDisableTiming) return record(cudaErrorInvalidResourceHandle);
  if (!a->stream || !b->stream) return record(cudaErrorInvalidResourceHandle);
  if (a->stream->completed < a->seq || b->stream->completed < b->seq) return record(cudaErrorNotReady);
  const auto dt = b->stamp->when - a->stamp->when;
  *ms = std::chrono::duration<float, std::milli>(dt).count();
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  // A pending record keeps its own stamp, so destroying the event never waits.
  if (st.events.erase(event) == 0) return record(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  if (flags & ~cudaEventWaitExternal) return record(cudaErrorInvalidValue);
  return on_event_and_stream(event, stream, [flags](State& st, CUevent_st* e, const std::shared_ptr<CUstream_st>& s) {
    if (flags & cudaEventWaitExternal) return external_event_node(*s);
    if (e->captured_in != nullptr) {
      // Waiting inside the same capture is already implied by stream order; joining another
      // stream into a capture is not supported by this layer.
      if (e->captured_in == s.get()) return cudaSuccess;
      if (s->capture) return invalidate_capture_locked(*s, cudaErrorStreamCaptureUnsupported);
      return cudaErrorStreamCaptureUnsupported;
    }
    if (!e->stream) return cudaSuccess;  // never recorded: nothing to wait for
    // A captured sequence cannot depend on work outside the capture.
    if (s->capture) return invalidate_capture_locked(*s, cudaErrorStreamCaptureIsolation);
    return enqueue_locked(st, s, WorkKind::EventWait, nullptr, {{e->stream, e->seq}});
  });
}
